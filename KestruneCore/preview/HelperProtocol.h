// The application's side of the preview helper's line protocol: the request
// object of each preview operation, the decoding of a reply line, and the
// conversion of a reply into the operation's result, reading the raw image
// files it names. Everything but the file reading is a pure function.
#pragma once

#include <optional>
#include <string_view>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "KestruneCore/preview/PreviewEngine.h"

namespace kestrune::helper {

// Request objects. `workDirectory` is the file-system path the helper writes
// its images into.
nlohmann::json developInfoRequest(qint64 id, const QUrl& clip);
nlohmann::json thumbnailRequest(qint64 id, const QUrl& clip, qint64 frame, qint64 pixelWidth,
                                const QString& workDirectory);
nlohmann::json developRequest(qint64 id, const DevelopPreviewRequest& request,
                              const QString& workDirectory);
nlohmann::json previewRequest(qint64 id, const PreviewRequest& request,
                              const QString& workDirectory, AmountUnit unit);
nlohmann::json whiteBalanceRequest(qint64 id, const WhiteBalanceRequest& request);

// The "target" object of an amount: lossless, a preset by name, or a manual
// value in the unit's kind ("bpp" or "sigma").
nlohmann::json target(const CompressionAmount& amount, AmountUnit unit);

// One decoded reply. Only `ok` is required; the rest is absent when its key
// is missing or null.
struct HelperResponse {
  struct AsShot {
    double kelvin = 0;
    double tint = 0;
    double exposure = 0;
    double iso = 0;
    friend bool operator==(const AsShot&, const AsShot&) = default;
  };

  bool ok = false;
  std::optional<QString> error;
  std::optional<qint64> width;
  std::optional<qint64> height;
  std::optional<QString> before;
  std::optional<QString> after;
  std::optional<QString> sigma;
  std::optional<QString> sigmaError;
  std::optional<SigmaStatistics> stats;
  std::optional<NoiseModel> noise;
  std::optional<quint64> sourceFrameBytes;
  std::optional<quint64> outputFrameBytes;
  std::optional<qint64> frames;
  std::optional<QString> image;
  std::optional<bool> r3d;
  std::optional<QString> camera;
  std::optional<bool> hasAudio;
  std::optional<qint64> lensCorrection;
  std::optional<AsShot> asShot;
  std::optional<QString> timecode;
  std::optional<double> fps;
  std::optional<double> kelvin;
  std::optional<double> tint;
  std::optional<double> residualRg;
  std::optional<double> residualBg;

  // Nothing when the line is not one JSON object, "ok" is not a boolean, a
  // named key holds a value of another type, or a present "stats", "noise" or
  // "as_shot" object lacks a required key.
  static std::optional<HelperResponse> parse(std::string_view line);

  friend bool operator==(const HelperResponse&, const HelperResponse&) = default;
};

// The largest image a reply may name: the engine renders at most 8192 wide.
inline constexpr qint64 maxImageSide = 65536;
inline constexpr qint64 maxImageBytes = qint64(1) << 30;

// width × height × 4 when both are within 0...maxImageSide and the product
// within maxImageBytes; nothing otherwise.
std::optional<qint64> imageByteCount(qint64 width, qint64 height);

// Reads the files a reply names, and only those directly inside the helper's
// own work directory: regular files opened without following links, of
// exactly the expected size.
class ReplyFiles {
 public:
  explicit ReplyFiles(QString workDirectory);

  // The file's bytes, or nothing when the path lies elsewhere, the file is
  // missing, unreadable, not a regular file or not `expectedBytes` long.
  std::optional<QByteArray> read(const QString& path, qint64 expectedBytes) const;

  const QString& workDirectory() const { return workDirectory_; }

 private:
  QString workDirectory_;
};

// Reply conversions. An "ok" false reply fails with its "error", else the
// operation's own failure text.
EngineResult<PreviewResult> previewResult(const HelperResponse& reply, const ReplyFiles& files);
EngineResult<ThumbnailImage> thumbnailResult(const HelperResponse& reply, const ReplyFiles& files);
EngineResult<ThumbnailImage> developFrameResult(const HelperResponse& reply,
                                                const ReplyFiles& files);
EngineResult<DevelopInfo> developInfoResult(const HelperResponse& reply);
EngineResult<WhiteBalanceResult> whiteBalanceResult(const HelperResponse& reply);

}  // namespace kestrune::helper
