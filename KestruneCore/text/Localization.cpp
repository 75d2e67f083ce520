/*
 * Looks up a key in the two-language uiStrings table and returns its English or Chinese text,
 * depending on AppLanguage::isEnglish at that moment. formatText then fills a looked-up text with
 * already described arguments, scanning it once from left to right. Its output is never scanned
 * again, so an argument that contains "%@" is copied as it is. describe(double) hands doubles to
 * shortestDoubleText, so no locale decides the decimal point.
 */
#include "KestruneCore/text/Localization.h"

#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/NumberText.h"
#include "KestruneCore/text/UIText.h"

namespace kestrune {

QString tr(const QString& key) {
  const auto& table = uiStrings();
  const auto it = table.constFind(key);
  // An unknown key comes back unchanged. The variadic tr then uses it as its own format.
  if (it == table.constEnd()) return key;
  return AppLanguage::isEnglish() ? it->en : it->zh;
}

QString formatText(QStringView format, const QStringList& arguments) {
  QString out;
  out.reserve(format.size() + 16 * arguments.size());
  // Only "%@" moves this counter. A positional "%n$@" leaves it alone, so "%1$@%@" gives the first
  // argument twice.
  qsizetype next = 0;  // the argument "%@" takes
  auto argument = [&](qsizetype index) {
    if (index >= 0 && index < arguments.size()) out += arguments[index];
  };
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    // A "%" as the last character is copied: "50%" stays "50%".
    if (c != u'%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const QChar d = format[i + 1];
    if (d == u'%') {
      out += u'%';
      ++i;
    } else if (d == u'@') {
      argument(next++);
      ++i;
    } else if (d.isDigit()) {
      // Positional "%n$@".
      qsizetype j = i + 1;
      qsizetype position = 0;
      // Digits stop being read once position reaches 1000000, which keeps the count from
      // overflowing. For "%99999999999999$@", the loop stops on a digit, format[j] is not "$", and
      // the "%" is copied. The rest of the text follows as plain characters.
      while (j < format.size() && format[j].isDigit() && position < 1000000) {
        position = position * 10 + format[j].digitValue();
        ++j;
      }
      // Position 0 is not an argument, so "%0$@" is copied. Positions past the list give nothing,
      // through argument().
      if (j + 1 < format.size() && format[j] == u'$' && format[j + 1] == u'@' && position > 0) {
        argument(position - 1);
        i = j + 1;
      } else {
        // Only the "%" is emitted here. The digits and anything after them are copied by the
        // following iterations.
        out += c;
      }
    } else {
      out += c;
    }
  }
  return out;
}

QString describe(double d) { return shortestDoubleText(d); }

}  // namespace kestrune
