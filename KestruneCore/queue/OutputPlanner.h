// Where a job's output goes and under what name: the location mode, the
// output profile (tags, folder name, extension) and the collision-free plan.
#pragma once

#include <functional>
#include <optional>

#include <QCalendar>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QUrl>

#include "KestruneCore/settings/CompressionSetting.h"
#include "KestruneCore/settings/DevelopSetting.h"

namespace kestrune {

class FileNameFormat;

// fixedFolder(URL), subfolder or sameFolder.
struct OutputLocation {
  enum class Kind { fixedFolder, subfolder, sameFolder };
  Kind kind = Kind::subfolder;
  QUrl folder;  // only for fixedFolder

  static OutputLocation fixedFolder(const QUrl& folder) { return {Kind::fixedFolder, folder}; }
  static OutputLocation subfolder() { return {Kind::subfolder, {}}; }
  static OutputLocation sameFolder() { return {Kind::sameFolder, {}}; }

  friend bool operator==(const OutputLocation& a, const OutputLocation& b) {
    return a.kind == b.kind && (a.kind != Kind::fixedFolder || a.folder == b.folder);
  }
};

// The tags, folder name and extension that name and place one output.
struct OutputProfile {
  QString curve;                         // the amount tag for RAW, the curve tag for H.265
  QString resolution;                    // "4K" or empty
  QString bitrate;                       // "100Mbps", "240Mbps CBR"; empty for RAW
  QString folderName;                    // "Compressed Light", "Developed 4K"
  std::optional<QString> fileExtension;  // without the dot; absent keeps the source's

  // The RAW profile of a setting, in the current edition's unit.
  static OutputProfile raw(const CompressionSetting& setting);
  // The H.265 profile.
  static OutputProfile hevc(DevelopOutput output, OutputResolution resolution, qint64 kbps,
                            bool constantBitrate);
  // hevc with the setting's resolution for OutputFormat::hevc, else raw(setting).
  static OutputProfile make(OutputFormat format, const CompressionSetting& setting,
                            DevelopOutput output, qint64 kbps, bool constantBitrate);

  // The non-empty ones of curve, resolution and bitrate, joined by a space.
  QString tag() const;
  // kbps / 1000, rounded half away from zero.
  static qint64 mbps(qint64 kbps);
  // fileExtension, else the source's own extension as written on disk.
  QString fileExtensionFor(const QUrl& source) const;
  // The source's name without its extension, then "." and the extension (the
  // bare name when there is none).
  QString defaultFileName(const QUrl& source) const;

  friend bool operator==(const OutputProfile&, const OutputProfile&) = default;
};

namespace OutputPlanner {

// fixedFolder: folder / folderName; subfolder: the source's folder /
// folderName; sameFolder: the source's folder.
QUrl directory(const QUrl& source, const OutputProfile& profile, const OutputLocation& location);
QUrl directory(const QUrl& source, const CompressionSetting& setting,
               const OutputLocation& location);

// sameFolder: the file-name format in the user's calendar; otherwise the
// profile's default file name.
QString fileName(const QUrl& source, const OutputProfile& profile, const OutputLocation& location,
                 const FileNameFormat& format, qint64 counter, const QDateTime& date);

// Where the name searches of one plan ended, per folder and name: the next
// clip of a name starts at the number the one before it took, rather than at
// the bare name, so a plan of many clips of one name stays linear. Valid
// only while every name `isTaken` refused stays refused (one plan, whose
// outputs are added to what is taken as they are found).
class SuffixHints {
 public:
  // The number to start from (1: the bare name), and the one a search took.
  qint64 start(const QString& group) const { return taken_.value(group, 1); }
  void took(const QString& group, qint64 number) { taken_.insert(group, number); }

 private:
  QHash<QString, qint64> taken_;
};

// folder / name, or the first of name-2, name-3, ... (before the extension)
// that `isTaken` does not refuse. The disk is not consulted here. With
// `hints`, the search skips the numbers earlier searches of the plan passed.
QUrl outputURL(const QUrl& source, const OutputProfile& profile, const OutputLocation& location,
               const FileNameFormat& format, qint64 counter, const QDateTime& date,
               const std::function<bool(const QUrl&)>& isTaken, SuffixHints* hints = nullptr);
QUrl outputURL(const QUrl& source, const CompressionSetting& setting,
               const OutputLocation& location, const FileNameFormat& format, qint64 counter,
               const QDateTime& date, const std::function<bool(const QUrl&)>& isTaken);

// The creation date, else the modification date, else now.
QDateTime sourceDate(const QUrl& url);

}  // namespace OutputPlanner

}  // namespace kestrune
