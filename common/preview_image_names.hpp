// The names of the images `quenby serve` writes into a request's out_dir.
// The engine writes them and the application cleans a dead instance's work
// folder of them, across a process boundary: both sides include this header
// and spell no name of their own. Standard library only (the application does
// not link the codec).
#pragma once

#include <array>
#include <string_view>

namespace kestrune::preview_image_names {

inline constexpr std::string_view kBefore = "before.rgba";
inline constexpr std::string_view kAfter = "after.rgba";
inline constexpr std::string_view kSigma = "sigma.f32";
inline constexpr std::string_view kThumbnail = "thumbnail.rgba";
inline constexpr std::string_view kDeveloped = "developed.rgba";

// Every name above: what a work folder may hold besides its lock.
inline constexpr std::array kAll{kBefore, kAfter, kSigma, kThumbnail, kDeveloped};

}  // namespace kestrune::preview_image_names
