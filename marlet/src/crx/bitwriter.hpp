// Most-significant-bit-first writer for the CRX bitstreams, and a counter of
// the bits it would write. Codes are
// appended to a 64-bit accumulator and whole bytes leave it after every code;
// the stream ends zero-padded to a byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "marlet/src/byte_order.hpp"

namespace marlet::crx {

class BitWriter {
 public:
  // `reserve_bytes` is the expected output size; the buffer grows past it
  // when needed. It is not zero-filled: every byte handed over was stored
  // first, so an untouched reserve costs no writes (nor, when large, pages).
  explicit BitWriter(std::size_t reserve_bytes = 0)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(reserve_bytes + 8)), capacity_(reserve_bytes + 8) {}

  // The writer's position as plain values, for a hot loop to hold in
  // registers (a put through the writer itself goes through memory): take
  // one with open(), put codes into it, hand it back with close() before
  // using the writer again.
  class Cursor {
   public:
    // As BitWriter::put, within the room asked for at open().
    void put(std::uint64_t v, unsigned n) {
      // Fewer than 8 bits are pending, so n_ + n <= 63; the split shift
      // keeps n = 0 defined.
      acc_ |= (v << (63 - n_ - n)) << 1;
      n_ += n;
      // Store all 8 accumulator bytes and keep the partial byte: one
      // unaligned store instead of a loop over bytes.
      store_be64(at_, acc_);
      at_ += n_ >> 3;
      acc_ <<= (n_ & ~7u);
      n_ &= 7u;
    }

   private:
    friend class BitWriter;
    Cursor(std::uint8_t* at, std::uint64_t acc, unsigned n) : at_(at), acc_(acc), n_(n) {}
    std::uint8_t* at_;
    std::uint64_t acc_;
    unsigned n_;
  };

  // A cursor with room for `room_bytes` more whole bytes.
  Cursor open(std::size_t room_bytes) {
    if (capacity_ - used_ < room_bytes + 8) grow(used_ + room_bytes + 8);
    return Cursor(bytes_.get() + used_, acc_, n_);
  }

  void close(const Cursor& c) {
    used_ = static_cast<std::size_t>(c.at_ - bytes_.get());
    acc_ = c.acc_;
    n_ = c.n_;
  }

  // Appends the n low bits of v (n <= 56, v < 2^n), first bit first.
  void put(std::uint64_t v, unsigned n) {
    Cursor c = open(0);
    c.put(v, n);
    close(c);
  }

  // Bits written so far, without the final padding.
  std::uint64_t bit_count() const { return 8 * static_cast<std::uint64_t>(used_) + n_; }

  // Completes the last byte with 0 bits and hands over the bytes.
  std::vector<std::uint8_t> finish() && {
    if (n_ > 0) bytes_[used_++] = static_cast<std::uint8_t>(acc_ >> 56);
    n_ = 0;
    acc_ = 0;
    return std::vector<std::uint8_t>(bytes_.get(), bytes_.get() + used_);
  }

 private:
  void grow(std::size_t at_least) {
    const std::size_t capacity = std::max(2 * capacity_ + 8, at_least);
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::copy_n(bytes_.get(), used_, bytes.get());
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;   // whole bytes written
  std::uint64_t acc_ = 0;  // pending bits at the top
  unsigned n_ = 0;         // pending bits, 0..7 between calls
};

// Takes the same codes as BitWriter but only counts their bits: a size trial
// needs the length of a coding, not its bytes.
class BitCounter {
 public:
  // The same interface as BitWriter::Cursor; `bits` may be added to directly.
  struct Cursor {
    void put(std::uint64_t, unsigned n) { bits += n; }
    void skip(std::uint64_t n) { bits += n; }
    std::uint64_t bits;
  };
  Cursor open(std::size_t) const { return Cursor{bits_}; }
  void close(const Cursor& c) { bits_ = c.bits; }

  void put(std::uint64_t, unsigned n) { bits_ += n; }
  void skip(std::uint64_t n) { bits_ += n; }
  std::uint64_t bit_count() const { return bits_; }

 private:
  std::uint64_t bits_ = 0;
};

}  // namespace marlet::crx
