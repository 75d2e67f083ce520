// The numbers an export derives from the clip and its options: frame rate,
// the size sent to ffmpeg, the encoded size and the bit rate.
#pragma once

#include <cstdint>
#include <string>

#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"

namespace quenby::export_ {

struct Size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Time scale over the first time-to-sample delta; 25 when either is missing.
double frame_rate(const marlet::Track& video);

// The same rate as ffmpeg reads it exactly: "timescale/delta" reduced, or "25".
// A decimal text would give the file a rounded, odd time base.
std::string frame_rate_text(const marlet::Track& video);

// Frames sent to ffmpeg: the smaller of the coded and the display size, even.
Size source_size(const marlet::ImageHeader& header, const marlet::Track& video);

// The encoded size for --width (0 = the source width): never wider than the
// source, the height following the aspect, both even and at least 2.
Size output_size(Size source, std::uint64_t width);

// Automatic bit rate in kbit/s: 100000 for 3840 × 2160 at 25 fps, scaling with
// the pixel count and the frame rate (held at 0.5× below 12.5 fps), kept
// within 8000..400000.
std::uint64_t automatic_kbps(Size output, double fps);

}  // namespace quenby::export_
