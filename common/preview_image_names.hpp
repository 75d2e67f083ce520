// The names of the images `quenby serve` writes into a request's out_dir.
// The engine writes them and the application cleans a dead instance's work
// folder of them, across a process boundary: both sides include this header
// and spell no name of their own. Standard library only (the application does
// not link the codec).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/temporary_names.hpp"

namespace kestrune::preview_image_names {

inline constexpr std::string_view kBefore = "before.rgba";
inline constexpr std::string_view kAfter = "after.rgba";
inline constexpr std::string_view kSigma = "sigma.f32";
inline constexpr std::string_view kThumbnail = "thumbnail.rgba";
inline constexpr std::string_view kDeveloped = "developed.rgba";

// Every name above: what a work folder may hold besides its lock and the
// temporaries below.
inline constexpr std::array kAll{kBefore, kAfter, kSigma, kThumbnail, kDeveloped};

// An image is written as "<name>.<tag>.tmp" and renamed over its name only
// once whole; until its request's reply is out, the image it replaced waits
// under such a name too. The tag, the one an export's temporaries carry, makes
// each one's name its own.
inline constexpr std::string_view kTemporarySuffix = ".tmp";
using temporary_names::is_tag;
using temporary_names::kTagLength;
using temporary_names::random_tag;

inline std::string temporary_name(std::string_view name, std::string_view tag) {
  std::string temporary(name);
  temporary.append(".").append(tag).append(kTemporarySuffix);
  return temporary;
}

// Whether `candidate` is a temporary of one of the images above.
constexpr bool is_temporary(std::string_view candidate) {
  return std::ranges::any_of(kAll, [&](std::string_view name) {
    const std::size_t length = name.size() + 1 + kTagLength + kTemporarySuffix.size();
    return candidate.size() == length && candidate.starts_with(name) && candidate[name.size()] == '.' &&
           is_tag(candidate.substr(name.size() + 1, kTagLength)) && candidate.ends_with(kTemporarySuffix);
  });
}

}  // namespace kestrune::preview_image_names
