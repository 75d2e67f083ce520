#include "marlet/src/clip.hpp"

#include <algorithm>

namespace marlet {

Result<VideoHeader> video_header(const Container& clip, HeaderCheck check) {
  VideoHeader found;
  found.track = MARLET_TRY(clip.video_track());
  // Nothing a command does makes sense of a clip without frames.
  if (found.track->sample_sizes.empty()) return fail(kNoVideoFrames);
  found.image = MARLET_TRY(ImageHeader::parse(*found.track->cmp1));
  // Even the developer commands, which take headers the codec does not
  // support, size their buffers from these fields.
  if (check == HeaderCheck::Supported)
    MARLET_TRY(found.image.check_supported());
  else
    MARLET_TRY(found.image.check_size());
  return found;
}

Result<VideoClip> open_video_clip(const std::string& path, HeaderCheck check) {
  VideoClip opened{MARLET_TRY(Container::open(path)), nullptr, {}};
  const VideoHeader header = MARLET_TRY(video_header(opened.container, check));
  opened.video = header.track;
  opened.image = header.image;
  return opened;
}

double frames_per_second(const Track& video) {
  if (video.timescale == 0 || video.time_to_sample.empty() || video.time_to_sample.front().sample_delta == 0)
    return 0.0;
  return static_cast<double>(video.timescale) / static_cast<double>(video.time_to_sample.front().sample_delta);
}

std::uint64_t border_margin(std::uint64_t coded, std::uint64_t shown) {
  return coded > shown ? (coded - shown) / 4 : 0;
}

double white_level(const ImageHeader& image) {
  // median_bits is at most 16 for a supported header; the shift stays in range for any.
  return static_cast<double>((std::uint64_t{1} << std::min<std::uint32_t>(image.median_bits, 63)) - 1);
}

}  // namespace marlet
