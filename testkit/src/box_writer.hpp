// A big-endian byte buffer that nests ISO boxes and remembers where each box
// it closed lies, so the clip builder can hand tests a map of every box.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// One box as written: `path` names it from the top level, each step being the
// box type plus "[k]" for the k-th (k > 0) sibling of that type, e.g.
// "moov/trak[2]/mdia/minf/stbl/stsz" or "uuid[1]". Offsets are file offsets.
struct BoxSpan {
  std::string path;
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t header = 8;  // 8, or 16 for a 64-bit size

  std::uint64_t payload() const { return offset + header; }
  std::uint64_t end() const { return offset + size; }
};

class BoxWriter {
 public:
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void bytes(std::span<const std::uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  void text(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void zeros(std::size_t n) { buf_.insert(buf_.end(), n, 0); }
  // A QuickTime Pascal string padded with zeros to `width` bytes.
  void pascal(std::string_view s, std::size_t width);

  // Opens a box of `type` (exactly four characters) with an 8-byte header,
  // or a 16-byte one when `large`. Every begin needs its end.
  void begin(std::string_view type, bool large = false);
  // A full box: header, then version and 24-bit flags.
  void begin_full(std::string_view type, std::uint8_t version, std::uint32_t flags);
  void end();

  std::size_t size() const { return buf_.size(); }
  const std::vector<std::uint8_t>& data() const { return buf_; }
  std::vector<std::uint8_t> take() { return std::move(buf_); }

  // Closed boxes, offsets relative to the buffer start, in order of opening.
  std::vector<BoxSpan> spans() const;

 private:
  struct Open {
    std::size_t start;
    std::size_t span_index;
    bool large;
    std::map<std::string, int> child_counts;
  };
  std::vector<std::uint8_t> buf_;
  std::vector<Open> open_;
  std::map<std::string, int> root_counts_;
  std::vector<BoxSpan> spans_;
};

// Writes a big-endian value into an existing buffer.
void put_u16(std::vector<std::uint8_t>& buf, std::size_t pos, std::uint16_t v);
void put_u32(std::vector<std::uint8_t>& buf, std::size_t pos, std::uint32_t v);
void put_u64(std::vector<std::uint8_t>& buf, std::size_t pos, std::uint64_t v);

}  // namespace testkit
