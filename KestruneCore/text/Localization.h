// Text lookup in the two-language table. The lookups are free functions safe
// on any thread; the language they answer in is AppLanguage's.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <QString>
#include <QStringList>
#include <QUrl>

namespace kestrune {

// The text of `key` in the current language; the key itself when the table
// has no such row.
QString tr(const QString& key);

// Fills a table text: "%@" takes the next argument, "%1$@" the first, "%%"
// gives "%". A missing argument gives nothing, never a read past the list.
QString formatText(QStringView format, const QStringList& arguments);

// An argument's plain text description: integers without grouping, doubles
// in their shortest form ("0.5", "2.0"), strings as they are.
inline QString describe(const QString& s) { return s; }
inline QString describe(QStringView s) { return s.toString(); }
inline QString describe(const char* s) { return QString::fromUtf8(s); }
inline QString describe(const std::string& s) { return QString::fromStdString(s); }
inline QString describe(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
inline QString describe(const QUrl& url) { return url.toString(); }
template <std::integral T>
requires(!std::same_as<T, bool>) QString describe(T n) { return QString::number(n); }
QString describe(double d);
inline QString describe(float f) { return describe(static_cast<double>(f)); }

// tr(key) used as a format, filled with the arguments in order.
template <typename... Args>
requires(sizeof...(Args) > 0) QString tr(const QString& key, const Args&... args) {
  return formatText(tr(key), QStringList{describe(args)...});
}

}  // namespace kestrune
