// Rare paths of the bit reader: refills near the end of the data and symbols
// whose prefix does not fit the buffer.
#include "marlet/src/crx/bitreader.hpp"

#include <bit>

namespace marlet::crx {

BitReader BitReader::refilled_slow(BitReader r) {
  // Byte by byte while 56 or fewer bits remain; past the end the bytes are 0.
  // Look-ahead bits beyond the valid count are dropped first (the same bits
  // come back with their byte).
  r.buf_ &= ~(~std::uint64_t{0} >> r.bits_);
  while (r.bits_ <= 55) {
    const std::uint64_t byte = r.pos_ < r.size_ ? r.data_[r.pos_] : 0;
    r.buf_ |= byte << (56 - r.bits_);
    r.bits_ += 8;
    ++r.pos_;
  }
  return r;
}

BitReader::SlowSymbol BitReader::symbol_slow(BitReader r, unsigned k, unsigned max_unary, unsigned escape_bits) {
  // Count the prefix a whole buffer at a time. Once the reader is 16 bytes
  // past the end the count stops where it is: the stream has overrun anyway
  // and the caller's end check rejects it, while garbage can't keep the loop
  // going.
  std::uint64_t q = 0;
  for (;;) {
    r.buf_ &= ~(~std::uint64_t{0} >> r.bits_);
    if (r.buf_ != 0) {
      const auto zeros = static_cast<unsigned>(std::countl_zero(r.buf_));
      q += zeros;
      r.consume(zeros + 1);
      break;
    }
    q += r.bits_;
    r.bits_ = 0;
    if (r.pos_ >= r.size_ + 16) break;
    r.refill();
  }
  const std::uint32_t value =
      q > max_unary ? r.read_bits(escape_bits) : (static_cast<std::uint32_t>(q) << k) | r.read_bits(k);
  return {r, value};
}

}  // namespace marlet::crx
