// Sizes and durations as the windows show them.
#pragma once

#include <QString>
#include <QtGlobal>

namespace kestrune::Format {

// A byte count in the file style: decimal units (1 KB = 1000 bytes), bytes
// below 1 KB, then KB with no decimals, MB with one, GB and above with two,
// trailing zeros dropped ("2.3 MB", "10 GB", "7.5 GB"). Zero and counts
// below 1 KB are words of the current language ("Zero KB", "999 bytes").
// Counts beyond the largest signed 64-bit value are capped there.
QString byteCount(quint64 bytes);

// The duration of the batch progress: "42 s", "1 min 0 s", "1 h 2 min", in
// the current language. Seconds are rounded half away from zero; negative or
// non-finite durations count as 0.
QString duration(double seconds);

}  // namespace kestrune::Format
