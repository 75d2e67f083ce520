/*
 * Describes the output of a job and decides where it is written. `OutputProfile` gathers the
 * curve, resolution and bitrate tags, the subfolder name and an optional fixed extension for RAW
 * or HEVC output. `OutputPlanner` uses a profile and an `OutputLocation` to pick the folder and
 * file name, and then finds a free URL by adding "-n" before the extension. `sourceDate` supplies
 * the date that the name template expands.
 */
#include "KestruneCore/queue/OutputPlanner.h"

#include <QFileInfo>

#include "KestruneCore/queue/FileNameFormat.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/NumberText.h"

namespace kestrune {

OutputProfile OutputProfile::raw(const CompressionSetting& setting) {
  // RAW output only gets a "4K" resolution tag for UHD; it has no bitrate, and with no fixed
  // extension it keeps the source's own extension.
  const bool uhd = setting.resolution == OutputResolution::uhd4K;
  return OutputProfile{
      .curve = setting.amountTag(ProductConfig::current().amountUnit),
      .resolution = uhd ? QStringLiteral("4K") : QString(),
      .bitrate = QString(),
      .folderName = setting.folderName(),
      .fileExtension = std::nullopt,
  };
}

OutputProfile OutputProfile::hevc(DevelopOutput output, OutputResolution resolution, qint64 kbps,
                                  bool constantBitrate) {
  const bool uhd = resolution == OutputResolution::uhd4K;
  // Bitrate text comes from whole megabits: 100000 kbps with constant bitrate gives "100Mbps CBR".
  QString bitrate = QString::number(mbps(kbps)) + QStringLiteral("Mbps");
  if (constantBitrate) bitrate += QStringLiteral(" CBR");
  return OutputProfile{
      .curve = kestrune::tag(output),
      .resolution = uhd ? QStringLiteral("4K") : QString(),
      .bitrate = bitrate,
      .folderName = uhd ? QStringLiteral("Developed 4K") : QStringLiteral("Developed"),
      .fileExtension = QStringLiteral("mp4"),
  };
}

OutputProfile OutputProfile::make(OutputFormat format, const CompressionSetting& setting,
                                  DevelopOutput output, qint64 kbps, bool constantBitrate) {
  // Any format other than HEVC is treated as RAW.
  if (format == OutputFormat::hevc) return hevc(output, setting.resolution, kbps, constantBitrate);
  return raw(setting);
}

// Empty tags are dropped so no double spaces appear: a RAW profile with curve "Light" and no
// resolution or bitrate gives "Light".
QString OutputProfile::tag() const {
  QStringList parts;
  for (const QString* part : {&curve, &resolution, &bitrate}) {
    if (!part->isEmpty()) parts.append(*part);
  }
  return parts.join(u' ');
}

qint64 OutputProfile::mbps(qint64 kbps) { return roundedInt64(static_cast<double>(kbps) / 1000.0); }

QString OutputProfile::fileExtensionFor(const QUrl& source) const {
  // A fixed extension wins even when it is empty; only a missing one falls back to the source
  // path's extension.
  return fileExtension ? *fileExtension : filepath::pathExtension(source);
}

QString OutputProfile::defaultFileName(const QUrl& source) const {
  const QString base = filepath::nameWithoutExtension(filepath::lastPathComponent(source));
  const QString ext = fileExtensionFor(source);
  return ext.isEmpty() ? base : base + u'.' + ext;
}

namespace OutputPlanner {

// Fixed-folder and subfolder output go into a folder named after the profile, while same-folder
// output sits next to the source.
QUrl directory(const QUrl& source, const OutputProfile& profile, const OutputLocation& location) {
  switch (location.kind) {
    case OutputLocation::Kind::fixedFolder:
      return filepath::appending(location.folder, profile.folderName);
    case OutputLocation::Kind::subfolder:
      return filepath::appending(filepath::deletingLastPathComponent(source), profile.folderName);
    case OutputLocation::Kind::sameFolder: return filepath::deletingLastPathComponent(source);
  }
  // Reached only for a kind value outside the listed cases, giving an empty URL.
  return {};
}

QUrl directory(const QUrl& source, const CompressionSetting& setting,
               const OutputLocation& location) {
  return directory(source, OutputProfile::raw(setting), location);
}

QString fileName(const QUrl& source, const OutputProfile& profile, const OutputLocation& location,
                 const FileNameFormat& format, qint64 counter, const QDateTime& date) {
  // Only same-folder output uses the user's template; other locations use the base name plus the
  // profile's extension.
  if (location.kind == OutputLocation::Kind::sameFolder) {
    return format.fileName(source, profile, counter, date, QCalendar());
  }
  return profile.defaultFileName(source);
}

QUrl outputURL(const QUrl& source, const OutputProfile& profile, const OutputLocation& location,
               const FileNameFormat& format, qint64 counter, const QDateTime& date,
               const std::function<bool(const QUrl&)>& isTaken, SuffixHints* hints) {
  const QUrl folder = directory(source, profile, location);
  const QString name = fileName(source, profile, location, format, counter, date);
  // The name is split again so that a numeric suffix goes between the stem and the extension.
  const QString stem = filepath::nameWithoutExtension(name);
  const QString ext = filepath::nameExtension(name);
  // 1 is the bare name, n the name with "-n" before the extension.
  auto candidate = [&](qint64 n) {
    const QString s = n == 1 ? stem : stem + u'-' + QString::number(n);
    return filepath::appending(folder, ext.isEmpty() ? s : s + u'.' + ext);
  };
  // Without a test for taken URLs, the bare name is returned unchecked.
  if (!isTaken) return candidate(1);
  // A URL's text holds no NUL (it is encoded), so the first one ends the folder.
  const QString group = hints ? folder.toString() + QChar(u'\0') + name : QString();
  // The number the last search took is checked again: it is taken by now
  // only if the caller took it.
  qint64 n = hints ? hints->start(group) : 1;
  // Counts up until `isTaken` rejects a candidate: with "clip.CRM" and "clip-2.CRM" taken and no
  // hints, the result is "clip-3.CRM". The number found is then recorded for this folder and name.
  QUrl url = candidate(n);
  while (isTaken(url)) url = candidate(++n);
  if (hints) hints->took(group, n);
  return url;
}

QUrl outputURL(const QUrl& source, const CompressionSetting& setting,
               const OutputLocation& location, const FileNameFormat& format, qint64 counter,
               const QDateTime& date, const std::function<bool(const QUrl&)>& isTaken) {
  return outputURL(source, OutputProfile::raw(setting), location, format, counter, date, isTaken);
}

// Uses the creation time when the file exists and reports one, otherwise its modification time,
// and the current time for a missing file or when neither time is valid.
QDateTime sourceDate(const QUrl& url) {
  const QFileInfo info(filepath::path(url));
  if (info.exists()) {
    const QDateTime created = info.birthTime();
    if (created.isValid()) return created;
    const QDateTime modified = info.lastModified();
    if (modified.isValid()) return modified;
  }
  return QDateTime::currentDateTime();
}

}  // namespace OutputPlanner

}  // namespace kestrune
