/*
 * Defines how a watch folder's clips are turned into outputs and how its settings are kept as one
 * JSON array in a key-value store. plannedOutput builds the output path from outputProfile, which
 * picks raw or HEVC settings and estimates a bitrate from clip info, or from fixed fallbacks when
 * none is given. decode reads each record leniently: id, folder and outputFolder are required, a
 * key of the wrong JSON type rejects the record, and unknown enumeration texts fall back to
 * defaults. load sets aside the records it cannot decode through keepUnreadable, which merges them
 * into a second key without duplicates.
 */
#include "KestruneCore/watch/WatchFolder.h"

#include <QDir>
#include <QFile>

#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/platform/FilePath.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

using json = nlohmann::json;

// Width, height and rate assumed when no clip info is given, as in hasOutput; they feed only the
// developed size and the bitrate estimate.
constexpr quint32 kUnknownWidth = 6060;
constexpr quint32 kUnknownHeight = 3410;
constexpr double kUnknownFps = 23.976;

using filepath::entryExists;

// cleanPath drops "." and ".." and SkipEmptyParts drops the empty piece before a leading slash, so
// "/a/./b/" gives ["a", "b"].
QStringList cleanComponents(const QUrl& url) {
  return QDir::cleanPath(filepath::path(url)).split(u'/', Qt::SkipEmptyParts);
}

QString toQString(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string toStd(const QString& s) { return s.toUtf8().toStdString(); }

// Readers of one optional key: an absent key leaves `out` alone; a key of the
// wrong JSON type fails the record.
bool readString(const json& o, const char* key, std::optional<QString>& out) {
  const auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_string()) return false;
  // The type was checked just above, so get_ref reads the stored string directly.
  out = toQString(it->get_ref<const std::string&>());
  return true;
}

bool readBool(const json& o, const char* key, bool& out) {
  const auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readInteger(const json& o, const char* key, std::optional<qint64>& out) {
  const auto it = o.find(key);
  if (it == o.end()) return true;
  // nlohmann stores non-negative parsed integers as unsigned, so this branch comes first;
  // 18446744073709551615 becomes qint64's maximum.
  if (it->is_number_unsigned()) {
    // Values beyond the signed range are only ever clamped, so saturate.
    const auto v = it->get<std::uint64_t>();
    out = v > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
              ? std::numeric_limits<qint64>::max()
              : static_cast<qint64>(v);
    return true;
  }
  // A floating-point value such as 3.0 is neither kind of integer and fails the whole record.
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

std::optional<QUuid> parseUuid(const QString& text) {
  // 8-4-4-4-12 hexadecimal digits, nothing around them.
  if (text.size() != 36) return std::nullopt;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const QChar c = text[i];
    // Every position except the four dashes must be a hexadecimal digit in either case. Braced
    // forms are already turned away by the length check.
    if (dash ? c != u'-' : !(c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f'))) {
      return std::nullopt;
    }
  }
  return QUuid::fromString(text);
}

}  // namespace

CompressionSetting WatchFolder::rawSetting() const {
  // Raw output keeps the compression amount but always uses the original resolution, whatever the
  // setting says.
  return CompressionSetting{setting.amount, OutputResolution::original};
}

// The scan interval never exceeds the quiet period; for example, scan 30 with quiet 10 gives 10.
qint64 WatchFolder::effectiveScanSeconds() const { return std::min(scanSeconds, quietSeconds); }

DevelopOutput WatchFolder::output(ClipCodec codec) const {
  // A developOutput set on the folder overrides the codec's default.
  return developOutput.value_or(defaultOutput(codec));
}

ClipAdjustments WatchFolder::adjustments(ClipCodec) const {
  // Starts from the as-shot adjustments and replaces only the output with developOutput, which may
  // be empty.
  ClipAdjustments a = ClipAdjustments::asShot();
  a.output = developOutput;
  return a;
}

OutputProfile WatchFolder::outputProfile(ClipCodec codec,
                                         const std::optional<ClipInfo>& info) const {
  if (format == OutputFormat::raw) return OutputProfile::raw(rawSetting());
  const quint32 width = info ? info->width : kUnknownWidth;
  const quint32 height = info ? info->height : kUnknownHeight;
  const double fps = info ? info->fps : kUnknownFps;
  // The chosen resolution is applied to the clip's size first, and the bitrate is then estimated
  // from that developed size and the rate.
  const DevelopSize size = developSize(setting.resolution, width, height);
  return OutputProfile::hevc(output(codec), setting.resolution,
                             develop.bitrate.kbps(size.width, size.height, fps),
                             develop.constantBitrate);
}

QUrl WatchFolder::plannedOutput(const QUrl& source, ClipCodec codec,
                                const std::optional<ClipInfo>& info) const {
  const OutputProfile profile = outputProfile(codec, info);
  QUrl directory = filepath::appending(outputFolder, profile.folderName);
  for (const QString& component :
       relativeComponents(filepath::deletingLastPathComponent(source), folder)) {
    directory = filepath::appending(directory, component);
  }
  return filepath::appending(directory, profile.defaultFileName(source));
}

bool WatchFolder::hasOutput(const QUrl& source, ClipCodec codec) const {
  // Plans without clip info, so the fallback dimensions and rate are used, and only tests whether
  // something exists at that path.
  return entryExists(plannedOutput(source, codec, std::nullopt));
}

QString WatchFolder::summary() const {
  if (format == OutputFormat::raw) {
    // For example, "RAW · " followed by the amount tag in the product's unit.
    return QStringLiteral("RAW · ") + setting.amountTag(ProductConfig::current().amountUnit);
  }
  QStringList parts{QStringLiteral("H.265")};
  // The resolution appears only for 4K, giving "H.265 · 4K · <bitrate>" or "H.265 · <bitrate>".
  if (setting.resolution == OutputResolution::uhd4K) parts << QStringLiteral("4K");
  QString bitrate = displayName(develop.bitrate);
  if (develop.constantBitrate) bitrate += QStringLiteral(" CBR");
  parts << bitrate;
  return parts.join(QStringLiteral(" · "));
}

// Compares component by component, so "/w2/x" is not inside "/w". A url outside base, or equal to
// it, gives an empty list.
QStringList WatchFolder::relativeComponents(const QUrl& url, const QUrl& base) {
  const QStringList inner = cleanComponents(url);
  const QStringList outer = cleanComponents(base);
  if (inner.size() < outer.size()) return {};
  for (qsizetype i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return {};
  }
  return inner.mid(outer.size());
}

QString displayName(const HEVCBitrate& bitrate) {
  switch (bitrate.kind) {
    case HEVCBitrate::Kind::custom:
      // Custom rates are shown in Mbps, converted by OutputProfile::mbps.
      return QString::number(OutputProfile::mbps(bitrate.customKbps)) + QStringLiteral(" Mbps");
    case HEVCBitrate::Kind::standard: return tr(QStringLiteral("queue.standard"));
    case HEVCBitrate::Kind::high: return tr(QStringLiteral("queue.high"));
  }
  // Reached only for a kind value outside the listed cases.
  return {};
}

WatchFolderStore::WatchFolderStore(std::shared_ptr<KeyValueStore> defaults)
    : defaults_(std::move(defaults)) {}

json WatchFolderStore::encode(const WatchFolder& f) {
  json o = json::object();
  // The id is written without braces and in uppercase, the 36-character form that parseUuid
  // requires when it is read back.
  o["id"] = toStd(f.id.toString(QUuid::WithoutBraces).toUpper());
  o["folder"] = toStd(filepath::path(f.folder));
  o["outputFolder"] = toStd(filepath::path(f.outputFolder));
  o["enabled"] = f.enabled;
  o["format"] = toStd(rawValue(f.format));
  // A manual target is stored as tenths and otherwise the preset name; decode prefers manualTenths
  // whenever that key is present.
  if (const auto target = f.setting.amount.manualTarget()) {
    o["manualTenths"] = target->tenths;
  } else {
    o["preset"] = toStd(rawValue(*f.setting.amount.presetValue()));
  }
  o["resolution"] = f.setting.resolution == OutputResolution::uhd4K ? "4k" : "original";
  switch (f.develop.bitrate.kind) {
    case HEVCBitrate::Kind::custom:
      o["bitrate"] = "custom";
      // customKbps is written only for a custom rate, and decode reads it only then.
      o["customKbps"] = f.develop.bitrate.customKbps;
      break;
    case HEVCBitrate::Kind::standard: o["bitrate"] = "standard"; break;
    case HEVCBitrate::Kind::high: o["bitrate"] = "high"; break;
  }
  o["cbr"] = f.develop.constantBitrate;
  // The key is left out when there is no override, which decode reads back as none.
  if (f.developOutput) o["developOutput"] = toStd(rawValue(*f.developOutput));
  o["quietSeconds"] = f.quietSeconds;
  o["scanSeconds"] = f.scanSeconds;
  return o;
}

std::optional<WatchFolder> WatchFolderStore::decode(const json& o) {
  if (!o.is_object()) return std::nullopt;
  // curve receives the developOutput text.
  std::optional<QString> id, folder, outputFolder, format, preset, resolution, bitrate, curve;
  std::optional<qint64> manualTenths, customKbps, quiet, scan;
  WatchFolder f;
  // The && chain stops at the first key of the wrong type. enabled and cbr are read straight into
  // f and keep their defaults when absent.
  const bool typesOk =
      readString(o, "id", id) && readString(o, "folder", folder) &&
      readString(o, "outputFolder", outputFolder) && readBool(o, "enabled", f.enabled) &&
      readString(o, "format", format) && readString(o, "preset", preset) &&
      readInteger(o, "manualTenths", manualTenths) && readString(o, "resolution", resolution) &&
      readString(o, "bitrate", bitrate) && readInteger(o, "customKbps", customKbps) &&
      readBool(o, "cbr", f.develop.constantBitrate) && readString(o, "developOutput", curve) &&
      readInteger(o, "quietSeconds", quiet) && readInteger(o, "scanSeconds", scan);
  if (!typesOk || !id || !folder || !outputFolder) return std::nullopt;
  const auto uuid = parseUuid(*id);
  // An id that is not exactly in the hyphenated 36-character form rejects the record.
  if (!uuid) return std::nullopt;

  f.id = *uuid;
  // Paths are stored as plain local paths and turned back into file URLs here.
  f.folder = QUrl::fromLocalFile(*folder);
  f.outputFolder = QUrl::fromLocalFile(*outputFolder);
  // A missing or unknown format falls back to raw.
  f.format =
      format ? fromRawValue<OutputFormat>(*format).value_or(OutputFormat::raw) : OutputFormat::raw;
  if (manualTenths) {
    // For example, manualTenths 25 gives a target of 2.5 in the product's amount unit.
    f.setting.amount = CompressionAmount::manual(
        BppTarget(static_cast<double>(*manualTenths) / 10.0, ProductConfig::current().amountUnit));
  } else {
    const auto p = preset ? fromRawValue<Preset>(*preset) : std::nullopt;
    // A missing or unknown preset falls back to light.
    f.setting.amount = CompressionAmount::preset(p.value_or(Preset::light));
  }
  f.setting.resolution =
      resolution && *resolution == u"4k" ? OutputResolution::uhd4K : OutputResolution::original;
  if (bitrate && *bitrate == u"high") {
    f.develop.bitrate = HEVCBitrate::high();
  } else if (bitrate && *bitrate == u"custom" && customKbps &&
             HEVCBitrate::inCustomRange(*customKbps)) {
    f.develop.bitrate = HEVCBitrate::custom(*customKbps);
  } else {
    f.develop.bitrate = HEVCBitrate::standard();
  }
  // Unknown curve text leaves the override empty, the same as an absent key.
  f.developOutput = curve ? fromRawValue<DevelopOutput>(*curve) : std::nullopt;
  // Kept in the ranges the settings allow, so a hand-edited or old value
  // cannot make the folder scan without pause.
  f.quietSeconds = AppPreferences::clampQuiet(quiet.value_or(WatchFolder::defaultQuietSeconds));
  f.scanSeconds = AppPreferences::clampScan(scan.value_or(WatchFolder::defaultScanSeconds));
  return f;
}

QList<WatchFolder> WatchFolderStore::load() {
  const QVariant stored = defaults_->value(kFolders);
  if (!stored.isValid()) return {};
  // A value that is not a byte array is kept whole, as one unreadable string, and no folders are
  // loaded.
  if (stored.typeId() != QMetaType::QByteArray) {
    keepUnreadable(json::array({toStd(stored.toString())}));
    return {};
  }
  const QByteArray data = stored.toByteArray();
  // With exceptions off, bad JSON parses to a discarded value instead of throwing, and that value
  // then fails is_array.
  const json records = json::parse(data.cbegin(), data.cend(), nullptr, false);
  if (!records.is_array()) {
    keepUnreadable(json::array({toStd(QString::fromUtf8(data))}));
    return {};
  }
  QList<WatchFolder> folders;
  json unreadable = json::array();
  // Records are decoded one by one, so a bad record does not lose the others.
  for (const json& record : records) {
    if (auto folder = decode(record)) {
      folders.append(std::move(*folder));
    } else {
      unreadable.push_back(record);
    }
  }
  // The stored list itself is not rewritten here, so rejected records stay in it until the next
  // save writes only the decoded folders.
  if (!unreadable.empty()) keepUnreadable(unreadable);
  return folders;
}

void WatchFolderStore::save(const QList<WatchFolder>& folders) {
  // An empty list removes the key, which load reads back as no folders.
  if (folders.isEmpty()) {
    defaults_->remove(kFolders);
    return;
  }
  json records = json::array();
  for (const WatchFolder& f : folders) records.push_back(encode(f));
  // An indent of -1 gives compact text, and invalid UTF-8 is replaced instead of making dump
  // throw.
  const std::string text = records.dump(-1, ' ', false, json::error_handler_t::replace);
  defaults_->setValue(kFolders, QByteArray::fromStdString(text));
}

void WatchFolderStore::keepUnreadable(const json& records) {
  json kept = json::array();
  // The earlier value may be a byte array of JSON, some other value, or missing.
  const QVariant previous = defaults_->value(kUnreadable);
  if (previous.typeId() == QMetaType::QByteArray) {
    const QByteArray data = previous.toByteArray();
    json parsed = json::parse(data.cbegin(), data.cend(), nullptr, false);
    // An earlier byte array that does not parse as an array is wrapped as one string, so it is not
    // lost.
    kept = parsed.is_array() ? std::move(parsed) : json::array({toStd(QString::fromUtf8(data))});
  } else if (previous.isValid()) {
    kept.push_back(toStd(previous.toString()));
  }
  bool changed = false;
  for (const json& record : records) {
    // Duplicates are found by JSON equality, so loading the same bad record again does not grow
    // the list.
    if (std::find(kept.begin(), kept.end(), record) == kept.end()) {
      kept.push_back(record);
      changed = true;
    }
  }
  // Nothing is written when every record was already kept.
  if (!changed) return;
  const std::string text = kept.dump(-1, ' ', false, json::error_handler_t::replace);
  defaults_->setValue(kUnreadable, QByteArray::fromStdString(text));
}

}  // namespace kestrune
