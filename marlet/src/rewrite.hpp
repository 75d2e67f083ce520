// Writing a clip anew: every video sample is replaced by bytes from the
// caller, every other byte of the source is copied in place, and the tables
// that say where samples lie and how long they are are patched afterwards
// (the empty chunks after a track's last sample, which may point anywhere,
// are put where its samples end). The new clip is written under a temporary sibling name, synced, and only
// then moved to the output path, which is never replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "marlet/src/container.hpp"
#include "marlet/src/content_sum.hpp"
#include "marlet/src/error.hpp"

namespace marlet {
namespace rewrite {

struct RewriteStats {
  std::uint64_t frames = 0;           // video samples passed through the frame function
  std::uint64_t old_video_bytes = 0;  // their source sizes
  std::uint64_t new_video_bytes = 0;  // the sizes the frame function returned
  std::uint64_t old_file_size = 0;    // the source file as opened
  std::uint64_t new_file_size = 0;    // the written file

  friend bool operator==(const RewriteStats&, const RewriteStats&) = default;
};

// The new bytes of a sample, or `unchanged`: the sample stays as it is and is
// copied file to file.
using NewSample = std::optional<std::vector<std::uint8_t>>;
inline constexpr std::nullopt_t unchanged = std::nullopt;

// Gives the new bytes of video sample `index` (zero-based in the video
// track) from its source bytes, or says it is unchanged. Called exactly once
// per sample, on the thread that runs the rewrite, in the order the samples
// lie in the file; `source` is valid for the call only. It may block, for
// instance while it waits for a worker thread's result.
using FrameFunction = std::function<Result<NewSample>(std::size_t index, std::span<const std::uint8_t> source)>;

// Appends to an open file through an 8 MiB buffer; patches go to absolute
// positions once the buffer is flushed. Writes cut short by signals are
// repeated; errors are "讀寫失敗：{}". Every byte it puts in the file is
// counted in its sum, with a seed of its own, so that what the file holds
// can be checked against what was written; `fd` must be open for reading
// too (a patch reads the bytes it replaces).
class Writer {
 public:
  static constexpr std::size_t kBufferSize = 8u << 20;

  explicit Writer(int fd);

  Status write(std::span<const std::uint8_t> bytes);
  Status flush();
  // Flushes, then writes `bytes` at `position`.
  Status patch(std::uint64_t position, std::span<const std::uint8_t> bytes);
  // Appends bytes [start, end) of the open file `source_fd`, read through
  // `buffer` for the sum, at most 8 MiB at a time. The kernel copies them
  // file to file where it can (sharing blocks where the file system can);
  // otherwise they are written from the buffer. An empty range does nothing.
  Status copy_from(int source_fd, std::uint64_t start, std::uint64_t end, std::vector<std::uint8_t>& buffer);
  // Bytes appended so far, buffered ones included.
  std::uint64_t position() const { return flushed_ + buffer_.size(); }
  // The sum of what the file holds once the buffer is flushed.
  const ContentSum& sum() const { return sum_; }

 private:
  int fd_;
  std::uint64_t flushed_ = 0;
  std::vector<std::uint8_t> buffer_;
  bool direct_copy_ = true;
  ContentSum sum_;
};

// The temporary name of `output` in the output's folder, as
// temporary_names::partial_name spells it (A001.CRM and A001 both give
// A001.CRM.partial).
Result<std::string> partial_path(const std::string& output);

// Writes the new clip to partial_path(output) and moves it to `output`,
// working inside the output's folder as opened at the start (moved meanwhile,
// the clip is published where the folder now is). An output that exists is
// refused at once, as refuse_taken_output says. Whatever a writer that is
// gone left under the temporary's name loses that name first (a folder, the
// source and a live writer's file stay, and the rewrite is refused). The
// temporary file is made anew, its identity recorded, locked against other
// writers and touched every second while it is written, and removed again on
// every failure while its name still holds it; it is published only while
// its name still holds it ("暫存檔被換掉了" otherwise, and whatever is there
// stays) and only while it holds the bytes written. `stop` ends the wait
// for a busy lock on the temporary (as lock_exclusive_briefly) and the watch
// of an unlocked one for a writer.
Result<RewriteStats> rewrite(const Container& source, const std::string& output, const FrameFunction& frame,
                             const std::function<bool()>& stop = {});

// Refuses an `output` that is there already (a link there counts), at once,
// for a command before it opens its source, as rewrite() does: a leftover
// under the temporary's name that has been quiet for long goes first (a run
// killed while publishing by a hard link leaves a second name of the output
// there); one touched lately stays for a later run, never waited for.
// `source`, a path, is never swept; without one nothing is. `stop` ends the
// wait for a busy lock.
Status refuse_taken_output(const std::string& output, const std::optional<std::string>& source,
                           const std::function<bool()>& stop = {});

}  // namespace rewrite

using rewrite::RewriteStats;

}  // namespace marlet
