// A clip's start timecode and its text form.
#pragma once

#include <cstdint>
#include <string>

namespace marlet {

struct Timecode {
  std::uint32_t frames = 0;             // frame count since 00:00:00:00
  std::uint32_t frames_per_second = 1;  // nominal rate
  bool drop_frame = false;              // SMPTE drop-frame counting

  // "HH:MM:SS:FF", or "HH:MM:SS;FF" when the drop-frame flag is set. At 30
  // and 60 fps with the flag, the frame numbers skipped by drop-frame
  // counting are skipped; at other rates the flag only changes the separator.
  // The count wraps at 24 hours.
  std::string to_string() const;

  friend bool operator==(const Timecode&, const Timecode&) = default;
};

}  // namespace marlet
