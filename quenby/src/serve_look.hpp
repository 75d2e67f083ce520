// The develop steps serve shares with export: a reduced decode to linear RGB
// and the user's adjustments of a look. Export includes only this.
#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "marlet/src/clip.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/error.hpp"
#include "marlet/src/render.hpp"

namespace serve {

// The black level of the raw samples the previews and the export assume.
inline constexpr double kBlack = marlet::kBlackLevel;

// kelvin, tint, exposure and saturation from the request's "params" applied
// to a look; missing or non-numeric keys keep their neutral values.
marlet::RenderLook adjusted_look(const marlet::RenderLook& look, const nlohmann::json& params);

// A frame decoded with `drop_level` levels skipped and only down to
// `row_fraction` of its height, as half-resolution linear RGB.
marlet::Result<marlet::LinearImage> decode_linear(const marlet::ImageHeader& header,
                                                  std::span<const std::uint8_t> frame, std::uint32_t drop_level,
                                                  double row_fraction, double black);

}  // namespace serve
