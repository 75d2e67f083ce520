// Big-endian integers: the container, the CRX headers and the tables the
// rewriter patches store every multi-byte field most significant byte first.
// These are unchecked; callers check the range once, then read or write
// inside it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace marlet {

namespace detail {
template <typename U>
constexpr U to_big_endian(U v) {
  if constexpr (std::endian::native == std::endian::big || sizeof(U) == 1) {
    return v;
  } else if constexpr (sizeof(U) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(U) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

// One unaligned load or store plus a byte swap.
template <typename U>
U load_be(const std::uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  return to_big_endian(v);
}

template <typename U>
void store_be(std::uint8_t* p, U v) {
  v = to_big_endian(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace detail

inline std::uint16_t load_be16(const std::uint8_t* p) { return detail::load_be<std::uint16_t>(p); }
inline std::uint32_t load_be32(const std::uint8_t* p) { return detail::load_be<std::uint32_t>(p); }
inline std::uint64_t load_be64(const std::uint8_t* p) { return detail::load_be<std::uint64_t>(p); }

inline void store_be16(std::uint8_t* p, std::uint16_t v) { detail::store_be(p, v); }
inline void store_be32(std::uint8_t* p, std::uint32_t v) { detail::store_be(p, v); }
inline void store_be64(std::uint8_t* p, std::uint64_t v) { detail::store_be(p, v); }

// Appends the field to the end of `out`.
inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.resize(out.size() + 2);
  store_be16(out.data() + out.size() - 2, v);
}

inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.resize(out.size() + 4);
  store_be32(out.data() + out.size() - 4, v);
}

}  // namespace marlet
