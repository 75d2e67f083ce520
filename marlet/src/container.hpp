// Reading a CRM clip: an ISO base media file with the camera maker's boxes.
// Opening parses the box structure and the sample tables of every track from
// one in-memory copy of `moov`; sample data are fetched later with positioned
// reads, so one Container may serve any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marlet/src/error.hpp"
#include "marlet/src/timecode.hpp"

namespace marlet {

// A box type, its four bytes in file order.
using FourCC = std::array<char, 4>;

constexpr FourCC fourcc(const char (&text)[5]) { return {text[0], text[1], text[2], text[3]}; }

// One box. At the top level `offset` is a file offset; boxes listed by
// container::child_boxes carry offsets into the buffer they were found in.
struct Box {
  std::uint64_t offset = 0;
  std::uint64_t header_length = 0;  // 8, or 16 with a 64-bit size
  std::uint64_t size = 0;           // whole box, header included
  FourCC type{};

  std::uint64_t payload_offset() const { return offset + header_length; }
  // Never wraps: the walks reject a box whose end would pass 2^64.
  std::uint64_t end() const { return offset + size; }

  friend bool operator==(const Box&, const Box&) = default;
};

struct SampleToChunk {
  std::uint32_t first_chunk = 0;  // 1-based
  std::uint32_t samples_per_chunk = 0;
  std::uint32_t sample_description_index = 0;

  friend bool operator==(const SampleToChunk&, const SampleToChunk&) = default;
};

struct TimeToSample {
  std::uint32_t sample_count = 0;
  std::uint32_t sample_delta = 0;

  friend bool operator==(const TimeToSample&, const TimeToSample&) = default;
};

// Bytes of one PCM frame: channels × whole bytes per sample.
constexpr std::uint64_t pcm_frame_bytes(std::uint64_t channels, std::uint64_t bits_per_sample) {
  return channels * ((bits_per_sample + 7) / 8);
}

struct AudioDescription {
  std::uint32_t sample_rate = 0;  // integer part of the 16.16 rate
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;

  friend bool operator==(const AudioDescription&, const AudioDescription&) = default;
};

struct TimecodeDescription {
  std::uint32_t flags = 0;  // bit 0: drop frame
  std::uint32_t timescale = 0;
  std::uint32_t frame_duration = 0;
  std::uint8_t frames_per_second = 0;

  friend bool operator==(const TimecodeDescription&, const TimecodeDescription&) = default;
};

// One `trak`. Fields whose box is missing keep their neutral values.
struct Track {
  // One entry per sample; a constant size is expanded to `count` entries.
  std::vector<std::uint32_t> sample_sizes;
  std::uint32_t constant_sample_size = 0;
  // File offset of the first per-sample `stsz` entry; 0 without a table.
  std::uint64_t sample_size_table_position = 0;

  std::vector<std::uint64_t> chunk_offsets;
  bool chunk_offsets_64 = false;  // from `co64` rather than `stco`
  // File offset of the first `stco`/`co64` entry; 0 without a table.
  std::uint64_t chunk_offset_table_position = 0;

  std::vector<SampleToChunk> sample_to_chunk;
  std::vector<TimeToSample> time_to_sample;

  std::uint32_t timescale = 0;
  // As `mdhd` records it, only listed: writers round it, fit it to an edit
  // list or leave it undetermined (all ones), so nothing is measured by it.
  std::uint64_t duration = 0;
  FourCC handler{};  // `vide`, `soun`, `tmcd` ...
  FourCC format{};   // type of the first sample entry: `CRAW`, `tmcd`, `twos` ...

  std::uint16_t width = 0;  // from a `CRAW` entry
  std::uint16_t height = 0;
  std::optional<std::vector<std::uint8_t>> cmp1;  // the CRX image header

  std::optional<AudioDescription> audio;        // tracks whose handler is `soun`
  std::optional<TimecodeDescription> timecode;  // `tmcd` entries

  // How many samples each chunk holds, in chunk-offset order. Each chunk takes
  // the samples-per-chunk count of its sample-to-chunk entry, capped by the
  // samples not yet placed; chunks after the last sample hold none. The sum
  // may fall short of the sample count; callers decide what that means.
  Result<std::vector<std::uint32_t>> chunk_sample_counts() const;

  // Bytes of one PCM frame (channels × bytes per sample) of a track whose
  // handler is `soun` and which has an audio description; 0 otherwise.
  std::uint64_t pcm_frame_bytes() const;

  // Bytes that sample `index` (< sample_sizes.size()) takes in the file.
  // Uncompressed sound stored the QuickTime way records a constant size of 1
  // with one sample per PCM frame; whenever a sound track's constant size is
  // smaller than one PCM frame, a sample is one whole PCM frame. Every other
  // sample is its recorded size. Every reader of sample bytes goes through here.
  std::uint64_t sample_byte_size(std::size_t index) const;

  // Bytes of each chunk (the sum of its samples' byte sizes), in chunk-offset
  // order, with the chunk layout of chunk_sample_counts.
  Result<std::vector<std::uint64_t>> chunk_byte_sizes() const;

  // The file offset of every sample, in sample order.
  Result<std::vector<std::uint64_t>> sample_offsets() const;
};

// Where the payload of the vendor `CTBO` box lies in the file.
struct CtboLocation {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const CtboLocation&, const CtboLocation&) = default;
};

// Reads exactly `buffer.size()` bytes at `offset`, repeating reads cut short
// by signals. Running out of file is Error::io_eof(); other failures are
// Error::io. The file position is neither used nor changed.
Status read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);

class Container {
 public:
  // The largest `moov` a clip may have; a bigger one is not a CRM clip.
  static constexpr std::uint64_t kMaxMoovSize = 64ull << 20;

  static Result<Container> open(const std::string& path);

  Container(Container&& other) noexcept;
  Container& operator=(Container&& other) noexcept;
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  ~Container();

  // `length` bytes at `offset`. A range past the end of the file fails
  // before anything is allocated. Safe to call from several threads at once.
  Result<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const;

  // The first track with a `CRAW` sample entry and a `CMP1` payload. Its
  // sample tables must agree (check_video_samples): a track whose tables do
  // not is damage, refused here with the table's name.
  Result<const Track*> video_track() const;
  // Tracks whose handler is `soun` and which have an audio description.
  std::vector<const Track*> audio_tracks() const;
  // From the first `tmcd` track with a timecode description; absent without
  // one or when its first sample is missing or shorter than 4 bytes.
  Result<std::optional<Timecode>> start_timecode() const;

  const std::vector<Box>& boxes() const { return boxes_; }
  const std::vector<Track>& tracks() const { return tracks_; }
  const std::optional<std::string>& cncv() const { return cncv_; }
  const std::optional<CtboLocation>& ctbo() const { return ctbo_; }
  std::uint64_t file_size() const { return file_size_; }
  // The open file, for positioned reads by the rewriter; owned by this object.
  int fd() const { return fd_; }

 private:
  Container() = default;

  std::vector<Box> boxes_;
  std::vector<Track> tracks_;
  std::optional<std::string> cncv_;
  std::optional<CtboLocation> ctbo_;
  std::uint64_t file_size_ = 0;
  std::optional<Error> video_damage_;  // what check_video_samples found
  int fd_ = -1;
};

namespace container {

// The sample tables of a video track agree with each other and the file:
// a size table (`stsz`) and a chunk offset table (`stco` or `co64`) are
// there; `stsc` covers every chunk and the chunks hold at least the samples
// `stsz` lists (by the walk of chunk_sample_counts, so chunks promising more
// are fine); `stts` times exactly those samples; every sample lies within
// the file. The `mdhd` duration is not consulted. Otherwise an error naming
// the table.
Status check_video_samples(const Track& video, std::uint64_t file_size);

// The boxes in buffer[start, end). A box whose header breaks the rules (too
// small, running past `end`) ends the list quietly. Offsets are positions in
// `buffer`. `end` is clamped to the buffer.
std::vector<Box> child_boxes(std::span<const std::uint8_t> buffer, std::uint64_t start, std::uint64_t end);

// Bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (one per
// maximal invalid subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace container

}  // namespace marlet
