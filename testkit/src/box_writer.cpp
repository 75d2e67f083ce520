/*
 * Builds a byte buffer of nested ISO boxes, keeping the open boxes as a stack. Each integer writer
 * splits its value into a high and low half, down to u8, so every value comes out big-endian.
 * begin writes a header whose size field is a placeholder and records a BoxSpan with its path. end
 * measures what was written since that box began and patches the real size in place with put_u32
 * or put_u64. spans() may only be read once every begin has met its end.
 */
#include "testkit/src/box_writer.hpp"

#include <algorithm>
#include <cassert>

namespace testkit {

void BoxWriter::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v >> 8));
  u8(static_cast<std::uint8_t>(v));
}

void BoxWriter::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

void BoxWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void BoxWriter::pascal(std::string_view s, std::size_t width) {
  assert(width > 0);
  // The length byte allows at most width - 1 characters and never more than 255. For example,
  // width 32 with a 40-character string gives n = 31 and writes 1 + 31 + 0 = 32 bytes, while "abc"
  // gives 1 + 3 + 28 zero bytes.
  const std::size_t n = std::min(s.size(), std::min<std::size_t>(width - 1, 255));
  u8(static_cast<std::uint8_t>(n));
  text(s.substr(0, n));
  zeros(width - 1 - n);
}

void BoxWriter::begin(std::string_view type, bool large) {
  assert(type.size() == 4);
  auto& counts = open_.empty() ? root_counts_ : open_.back().child_counts;
  // Counts earlier siblings of the same type under the same parent, which is the root or the
  // innermost open box. The first "trak" keeps its bare name and the second one becomes "trak[1]".
  const int k = counts[std::string(type)]++;
  std::string name(type);
  if (k > 0) name += "[" + std::to_string(k) + "]";
  BoxSpan span;
  span.path = open_.empty() ? name : spans_[open_.back().span_index].path + "/" + name;
  span.type = std::string(type);
  span.offset = buf_.size();
  span.header = large ? 16 : 8;
  spans_.push_back(std::move(span));
  open_.push_back(Open{buf_.size(), spans_.size() - 1, large, {}});
  // Placeholder size field. A value of 1 marks a 64-bit size that follows the type. end()
  // overwrites the 64-bit field for a large box, or this field for a small one.
  u32(large ? 1 : 0);
  text(type);
  if (large) u64(0);
}

void BoxWriter::begin_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
  begin(type);
  // The version goes in the top byte and the flags are masked to their low 24 bits.
  u32((std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
}

void BoxWriter::end() {
  assert(!open_.empty());
  const Open box = std::move(open_.back());
  open_.pop_back();
  // The size spans the header and every byte written since begin, nested boxes included.
  const std::uint64_t size = buf_.size() - box.start;
  if (box.large)
    put_u64(buf_, box.start + 8, size);
  else
    put_u32(buf_, box.start, static_cast<std::uint32_t>(size));
  spans_[box.span_index].size = size;
}

std::vector<BoxSpan> BoxWriter::spans() const {
  assert(open_.empty());
  return spans_;
}

void put_u16(std::vector<std::uint8_t>& buf, std::size_t pos, std::uint16_t v) {
  // at() throws std::out_of_range unless both bytes already exist, so nothing is written past the
  // end.
  buf.at(pos + 1);
  buf[pos] = static_cast<std::uint8_t>(v >> 8);
  buf[pos + 1] = static_cast<std::uint8_t>(v);
}

void put_u32(std::vector<std::uint8_t>& buf, std::size_t pos, std::uint32_t v) {
  put_u16(buf, pos, static_cast<std::uint16_t>(v >> 16));
  put_u16(buf, pos + 2, static_cast<std::uint16_t>(v));
}

void put_u64(std::vector<std::uint8_t>& buf, std::size_t pos, std::uint64_t v) {
  put_u32(buf, pos, static_cast<std::uint32_t>(v >> 32));
  put_u32(buf, pos + 4, static_cast<std::uint32_t>(v));
}

}  // namespace testkit
