#include "KestruneCore/clip/Timecode.h"

#include <cmath>
#include <limits>

#include <QStringList>

#include "KestruneCore/text/NumberText.h"

namespace kestrune {
namespace {

// Dropped labels per minute: 2 at 30 fps, 4 at 60; other rates drop none.
qint64 droppedPerMinute(qint64 fps) { return fps == 30 || fps == 60 ? fps * 137 / 2048 : 0; }

std::optional<qint64> parseComponent(QStringView text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  qint64 value = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return std::nullopt;
    const qint64 digit = c - u'0';
    // Accumulate negatively so that the minimum itself parses.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  if (!negative) {
    if (value == std::numeric_limits<qint64>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

QString twoDigits(qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// Floor modulo, so that a count before midnight wraps to the previous day.
__int128 wrap(__int128 n, __int128 period) {
  const __int128 r = n % period;
  return r < 0 ? r + period : r;
}

}  // namespace

Timecode::Timecode(qint64 frames, qint64 framesPerSecond, bool dropFrame)
    : frames(frames),
      framesPerSecond(framesPerSecond < 1 ? 1 : framesPerSecond),
      dropFrame(dropFrame) {}

std::optional<Timecode> Timecode::parse(QStringView text, double fps) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  const QStringView trimmed = text.mid(begin, end - begin);
  if (trimmed.size() < 11) return std::nullopt;

  qint64 parts[4];
  int count = 0;
  qsizetype start = 0;
  for (qsizetype i = 0; i <= trimmed.size(); ++i) {
    if (i < trimmed.size() && trimmed[i] != u':' && trimmed[i] != u';' && trimmed[i] != u'.') {
      continue;
    }
    if (count == 4) return std::nullopt;
    const auto value = parseComponent(trimmed.mid(start, i - start));
    if (!value) return std::nullopt;
    parts[count++] = *value;
    start = i + 1;
  }
  if (count != 4) return std::nullopt;
  const auto [h, m, s, f] = parts;

  const QChar mark = trimmed[trimmed.size() - 3];
  const bool drop = mark == u';' || mark == u'.';
  const qint64 rate = roundedInt64(fps);
  const qint64 perSecond = rate < 1 ? 1 : rate;

  qint64 minutes, seconds, total;
  if (__builtin_mul_overflow(h, 60, &minutes) || __builtin_add_overflow(minutes, m, &minutes) ||
      __builtin_mul_overflow(minutes, 60, &seconds) ||
      __builtin_add_overflow(seconds, s, &seconds) ||
      __builtin_mul_overflow(seconds, perSecond, &total) ||
      __builtin_add_overflow(total, f, &total)) {
    return std::nullopt;
  }
  if (drop && (rate == 30 || rate == 60)) {
    // minutes - minutes / 10 cannot overflow; only the product and difference can.
    qint64 dropped;
    if (__builtin_mul_overflow(droppedPerMinute(rate), minutes - minutes / 10, &dropped) ||
        __builtin_sub_overflow(total, dropped, &total)) {
      return std::nullopt;
    }
  }
  return Timecode(total, perSecond, drop);
}

QString Timecode::text() const {
  const qint64 fps = framesPerSecond < 1 ? 1 : framesPerSecond;
  const qint64 d = dropFrame ? droppedPerMinute(fps) : 0;
  __int128 label;
  if (d == 0) {
    label = wrap(frames, static_cast<__int128>(fps) * 86400);
  } else {
    const qint64 perTenMinutes = fps * 600 - 9 * d;
    const qint64 perMinute = fps * 60 - d;
    const qint64 n = static_cast<qint64>(wrap(frames, static_cast<__int128>(perTenMinutes) * 144));
    const qint64 tens = n / perTenMinutes;
    const qint64 rest = n % perTenMinutes;
    const qint64 later = rest < fps * 60 ? 0 : (rest - fps * 60) / perMinute + 1;
    label = n + d * (9 * tens + later);
  }
  const qint64 hours = static_cast<qint64>(label / (static_cast<__int128>(fps) * 3600) % 24);
  const qint64 minutes = static_cast<qint64>(label / (static_cast<__int128>(fps) * 60) % 60);
  const qint64 seconds = static_cast<qint64>(label / fps % 60);
  const qint64 frame = static_cast<qint64>(label % fps);
  const QString separator = dropFrame ? QStringLiteral(";") : QStringLiteral(":");
  return twoDigits(hours) + u':' + twoDigits(minutes) + u':' + twoDigits(seconds) + separator +
         twoDigits(frame);
}

Timecode Timecode::advanced(qint64 n) const {
  qint64 next;
  if (__builtin_add_overflow(frames, n, &next)) {
    next = n > 0 ? std::numeric_limits<qint64>::max() : 0;
  }
  return Timecode(next < 0 ? 0 : next, framesPerSecond, dropFrame);
}

}  // namespace kestrune
