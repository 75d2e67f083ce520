#include "marlet/src/content_sum.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

namespace marlet {

// Inside a namespace of their own: unity builds join this file's helpers
// with other files'.
namespace content_sum {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kPrime = ContentSum::kPrime;
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// splitmix64's output number `index` from state `seed`.
constexpr std::uint64_t splitmix(std::uint64_t seed, std::uint64_t index) {
  std::uint64_t x = seed + (index + 1) * kGolden;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// r(word), in [1, 2^60]: below the prime, so no reduction, and never 0,
// which would leave the word unseen.
inline std::uint64_t multiplier(std::uint64_t seed, std::uint64_t word) { return (splitmix(seed, word) >> 4) + 1; }

// x modulo the prime, for x below 2^127.
inline std::uint64_t reduce(u128 x) {
  x = (x & kPrime) + (x >> 61);  // below 2^67
  const std::uint64_t r = static_cast<std::uint64_t>(x & kPrime) + static_cast<std::uint64_t>(x >> 61);
  return r >= kPrime ? r - kPrime : r;
}

inline std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s >= kPrime ? s - kPrime : s;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// What `bytes` at `position` add to the sum, below the prime.
std::uint64_t share(std::uint64_t seed, std::uint64_t position, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t total = 0;
  // A word the span covers in part: its bytes shifted to their places.
  const auto part_of_word = [&](std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{p[i]} << (8 * ((position + i) % 8));
    total = add_mod(total, reduce(u128{multiplier(seed, position / 8)} * value));
    p += count;
    n -= count;
    position += count;
  };
  if (position % 8 != 0 && n > 0) part_of_word(std::min<std::size_t>(n, 8 - position % 8));

  // Whole words. Each product is below 2^124, so eight add up without
  // overflow and share one reduction.
  std::uint64_t word = position / 8;
  for (; n >= 64; n -= 64, p += 64, word += 8) {
    u128 block = 0;
    for (std::size_t k = 0; k < 8; ++k) block += u128{multiplier(seed, word + k)} * load_le64(p + 8 * k);
    total = add_mod(total, reduce(block));
  }
  for (; n >= 8; n -= 8, p += 8, ++word) total = add_mod(total, reduce(u128{multiplier(seed, word)} * load_le64(p)));
  position = word * 8;

  if (n > 0) part_of_word(n);
  return total;
}

}  // namespace
}  // namespace content_sum

void ContentSum::add(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  value_ = content_sum::add_mod(value_, content_sum::share(seed_, position, bytes));
}

void ContentSum::remove(std::uint64_t position, std::span<const std::uint8_t> bytes) {
  const std::uint64_t s = content_sum::share(seed_, position, bytes);
  value_ = value_ >= s ? value_ - s : value_ + (ContentSum::kPrime - s);
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&seed, sizeof seed, 0);
    if (n == static_cast<ssize_t>(sizeof seed)) return seed;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // A kernel without getrandom.
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

std::expected<ContentSum, int> sum_file(int fd, std::uint64_t seed, std::uint64_t& bytes_read,
                                        const std::function<bool()>& stop) {
  bytes_read = 0;
  ContentSum sum(seed);
  constexpr std::size_t kReadPiece = 8u << 20;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadPiece);
  for (;;) {
    if (stop && stop()) return std::unexpected(ECANCELED);
    const ssize_t n = ::pread(fd, buffer.get(), kReadPiece, static_cast<off_t>(bytes_read));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return sum;
    // A short read is summed as it is: spans need not be whole words.
    sum.add(bytes_read, {buffer.get(), static_cast<std::size_t>(n)});
    bytes_read += static_cast<std::uint64_t>(n);
  }
}

}  // namespace marlet
