/*
 * Decodes one engine event line into a CLIEvent by parsing it as JSON and reading each known key
 * with a reader matched to the field's type. Each reader leaves the field empty for an absent or
 * null key. The decode fails as soon as one key holds the wrong kind of value or a count that does
 * not fit its field.
 */
#include "KestruneCore/engine/CLIEvent.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace kestrune {
namespace {

using json = nlohmann::json;

// Each reader leaves the field empty for an absent or null key and returns
// false for a value of the wrong kind.
bool readText(const json& object, const char* key, std::optional<QString>& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  // The text is converted with its byte length, so a string holding an encoded NUL character is
  // kept whole.
  field = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return true;
}

bool readNumber(const json& object, const char* key, std::optional<double>& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  // Any JSON number is accepted here, so an integer such as 25 becomes 25.0.
  field = it->get<double>();
  return true;
}

template <typename T>
bool readInteger(const json& object, const char* key, std::optional<T>& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // nlohmann::json stores a non-negative integer as unsigned and a negative one as signed, so the
  // range check splits by sign. For example, 4294967296 exceeds a quint32 field's maximum and
  // fails.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    field = static_cast<T>(value);
    return true;
  }
  if (it->is_number_integer()) {  // only negative values land here
    const auto value = it->get<std::int64_t>();
    // Unsigned fields refuse every negative value. Signed fields such as the qint64 track count
    // accept values down to their minimum.
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
      field = static_cast<T>(value);
      return true;
    }
    return false;
  }
  // A floating-point value such as 2.5 never fills an integer field. The same holds for an integer
  // too large for 64 bits, which the library reads as floating point.
  return false;
}

}  // namespace

std::optional<CLIEvent> CLIEvent::parse(QByteArrayView line) {
  // Decoding to QString and back replaces invalid UTF-8 with U+FFFD, which the JSON parser would
  // otherwise refuse.
  const QByteArray clean = QString::fromUtf8(line).toUtf8();
  // With exceptions off, a malformed line yields a discarded value, which is not an object, so
  // parse returns nothing.
  const json object = json::parse(clean.cbegin(), clean.cend(), nullptr, false);
  if (!object.is_object()) return std::nullopt;

  std::optional<QString> name;
  // The event name is required: a null or absent key leaves name empty, which fails just like a
  // wrong type.
  if (!readText(object, "event", name) || !name) return std::nullopt;

  CLIEvent e;
  e.event = *name;
  // The && chain stops at the first reader that fails; the whole event is dropped, so the
  // remaining fields never matter.
  const bool ok =
      readText(object, "input", e.input) && readText(object, "output", e.output) &&
      readText(object, "error", e.error) && readText(object, "version", e.version) &&
      readText(object, "codec", e.codec) && readInteger(object, "width", e.width) &&
      readInteger(object, "height", e.height) && readInteger(object, "frames", e.frames) &&
      readNumber(object, "fps", e.fps) && readInteger(object, "file_bytes", e.fileBytes) &&
      readInteger(object, "video_bytes", e.videoBytes) &&
      readInteger(object, "codestream_bytes", e.codestreamBytes) &&
      readInteger(object, "audio_tracks", e.audioTracks) &&
      readNumber(object, "fraction", e.fraction) &&
      readInteger(object, "input_bytes", e.inputBytes) &&
      readInteger(object, "output_bytes", e.outputBytes) &&
      readNumber(object, "seconds", e.seconds) && readText(object, "backend", e.backend) &&
      readText(object, "encoder", e.encoder) && readText(object, "renderer", e.renderer);
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace kestrune
