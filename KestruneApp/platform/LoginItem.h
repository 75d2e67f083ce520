// Launch at login through an XDG autostart entry. The entry carries our own
// marker line, so a file of the same name written by someone else is never
// replaced or removed.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace kestrune {

class LoginItem {
 public:
  static inline const QString kFileName = QStringLiteral("app.kestrune.vantoc.desktop");
  static inline const QString kMarker = QStringLiteral("X-Kestrune-LoginItem=app.kestrune.vantoc");
  static inline const QString kAutostartArgument = QStringLiteral("--autostart");

  enum class Status { notRegistered, enabled, foreign };

  // `autostartDir` is where the entry lives ($XDG_CONFIG_HOME/autostart);
  // `executable` the absolute path the entry starts. An empty executable
  // means the program does not run installed: nothing is ever written.
  LoginItem(QString autostartDir, QString executable);

  // The standard folder and this program, when it runs installed.
  static LoginItem standard();

  Status status() const;
  // Registers when `active` and not yet enabled; unregisters when inactive
  // and enabled. The error's text on failure, else nothing.
  std::optional<QString> sync(bool active) const;

  QString filePath() const;
  QString entryText() const;

  // The value of an Exec key for this argument vector, quoted by the Desktop
  // Entry rules (quoting, then the string escapes of the file format).
  static QString execValue(const QStringList& argv);
  // The reverse, for tests and for recognising our own entry.
  static std::optional<QStringList> parseExecValue(const QString& value);

 private:
  std::optional<QString> write() const;
  std::optional<QString> remove() const;

  QString autostartDir_;
  QString executable_;
};

}  // namespace kestrune
