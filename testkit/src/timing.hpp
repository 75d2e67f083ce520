// Frame rates and start timecodes as the kit's options spell them.
#pragma once

#include <cstdint>
#include <string_view>

#include "marlet/src/error.hpp"

namespace testkit {

// A video rate as the sample tables store it: `timescale` units per second,
// `delta` units per frame; `nominal` is the whole-number timecode rate.
struct FrameRate {
  std::uint32_t timescale = 24000;
  std::uint32_t delta = 1001;
  std::uint32_t nominal = 24;

  friend bool operator==(const FrameRate&, const FrameRate&) = default;
};

// "23.976" (also "23.98"), "29.97", "47.952", "59.94", "119.88" are the 1001
// rates (24000/1001 ...); a whole number 1..240 is an exact rate.
marlet::Result<FrameRate> parse_frame_rate(std::string_view text);

// Frame count since 00:00:00:00 of "HH:MM:SS:FF" at `nominal` frames per
// second. With drop-frame counting at 30 or 60 (the 29.97 and 59.94 rates)
// the first 2 or 4 frame numbers of every minute not divisible by ten do not
// exist; ";" before the frames is accepted only with drop-frame.
marlet::Result<std::uint32_t> timecode_frames(std::string_view text, std::uint32_t nominal, bool drop_frame);

// True when drop-frame counting changes frame numbers at this rate.
inline bool drops_frames(std::uint32_t nominal, bool drop_frame) {
  return drop_frame && (nominal == 30 || nominal == 60);
}

}  // namespace testkit
