// Putting a finished temporary in its output's place without ever replacing
// a file that is not ours to replace. Compress and export both publish
// through it. Standard library and POSIX only.
//
// Where the file system has flagged renames (RENAME_NOREPLACE,
// RENAME_EXCHANGE) the kernel refuses or swaps in one step. Where it has
// hard links instead, a link refuses a taken name just the same. Where it has
// neither (exFAT, FUSE mounts of cards, network and cloud storage), the name
// is looked at just before a plain rename: between the look and the rename a
// file put there would be replaced. The caller holds its temporary locked
// throughout, so no other writer of ours takes it over meanwhile.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/file_identity.hpp"

namespace kestrune {

// The file at an output's path when a run began (the name itself: a link
// there is not followed), held open so that its number cannot be given to
// another file while the run lasts: a file deleted and made again gets a new
// number then, and is told apart.
class StartFile {
 public:
  StartFile() = default;
  // What is at `path` now: nothing, or that file, held. Fails with the errno
  // of a look that found neither.
  static std::expected<StartFile, int> find(const std::string& path);

  bool present() const { return static_cast<bool>(held_); }
  // Whether `named` (an lstat) is this file.
  bool is(const struct stat& named) const;

 private:
  Descriptor held_;
  struct stat stat_ {};
};

struct PublishFailure {
  enum class Kind {
    taken,      // another file is at the output; it is as it was
    failed,     // the move failed (`error`); the temporary is where it was
    displaced,  // a file put at the output meanwhile could not go back: it is at `kept`
  };
  Kind kind = Kind::failed;
  int error = 0;
  std::string kept;     // the displaced file's path
  std::string message;  // ready to show
};

using Published = std::expected<void, PublishFailure>;

// The calls that publishing makes and that file systems lack; tests take
// them away.
struct PublishCalls {
  std::function<int(const char* from, const char* to, unsigned flags)> rename2 =
      [](const char* from, const char* to, unsigned flags) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags); };
  std::function<int(const char* from, const char* to)> link = [](const char* from, const char* to) {
    return ::link(from, to);
  };
};

// Whether `err`, from a rename with flags, says that the file system does
// not take the flags (rather than that the rename failed).
bool rename_flags_unsupported(int err);

// Where a displaced file goes when it cannot go back: "<output>.<tag>.kept",
// a name that no sweep of temporaries touches.
inline constexpr std::string_view kKeptSuffix = ".kept";

// Moves `temp` (which the caller holds locked) to `output` unless something
// is there. `shown` is the output as messages name it.
Published publish_new(const std::string& temp, const std::string& output, const std::string& shown,
                      const PublishCalls& calls = {});

// The same, except that the file found at the output when the run began
// (`start`, if present) is replaced. Any other file that took the name
// meanwhile stays: it is refused by a look first, and one that comes after
// the look is swapped back at once. If that cannot be, it goes to a kept
// name of its own (PublishFailure::displaced) and the temporary's name is
// left empty.
Published publish_replacing(const std::string& temp, const std::string& output, const StartFile& start,
                            const std::string& shown, const PublishCalls& calls = {});

}  // namespace kestrune
