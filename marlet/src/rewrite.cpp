#include "marlet/src/rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "marlet/src/byte_order.hpp"
#include "common/file_identity.hpp"
#include "common/folder_reach.hpp"
#include "common/heartbeat.hpp"
#include "common/leftover_files.hpp"
#include "common/publish.hpp"
#include "common/temporary_names.hpp"
#include "marlet/src/numeric.hpp"

namespace marlet::rewrite {

namespace temporary_names = kestrune::temporary_names;
using kestrune::Descriptor;
using kestrune::lock_exclusive_briefly;

namespace {

constexpr std::size_t kCopyPiece = 8u << 20;

// One chunk of any track.
struct Chunk {
  std::uint64_t offset = 0;  // in the source
  std::uint64_t size = 0;    // bytes of its samples
  std::size_t track = 0;
  std::size_t chunk = 0;  // position in its track's chunk-offset list
  std::size_t first_sample = 0;
  std::uint32_t sample_count = 0;
};

std::string shown(const std::string& path) { return container::utf8_lossy(path); }

Status pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t position) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(position));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(errno));
    }
    if (n == 0) return fail("讀寫失敗：failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    position += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The folder part of `path`: "." for a bare name.
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The output's folder, opened once: the temporary is made, published and
// removed inside it, so a run whose folder is moved meanwhile finishes or
// cleans up in the folder where it now is.
Result<Descriptor> open_folder(const std::string& output, const std::string& temp) {
  std::expected<Descriptor, int> folder = kestrune::open_output_folder(folder_of(output));
  if (!folder) return fail("建不了 {}：{}", shown(temp), system_error_text(folder.error()));
  return std::move(*folder);
}

// Makes a rename in `folder` durable. A folder held as a path only, or a
// file system that cannot sync folders, leaves nothing to do.
Status sync_folder(int folder) {
  if (::fsync(folder) == 0) return {};
  const int err = errno;
  if (err != EBADF && err != EINVAL && err != EROFS) return std::unexpected(Error::io(err));
  return {};
}

// Refuses `output` when something is at its name in `folder` (a link there
// counts), after a sweep of its temporary when `sweep` says so: a leftover
// quiet for long goes (a run killed while publishing by a hard link leaves a
// second name of the output there), one touched lately stays for a later
// run, never waited for. `spare`, when given, is never swept.
Status refuse_if_taken(int folder, const std::string& output, const struct stat* spare, bool sweep,
                       const std::function<bool()>& stop) {
  struct stat there {};
  if (::fstatat(folder, name_of(output).c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (const Result<std::string> temp = partial_path(output); sweep && temp)
    kestrune::remove_leftover_name(folder, name_of(*temp).c_str(), spare, stop, kestrune::kQuietAtOnce);
  return fail(kestrune::already_exists_text(shown(output)));
}

// The temporary file of one rewrite, a name in the output's open folder. It
// is always made anew (never an old file opened), locked and touched every
// second throughout, so two writers never share it and no sweep takes it for
// a leftover, and it is removed on failure only while the name still holds
// the file this object made.
class TempFile {
 public:
  // `path` is the temporary as messages show it.
  TempFile(int folder, std::string path)
      : folder_(folder), path_(std::move(path)), name_(name_of(path_)), folder_shown_(absolute_folder(path_)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Frees the name: what a writer that is gone left there loses its name,
  // whatever it is, except a folder, the source, or a live writer's file.
  Status sweep(const struct stat& source, const std::function<bool()>& stop) {
    const kestrune::NameSwept swept = kestrune::remove_leftover_name(folder_, name_.c_str(), &source, stop);
    switch (swept.found) {
      case kestrune::LeftoverName::absent:
      case kestrune::LeftoverName::removed: return {};
      case kestrune::LeftoverName::held: return busy();
      case kestrune::LeftoverName::folder: return fail("建不了 {}：那裡是一個資料夾，不移除", shown(path_));
      case kestrune::LeftoverName::spared: return fail("建不了 {}：就是來源檔，不覆寫", shown(path_));
      case kestrune::LeftoverName::unknown:
        return fail("建不了 {}：是別的使用者的檔案，打不開（{}），看不出有沒有程序正在寫入", shown(path_),
                    system_error_text(swept.error));
      case kestrune::LeftoverName::failed: break;
    }
    return cannot_make(swept.error);
  }

  // Makes the file after sweep(): a name taken again meanwhile is swept again.
  Status create(const struct stat& source, const std::function<bool()>& stop) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Non-blocking so that a FIFO put at the name cannot hang the open.
      Descriptor fd(
          ::openat(folder_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
      if (!fd && errno == EEXIST) {
        MARLET_TRY(sweep(source, stop));
        continue;
      }
      if (!fd) return cannot_make(errno);
      // Retried for a moment: the application looks for a live writer by
      // taking the lock briefly, and another run's sweep may hold it while it
      // takes this new file for a leftover.
      if (const int err = lock_exclusive_briefly(fd.get(), stop); err != 0) {
        if (err == EWOULDBLOCK) return busy();
        return fail("建不了 {}：{}", shown(path_), system_error_text(err));
      }
      // Swept by another run before the lock was ours: its name is gone.
      // Recorded now, while the name holds it: every later look compares
      // the name with this record.
      const std::expected<kestrune::OwnFile, int> own = kestrune::record_own_file(folder_, name_.c_str(), fd.get());
      if (!own && (own.error() == ENOENT || own.error() == EEXIST)) continue;
      if (!own) return cannot_make(own.error());
      own_ = *own;
      fd_ = std::move(fd);
      heartbeat_ = kestrune::Heartbeat(fd_.get());
      return {};
    }
    return busy();
  }

  int fd() const { return fd_.get(); }

  Status sync() {
    if (::fsync(fd_.get()) != 0) return std::unexpected(Error::io(errno));
    return {};
  }

  // Whether the synced file holds what was written (`written`, `size`
  // bytes), read back through the run's own descriptor: another program
  // that wrote into it meanwhile (a copy onto its name opens the same file)
  // leaves other bytes, and then nothing is published. That file is left
  // as it is: its bytes are not ours any more.
  Status check_content(const ContentSum& written, std::uint64_t size, const std::function<bool()>& stop) {
    std::uint64_t read = 0;
    const std::expected<ContentSum, int> held = sum_file(fd_.get(), written.seed(), read, stop);
    if (!held) return std::unexpected(Error::io(held.error()));
    if (read == size && *held == written) return {};
    named_ = false;
    // Taken away or replaced meanwhile, its name says so first.
    const std::expected<bool, int> ours = kestrune::holds_own_file(folder_, name_, own_);
    if (!ours && ours.error() == ENOENT) {
      if (kestrune::folder_gone(folder_, ENOENT)) return fail(kestrune::folder_gone_text(folder_shown_));
      return fail(kestrune::kTemporaryVanishedText);
    }
    if (ours && !*ours) return fail(kestrune::kTemporaryReplacedText);
    return fail("暫存檔 {} 在寫入時被別的程式改動過：不發佈，那個檔案留在原處", shown(path_));
  }

  // Moves the synced file to `output` (a name in the folder) while still
  // holding the lock, so no other run takes it for a leftover in between.
  // The touching stops first: publishing compares the file's times.
  Status publish(const std::string& output, const std::string& output_shown) {
    heartbeat_.stop();
    if (const kestrune::Published moved = kestrune::publish_new(folder_, name_, own_, output, output_shown); !moved) {
      using Kind = kestrune::PublishFailure::Kind;
      // Another file under the temporary's name is not ours to remove.
      if (moved.error().kind == Kind::replaced) named_ = false;
      if ((moved.error().kind == Kind::failed || moved.error().kind == Kind::vanished) &&
          kestrune::folder_gone(folder_, moved.error().error))
        return fail(kestrune::folder_gone_text(folder_shown_));
      return fail("{}", moved.error().message);
    }
    named_ = false;
    fd_.reset();
    return sync_folder(folder_);
  }

 private:
  Status busy() const { return fail("{} 正由另一個程序寫入中，不能共用", shown(path_)); }

  // A name call in the folder failed with `err`: a folder gone is said as such.
  Status cannot_make(int err) const {
    if (kestrune::folder_gone(folder_, err)) return fail(kestrune::folder_gone_text(folder_shown_));
    return fail("建不了 {}：{}", shown(path_), system_error_text(err));
  }

  // The folder of `path` as messages show it, absolute as at the start.
  static std::string absolute_folder(const std::string& path) {
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    return shown(error ? folder_of(path) : full.parent_path().string());
  }

  void discard() {
    if (!fd_) return;
    heartbeat_.stop();
    if (named_ && kestrune::holds_own_file(folder_, name_, own_).value_or(false)) ::unlinkat(folder_, name_.c_str(), 0);
    fd_.reset();
  }

  int folder_;
  std::string path_;
  std::string name_;
  std::string folder_shown_;
  Descriptor fd_;
  kestrune::OwnFile own_;
  // Declared after the descriptor, so that it stops before that is closed.
  kestrune::Heartbeat heartbeat_;
  // The temporary's name is the run's to remove on failure: not once
  // published, nor when it holds another file.
  bool named_ = true;
};

struct Plan {
  const Box* mdat = nullptr;
  std::uint64_t payload = 0;  // P: first payload byte of mdat
  std::uint64_t end = 0;      // E: end of mdat
  std::size_t video = 0;      // index of the video track
  std::vector<Chunk> chunks;  // sorted by source offset
  // Per track, its chunks up to the last one holding a sample; the empty ones
  // after it are not in `chunks`.
  std::vector<std::size_t> held_chunks;
};

// A chunk as messages name it: its track, table and 1-based number.
std::string chunk_text(const Container& source, const Chunk& chunk) {
  return fmt::format("第 {} 軌 {} 的第 {} 個 chunk（位移 {}，{} bytes）", chunk.track,
                     source.tracks()[chunk.track].chunk_offsets_64 ? "co64" : "stco", chunk.chunk + 1, chunk.offset,
                     chunk.size);
}

Result<Plan> prepare(const Container& source) {
  Plan plan;
  std::size_t mdats = 0;
  for (const Box& box : source.boxes()) {
    if (box.type != fourcc("mdat")) continue;
    ++mdats;
    plan.mdat = &box;
  }
  if (mdats != 1) return fail("預期一個 mdat，這個檔有 {} 個", mdats);
  plan.payload = plan.mdat->payload_offset();
  plan.end = plan.mdat->end();
  // A box that claims to run past the end of the file has no bytes there to copy.
  if (plan.end > source.file_size())
    return fail("mdat 超出檔案結尾：結束於位移 {}，檔案只有 {} bytes", plan.end, source.file_size());

  const Track* video = MARLET_TRY(source.video_track());
  plan.video = static_cast<std::size_t>(video - source.tracks().data());

  const auto& tracks = source.tracks();
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const Track& track = tracks[t];
    const std::vector<std::uint32_t> counts = MARLET_TRY(track.chunk_sample_counts());
    const std::vector<std::uint64_t> sizes = MARLET_TRY(track.chunk_byte_sizes());
    // Chunks promising more samples than stsz lists leave the last ones
    // empty; readers never look where those point (0, an earlier chunk, past
    // the file), so they are given a place in the new file instead.
    std::size_t held = counts.size();
    while (held > 0 && counts[held - 1] == 0) --held;
    plan.held_chunks.push_back(held);
    std::size_t next_sample = 0;
    for (std::size_t c = 0; c < held; ++c) {
      plan.chunks.push_back(Chunk{track.chunk_offsets[c], sizes[c], t, c, next_sample, counts[c]});
      next_sample += counts[c];
    }
    if (next_sample != track.sample_sizes.size()) return fail("第 {} 軌的 chunk 排不完全部樣本", t);
  }
  std::stable_sort(plan.chunks.begin(), plan.chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });

  // Chunks lie inside the mdat payload, in file order, without overlapping.
  std::uint64_t cursor = plan.payload;
  for (std::size_t k = 0; k < plan.chunks.size(); ++k) {
    const Chunk& chunk = plan.chunks[k];
    if (chunk.offset >= plan.payload && chunk.offset < cursor)
      return fail("chunk 互相重疊或超出 mdat：{}與{}重疊", chunk_text(source, chunk),
                  chunk_text(source, plan.chunks[k - 1]));
    if (chunk.offset < plan.payload || chunk.offset > plan.end || chunk.size > plan.end - chunk.offset)
      return fail("chunk 互相重疊或超出 mdat：{}超出 mdat 的資料範圍（位移 {} 到 {}）", chunk_text(source, chunk),
                  plan.payload, plan.end);
    cursor = chunk.offset + chunk.size;
  }
  return plan;
}

// Writes the new bytes of one video chunk and records its samples' new sizes.
Status write_video_chunk(const Container& source, const Track& video, const Chunk& chunk, const FrameFunction& frame,
                         Writer& writer, std::vector<std::uint8_t>& buffer, std::vector<std::uint32_t>& new_sizes,
                         RewriteStats& stats) {
  std::uint64_t read_at = chunk.offset;
  for (std::uint32_t k = 0; k < chunk.sample_count; ++k) {
    const std::size_t index = chunk.first_sample + k;
    const std::uint64_t size = video.sample_byte_size(index);
    // The layout check keeps every sample inside the mdat, hence inside the file.
    const std::vector<std::uint8_t> bytes = MARLET_TRY(source.read_at(read_at, static_cast<std::size_t>(size)));
    const NewSample replaced = MARLET_TRY(frame(index, bytes));
    std::uint64_t new_size = size;
    if (!replaced) {
      // A frame kept as it was is copied file to file (see Writer::copy_from).
      MARLET_TRY(writer.copy_from(source.fd(), read_at, read_at + size, buffer));
    } else {
      if (replaced->size() > kU32Max) return fail("樣本超過 4 GB");
      MARLET_TRY(writer.write(*replaced));
      new_size = replaced->size();
    }
    new_sizes[index] = static_cast<std::uint32_t>(new_size);
    read_at += size;
    stats.old_video_bytes += size;
    stats.new_video_bytes += new_size;
  }
  stats.frames += chunk.sample_count;
  return {};
}

// The tables of the new file, patched in place.
struct Patcher {
  const Container& source;
  const Plan& plan;
  Writer& writer;
  std::uint64_t delta;  // E' - E, modulo 2^64

  // Where a position of the source lies in the new file.
  std::uint64_t mapped(std::uint64_t p) const { return p < plan.end ? p : p + delta; }

  Status mdat_size(std::uint64_t size) {
    std::array<std::uint8_t, 8> field{};
    if (plan.mdat->header_length == 16) {
      store_be64(field.data(), size);
      return writer.patch(plan.mdat->offset + 8, field);
    }
    if (size > kU32Max) return fail("mdat 超過 4 GB 但檔頭是 32 位元");
    store_be32(field.data(), static_cast<std::uint32_t>(size));
    return writer.patch(plan.mdat->offset, std::span(field).first(4));
  }

  Status chunk_offsets(const std::vector<std::vector<std::uint64_t>>& offsets) {
    const auto& tracks = source.tracks();
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      if (offsets[t].empty()) continue;
      const std::size_t width = tracks[t].chunk_offsets_64 ? 8 : 4;
      std::vector<std::uint8_t> table(offsets[t].size() * width);
      for (std::size_t i = 0; i < offsets[t].size(); ++i) {
        if (width == 8) {
          store_be64(table.data() + 8 * i, offsets[t][i]);
        } else {
          if (offsets[t][i] > kU32Max) return fail("chunk 位移超過 stco 的 32 位元");
          store_be32(table.data() + 4 * i, static_cast<std::uint32_t>(offsets[t][i]));
        }
      }
      MARLET_TRY(writer.patch(mapped(tracks[t].chunk_offset_table_position), table));
    }
    return {};
  }

  Status sample_sizes(const Track& video, const std::vector<std::uint32_t>& sizes) {
    if (sizes == video.sample_sizes) return {};
    if (video.constant_sample_size != 0) return fail("視訊軌的 stsz 是固定大小，無法寫入不同的樣本大小");
    std::vector<std::uint8_t> table(sizes.size() * 4);
    for (std::size_t i = 0; i < sizes.size(); ++i) store_be32(table.data() + 4 * i, sizes[i]);
    return writer.patch(mapped(video.sample_size_table_position), table);
  }

  // Entries are (4 bytes kept as they are, offset 64-bit, size 64-bit).
  Status ctbo(std::uint64_t mdat_size) {
    if (!source.ctbo()) return {};
    const CtboLocation where = *source.ctbo();
    // It lies inside the moov copy that opening read, so it is small.
    std::vector<std::uint8_t> table = MARLET_TRY(source.read_at(where.offset, static_cast<std::size_t>(where.length)));
    if (table.size() < 4) return {};
    const std::uint64_t count = load_be32(table.data());
    if (table.size() < 4 + 20 * count) return {};
    for (std::uint64_t k = 0; k < count; ++k) {
      std::uint8_t* entry = table.data() + 4 + 20 * k;
      const std::uint64_t offset = load_be64(entry + 4);
      if (offset == plan.mdat->offset)
        store_be64(entry + 12, mdat_size);
      else if (offset >= plan.end)
        store_be64(entry + 4, offset + delta);
    }
    return writer.patch(mapped(where.offset), table);
  }
};

Result<RewriteStats> write_clip(const Container& source, const Plan& plan, const FrameFunction& frame, Writer& writer) {
  const Track& video = source.tracks()[plan.video];
  const auto& tracks = source.tracks();
  RewriteStats stats;
  stats.old_file_size = source.file_size();

  // A track's empty chunks after its last sample lie where its samples end,
  // or at the start of the mdat payload when it has none.
  std::vector<std::vector<std::uint64_t>> new_offsets(tracks.size());
  for (std::size_t t = 0; t < tracks.size(); ++t) new_offsets[t].assign(tracks[t].chunk_offsets.size(), plan.payload);
  std::vector<std::uint32_t> new_sizes = video.sample_sizes;

  std::vector<std::uint8_t> buffer;
  MARLET_TRY(writer.copy_from(source.fd(), 0, plan.payload, buffer));
  std::uint64_t cursor = plan.payload;  // C: next source byte not yet copied
  for (const Chunk& chunk : plan.chunks) {
    MARLET_TRY(writer.copy_from(source.fd(), cursor, chunk.offset, buffer));
    new_offsets[chunk.track][chunk.chunk] = writer.position();
    if (chunk.track == plan.video)
      MARLET_TRY(write_video_chunk(source, video, chunk, frame, writer, buffer, new_sizes, stats));
    else
      MARLET_TRY(writer.copy_from(source.fd(), chunk.offset, chunk.offset + chunk.size, buffer));
    cursor = chunk.offset + chunk.size;
    std::vector<std::uint64_t>& offsets = new_offsets[chunk.track];
    if (chunk.chunk + 1 == plan.held_chunks[chunk.track])
      std::fill(offsets.begin() + static_cast<std::ptrdiff_t>(chunk.chunk) + 1, offsets.end(), writer.position());
  }
  const std::uint64_t new_end = writer.position() + (plan.end - cursor);  // E'
  MARLET_TRY(writer.copy_from(source.fd(), cursor, source.file_size(), buffer));
  MARLET_TRY(writer.flush());
  stats.new_file_size = writer.position();

  Patcher patch{source, plan, writer, new_end - plan.end};
  const std::uint64_t mdat_size = new_end - plan.mdat->offset;
  MARLET_TRY(patch.mdat_size(mdat_size));
  MARLET_TRY(patch.chunk_offsets(new_offsets));
  MARLET_TRY(patch.sample_sizes(video, new_sizes));
  MARLET_TRY(patch.ctbo(mdat_size));
  return stats;
}

}  // namespace

Writer::Writer(int fd) : fd_(fd), sum_(random_seed()) { buffer_.reserve(kBufferSize); }

Status Writer::write(std::span<const std::uint8_t> bytes) {
  sum_.add(position(), bytes);
  if (buffer_.size() + bytes.size() > kBufferSize) {
    MARLET_TRY(flush());
    // Large pieces go straight to the file rather than through the buffer.
    if (bytes.size() >= kBufferSize) {
      MARLET_TRY(pwrite_all(fd_, bytes, flushed_));
      flushed_ += bytes.size();
      return {};
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Status Writer::flush() {
  MARLET_TRY(pwrite_all(fd_, buffer_, flushed_));
  flushed_ += buffer_.size();
  buffer_.clear();
  return {};
}

Status Writer::patch(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  MARLET_TRY(flush());
  std::vector<std::uint8_t> old(bytes.size());
  MARLET_TRY(read_exact_at(fd_, position, old));
  sum_.remove(position, old);
  sum_.add(position, bytes);
  return pwrite_all(fd_, bytes, position);
}

Status Writer::copy_from(int source_fd, std::uint64_t start, std::uint64_t end, std::vector<std::uint8_t>& buffer) {
  if (start >= end) return {};
  MARLET_TRY(flush());
  // Each piece is read for the sum; the kernel then copies it file to file
  // where it can (a copy that shares blocks costs no space), else it is
  // written from the buffer.
  while (start < end) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - start, kCopyPiece));
    buffer.resize(piece);
    MARLET_TRY(read_exact_at(source_fd, start, buffer));
    sum_.add(flushed_, buffer);
    std::size_t copied = 0;
    while (direct_copy_ && copied < piece) {
      auto in = static_cast<off_t>(start + copied);
      auto out = static_cast<off_t>(flushed_ + copied);
      const ssize_t n = ::copy_file_range(source_fd, &in, fd_, &out, piece - copied, 0);
      if (n > 0) {
        copied += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return fail("讀寫失敗：failed to fill whole buffer");
      if (errno == EINTR) continue;
      // Other file systems, other devices, or an old kernel: copy by hand.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ETXTBSY)
        return std::unexpected(Error::io(errno));
      direct_copy_ = false;
    }
    MARLET_TRY(pwrite_all(fd_, std::span<const std::uint8_t>(buffer).subspan(copied), flushed_ + copied));
    flushed_ += piece;
    start += piece;
  }
  return {};
}

Result<std::string> partial_path(const std::string& output) {
  const auto slash = output.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : output.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  if (!temporary_names::is_file_name(name)) return fail("輸出路徑 {} 沒有檔名", shown(output));
  return folder + temporary_names::partial_name(name);
}

Result<RewriteStats> rewrite(const Container& source, const std::string& output, const FrameFunction& frame,
                             const std::function<bool()>& stop) {
  if (!frame) return fail("重寫需要一個幀函式");
  const Plan plan = MARLET_TRY(prepare(source));
  const std::string temp = MARLET_TRY(partial_path(output));
  const Descriptor folder = MARLET_TRY(open_folder(output, temp));
  struct stat spare {};
  if (::fstat(source.fd(), &spare) != 0) return std::unexpected(Error::io(errno));
  // Refused now rather than after the whole clip is written; publishing
  // checks again.
  MARLET_TRY(refuse_if_taken(folder.get(), output, &spare, true, stop));
  TempFile file(folder.get(), temp);
  MARLET_TRY(file.sweep(spare, stop));
  MARLET_TRY(file.create(spare, stop));
  Writer writer(file.fd());
  const RewriteStats stats = MARLET_TRY(write_clip(source, plan, frame, writer));
  MARLET_TRY(file.sync());
  MARLET_TRY(file.check_content(writer.sum(), stats.new_file_size, stop));
  MARLET_TRY(file.publish(name_of(output), shown(output)));
  return stats;
}

Status refuse_taken_output(const std::string& output, const std::optional<std::string>& source,
                           const std::function<bool()>& stop) {
  const std::expected<Descriptor, int> folder = kestrune::open_output_folder(folder_of(output));
  if (!folder) return {};
  struct stat spare {};
  // A source that cannot be looked at might be the temporary itself.
  const bool sweep = source && (::stat(source->c_str(), &spare) == 0 || errno == ENOENT);
  return refuse_if_taken(folder->get(), output, spare.st_nlink != 0 ? &spare : nullptr, sweep, stop);
}

}  // namespace marlet::rewrite
