/*
 * Manages the autostart desktop entry that starts the installed program at login. status
 * recognises the program's own file by a marker line. sync writes or removes the file to match the
 * wanted state, but leaves files without the marker alone and does nothing when the executable is
 * empty. The Exec value is built by quoting each argument, then applying the file format's string
 * escapes, then doubling '%'. parseExecValue undoes these steps in reverse order.
 */
#include "KestruneApp/platform/LoginItem.h"

#include "KestruneApp/platform/EngineLocator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace kestrune {

namespace {

// Characters that force an argument into quotes.
bool needsQuotes(const QString& arg) {
  // An empty argument is quoted so it survives as "" instead of vanishing between spaces.
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  if (arg.isEmpty()) return true;
  for (QChar c : arg)
    if (reserved.contains(c)) return true;
  return false;
}

// Inside quotes, these four take a backslash.
QString quoteArgument(const QString& arg) {
  // Example: `a$b` becomes `"a\$b"`; `run` needs no quotes and is returned unchanged.
  if (!needsQuotes(arg)) return arg;
  QString out = QStringLiteral("\"");
  for (QChar c : arg) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
    out += c;
  }
  out += u'"';
  return out;
}

// The file format's string escapes, applied over the quoted command line.
QString escapeString(const QString& text) {
  // Runs after quoting, so quoteArgument's backslashes double: a"b → "a\"b" → "a\\"b".
  QString out;
  for (QChar c : text) {
    switch (c.unicode()) {
      case '\\': out += QStringLiteral("\\\\"); break;
      case '\n': out += QStringLiteral("\\n"); break;
      case '\t': out += QStringLiteral("\\t"); break;
      case '\r': out += QStringLiteral("\\r"); break;
      default: out += c;
    }
  }
  return out;
}

// Also accepts \s, which escapeString never emits. A trailing lone backslash or an unknown escape
// yields nullopt.
std::optional<QString> unescapeString(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != u'\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i].unicode()) {
      case '\\': out += u'\\'; break;
      case 'n': out += u'\n'; break;
      case 't': out += u'\t'; break;
      case 'r': out += u'\r'; break;
      case 's': out += u' '; break;
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

LoginItem::LoginItem(QString autostartDir, QString executable)
    : autostartDir_(std::move(autostartDir)), executable_(std::move(executable)) {}

// A build tree gets an empty executable, which makes sync a no-op.
LoginItem LoginItem::standard() {
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  // A build tree must never register itself to start at login.
  return LoginItem(
      config + QStringLiteral("/autostart"),
      EngineLocator::runsInstalled() ? QCoreApplication::applicationFilePath() : QString());
}

QString LoginItem::filePath() const { return autostartDir_ + u'/' + kFileName; }

// An unreadable file counts as foreign, so sync never overwrites or deletes it. The marker must
// match a whole line.
LoginItem::Status LoginItem::status() const {
  QFile file(filePath());
  if (!file.exists()) return Status::notRegistered;
  if (!file.open(QIODevice::ReadOnly)) return Status::foreign;
  const QString text = QString::fromUtf8(file.readAll());
  const QStringList lines = text.split(u'\n');
  return lines.contains(kMarker) ? Status::enabled : Status::foreign;
}

// '%' is doubled last, e.g. an argument "50%" ends as "50%%".
QString LoginItem::execValue(const QStringList& argv) {
  QStringList quoted;
  for (const QString& arg : argv) quoted << quoteArgument(arg);
  // A literal percent would read as a field code.
  return escapeString(quoted.join(u' ')).replace(u'%', QStringLiteral("%%"));
}

std::optional<QStringList> LoginItem::parseExecValue(const QString& value) {
  auto unescaped = unescapeString(value);
  if (!unescaped) return std::nullopt;
  const QString line = unescaped->replace(QStringLiteral("%%"), QStringLiteral("%"));
  QStringList args;
  QString current;
  bool inArg = false;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    // Runs of spaces produce no empty arguments, because inArg is false until a character or quote
    // appears.
    if (c == u' ') {
      if (inArg) args << current;
      current.clear();
      inArg = false;
    } else if (c == u'"') {
      inArg = true;
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == u'"') break;
        // A backslash inside quotes keeps the next character literally; a backslash at the end is
        // rejected.
        if (line[i] == u'\\') {
          if (++i >= line.size()) return std::nullopt;
        }
        current += line[i];
      }
    } else {
      inArg = true;
      current += c;
    }
  }
  if (inArg) args << current;
  return args;
}

// The marker is written as its own line, which status looks for.
QString LoginItem::entryText() const {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Vantoc\n"
             "Icon=app.kestrune.vantoc\n"
             "Exec=%1\n"
             "X-GNOME-Autostart-enabled=true\n"
             "%2\n")
      .arg(execValue({executable_, kAutostartArgument}), kMarker);
}

std::optional<QString> LoginItem::write() const {
  if (!QDir().mkpath(autostartDir_)) return QStringLiteral("cannot create %1").arg(autostartDir_);
  QSaveFile file(filePath());
  // QSaveFile writes to a temporary file; on any failure before commit, the existing entry is left
  // untouched.
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  file.write(entryText().toUtf8());
  if (!file.commit()) return file.errorString();
  return std::nullopt;
}

std::optional<QString> LoginItem::remove() const {
  QFile file(filePath());
  // Returns an error string when removal fails.
  if (!file.remove()) return file.errorString();
  return std::nullopt;
}

std::optional<QString> LoginItem::sync(bool active) const {
  if (executable_.isEmpty()) return std::nullopt;
  const Status current = status();
  // Only notRegistered and enabled remain past this check.
  if (current == Status::foreign) return std::nullopt;  // someone else's file: leave it
  // An existing enabled entry is not rewritten, so its Exec line stays as first written.
  if (active) return current == Status::enabled ? std::nullopt : write();
  // When inactive, only the program's own entry is removed; notRegistered needs nothing.
  return current == Status::enabled ? remove() : std::nullopt;
}

}  // namespace kestrune
