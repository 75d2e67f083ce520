// A clip as the commands use it: the container, its video track and that
// track's image header, parsed and checked in one step; and the numbers every
// command derives from them the same way.
#pragma once

#include <cstdint>
#include <string>

#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/error.hpp"

namespace marlet {

// The video track of an open clip and its image header.
struct VideoHeader {
  const Track* track = nullptr;
  ImageHeader image;
};

enum class HeaderCheck : std::uint8_t { Supported, ParsedOnly };

// How every command refuses a clip whose video track holds no frame.
inline constexpr const char* kNoVideoFrames = "片段沒有視訊幀";

// Finds the video track (refusing one without frames), parses its image
// header and (unless asked not to) checks that the codec takes it.
Result<VideoHeader> video_header(const Container& clip, HeaderCheck check = HeaderCheck::Supported);

// An opened clip with its video track and image header. The track points into
// the container, whose tracks stay where they are when the clip is moved.
struct VideoClip {
  Container container;
  const Track* video = nullptr;
  ImageHeader image;
};

// Container::open, then video_header.
Result<VideoClip> open_video_clip(const std::string& path, HeaderCheck check = HeaderCheck::Supported);

// The black level of the raw samples that the commands assume unless told
// otherwise (the noise model, the previews, the export's look).
inline constexpr double kBlackLevel = 1024.0;

// The video track's time scale over the sample duration of its first
// time-to-sample entry; 0.0 when either is 0 or the table is empty.
double frames_per_second(const Track& video);

// The border of the coded frame beyond the picture shown, in half-resolution
// plane samples, which σ leaves out: (coded − shown) / 4, 0 when none.
std::uint64_t border_margin(std::uint64_t coded, std::uint64_t shown);

// The largest raw sample value: 2^median_bits − 1.
double white_level(const ImageHeader& image);

}  // namespace marlet
