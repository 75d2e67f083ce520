/*
 * Turns a name template with percent codes into an output file name for one source clip.
 * `characters` splits the template into user-perceived characters, `expanded` walks them and
 * substitutes the source name, the profile's tags, a zero-padded counter and date parts, and
 * `fileName` cleans that result and makes it end in the output extension. `fileName` depends on
 * `expanded` and falls back to the default template, or to the source's base name, whenever the
 * template or its expansion is blank.
 */
#include "KestruneCore/queue/FileNameFormat.h"

#include <QTextBoundaryFinder>

#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

// Trims spaces and tabs only; other white space is part of the name.
QString trimBlanks(const QString& s) {
  qsizetype begin = 0;
  qsizetype end = s.size();
  while (begin < end && isBlank(s[begin])) ++begin;
  while (end > begin && isBlank(s[end - 1])) --end;
  return s.mid(begin, end - begin);
}

// The template as user-perceived characters, so that a code letter carrying a
// combining mark is not taken for the bare letter.
QStringList characters(const QString& text) {
  QStringList out;
  // Each `toNextBoundary` moves to the end of the next grapheme and returns -1 past the end, so
  // every slice from the previous boundary is one whole character; an empty text gives an empty
  // list.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (finder.toNextBoundary() != -1) {
    const qsizetype end = finder.position();
    out.append(text.mid(start, end - start));
    start = end;
  }
  return out;
}

QString extensionOf(const QUrl& source, const OutputProfile& profile) {
  return profile.fileExtensionFor(source);
}

}  // namespace

// Matches the member initializer in the header, so a default-constructed format equals this one.
FileNameFormat FileNameFormat::defaultFormat() { return FileNameFormat(QStringLiteral("%o_%L%F")); }

// The year-digit codes are listed as the pair "%2Y%1Y", but `expanded` reads each "%nY" on its
// own, so any single digit code 1 to 4 also works.
QList<FileNameFormat::Key> FileNameFormat::keys() {
  return {
      {QStringLiteral("%o"), tr("format.original_name_without_extension")},
      {QStringLiteral("%O"), tr("format.original_name_extension")},
      {QStringLiteral("%F"), tr("format.output_extension_dot")},
      {QStringLiteral("%L"), tr("format.curve_code")},
      {QStringLiteral("%R"), tr("format.resolution_code")},
      {QStringLiteral("%B"), tr("format.bitrate_code")},
      {QStringLiteral("%C"), tr("format.counter_code", counterDigits)},
      {QStringLiteral("%Y"), tr("format.year_4_digits")},
      {QStringLiteral("%2Y%1Y"), tr("format.year_last_2_digits")},
      {QStringLiteral("%M"), tr("format.month_2_digits")},
      {QStringLiteral("%D"), tr("format.day_2_digits")},
      {QStringLiteral("%%"), tr("format.percent_code")},
  };
}

QString FileNameFormat::expanded(const QUrl& source, const OutputProfile& profile, qint64 counter,
                                 const QDateTime& date, const QCalendar& calendar) const {
  // An empty template expands to nothing; `fileName` handles the blank case by switching to the
  // default template first.
  if (template_.isEmpty()) return {};
  const QStringList chars = characters(template_);
  const QString ext = extensionOf(source, profile);
  const QString wholeName = filepath::lastPathComponent(source);
  const QString baseName = filepath::nameWithoutExtension(wholeName);
  // The date is converted to local time before splitting, and the calendar decides year, month and
  // day; an invalid date makes all three 0, so "%Y-%M-%D" gives "0000-00-00".
  const QDate day = date.toLocalTime().date();
  const int year = day.isValid() ? day.year(calendar) : 0;
  const int month = day.isValid() ? day.month(calendar) : 0;
  const int dayOfMonth = day.isValid() ? day.day(calendar) : 0;
  const QString yearText = QString::asprintf("%04d", year);

  QString out;
  const qsizetype n = chars.size();
  for (qsizetype i = 0; i < n;) {
    const QString& c = chars[i];
    // A "%" that is the last character has no code after it and is kept as text, so "100%" stays
    // "100%".
    if (c != QStringLiteral("%") || i + 1 == n) {
      out += c;
      i += 1;
      continue;
    }
    const QString& code = chars[i + 1];
    // "%nY" with n from 1 to 4 picks one digit of the four-digit year, counting from the right:
    // for 2026, "%1Y" is yearText[3] = '6' and "%4Y" is yearText[0] = '2'.
    if (code.size() == 1 && code[0] >= u'1' && code[0] <= u'4' && i + 2 < n &&
        chars[i + 2] == QStringLiteral("Y")) {
      out += yearText[4 - code[0].digitValue()];
      i += 3;
      continue;
    }
    // Skips the "%" and its code; the unknown-code branch below steps back one so only the "%" is
    // consumed.
    i += 2;
    if (code == QStringLiteral("O")) {
      out += wholeName;
    } else if (code == QStringLiteral("o")) {
      out += baseName;
    } else if (code == QStringLiteral("F")) {
      if (!ext.isEmpty()) out += u'.' + ext;
    } else if (code == QStringLiteral("L")) {
      out += profile.curve;
    } else if (code == QStringLiteral("R")) {
      out += profile.resolution;
    } else if (code == QStringLiteral("B")) {
      out += profile.bitrate;
    } else if (code == QStringLiteral("C")) {
      // The counter is padded to at least `counterDigits` digits but never cut: 1 gives "001",
      // 1234 gives "1234".
      out += QString::asprintf("%0*lld", counterDigits, static_cast<long long>(counter));
    } else if (code == QStringLiteral("Y")) {
      out += yearText;
    } else if (code == QStringLiteral("M")) {
      out += QString::asprintf("%02d", month);
    } else if (code == QStringLiteral("D")) {
      out += QString::asprintf("%02d", dayOfMonth);
    } else if (code == QStringLiteral("%")) {
      out += u'%';
    } else {
      // Unknown code: keep the "%" and read the next character as text.
      out += u'%';
      // With the earlier += 2 this moves on by one, so "%x" yields "%" and then "x", and "%5Y"
      // yields "%5Y".
      i -= 1;
    }
  }
  return out;
}

QString FileNameFormat::fileName(const QUrl& source, const OutputProfile& profile, qint64 counter,
                                 const QDateTime& date, const QCalendar& calendar) const {
  FileNameFormat effective = *this;
  // Blank means only spaces and tabs, so a template of "\n" is not replaced.
  if (trimBlanks(template_).isEmpty()) effective = defaultFormat();
  QString name = effective.expanded(source, profile, counter, date, calendar);
  // "/" and ":" become "-" so the expansion cannot name a subfolder or break a path: "a/b:c"
  // becomes "a-b-c".
  name.replace(u'/', u'-');
  name.replace(u':', u'-');
  name = trimBlanks(name);

  const QString ext = extensionOf(source, profile);
  const QString baseName = filepath::nameWithoutExtension(filepath::lastPathComponent(source));
  // With no extension from the profile or the source, an empty name falls back to the source's
  // base name.
  if (ext.isEmpty()) return name.isEmpty() ? baseName : name;

  const QString dotted = u'.' + ext;
  // The check ignores case, so "%o.crm" keeps its lowercase ending and "%O" is not given a second
  // ".CRM".
  if (!name.endsWith(dotted, Qt::CaseInsensitive)) name += dotted;
  // When nothing but blanks comes before the extension, as with "%R" for a non-4K RAW profile or "
  // .crm", the source's base name is used instead.
  if (trimBlanks(name.left(name.size() - dotted.size())).isEmpty()) return baseName + dotted;
  return name;
}

// Both setting overloads build the RAW profile and defer to the profile forms.
QString FileNameFormat::expanded(const QUrl& source, const CompressionSetting& setting,
                                 qint64 counter, const QDateTime& date,
                                 const QCalendar& calendar) const {
  return expanded(source, OutputProfile::raw(setting), counter, date, calendar);
}

QString FileNameFormat::fileName(const QUrl& source, const CompressionSetting& setting,
                                 qint64 counter, const QDateTime& date,
                                 const QCalendar& calendar) const {
  return fileName(source, OutputProfile::raw(setting), counter, date, calendar);
}

}  // namespace kestrune
