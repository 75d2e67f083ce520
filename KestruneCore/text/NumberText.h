// Numbers written into file names, engine arguments, JSON and formatted texts:
// never in the user's locale ("2.5", never "2,5").
#pragma once

#include <QString>

namespace kestrune {

// The shortest text that reads back to the same double, with ".0" on whole
// numbers (5600 gives "5600.0", 0.1 + 0.2 gives "0.30000000000000004");
// "nan", "inf" and "-inf" for the non-finite values.
QString shortestDoubleText(double value);

// printf's "%.Nf" in the C locale.
QString fixedText(double value, int decimals);

// Saturating conversions: NaN gives 0, out-of-range values the nearest limit.
qint64 saturatingInt64(double value);
// Rounds half away from zero, then saturates.
qint64 roundedInt64(double value);

}  // namespace kestrune
