// The input of the header and frame fuzzers, as crmkit --dump-header-seed
// writes it: a 2-byte big-endian length L, L bytes of CMP1 payload (fewer
// when the input ends first), then the frame bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

namespace fuzz {

struct Cmp1AndFrame {
  std::span<const std::uint8_t> cmp1;
  std::span<const std::uint8_t> frame;  // at most the caller's limit
};

// None for an input shorter than its length field.
inline std::optional<Cmp1AndFrame> split_cmp1_and_frame(const std::uint8_t* data, std::size_t size,
                                                        std::size_t max_frame_bytes) {
  if (size < 2) return std::nullopt;
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t length = std::min<std::size_t>(std::size_t{data[0]} << 8 | data[1], size - 2);
  const auto rest = input.subspan(2 + length);
  return Cmp1AndFrame{input.subspan(2, length), rest.first(std::min(rest.size(), max_frame_bytes))};
}

// A broken invariant ends the run, so that the fuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzz
