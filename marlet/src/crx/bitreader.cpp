// Rare paths of the bit reader: refills near the end of the data and symbols
// whose prefix does not fit the buffer.
#include "crx/bitreader.hpp"

namespace marlet::crx {

void BitReader::refill_slow() {
  // Byte by byte while 56 or fewer bits remain; past the end the bytes are 0.
  // Look-ahead bits beyond the valid count are dropped first (the same bits
  // come back with their byte).
  buf_ &= ~(~std::uint64_t{0} >> bits_);
  while (bits_ <= 55) {
    const std::uint64_t byte = pos_ < size_ ? data_[pos_] : 0;
    buf_ |= byte << (56 - bits_);
    bits_ += 8;
    ++pos_;
  }
}

std::uint32_t BitReader::read_symbol_slow(unsigned k, unsigned max_unary, unsigned escape_bits) {
  // Count the prefix a whole buffer at a time. Once the reader is 16 bytes
  // past the end the count stops where it is: the stream has overrun anyway
  // and the caller's end check rejects it, while garbage can't keep the loop
  // going.
  std::uint64_t q = 0;
  for (;;) {
    buf_ &= ~(~std::uint64_t{0} >> bits_);
    if (buf_ != 0) {
      const auto zeros = static_cast<unsigned>(std::countl_zero(buf_));
      q += zeros;
      consume(zeros + 1);
      break;
    }
    q += bits_;
    bits_ = 0;
    if (pos_ >= size_ + 16) break;
    refill();
  }
  if (q > max_unary) return read_bits(escape_bits);
  return (static_cast<std::uint32_t>(q) << k) | read_bits(k);
}

}  // namespace marlet::crx
