// The names of the engine's temporary files beside an output. The engine
// makes them and the application finds the ones left behind, across a process
// boundary: both sides include this header and spell no name of their own.
// It needs the standard library only (the application does not link the codec).
#pragma once

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace kestrune::temporary_names {

// A compress writes "<stem>.<extension>.partial": the output's own name when
// it has an extension, else the stem with this one.
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr std::string_view kDefaultExtension = "CRM";
// An export writes "<output name>.<tag>.tolvane.tmp" (ffmpeg's file) and
// "<output name>.<tag>.audio.tmp"; earlier versions left them without a tag.
inline constexpr std::string_view kExportVideoSuffix = ".tolvane.tmp";
inline constexpr std::string_view kExportAudioSuffix = ".audio.tmp";
// The tag makes each export's names its own.
inline constexpr std::string_view kTagLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kTagLength = 6;

enum class Kind { partial, export_video, export_audio };

constexpr std::string_view export_suffix(Kind kind) {
  return kind == Kind::export_audio ? kExportAudioSuffix : kExportVideoSuffix;
}

constexpr bool valid_utf8(std::string_view text) { return utf8::valid(text); }

constexpr bool is_tag(std::string_view tag) {
  return tag.size() == kTagLength && tag.find_first_not_of(kTagLetters) == std::string_view::npos;
}

// A fresh tag drawn with `random`, a standard random bit generator.
template <class Random>
std::string random_tag(Random& random) {
  std::string tag;
  tag.reserve(kTagLength);
  for (std::size_t i = 0; i < kTagLength; ++i) tag.push_back(kTagLetters[random() % kTagLetters.size()]);
  return tag;
}

// A fresh tag from this thread's generator, seeded once from the system.
inline std::string random_tag() {
  thread_local std::mt19937_64 random(std::random_device{}());
  return random_tag(random);
}

// Whether `name` (a file name, no folder) can be an output's name at all.
constexpr bool is_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The partial file's name for the output named `name`. A leading dot starts
// a hidden name, not an extension; an extension that is not UTF-8 is
// replaced, so that the name can be shown.
inline std::string partial_name(std::string_view name) {
  const std::size_t dot = name.find_last_of('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string_view extension = has_extension ? name.substr(dot + 1) : kDefaultExtension;
  if (!valid_utf8(extension)) extension = kDefaultExtension;
  std::string partial;
  partial.reserve(stem.size() + extension.size() + 1 + kPartialSuffix.size());
  partial.append(stem).append(".").append(extension).append(kPartialSuffix);
  return partial;
}

// An export's temporary of `kind` beside `output` (a name, or a path that
// gives a path); an empty tag gives the untagged name of earlier versions.
inline std::string export_name(std::string_view output, Kind kind, std::string_view tag) {
  std::string temporary(output);
  if (!tag.empty()) temporary.append(".").append(tag);
  temporary.append(export_suffix(kind));
  return temporary;
}

struct Parsed {
  Kind kind = Kind::partial;
  // Empty for a partial file and for the untagged export names.
  std::string_view tag;

  bool tagged() const { return !tag.empty(); }
};

// What `candidate` is among the temporaries of the output named `name`, if
// it is one.
inline std::optional<Parsed> parse(std::string_view candidate, std::string_view name) {
  if (!is_file_name(name)) return std::nullopt;
  if (candidate == partial_name(name)) return Parsed{Kind::partial, {}};
  if (!candidate.starts_with(name) || candidate.size() <= name.size() || candidate[name.size()] != '.')
    return std::nullopt;
  const std::string_view rest = candidate.substr(name.size());
  for (const Kind kind : {Kind::export_video, Kind::export_audio}) {
    const std::string_view suffix = export_suffix(kind);
    if (!rest.ends_with(suffix)) continue;
    const std::string_view between = rest.substr(0, rest.size() - suffix.size());
    if (between.empty()) return Parsed{kind, {}};
    if (between.size() == kTagLength + 1 && between[0] == '.' && is_tag(between.substr(1)))
      return Parsed{kind, between.substr(1)};
  }
  return std::nullopt;
}

}  // namespace kestrune::temporary_names
