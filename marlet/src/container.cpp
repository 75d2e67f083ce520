#include "marlet/src/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <limits>
#include <utility>

#include "marlet/src/byte_order.hpp"
#include "common/utf8.hpp"

namespace marlet {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

constexpr std::array<std::uint8_t, 16> kVendorUuid = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                                      0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

FourCC fourcc_at(const std::uint8_t* p) {
  return {static_cast<char>(p[0]), static_cast<char>(p[1]), static_cast<char>(p[2]), static_cast<char>(p[3])};
}

std::string_view type_name(const FourCC& type) { return {type.data(), type.size()}; }

// Fields of the in-memory `moov` copy. Table positions inside it come from
// file fields, so every read is checked against the copy; a field outside
// it ends the open with an error naming the box.
class MoovView {
 public:
  explicit MoovView(Bytes bytes) : bytes_(bytes) {}

  std::uint64_t size() const { return bytes_.size(); }
  Bytes bytes() const { return bytes_; }

  // Position of `length` bytes at `pos`, or an error when they leave the copy.
  Result<const std::uint8_t*> at(std::uint64_t pos, std::uint64_t length, const FourCC& box) const {
    if (pos > bytes_.size() || length > bytes_.size() - pos)
      return fail("{} 的欄位超出 moov 範圍（moov 內位移 {}，{} bytes）", container::utf8_lossy(type_name(box)), pos,
                  length);
    return bytes_.data() + pos;
  }
  Result<std::uint8_t> u8(std::uint64_t pos, const FourCC& box) const { return *MARLET_TRY(at(pos, 1, box)); }
  Result<std::uint16_t> u16(std::uint64_t pos, const FourCC& box) const {
    return load_be16(MARLET_TRY(at(pos, 2, box)));
  }
  Result<std::uint32_t> u32(std::uint64_t pos, const FourCC& box) const {
    return load_be32(MARLET_TRY(at(pos, 4, box)));
  }
  Result<std::uint64_t> u64(std::uint64_t pos, const FourCC& box) const {
    return load_be64(MARLET_TRY(at(pos, 8, box)));
  }
  Result<FourCC> type(std::uint64_t pos, const FourCC& box) const { return fourcc_at(MARLET_TRY(at(pos, 4, box))); }

 private:
  Bytes bytes_;
};

// A constant `stsz` as read, expanded once the track is complete (a later
// table of the same track replaces it).
struct PendingConstantSizes {
  std::uint32_t size = 0;
  std::uint32_t count = 0;
};

class TrakWalker {
 public:
  TrakWalker(MoovView moov, std::uint64_t moov_offset) : moov_(moov), moov_offset_(moov_offset) {}

  Result<Track> walk(const Box& trak) {
    // Ranges still to visit; the last pushed is visited first.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{trak.payload_offset(), trak.end()}};
    while (!stack.empty()) {
      const auto [start, end] = stack.back();
      stack.pop_back();
      for (const Box& box : container::child_boxes(moov_.bytes(), start, end)) {
        if (box.type == fourcc("mdia") || box.type == fourcc("minf") || box.type == fourcc("stbl"))
          stack.emplace_back(box.payload_offset(), box.end());
        else
          MARLET_TRY(read_box(box));
      }
    }
    return std::move(track_);
  }

  std::optional<PendingConstantSizes> pending_sizes() const { return pending_sizes_; }

 private:
  Status read_box(const Box& box) {
    const std::uint64_t p = box.payload_offset();
    const FourCC& t = box.type;
    if (t == fourcc("hdlr")) return read_hdlr(box, p);
    if (t == fourcc("mdhd")) return read_mdhd(box, p);
    if (t == fourcc("stsd")) return read_stsd(box, p);
    if (t == fourcc("stts")) return read_stts(box, p);
    if (t == fourcc("stsc")) return read_stsc(box, p);
    if (t == fourcc("stsz")) return read_stsz(box, p);
    if (t == fourcc("stco")) return read_chunk_offsets(box, p, 4);
    if (t == fourcc("co64")) return read_chunk_offsets(box, p, 8);
    return {};
  }

  Status read_hdlr(const Box& box, std::uint64_t p) {
    const FourCC handler = MARLET_TRY(moov_.type(p + 8, box.type));
    // QuickTime files also keep a data-reference handler (component type
    // `dhlr`, subtype `alis`) in `minf`; it names no media kind and would
    // otherwise replace `soun` or `vide` read from `mdia`.
    if (MARLET_TRY(moov_.type(p + 4, box.type)) == fourcc("dhlr")) return {};
    track_.handler = handler;
    return {};
  }

  Status read_mdhd(const Box& box, std::uint64_t p) {
    if (MARLET_TRY(moov_.u8(p, box.type)) == 0) {
      track_.timescale = MARLET_TRY(moov_.u32(p + 12, box.type));
      track_.duration = MARLET_TRY(moov_.u32(p + 16, box.type));
    } else {
      track_.timescale = MARLET_TRY(moov_.u32(p + 20, box.type));
      track_.duration = MARLET_TRY(moov_.u64(p + 24, box.type));
    }
    return {};
  }

  Status read_stsd(const Box& box, std::uint64_t p) {
    const std::uint64_t entry = p + 8;
    const std::uint32_t entry_size = MARLET_TRY(moov_.u32(entry, box.type));
    track_.format = MARLET_TRY(moov_.type(entry + 4, box.type));
    const std::uint64_t extent = box.end() - p;  // the box's bytes past its payload start

    if (track_.handler == fourcc("soun") && extent >= 36) {
      AudioDescription audio;
      audio.channels = MARLET_TRY(moov_.u16(p + 32, box.type));
      audio.bits_per_sample = MARLET_TRY(moov_.u16(p + 34, box.type));
      audio.sample_rate = MARLET_TRY(moov_.u16(p + 40, box.type));
      track_.audio = audio;
    }
    if (track_.format == fourcc("tmcd") && extent >= 42) {
      TimecodeDescription timecode;
      timecode.flags = MARLET_TRY(moov_.u32(p + 28, box.type));
      timecode.timescale = MARLET_TRY(moov_.u32(p + 32, box.type));
      timecode.frame_duration = MARLET_TRY(moov_.u32(p + 36, box.type));
      timecode.frames_per_second = MARLET_TRY(moov_.u8(p + 40, box.type));
      track_.timecode = timecode;
    }
    if (track_.format == fourcc("CRAW")) MARLET_TRY(read_craw(entry, entry_size));
    return {};
  }

  // The fixed part of a `CRAW` entry is 90 bytes; its child boxes follow.
  Status read_craw(std::uint64_t entry, std::uint32_t entry_size) {
    constexpr std::uint64_t kFixed = 90;
    if (entry_size < kFixed) return fail("CRAW 樣本描述太短：{} bytes，至少要 {} bytes", entry_size, kFixed);
    const std::uint64_t entry_end = entry + entry_size;
    if (entry_end > moov_.size())
      return fail("CRAW 樣本描述超出 moov 範圍（moov 內位移 {}，{} bytes）", entry, entry_size);
    track_.width = load_be16(moov_.bytes().data() + entry + 32);
    track_.height = load_be16(moov_.bytes().data() + entry + 34);
    for (const Box& child : container::child_boxes(moov_.bytes(), entry + kFixed, entry_end)) {
      if (child.type != fourcc("CMP1")) continue;
      const auto payload = moov_.bytes().subspan(child.payload_offset(), child.size - child.header_length);
      track_.cmp1.emplace(payload.begin(), payload.end());
    }
    return {};
  }

  // Start of `count` entries of `width` bytes at `pos`, all inside the copy.
  Result<const std::uint8_t*> table(std::uint64_t pos, std::uint32_t count, std::uint64_t width,
                                    const FourCC& box) const {
    return moov_.at(pos, std::uint64_t{count} * width, box);
  }

  Status read_stts(const Box& box, std::uint64_t p) {
    const std::uint32_t count = MARLET_TRY(moov_.u32(p + 4, box.type));
    const std::uint8_t* entries = MARLET_TRY(table(p + 8, count, 8, box.type));
    track_.time_to_sample.resize(count);
    for (std::uint32_t i = 0; i < count; ++i, entries += 8)
      track_.time_to_sample[i] = {load_be32(entries), load_be32(entries + 4)};
    return {};
  }

  Status read_stsc(const Box& box, std::uint64_t p) {
    const std::uint32_t count = MARLET_TRY(moov_.u32(p + 4, box.type));
    const std::uint8_t* entries = MARLET_TRY(table(p + 8, count, 12, box.type));
    track_.sample_to_chunk.resize(count);
    for (std::uint32_t i = 0; i < count; ++i, entries += 12)
      track_.sample_to_chunk[i] = {load_be32(entries), load_be32(entries + 4), load_be32(entries + 8)};
    return {};
  }

  Status read_stsz(const Box& box, std::uint64_t p) {
    const std::uint32_t constant = MARLET_TRY(moov_.u32(p + 4, box.type));
    const std::uint32_t count = MARLET_TRY(moov_.u32(p + 8, box.type));
    track_.constant_sample_size = constant;
    track_.sample_sizes.clear();
    if (constant != 0) {
      pending_sizes_ = PendingConstantSizes{constant, count};
      track_.sample_size_table_position = 0;
      return {};
    }
    pending_sizes_.reset();
    const std::uint64_t first = p + 12;
    if (first > box.end() || std::uint64_t{count} * 4 > box.end() - first) return fail("stsz 超出 box 範圍");
    const std::uint8_t* entries = moov_.bytes().data() + first;
    track_.sample_sizes.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) track_.sample_sizes[i] = load_be32(entries + 4 * std::uint64_t{i});
    track_.sample_size_table_position = moov_offset_ + first;
    return {};
  }

  Status read_chunk_offsets(const Box& box, std::uint64_t p, std::uint64_t width) {
    const std::uint32_t count = MARLET_TRY(moov_.u32(p + 4, box.type));
    const std::uint64_t first = p + 8;
    if (first > box.end() || std::uint64_t{count} * width > box.end() - first) return fail("chunk 位移表超出 box 範圍");
    const std::uint8_t* entries = moov_.bytes().data() + first;
    track_.chunk_offsets.resize(count);
    for (std::uint32_t i = 0; i < count; ++i)
      track_.chunk_offsets[i] =
          width == 8 ? load_be64(entries + 8 * std::uint64_t{i}) : load_be32(entries + 4 * std::uint64_t{i});
    track_.chunk_offsets_64 = width == 8;
    track_.chunk_offset_table_position = moov_offset_ + first;
    return {};
  }

  MoovView moov_;
  std::uint64_t moov_offset_;
  Track track_;
  std::optional<PendingConstantSizes> pending_sizes_;
};

// Index of the sample-to-chunk entry for each chunk number n = 1, 2, ...:
// the entry found first when searching from the last entry backwards for one
// whose first chunk is <= n. An entry can only be found when its first chunk
// is below that of every later entry; those candidates, in table order, have
// strictly rising first chunks, so one forward pointer serves all chunks in
// increasing order. Linear in both table sizes.
class ChunkEntryCursor {
 public:
  explicit ChunkEntryCursor(const std::vector<SampleToChunk>& entries) : entries_(entries) {
    std::uint64_t lowest = kNoLimit;
    for (std::size_t j = entries.size(); j-- > 0;) {
      if (entries[j].first_chunk < lowest) {
        lowest = entries[j].first_chunk;
        candidates_.push_back(j);
      }
    }
    std::reverse(candidates_.begin(), candidates_.end());
  }

  // The entry for chunk n; n must not decrease between calls.
  const SampleToChunk* entry_for(std::uint64_t n) {
    while (next_ < candidates_.size() && entries_[candidates_[next_]].first_chunk <= n) ++next_;
    return next_ == 0 ? nullptr : &entries_[candidates_[next_ - 1]];
  }

 private:
  const std::vector<SampleToChunk>& entries_;
  std::vector<std::size_t> candidates_;
  std::size_t next_ = 0;
};

bool is_video_track(const Track& track) { return track.format == fourcc("CRAW") && track.cmp1; }

// The one walk of the sample-to-chunk table, which every reader of chunks
// shares: each chunk takes its entry's samples-per-chunk count, capped by
// the samples not yet placed, so chunks promising more samples than the size
// table lists leave the later ones empty. Fails with the 1-based number of
// the first chunk no entry covers.
std::expected<std::vector<std::uint32_t>, std::uint64_t> walk_chunks(const Track& track) {
  std::vector<std::uint32_t> counts(track.chunk_offsets.size());
  ChunkEntryCursor cursor(track.sample_to_chunk);
  std::uint64_t unplaced = track.sample_sizes.size();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const SampleToChunk* entry = cursor.entry_for(std::uint64_t{i} + 1);
    if (entry == nullptr) return std::unexpected(std::uint64_t{i} + 1);
    const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(entry->samples_per_chunk, unplaced));
    counts[i] = take;
    unplaced -= take;
  }
  return counts;
}

// The file offset of every sample the chunks hold (`counts` from
// walk_chunks), in sample order; may be fewer than the size table lists.
Result<std::vector<std::uint64_t>> offsets_in_chunks(const Track& track, const std::vector<std::uint32_t>& counts) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(track.sample_sizes.size());
  for (std::size_t chunk = 0; chunk < counts.size(); ++chunk) {
    std::uint64_t position = track.chunk_offsets[chunk];
    for (std::uint32_t k = 0; k < counts[chunk]; ++k) {
      if (k > 0) {
        const std::uint64_t previous = track.sample_byte_size(offsets.size() - 1);
        if (previous > kNoLimit - position) return fail("樣本位移超出 64 位元範圍（chunk {}）", chunk + 1);
        position += previous;
      }
      offsets.push_back(position);
    }
  }
  return offsets;
}

// One boxes-at-the-top-level entry read from the file at `offset`.
Result<Box> read_top_box(int fd, std::uint64_t offset, std::uint64_t file_size) {
  const std::uint64_t remaining = file_size - offset;
  std::array<std::uint8_t, 16> head{};
  MARLET_TRY(read_exact_at(fd, offset, std::span(head.data(), std::min<std::uint64_t>(16, remaining))));

  Box box;
  box.offset = offset;
  box.type = fourcc_at(head.data() + 4);
  box.header_length = 8;
  box.size = load_be32(head.data());
  if (box.size == 1) {
    box.size = load_be64(head.data() + 8);
    box.header_length = 16;
  } else if (box.size == 0) {
    box.size = remaining;
  }
  // A 64-bit size may not carry the box's end past 2^64 (it would wrap to
  // before its start).
  if (box.size < box.header_length || box.size > kNoLimit - offset)
    return fail("頂層 box 大小不合理（位移 {}）", offset);
  return box;
}

}  // namespace

Status read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // No file reaches past the largest file offset.
  if (offset > kMaxOffset || buffer.size() > kMaxOffset - offset) return std::unexpected(Error::io_eof());
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(errno));
    }
    if (got == 0) return std::unexpected(Error::io_eof());
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::vector<std::uint32_t>> Track::chunk_sample_counts() const {
  auto counts = walk_chunks(*this);
  if (!counts) return fail("stsc 沒有涵蓋這個 chunk");
  return std::move(*counts);
}

std::uint64_t Track::pcm_frame_bytes() const {
  if (handler != fourcc("soun") || !audio) return 0;
  return marlet::pcm_frame_bytes(audio->channels, audio->bits_per_sample);
}

std::uint64_t Track::sample_byte_size(std::size_t index) const {
  // A constant size below one PCM frame counts PCM frames, not bytes.
  if (constant_sample_size != 0) {
    const std::uint64_t frame = pcm_frame_bytes();
    if (constant_sample_size < frame) return frame;
  }
  return sample_sizes[index];
}

Result<std::vector<std::uint64_t>> Track::chunk_byte_sizes() const {
  const std::vector<std::uint32_t> counts = MARLET_TRY(chunk_sample_counts());
  std::vector<std::uint64_t> bytes(counts.size());
  std::size_t sample = 0;
  for (std::size_t chunk = 0; chunk < counts.size(); ++chunk) {
    // At most 2^32 samples of under 2^32 bytes each: the sum cannot wrap.
    std::uint64_t sum = 0;
    for (std::uint32_t k = 0; k < counts[chunk]; ++k) sum += sample_byte_size(sample++);
    bytes[chunk] = sum;
  }
  return bytes;
}

Result<std::vector<std::uint64_t>> Track::sample_offsets() const {
  const std::vector<std::uint32_t> counts = MARLET_TRY(chunk_sample_counts());
  std::vector<std::uint64_t> offsets = MARLET_TRY(offsets_in_chunks(*this, counts));
  if (offsets.size() < sample_sizes.size())
    return fail("樣本表不一致：stsz 有 {} 個樣本，chunk 只排得出 {} 個", sample_sizes.size(), offsets.size());
  return offsets;
}

Container::Container(Container&& other) noexcept
    : boxes_(std::move(other.boxes_)),
      tracks_(std::move(other.tracks_)),
      cncv_(std::move(other.cncv_)),
      ctbo_(std::move(other.ctbo_)),
      file_size_(other.file_size_),
      video_damage_(std::move(other.video_damage_)),
      fd_(std::exchange(other.fd_, -1)) {}

Container& Container::operator=(Container&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    boxes_ = std::move(other.boxes_);
    tracks_ = std::move(other.tracks_);
    cncv_ = std::move(other.cncv_);
    ctbo_ = std::move(other.ctbo_);
    file_size_ = other.file_size_;
    video_damage_ = std::move(other.video_damage_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Container::~Container() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Container> Container::open(const std::string& path) {
  Container clip;
  // Non-blocking so that a FIFO cannot hang the open; it is refused below.
  clip.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (clip.fd_ < 0) return fail("打不開 {}：{}", container::utf8_lossy(path), system_error_text(errno));

  struct stat status {};
  if (::fstat(clip.fd_, &status) != 0) return std::unexpected(Error::io(errno));
  if (S_ISDIR(status.st_mode)) return fail("打不開 {}：{}", container::utf8_lossy(path), system_error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail("打不開 {}：不是一般檔案", container::utf8_lossy(path));
  clip.file_size_ = static_cast<std::uint64_t>(status.st_size);

  const std::uint64_t file_size = clip.file_size_;
  for (std::uint64_t offset = 0; file_size - offset >= 8;) {
    const Box box = MARLET_TRY(read_top_box(clip.fd_, offset, file_size));
    clip.boxes_.push_back(box);
    if (box.size > file_size - offset) break;  // runs past the end: listed, and the walk ends
    offset += box.size;
  }

  const auto moov_box =
      std::find_if(clip.boxes_.begin(), clip.boxes_.end(), [](const Box& box) { return box.type == fourcc("moov"); });
  if (moov_box == clip.boxes_.end()) return fail("沒有 moov");
  if (moov_box->size > kMaxMoovSize) return fail("moov 超過 64 MB，不像 CRM");
  // Checked before allocating: a `moov` cut short by the end of the file.
  if (moov_box->end() > file_size) return std::unexpected(Error::io_eof());
  std::vector<std::uint8_t> moov_bytes(moov_box->size);
  MARLET_TRY(read_exact_at(clip.fd_, moov_box->offset, moov_bytes));

  const MoovView moov(moov_bytes);
  const std::uint64_t moov_offset = moov_box->offset;
  // Every sample of a constant-size table takes at least one byte of the
  // file, so together they cannot outnumber its bytes. (PCM audio lists one
  // sample per frame with size 1.) This bounds the expanded lists.
  std::uint64_t sample_budget = file_size;
  for (const Box& child : container::child_boxes(moov_bytes, moov_box->header_length, moov_box->size)) {
    if (child.type == fourcc("uuid")) {
      if (child.size < child.header_length + 16) continue;
      const auto uuid = moov.bytes().subspan(child.payload_offset(), 16);
      if (!std::equal(uuid.begin(), uuid.end(), kVendorUuid.begin())) continue;
      for (const Box& vendor : container::child_boxes(moov_bytes, child.payload_offset() + 16, child.end())) {
        const std::uint64_t length = vendor.size - vendor.header_length;
        if (vendor.type == fourcc("CNCV")) {
          std::string text = container::utf8_lossy(moov.bytes().subspan(vendor.payload_offset(), length));
          while (!text.empty() && text.back() == '\0') text.pop_back();
          clip.cncv_ = std::move(text);
        } else if (vendor.type == fourcc("CTBO")) {
          clip.ctbo_ = CtboLocation{moov_offset + vendor.payload_offset(), length};
        }
      }
    } else if (child.type == fourcc("trak")) {
      TrakWalker walker(moov, moov_offset);
      Track track = MARLET_TRY(walker.walk(child));
      if (const auto pending = walker.pending_sizes()) {
        if (pending->count > sample_budget)
          return fail("stsz 的樣本數 {} 超過檔案（{} bytes）所能容納", pending->count, file_size);
        sample_budget -= pending->count;
        track.sample_sizes.assign(pending->count, pending->size);
      }
      clip.tracks_.push_back(std::move(track));
    }
  }
  // Listed still (probe shows what is there), but refused as a video track.
  const auto video = std::find_if(clip.tracks_.begin(), clip.tracks_.end(), is_video_track);
  if (video != clip.tracks_.end())
    if (Status checked = container::check_video_samples(*video, file_size); !checked)
      clip.video_damage_ = std::move(checked).error();
  return clip;
}

Result<std::vector<std::uint8_t>> Container::read_at(std::uint64_t offset, std::size_t length) const {
  if (length == 0) return std::vector<std::uint8_t>{};
  if (offset > file_size_ || length > file_size_ - offset) return std::unexpected(Error::io_eof());
  std::vector<std::uint8_t> bytes(length);
  MARLET_TRY(read_exact_at(fd_, offset, bytes));
  return bytes;
}

Result<const Track*> Container::video_track() const {
  const auto video = std::find_if(tracks_.begin(), tracks_.end(), is_video_track);
  if (video == tracks_.end()) return fail("找不到 CRAW 視訊軌");
  if (video_damage_) return std::unexpected(*video_damage_);
  return &*video;
}

std::vector<const Track*> Container::audio_tracks() const {
  std::vector<const Track*> audio;
  for (const Track& track : tracks_)
    if (track.handler == fourcc("soun") && track.audio) audio.push_back(&track);
  return audio;
}

Result<std::optional<Timecode>> Container::start_timecode() const {
  const auto found = std::find_if(tracks_.begin(), tracks_.end(), [](const Track& track) {
    return track.format == fourcc("tmcd") && track.timecode.has_value();
  });
  if (found == tracks_.end()) return std::nullopt;
  const std::vector<std::uint64_t> offsets = MARLET_TRY(found->sample_offsets());
  if (offsets.empty() || found->sample_sizes.front() < 4) return std::nullopt;
  const std::vector<std::uint8_t> count = MARLET_TRY(read_at(offsets.front(), 4));
  const TimecodeDescription& description = *found->timecode;
  Timecode timecode;
  timecode.frames = load_be32(count.data());
  timecode.frames_per_second = description.frames_per_second <= 1 ? 1 : description.frames_per_second;
  timecode.drop_frame = (description.flags & 1) != 0;
  return timecode;
}

namespace container {

Status check_video_samples(const Track& video, std::uint64_t file_size) {
  // A box cut off or overwritten leaves its table out of the walk.
  if (video.sample_size_table_position == 0 && video.constant_sample_size == 0)
    return fail("視訊軌的樣本表損壞：沒有 stsz");
  if (video.chunk_offset_table_position == 0) return fail("視訊軌的樣本表損壞：沒有 stco 或 co64");
  const std::uint64_t samples = video.sample_sizes.size();

  // The walk every reader of the chunks takes: chunks promising more samples
  // than stsz lists leave the last ones empty; holding fewer leaves frames
  // nowhere.
  const auto counts = walk_chunks(video);
  if (!counts) return fail("視訊軌的樣本表損壞：stsc 沒有涵蓋第 {} 個 chunk", counts.error());
  std::uint64_t held = 0;  // capped at the sample count by the walk
  for (const std::uint32_t count : *counts) held += count;
  if (held < samples)
    return fail("視訊軌的樣本表損壞：stsz 有 {} 個樣本，stsc 與 {} 的 chunk 卻裝 {} 個", samples,
                video.chunk_offsets_64 ? "co64" : "stco", held);

  std::uint64_t timed = 0;  // under 2^32 × 2^32
  for (const TimeToSample& entry : video.time_to_sample) timed += entry.sample_count;
  if (timed != samples) return fail("視訊軌的樣本表損壞：stsz 有 {} 個樣本，stts 有 {} 個", samples, timed);
  // The mdhd duration is not compared: writers round it, shorten it to an
  // edit list, write it in the movie's time scale or leave it undetermined
  // (all ones), and no reader of the samples uses it.

  const Result<std::vector<std::uint64_t>> offsets = offsets_in_chunks(video, *counts);
  if (!offsets) return fail("視訊軌的樣本表損壞：{}", offsets.error().message());
  for (std::size_t i = 0; i < offsets->size(); ++i) {
    const std::uint64_t at = (*offsets)[i], size = video.sample_byte_size(i);
    if (at > file_size || size > file_size - at)
      return fail("視訊軌的樣本表損壞：第 {} 幀（stsz 記 {} bytes，位移 {}）超出檔案的 {} bytes", i, size, at,
                  file_size);
  }
  return {};
}

std::vector<Box> child_boxes(std::span<const std::uint8_t> buffer, std::uint64_t start, std::uint64_t end) {
  std::vector<Box> boxes;
  end = std::min<std::uint64_t>(end, buffer.size());
  std::uint64_t pos = start;
  while (pos <= end && end - pos >= 8) {
    const std::uint8_t* head = buffer.data() + pos;
    const std::uint64_t room = end - pos;
    Box box;
    box.offset = pos;
    box.type = fourcc_at(head + 4);
    box.header_length = 8;
    box.size = load_be32(head);
    if (box.size == 1) {
      if (room < 16) break;
      box.size = load_be64(head + 8);
      box.header_length = 16;
    } else if (box.size == 0) {
      box.size = room;
    }
    if (box.size < box.header_length || box.size > room) break;
    boxes.push_back(box);
    pos += box.size;
  }
  return boxes;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // A broken sequence is replaced as a whole (its maximal valid prefix),
    // and decoding resumes at the byte that broke it.
    const kestrune::utf8::Sequence sequence = kestrune::utf8::sequence_at(
        std::string_view(reinterpret_cast<const char*>(bytes.data() + i), bytes.size() - i));
    const std::size_t length = sequence.length, good = sequence.fitting;
    if (length != 0 && good == length) {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      text.append(kReplacement);
      i += std::max<std::size_t>(good, 1);
    }
  }
  return text;
}

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace container

}  // namespace marlet
