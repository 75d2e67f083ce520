// SMPTE-style timecode: a frame count from midnight at an integer rate, with or
// without drop-frame labels.
#pragma once

#include <optional>

#include <QHashFunctions>
#include <QString>
#include <QStringView>

namespace kestrune {

struct Timecode {
  qint64 frames = 0;           // real frames since 00:00:00:00
  qint64 framesPerSecond = 1;  // at least 1
  bool dropFrame = false;

  Timecode() = default;
  // A rate below 1 is raised to 1.
  Timecode(qint64 frames, qint64 framesPerSecond, bool dropFrame);

  // "HH:MM:SS:FF", with ";" or "." before the frames for drop-frame, at the
  // clip's rate (rounded half away from zero); nothing for any other text or
  // when the count would not fit 64 bits.
  static std::optional<Timecode> parse(QStringView text, double fps);

  // Two-digit hours, minutes, seconds and frames; ";" before the frames when
  // drop-frame. The count wraps every 24 hours.
  QString text() const;

  // n frames later (n may be negative), never below frame 0.
  Timecode advanced(qint64 n) const;

  friend bool operator==(const Timecode&, const Timecode&) = default;
};

inline size_t qHash(const Timecode& t, size_t seed = 0) {
  return qHashMulti(seed, t.frames, t.framesPerSecond, t.dropFrame);
}

}  // namespace kestrune
