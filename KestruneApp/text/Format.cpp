#include "KestruneApp/text/Format.h"

#include <cmath>
#include <limits>

#include "KestruneCore/text/Localization.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune::Format {

QString byteCount(quint64 bytes) {
  constexpr quint64 cap = static_cast<quint64>(std::numeric_limits<qint64>::max());
  if (bytes > cap) bytes = cap;
  if (bytes == 0) return tr(QStringLiteral("size.zero"));
  if (bytes == 1) return tr(QStringLiteral("size.byte"), bytes);
  if (bytes < 1000) return tr(QStringLiteral("size.bytes"), bytes);

  static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr int decimals[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  // Move up a unit when the rounded figure would read 1000 or more.
  while (unit < 5) {
    const double scale = std::pow(10.0, decimals[unit]);
    if (std::round(value * scale) / scale < 1000.0) break;
    value /= 1000.0;
    ++unit;
  }
  QString number = fixedText(value, decimals[unit]);
  if (number.contains(QLatin1Char('.'))) {
    while (number.endsWith(QLatin1Char('0'))) number.chop(1);
    if (number.endsWith(QLatin1Char('.'))) number.chop(1);
  }
  return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString duration(double seconds) {
  const qint64 s = std::isfinite(seconds) && seconds > 0 ? roundedInt64(seconds) : 0;
  if (s < 3600) {
    if (s < 60) return tr(QStringLiteral("queue.duration_seconds"), s % 60);
    return tr(QStringLiteral("queue.duration_minutes"), (s % 3600) / 60, s % 60);
  }
  return tr(QStringLiteral("queue.duration_hours"), s / 3600, (s % 3600) / 60);
}

}  // namespace kestrune::Format
