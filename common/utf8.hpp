// Well-formed UTF-8 by its sequences. Standard library only: the application
// includes it through the temporary names.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::utf8 {

struct Sequence {
  std::size_t length;   // what the lead byte announces; 0 when it leads none
  std::size_t fitting;  // how many bytes from the lead fit a well-formed sequence
};

// The sequence that starts at `bytes[0]`, a byte of 0x80 or more. The second
// byte's range leaves out overlong forms, surrogates and code points past
// U+10FFFF. A broken sequence is `fitting` bytes long (at least the lead).
constexpr Sequence sequence_at(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  std::size_t fitting = 1;
  while (fitting < length && fitting < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[fitting]);
    if (fitting == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
    ++fitting;
  }
  return {length, fitting};
}

constexpr bool valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence sequence = sequence_at(text.substr(i));
    if (sequence.length == 0 || sequence.fitting != sequence.length) return false;
    i += sequence.length;
  }
  return true;
}

}  // namespace kestrune::utf8
