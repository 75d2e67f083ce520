// What the export asks of ffmpeg's file before it takes the output's name:
// ffmpeg can exit 0 having written a file no player opens (a full disk while
// it wrote the index, a track description it could not write).
#pragma once

#include <cstdint>

#include "marlet/src/error.hpp"

namespace quenby::export_ {

// The largest index (`moov`) read for the check; ffmpeg's for a day of video
// is far smaller.
inline constexpr std::uint64_t kMaxCheckedMoov = 256ull << 20;

// Succeeds when the file open as `fd` is a complete MP4: every top-level box
// lies inside the file, there is one `moov`, every box on the way to a
// track's sample tables and every sample description is well formed, and a
// video track holds exactly `frames` samples. Otherwise the message says
// what is wrong.
marlet::Status check_mp4(int fd, std::uint64_t frames);

}  // namespace quenby::export_
