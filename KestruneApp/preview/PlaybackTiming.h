// The arithmetic of the develop player's playback: speeds, strides and the
// reduced width frames are developed at while playing. There is no frame
// clock: each develop reply starts the next request, and the measured cycle
// time decides how many clip frames the next step skips, so slow developing
// still plays at the clip's real speed (up to 16 frames a step).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include <QtGlobal>

namespace kestrune {

namespace PlaybackTiming {

// The speeds that playing again in the same direction steps through.
inline constexpr std::array<int, 4> speedLadder{1, 2, 4, 8};
// Exponential smoothing of the cycle duration: weight of the new sample.
inline constexpr double smoothingNew = 0.3;
inline constexpr qint64 maxStride = 16;
// Share of the visible crop's sensor width developed while playing.
inline constexpr double playingWidthShare = 0.245;
inline constexpr qint64 minimumWidth = 16;

// The last frame of a clip (0 for clips of fewer than 2 frames).
qint64 lastFrame(quint32 frames);

// The rate after "play in `direction`" (+1 forward, −1 backward): the next
// speed of the ladder when already playing that way (8 wraps to 1), else 1.
int nextRate(int rate, int direction);

struct Stride {
  qint64 frames = 1;     // 1 … 16
  double remainder = 0;  // 0 … 1, carried to the next step
};
// One playback step: the clip frames that one measured cycle of
// `renderSeconds` covers at `rate`, plus the carried fraction. Without a
// measurement a cycle counts as one frame interval. A rate of 1 fps or less
// counts as 1 fps.
Stride stride(double fps, std::optional<double> renderSeconds, int rate, double remainder);

// The smoothed cycle duration after a new measurement.
double smoothed(std::optional<double> previous, double elapsedSeconds);

// The width developed while playing: ⌊crop width × 0.245 × sensor width⌋,
// never wider than the viewport's width and never below 16.
qint64 playingWidth(double cropWidth, quint32 sensorWidth, qint64 viewportWidth);

// The prefetch hint for a planned frame: only a frame inside the clip.
std::optional<qint64> prefetchHint(qint64 planned, qint64 last);

// How long a played frame stays on screen: the clip time until the next
// shown frame (`stride` frames away) at `rate`. A rate of 1 fps or less
// counts as 1 fps.
double frameDuration(qint64 stride, double fps, int rate);

// Seconds between two monotonic instants.
double seconds(std::chrono::steady_clock::duration d);

}  // namespace PlaybackTiming

// The monotonic clock the player measures with; tests drive their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace kestrune
