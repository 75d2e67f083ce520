/*
 * Builds the JSON requests sent to a helper process and turns its one-line JSON replies into typed
 * results. HelperResponse::parse checks the type of every known key through Reader and rejects the
 * whole reply on any mismatch. The *Result functions then check ok and the fields each command
 * needs, and turn failures into localized errors. They load image data through ReplyFiles, which
 * reads only regular files directly inside the work directory, and only at the exact size
 * imageByteCount computes.
 */
#include "KestruneCore/preview/HelperProtocol.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KestruneCore/text/Localization.h"

namespace kestrune::helper {
namespace {

using nlohmann::json;

// Text goes out as UTF-8.
std::string utf8(const QString& s) { return s.toStdString(); }
std::string clipPath(const QUrl& clip) { return utf8(clip.toLocalFile()); }

// The crop goes out as the array [x, y, width, height].
json cropArray(const PreviewCrop& crop) {
  return json::array({crop.x, crop.y, crop.width, crop.height});
}

// Typed reads of reply keys. Each gives false when the key holds a value of
// another type; a missing key or null leaves the field absent.
class Reader {
 public:
  explicit Reader(const json& object) : object_(object) {}

  bool string(const char* key, std::optional<QString>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = QString::fromStdString(v->get_ref<const std::string&>());
    return true;
  }

  bool boolean(const char* key, std::optional<bool>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  }

  // Any JSON number, integer or float, is read as a double.
  bool number(const char* key, std::optional<double>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (!v->is_number()) return false;
    out = v->get<double>();
    return true;
  }

  // A whole number that fits; an integral float counts, a fraction does not.
  bool integer(const char* key, std::optional<qint64>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      // Unsigned values above the qint64 maximum are refused instead of being wrapped.
      if (u > std::uint64_t(std::numeric_limits<qint64>::max())) return false;
      out = qint64(u);
      return true;
    }
    if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
      return true;
    }
    if (v->is_number_float()) {
      // The bounds are ±2^63, and 2^63 itself would overflow qint64, so the value must stay
      // strictly below it. NaN fails the first test because NaN never equals itself.
      const double d = v->get<double>();
      if (!(d == std::trunc(d)) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        return false;
      out = qint64(d);
      return true;
    }
    return false;
  }

  bool unsignedInteger(const char* key, std::optional<quint64>& out) const {
    const json* v = find(key);
    if (!v) return true;
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
      return true;
    }
    if (v->is_number_integer()) {
      const auto i = v->get<std::int64_t>();
      // Negative integers are refused, and floats must be whole, non-negative and below 2^64.
      if (i < 0) return false;
      out = quint64(i);
      return true;
    }
    if (v->is_number_float()) {
      const double d = v->get<double>();
      if (!(d == std::trunc(d)) || d < 0 || d >= 1.8446744073709552e19) return false;
      out = quint64(d);
      return true;
    }
    return false;
  }

  // A nested object whose keys are all required.
  const json* object(const char* key, bool& ok) const {
    const json* v = find(key);
    // A present value that is not an object clears ok but still returns null, so the caller can
    // check the flag once after several calls.
    if (v && !v->is_object()) ok = false;
    return v && v->is_object() ? v : nullptr;
  }

 private:
  // A JSON null is treated the same as an absent key.
  const json* find(const char* key) const {
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // A reference to the caller's JSON, which must outlive the Reader.
  const json& object_;
};

// Turns an optional read into a required one: a wrong type or a missing or null key both give
// false. read is a pointer to a Reader member function.
template <typename T, typename Read>
bool required(const Reader& reader, const char* key, T& out, Read read) {
  std::optional<T> value;
  if (!(reader.*read)(key, value) || !value) return false;
  out = *value;
  return true;
}

// Every field is required, and the && chain stops at the first one that is missing or has the
// wrong type.
std::optional<SigmaStatistics> statsFrom(const json& o) {
  const Reader r(o);
  SigmaStatistics s;
  if (required(r, "rms", s.rms, &Reader::number) && required(r, "max", s.max, &Reader::number) &&
      required(r, "p99", s.p99, &Reader::number) &&
      required(r, "above_1", s.above1, &Reader::number) &&
      required(r, "above_2", s.above2, &Reader::number) &&
      required(r, "blocks", s.blocks, &Reader::integer)) {
    return s;
  }
  return std::nullopt;
}

std::optional<NoiseModel> noiseFrom(const json& o) {
  const Reader r(o);
  NoiseModel n;
  if (required(r, "gain", n.gain, &Reader::number) &&
      required(r, "floor", n.floor, &Reader::number) &&
      required(r, "kind", n.kind, &Reader::string)) {
    return n;
  }
  return std::nullopt;
}

std::optional<HelperResponse::AsShot> asShotFrom(const json& o) {
  const Reader r(o);
  HelperResponse::AsShot a;
  if (required(r, "kelvin", a.kelvin, &Reader::number) &&
      required(r, "tint", a.tint, &Reader::number) &&
      required(r, "exposure", a.exposure, &Reader::number) &&
      required(r, "iso", a.iso, &Reader::number)) {
    return a;
  }
  return std::nullopt;
}

// The helper's own error text is used when present; otherwise the localized text of fallbackKey.
EngineError failure(const HelperResponse& reply, const char* fallbackKey) {
  return EngineError::failed(reply.error ? *reply.error : tr(QString::fromLatin1(fallbackKey)));
}

std::unexpected<EngineError> failed(const char* key) {
  return std::unexpected(EngineError::failed(tr(QString::fromLatin1(key))));
}

// Toward zero, saturating; NaN gives 0.
qint64 truncatedInteger(double v) {
  // v == v is false only for NaN.
  if (!(v == v)) return 0;
  // Values at or beyond ±2^63 clamp to the qint64 limits, so the cast below only sees values in
  // range.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<qint64>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<qint64>::min();
  return static_cast<qint64>(v);
}

// Shared by thumbnail and develop-frame replies. A reply that is not ok uses failedKey. A missing
// size or image name, a size out of range, or a file that cannot be read at that size all use
// incompleteKey.
EngineResult<ThumbnailImage> imageResult(const HelperResponse& reply, const ReplyFiles& files,
                                         const char* failedKey, const char* incompleteKey) {
  if (!reply.ok) return std::unexpected(failure(reply, failedKey));
  if (!reply.width || !reply.height || !reply.image) return failed(incompleteKey);
  const auto bytes = imageByteCount(*reply.width, *reply.height);
  if (!bytes) return failed(incompleteKey);
  auto data = files.read(*reply.image, *bytes);
  if (!data) return failed(incompleteKey);
  return ThumbnailImage{*reply.width, *reply.height, std::move(*data)};
}

}  // namespace

// A manual target is stored in tenths and sent as a decimal, e.g. 25 tenths gives value 2.5, with
// kind sigma or bpp depending on the unit. Otherwise the preset is sent, light when none is set,
// and lossless is sent without a value.
nlohmann::json target(const CompressionAmount& amount, AmountUnit unit) {
  if (const auto t = amount.manualTarget()) {
    return {{"kind", unit == AmountUnit::sigma ? "sigma" : "bpp"},
            {"value", static_cast<double>(t->tenths) / 10.0}};
  }
  const Preset preset = amount.presetValue().value_or(Preset::light);
  if (preset == Preset::lossless) return {{"kind", "lossless"}};
  return {{"kind", "preset"}, {"value", utf8(rawValue(preset))}};
}

nlohmann::json developInfoRequest(qint64 id, const QUrl& clip) {
  return {{"id", id}, {"cmd", "develop_info"}, {"path", clipPath(clip)}};
}

nlohmann::json thumbnailRequest(qint64 id, const QUrl& clip, qint64 frame, qint64 pixelWidth,
                                const QString& workDirectory) {
  return {{"id", id},       {"cmd", "thumbnail"},  {"path", clipPath(clip)},
          {"frame", frame}, {"width", pixelWidth}, {"out_dir", utf8(workDirectory)}};
}

// next_frame is added only when set, so the helper finds it absent instead of null.
nlohmann::json developRequest(qint64 id, const DevelopPreviewRequest& r,
                              const QString& workDirectory) {
  json o = {{"id", id},
            {"cmd", "develop"},
            {"path", clipPath(r.clip)},
            {"frame", r.frame},
            {"params", r.adjustments.json(r.codec)},
            {"crop", cropArray(r.crop)},
            {"width", r.pixelWidth},
            {"view709", r.view709},
            {"out_dir", utf8(workDirectory)}};
  if (r.nextFrame) o["next_frame"] = *r.nextFrame;
  return o;
}

// Any resolution other than uhd4K is sent as "original".
nlohmann::json previewRequest(qint64 id, const PreviewRequest& r, const QString& workDirectory,
                              AmountUnit unit) {
  return {{"id", id},
          {"cmd", "preview"},
          {"path", clipPath(r.clip)},
          {"frame", r.frame},
          {"target", target(r.amount, unit)},
          {"resolution", r.resolution == OutputResolution::uhd4K ? "4k" : "original"},
          {"crop", cropArray(r.crop)},
          {"width", r.pixelWidth},
          {"sigma", r.wantsSigma},
          {"out_dir", utf8(workDirectory)}};
}

nlohmann::json whiteBalanceRequest(qint64 id, const WhiteBalanceRequest& r) {
  return {{"id", id},
          {"cmd", "white_balance"},
          {"path", clipPath(r.clip)},
          {"frame", r.frame},
          {"params", r.adjustments.json(r.codec)},
          {"x", r.x},
          {"y", r.y}};
}

// Parsing does not throw. Invalid JSON, a value that is not an object, or an ok key that is
// missing or not boolean each give nullopt.
std::optional<HelperResponse> HelperResponse::parse(std::string_view line) {
  const json doc = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto ok = doc.find("ok");
  if (ok == doc.end() || !ok->is_boolean()) return std::nullopt;

  HelperResponse r;
  r.ok = ok->get<bool>();
  const Reader read(doc);
  // The optional keys are read in one && chain, so the first key of a wrong type stops the reading
  // and rejects the reply; absent keys simply stay empty.
  bool good = read.string("error", r.error) && read.integer("width", r.width) &&
              read.integer("height", r.height) && read.string("before", r.before) &&
              read.string("after", r.after) && read.string("sigma", r.sigma) &&
              read.string("sigma_error", r.sigmaError) &&
              read.unsignedInteger("source_frame_bytes", r.sourceFrameBytes) &&
              read.unsignedInteger("output_frame_bytes", r.outputFrameBytes) &&
              read.integer("frames", r.frames) && read.string("image", r.image) &&
              read.boolean("r3d", r.r3d) && read.string("camera", r.camera) &&
              read.boolean("has_audio", r.hasAudio) &&
              read.integer("lens_correction", r.lensCorrection) &&
              read.string("timecode", r.timecode) && read.number("fps", r.fps) &&
              read.number("kelvin", r.kelvin) && read.number("tint", r.tint) &&
              read.number("residual_rg", r.residualRg) && read.number("residual_bg", r.residualBg);
  if (!good) return std::nullopt;

  // A nested object must be complete. A present value that is not an object clears good, which is
  // checked after all three.
  if (const json* o = read.object("stats", good)) {
    r.stats = statsFrom(*o);
    if (!r.stats) return std::nullopt;
  }
  if (const json* o = read.object("noise", good)) {
    r.noise = noiseFrom(*o);
    if (!r.noise) return std::nullopt;
  }
  if (const json* o = read.object("as_shot", good)) {
    r.asShot = asShotFrom(*o);
    if (!r.asShot) return std::nullopt;
  }
  if (!good) return std::nullopt;
  return r;
}

// Four bytes per pixel, with each side capped by maxImageSide and the product by maxImageBytes;
// e.g. 1920 by 1080 gives 8294400 bytes if that is within the cap.
std::optional<qint64> imageByteCount(qint64 width, qint64 height) {
  if (width < 0 || height < 0 || width > maxImageSide || height > maxImageSide) return std::nullopt;
  const qint64 bytes = width * height * 4;  // both at most 2^16: no overflow
  if (bytes > maxImageBytes) return std::nullopt;
  return bytes;
}

// The path is cleaned once here so that read can compare directory paths as plain strings.
ReplyFiles::ReplyFiles(QString workDirectory)
    : workDirectory_(QDir::cleanPath(std::move(workDirectory))) {}

std::optional<QByteArray> ReplyFiles::read(const QString& path, qint64 expectedBytes) const {
  if (expectedBytes < 0 || expectedBytes > maxImageBytes) return std::nullopt;
  // Only a name directly inside the work directory is taken; it is opened
  // relative to the directory itself, so no link on the way is followed.
  const QString cleaned = QDir::cleanPath(path);
  const qsizetype slash = cleaned.lastIndexOf(u'/');
  // The file's parent must equal the work directory exactly, so a nested path or a path in another
  // folder is refused, as is every path when the work directory is empty.
  if (slash < 0 || cleaned.left(slash) != workDirectory_ || workDirectory_.isEmpty()) {
    return std::nullopt;
  }
  const QByteArray name = QFile::encodeName(cleaned.mid(slash + 1));
  if (name.isEmpty() || name == "." || name == "..") return std::nullopt;

  // The directory descriptor is needed only for openat and is closed right after it. O_NONBLOCK
  // keeps the open from blocking on a FIFO, and O_CLOEXEC keeps the descriptors out of child
  // processes.
  const int dir = ::open(QFile::encodeName(workDirectory_).constData(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  const int fd = ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return std::nullopt;

  std::optional<QByteArray> result;
  struct stat st {};
  // Only a regular file of exactly the expected size is read; a shorter file or a device is
  // refused.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == expectedBytes) {
    QByteArray data(static_cast<qsizetype>(expectedBytes), Qt::Uninitialized);
    qint64 done = 0;
    // read may return fewer bytes than asked, so it is called in a loop. EINTR retries, while an
    // error or an early end of file leaves done short, and then nothing is returned.
    while (done < expectedBytes) {
      const ssize_t n = ::read(fd, data.data() + done, size_t(expectedBytes - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    if (done == expectedBytes) result = std::move(data);
  }
  ::close(fd);
  return result;
}

// Both the before and after images must be present and have the same computed size; the σ file is
// optional.
EngineResult<PreviewResult> previewResult(const HelperResponse& reply, const ReplyFiles& files) {
  if (!reply.ok) return std::unexpected(failure(reply, "error.preview_failed"));
  constexpr const char* incomplete = "error.helper_incomplete_image";
  if (!reply.width || !reply.height || !reply.before || !reply.after) return failed(incomplete);
  const auto bytes = imageByteCount(*reply.width, *reply.height);
  if (!bytes) return failed(incomplete);
  auto before = files.read(*reply.before, *bytes);
  if (!before) return failed(incomplete);
  auto after = files.read(*reply.after, *bytes);
  if (!after) return failed(incomplete);

  PreviewResult result;
  result.width = *reply.width;
  result.height = *reply.height;
  result.before = std::move(*before);
  result.after = std::move(*after);
  if (reply.sigma) {
    // A σ file that is missing or short costs only the difference view.
    if (const auto data = files.read(*reply.sigma, *bytes)) {
      // The σ file holds one little-endian 32-bit float per pixel, so its size matches the
      // image's, e.g. 8294400 bytes give 2073600 floats.
      std::vector<float> sigma(static_cast<size_t>(*bytes / 4));
      const auto* p = reinterpret_cast<const uchar*>(data->constData());
      for (size_t i = 0; i < sigma.size(); ++i) sigma[i] = qFromLittleEndian<float>(p + 4 * i);
      result.sigma = std::move(sigma);
      // Even with σ data read, any σ error text the helper sent is kept.
      result.sigmaUnavailableReason = reply.sigmaError;
    } else {
      result.sigmaUnavailableReason = tr(QStringLiteral("error.difference_data_incomplete"));
    }
  } else {
    result.sigmaUnavailableReason = reply.sigmaError;
  }
  result.statistics = reply.stats;
  result.noise = reply.noise;
  // Missing counts become 0.
  result.sourceFrameBytes = reply.sourceFrameBytes.value_or(0);
  result.outputFrameBytes = reply.outputFrameBytes.value_or(0);
  result.frames = reply.frames.value_or(0);
  return result;
}

EngineResult<ThumbnailImage> thumbnailResult(const HelperResponse& reply, const ReplyFiles& files) {
  return imageResult(reply, files, "error.cannot_create_thumbnail",
                     "error.helper_incomplete_thumbnail");
}

EngineResult<ThumbnailImage> developFrameResult(const HelperResponse& reply,
                                                const ReplyFiles& files) {
  return imageResult(reply, files, "error.cannot_render_developed_frame",
                     "error.helper_incomplete_frame");
}

// r3d and as_shot are required. Camera, audio, lens correction and timecode are optional, and the
// timecode's frame rate is 24 when fps is absent.
EngineResult<DevelopInfo> developInfoResult(const HelperResponse& reply) {
  if (!reply.ok) return std::unexpected(failure(reply, "error.cannot_read_as_shot"));
  if (!reply.r3d || !reply.asShot) return failed("error.helper_incomplete_as_shot");
  DevelopInfo info;
  info.isR3D = *reply.r3d;
  info.camera = reply.camera.value_or(QString());
  info.hasAudio = reply.hasAudio.value_or(false);
  info.kelvin = reply.asShot->kelvin;
  info.tint = reply.asShot->tint;
  info.exposure = reply.asShot->exposure;
  // ISO arrives as a double and is truncated toward zero, with clamping.
  info.iso = truncatedInteger(reply.asShot->iso);
  info.lensCorrection = reply.lensCorrection.value_or(0);
  if (reply.timecode) info.timecode = Timecode::parse(*reply.timecode, reply.fps.value_or(24));
  return info;
}

// Kelvin and tint are required; missing residuals become 0.
EngineResult<WhiteBalanceResult> whiteBalanceResult(const HelperResponse& reply) {
  if (!reply.ok) return std::unexpected(failure(reply, "error.cannot_measure_white_balance"));
  if (!reply.kelvin || !reply.tint) return failed("error.helper_incomplete_white_balance");
  return WhiteBalanceResult{*reply.kelvin, *reply.tint, reply.residualRg.value_or(0),
                            reply.residualBg.value_or(0)};
}

}  // namespace kestrune::helper
