#include "marlet/src/timecode.hpp"

#include <fmt/format.h>

namespace marlet {

std::string Timecode::to_string() const {
  // 64-bit throughout: 86,400 × a 32-bit rate does not fit 32 bits.
  const std::uint64_t rate = frames_per_second == 0 ? 1 : frames_per_second;
  std::uint64_t f = frames;
  const bool counts_drop = drop_frame && (rate == 30 || rate == 60);
  const std::uint64_t per_minute = 60 * rate;

  if (counts_drop) {
    // Two (30 fps) or four (60 fps) frame numbers are skipped at the start of
    // every minute except each tenth one; turn the count into a display
    // number by adding back the numbers skipped so far.
    const std::uint64_t dropped = rate / 15;
    const std::uint64_t per_ten_minutes = 10 * (per_minute - dropped) + dropped;
    f %= 144 * per_ten_minutes;
    const std::uint64_t tens = f / per_ten_minutes;
    const std::uint64_t rest = f % per_ten_minutes;
    const std::uint64_t minutes_in = rest < per_minute ? 0 : (rest - per_minute) / (per_minute - dropped) + 1;
    f += dropped * (9 * tens + minutes_in);
  } else {
    f %= 86'400 * rate;
  }

  const std::uint64_t ff = f % rate;
  const std::uint64_t ss = (f / rate) % 60;
  const std::uint64_t mm = (f / per_minute) % 60;
  const std::uint64_t hh = (f / (3600 * rate)) % 24;
  return fmt::format("{:02}:{:02}:{:02}{}{:02}", hh, mm, ss, drop_frame ? ';' : ':', ff);
}

}  // namespace marlet
