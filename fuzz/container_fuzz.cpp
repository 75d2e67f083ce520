// Opens arbitrary bytes as a clip and touches everything the probe command
// reads from the container: every track's sample offsets, the video and audio
// tracks, the start timecode and the first video sample.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marlet/src/container.hpp"

namespace {

constexpr std::size_t kMaxInput = 1 << 20;
constexpr std::size_t kMaxSampleRead = 1 << 20;

// One in-memory file reused for every input, opened by path like a clip.
int input_file() {
  static const int fd = [] {
    const int made = ::memfd_create("container_fuzz", MFD_CLOEXEC);
    if (made < 0) std::abort();
    return made;
  }();
  return fd;
}

bool write_input(int fd, const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const int fd = input_file();
  if (!write_input(fd, data, size)) std::abort();

  auto clip = marlet::Container::open("/proc/self/fd/" + std::to_string(fd));
  if (!clip) return 0;

  std::uint64_t total = 0;
  for (const marlet::Track& track : clip->tracks()) {
    if (auto offsets = track.sample_offsets()) {
      // Every sample gets an offset, in order.
      if (offsets->size() != track.sample_sizes.size()) std::abort();
      for (std::uint64_t offset : *offsets) total += offset;
    }
    for (std::uint32_t s : track.sample_sizes) total += s;
  }
  for (const marlet::Box& box : clip->boxes()) total += box.end();

  if (auto video = clip->video_track()) {
    const marlet::Track& track = **video;
    if (auto offsets = track.sample_offsets(); offsets && !offsets->empty()) {
      const std::size_t length = std::min<std::size_t>(track.sample_sizes.front(), kMaxSampleRead);
      if (auto bytes = clip->read_at(offsets->front(), length)) {
        if (bytes->size() != length) std::abort();
      }
    }
  }
  for (const marlet::Track* track : clip->audio_tracks()) total += track->audio->sample_rate;
  if (auto timecode = clip->start_timecode(); timecode && *timecode) total += (*timecode)->to_string().size();
  if (clip->cncv()) total += clip->cncv()->size();

  // Keep the work observable so nothing above is optimised away.
  static volatile std::uint64_t sink = 0;
  sink = sink + total;
  return 0;
}
