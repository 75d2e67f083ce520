#include "KestruneApp/preview/PlaybackTiming.h"

#include <algorithm>
#include <cmath>

namespace kestrune::PlaybackTiming {

qint64 lastFrame(quint32 frames) { return frames >= 2 ? qint64(frames) - 1 : 0; }

int nextRate(int rate, int direction) {
  const int d = direction < 0 ? -1 : 1;
  const long long current = static_cast<long long>(d) * rate;
  int next = 1;
  for (size_t i = 0; i < speedLadder.size(); ++i) {
    if (speedLadder[i] == current) {
      next = speedLadder[(i + 1) % speedLadder.size()];
      break;
    }
  }
  return d * next;
}

Stride stride(double fps, std::optional<double> renderSeconds, int rate, double remainder) {
  const double f = fps > 1 ? fps : 1.0;
  const double cycle = renderSeconds ? *renderSeconds : 1.0 / f;
  const double total = f * cycle * std::abs(static_cast<double>(rate)) + remainder;
  // Floor with the clamp done in floating point first: a NaN or huge total
  // must not reach the integer conversion.
  double whole = std::floor(total);
  if (!(whole >= 1)) whole = 1;
  if (whole > double(maxStride)) whole = double(maxStride);
  Stride s;
  s.frames = static_cast<qint64>(whole);
  double rest = total - whole;
  if (!(rest > 0)) rest = 0;
  // Lag beyond a 16-frame step is dropped, not carried on.
  if (rest > 1) rest = 1;
  s.remainder = rest;
  return s;
}

double smoothed(std::optional<double> previous, double elapsedSeconds) {
  if (!previous) return elapsedSeconds;
  return smoothingNew * elapsedSeconds + (1 - smoothingNew) * *previous;
}

qint64 playingWidth(double cropWidth, quint32 sensorWidth, qint64 viewportWidth) {
  const double w = std::floor(cropWidth * playingWidthShare * double(sensorWidth));
  double limited = std::min(double(viewportWidth), w);
  if (!(limited >= double(minimumWidth))) limited = double(minimumWidth);
  return static_cast<qint64>(limited);
}

std::optional<qint64> prefetchHint(qint64 planned, qint64 last) {
  if (planned < 0 || planned > last) return std::nullopt;
  return planned;
}

double frameDuration(qint64 stride, double fps, int rate) {
  const double f = fps > 1 ? fps : 1.0;
  if (rate == 0) return 0;
  return std::abs(double(stride)) / (f * std::abs(double(rate)));
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace kestrune::PlaybackTiming
