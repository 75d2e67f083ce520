// What the program knows of its own release: version, build and where its
// licence documents lie when it runs installed.
#pragma once

#include <QString>
#include <optional>

namespace kestrune {

struct AppInfo {
  std::optional<QString> shortVersion;  // absent: "dev"
  std::optional<QString> buildNumber;   // absent: the version line has no build
  QString resourcesDir;                 // empty when not running installed

  QString version() const { return shortVersion.value_or(QStringLiteral("dev")); }
  const std::optional<QString>& build() const { return buildNumber; }
  // The edition's licence documents folder, when something is there.
  std::optional<QString> licensesFolder() const;
  // "Version 1.2 (45)", or "Version 1.2" without a build.
  QString versionText() const;

  // This program: the version it was built as, and share/kestrune beside an
  // installed prefix.
  static AppInfo current();
};

}  // namespace kestrune
