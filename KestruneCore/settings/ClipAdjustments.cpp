/*
 * Turns a clip's optional look adjustments into the parameters object, in two forms: an nlohmann
 * dictionary and a hand-built compact JSON text whose bytes depend only on the values. Both forms
 * read one list of typed key and value pairs from sortedPairs, so they always hold the same keys
 * and values. The "output" curve is always present, resolved against the codec. The file also
 * adapts a curve to another codec and hashes every field so the hash agrees with the defaulted
 * equality.
 */
#include "KestruneCore/settings/ClipAdjustments.h"

#include <cmath>

#include "KestruneCore/text/NumberText.h"

namespace kestrune {
namespace {

// One key and value of the parameters object, kept typed for the text form.
using Value = std::variant<bool, qint64, double, QString>;

QString jsonStringLiteral(const QString& text) {
  QString out;
  out.reserve(text.size() + 2);
  out += u'"';
  for (QChar c : text) {
    switch (c.unicode()) {
      case u'"': out += QStringLiteral("\\\""); break;
      case u'\\': out += QStringLiteral("\\\\"); break;
      case u'/': out += QStringLiteral("\\/"); break;
      case u'\b': out += QStringLiteral("\\b"); break;
      case u'\f': out += QStringLiteral("\\f"); break;
      case u'\n': out += QStringLiteral("\\n"); break;
      case u'\r': out += QStringLiteral("\\r"); break;
      case u'\t': out += QStringLiteral("\\t"); break;
      default:
        if (c.unicode() < 0x20) {
          out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
          out += c;
        }
    }
  }
  out += u'"';
  return out;
}

// Writes one value as JSON text: a bool as true or false, an integer in decimal, a double through
// shortestDoubleText, and a string through jsonStringLiteral.
QString valueText(const Value& value) {
  struct Writer {
    QString operator()(bool b) const {
      return b ? QStringLiteral("true") : QStringLiteral("false");
    }
    QString operator()(qint64 n) const { return QString::number(n); }
    // JSON has no form for NaN or infinity: such a value is written as null.
    QString operator()(double d) const {
      return std::isfinite(d) ? shortestDoubleText(d) : QStringLiteral("null");
    }
    QString operator()(const QString& s) const { return jsonStringLiteral(s); }
  };
  // std::visit calls the Writer overload that matches the alternative the variant holds.
  return std::visit(Writer{}, value);
}

// The pairs of the parameters object in ascending key order (byte order, as
// every key is plain ASCII).
std::vector<std::pair<const char*, Value>> sortedPairs(const ClipAdjustments& a, ClipCodec codec) {
  std::vector<std::pair<const char*, Value>> pairs;
  if (a.chromaNR) pairs.emplace_back("chroma_nr", *a.chromaNR);
  if (a.exposure) pairs.emplace_back("exposure", *a.exposure);
  if (a.iso) pairs.emplace_back("iso", *a.iso);
  if (a.kelvin) pairs.emplace_back("kelvin", *a.kelvin);
  if (a.lensCorrection) pairs.emplace_back("lens_correction", *a.lensCorrection);
  // The LUT is written as its local file path, not as a URL.
  if (a.lut) pairs.emplace_back("lut", a.lut->toLocalFile());
  // Output is pushed even when unset, using the codec's default curve.
  pairs.emplace_back("output", rawValue(a.outputFor(codec)));
  if (a.rollOff) pairs.emplace_back("roll_off", rawValue(*a.rollOff));
  if (a.saturation) pairs.emplace_back("saturation", *a.saturation);
  if (a.tint) pairs.emplace_back("tint", *a.tint);
  if (a.toneMap) pairs.emplace_back("tone_map", rawValue(*a.toneMap));
  return pairs;
}

template <typename T>
size_t hashOptional(const std::optional<T>& v, size_t seed) {
  using ::qHash;
  // The presence flag is hashed, so an absent field and a field set to 0 or false hash
  // differently.
  if (!v) return qHashMulti(seed, false);
  if constexpr (std::is_enum_v<T>) {
    // An enum value is hashed through its int value.
    return qHashMulti(seed, true, static_cast<int>(*v));
  } else {
    return qHashMulti(seed, true, *v);
  }
}

}  // namespace

DevelopOutput ClipAdjustments::outputFor(ClipCodec codec) const {
  // value_or falls back to the codec's default only when no curve is set.
  return output.value_or(defaultOutput(codec));
}

ClipAdjustments ClipAdjustments::adapted(ClipCodec from, ClipCodec to) const {
  ClipAdjustments copy = *this;
  const DevelopOutput curve = outputFor(from);
  // The copy is always given an explicit curve. Even from == to turns an as-shot value into one
  // that isAsShot rejects.
  copy.output = choices(to).contains(curve) ? curve : defaultOutput(to);
  return copy;
}

nlohmann::json ClipAdjustments::json(ClipCodec codec) const {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : sortedPairs(*this, codec)) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, QString>) {
            // Strings are stored as UTF-8 std::string.
            object[key] = v.toStdString();
          } else if constexpr (std::is_same_v<T, qint64>) {
            // The cast makes nlohmann store the value as an integer, which keeps "iso" apart from
            // the float fields.
            object[key] = static_cast<std::int64_t>(v);
          } else {
            object[key] = v;
          }
        },
        value);
  }
  return object;
}

QString ClipAdjustments::jsonString(ClipCodec codec) const {
  QString text = QStringLiteral("{");
  bool first = true;
  for (const auto& [key, value] : sortedPairs(*this, codec)) {
    if (!first) text += u',';
    first = false;
    text += u'"';
    // Keys are plain ASCII literals, so they are written without escaping.
    text += QLatin1StringView(key);
    text += QStringLiteral("\":");
    text += valueText(value);
  }
  text += u'}';
  return text;
}

// Each field's hash is fed into the next as its seed. The fields are listed in declaration order,
// not key order, and all eleven compared by operator== are included.
size_t qHash(const ClipAdjustments& a, size_t seed) {
  seed = hashOptional(a.output, seed);
  seed = hashOptional(a.iso, seed);
  seed = hashOptional(a.kelvin, seed);
  seed = hashOptional(a.tint, seed);
  seed = hashOptional(a.exposure, seed);
  seed = hashOptional(a.toneMap, seed);
  seed = hashOptional(a.rollOff, seed);
  seed = hashOptional(a.saturation, seed);
  seed = hashOptional(a.chromaNR, seed);
  seed = hashOptional(a.lensCorrection, seed);
  seed = hashOptional(a.lut, seed);
  return seed;
}

}  // namespace kestrune
