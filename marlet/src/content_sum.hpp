// A checksum of a file's bytes that can be kept while the file is written in
// any order and compared with one read back from the file: what we wrote
// against what the file holds, before it is published.
//
// The file is seen as little-endian 64-bit words at 8-byte-aligned positions
// (a last partial word padded with zeros). The sum is Σ r(w)·v(w) modulo the
// prime 2^61 − 1, where v(w) is word w's value and r(w) a nonzero multiplier
// drawn from the seed and w. Being linear in the bytes, spans may be added in
// any order, and bytes that are overwritten are taken back by removing them.
// With a seed the file's other writers cannot know, two different contents
// give the same sum with a chance of about 2^-60 per changed word; a word
// whose value moves by an exact multiple of 2^61 − 1 is not seen.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace marlet {

class ContentSum {
 public:
  static constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

  explicit ContentSum(std::uint64_t seed) : seed_(seed) {}

  // Counts `bytes` as lying at `position` of the file.
  void add(std::uint64_t position, std::span<const std::uint8_t> bytes);
  // Takes back bytes added before at `position`: an overwrite removes the old
  // bytes and adds the new ones.
  void remove(std::uint64_t position, std::span<const std::uint8_t> bytes);

  std::uint64_t value() const { return value_; }
  std::uint64_t seed() const { return seed_; }

  // Sums of different seeds never match.
  friend bool operator==(const ContentSum&, const ContentSum&) = default;

 private:
  std::uint64_t seed_;
  std::uint64_t value_ = 0;  // below kPrime
};

// A seed from the system's random source, fresh for every call.
std::uint64_t random_seed();

// The sum of the open file `fd` from its start, read with pread in 8 MiB
// pieces until a read returns nothing (the size fstat reports is not
// trusted: some FUSE mounts report another file's). `bytes_read` is how many
// bytes were read, also on failure. Fails with the errno of a failed read,
// or ECANCELED when `stop` says so before a piece.
std::expected<ContentSum, int> sum_file(int fd, std::uint64_t seed, std::uint64_t& bytes_read,
                                        const std::function<bool()>& stop = {});

}  // namespace marlet
