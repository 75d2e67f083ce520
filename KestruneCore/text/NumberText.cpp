/*
 * Turns doubles into text that never depends on the user's locale, using std::to_chars, and
 * converts doubles into saturating 64-bit integers. NaN and the infinities are handled before any
 * conversion.
 */
#include "KestruneCore/text/NumberText.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace kestrune {

QString shortestDoubleText(double value) {
  if (std::isnan(value)) return QStringLiteral("nan");
  if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  QString text = QString::fromLatin1(buffer, result.ptr - buffer);
  // std::to_chars writes "5600" for 5600.0, so ".0" is appended only when neither a point nor an
  // exponent appears; "1e+21" is left as it is.
  if (!text.contains(u'.') && !text.contains(u'e')) text += QStringLiteral(".0");
  return text;
}

QString fixedText(double value, int decimals) {
  if (!std::isfinite(value)) return shortestDoubleText(value);
  char buffer[400];  // room for the widest finite double in fixed notation
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // If to_chars reports an error, QString::number formats the value instead, with the same number
  // of decimals.
  if (result.ec != std::errc()) return QString::number(value, 'f', decimals);
  return QString::fromLatin1(buffer, result.ptr - buffer);
}

qint64 saturatingInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (value >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
  // -2^63 is qint64's own minimum, so values at or below it land exactly on the limit instead of
  // overflowing the cast.
  if (value <= -9223372036854775808.0) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(value);
}

// std::round moves halves away from zero, so 2.5 gives 3 and -2.5 gives -3 before saturation.
qint64 roundedInt64(double value) { return saturatingInt64(std::round(value)); }

}  // namespace kestrune
