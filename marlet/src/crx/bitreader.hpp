// Most-significant-bit-first reader for the CRX bitstreams. Bits past the end
// of the data read as 0; the reader counts every bit consumed so that the
// caller can check, where the format says, that no bit beyond the data was
// used.
//
// The hot path (refill, peek, consume, and a symbol whose prefix lies in the
// buffer) is inline; prefixes that span buffers, escapes and refills near the
// end of the data go through the out-of-line slow paths.
#pragma once

#include <cstdint>
#include <span>

#include "marlet/src/byte_order.hpp"

namespace marlet::crx {

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data.data()), size_(data.size()) {}

  // Guarantees at least 56 valid bits in the buffer.
  //
  // Away from the end one unaligned 8-byte load serves: the whole bytes that
  // fit below the valid bits are counted as loaded. The bits of a partly
  // fitting byte also land in the buffer, beyond the valid count; they are
  // the true next bits, so the next refill ORs the same values over them.
  // The result is the same as refilling byte by byte while 56 or fewer bits
  // remain.
  void refill() {
    if (pos_ + 8 <= size_) [[likely]] {
      buf_ |= load_be64(data_ + pos_) >> bits_;
      pos_ += (63 - bits_) >> 3;
      bits_ |= 56;
    } else {
      *this = refilled_slow(*this);
    }
  }

  // The next n valid bits (1 <= n <= bits available) as a number.
  std::uint64_t peek(unsigned n) const { return buf_ >> (64 - n); }

  void consume(unsigned n) {
    buf_ <<= n;
    bits_ -= n;
  }

  // n bits (0..32) as a number, refilling when needed.
  std::uint32_t read_bits(unsigned n) {
    if (bits_ < n) refill();
    // Two shifts keep n = 0 defined.
    const auto v = static_cast<std::uint32_t>((buf_ >> 1) >> (63 - n));
    consume(n);
    return v;
  }

  unsigned read_bit() {
    if (bits_ == 0) refill();
    const auto v = static_cast<unsigned>(buf_ >> 63);
    consume(1);
    return v;
  }

  // An adaptive Golomb-Rice symbol with parameter k: a unary prefix q (zeros
  // ended by a 1); when q <= MaxUnary the symbol is q * 2^k plus k more bits,
  // otherwise it is the next EscapeBits bits. Needs MaxUnary + 1 + k <= 56.
  template <unsigned MaxUnary, unsigned EscapeBits>
  std::uint32_t read_symbol(unsigned k);

  // Bits consumed so far, counting the zero bits read past the end.
  std::uint64_t consumed_bits() const { return 8 * pos_ - bits_; }
  // True when more bits were consumed than the data holds.
  bool overrun() const { return consumed_bits() > 8 * static_cast<std::uint64_t>(size_); }

 private:
  // The slow paths take the reader by value and hand back the new one, so
  // that the address of a decoder's reader never escapes and its fields can
  // live in registers through the hot loop.
  struct SlowSymbol;
  [[gnu::noinline]] static BitReader refilled_slow(BitReader r);
  [[gnu::noinline]] static SlowSymbol symbol_slow(BitReader r, unsigned k, unsigned max_unary, unsigned escape_bits);

  const std::uint8_t* data_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;  // bytes loaded, including zero bytes past the end
  std::uint64_t buf_ = 0;  // unread bits at the top
  unsigned bits_ = 0;      // valid bits in buf_, at most 63
};

struct BitReader::SlowSymbol {
  BitReader reader;
  std::uint32_t value;
};

template <unsigned MaxUnary, unsigned EscapeBits>
inline std::uint32_t BitReader::read_symbol(unsigned k) {
  static_assert(MaxUnary + 1 + 15 <= 56 && EscapeBits <= 32);
  refill();
  // A long prefix (possibly reaching into the bits beyond the valid count)
  // or an empty buffer is left to the slow path; OR-ing in the lowest bit
  // spares the zero test, as 63 zeros are a long prefix anyway.
  const auto q = static_cast<unsigned>(__builtin_clzll(buf_ | 1));
  if (q <= MaxUnary) [[likely]] {
    // Take the prefix, its 1 and the k low bits in one shift: the value read
    // is 2^k + low bits.
    const unsigned n = q + 1 + k;
    const auto v = static_cast<std::uint32_t>(buf_ >> (64 - n));
    consume(n);
    return (q << k) + v - (1u << k);
  }
  const SlowSymbol slow = symbol_slow(*this, k, MaxUnary, EscapeBits);
  *this = slow.reader;
  return slow.value;
}

}  // namespace marlet::crx
