// Developing clip frames for the export: the clip's look, taken once from its
// middle frame, and one full frame rendered to rgb48le with that look.
#pragma once

#include <cstdint>
#include <vector>

#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"
#include "quenby/src/events.hpp"
#include "quenby/src/export_plan.hpp"
#include "marlet/src/render.hpp"

namespace quenby::export_ {

// Where one video sample lies in the clip.
struct SampleSpan {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

// The automatic look of `sample` (decoded with every wavelet level skipped,
// black 1024), adjusted by the --params value.
marlet::Result<marlet::RenderLook> clip_look(const marlet::Container& clip, const marlet::ImageHeader& header,
                                             SampleSpan sample, const Json& params);

// Reads, decodes and reconstructs `sample` and renders its top-left
// `size` into `frame` (rgb48le), reusing the buffer's capacity.
marlet::Status develop_sample(const marlet::Container& clip, const marlet::ImageHeader& header, SampleSpan sample,
                              const marlet::RenderLook& look, Size size, std::vector<std::uint8_t>& frame);

}  // namespace quenby::export_
