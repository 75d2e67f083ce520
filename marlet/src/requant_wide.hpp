// The requantizer's row kernel for processors with AVX2 and FMA: every
// unit's steps of a row derived four at a time, and the rounding done with
// a reciprocal and an exact correction instead of a division per
// coefficient. It gives exactly what the portable kernel gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marlet/src/crx/header.hpp"

namespace marlet::requant::wide {

// Rounds one subband row of `width` coefficients whose units are table
// columns: unit u covers columns [u × run, (u + 1) × run), the last of the
// `units` units the rest of the row, and takes its steps from old_steps[u]
// and new_steps[u]. Returns false, having written nothing that matters,
// when some unit's new step is finer than its old one: the caller's checked
// path handles such a row. Call only where cpu::best() is wide; a
// portable-only build has no wide form and always returns false.
bool rescale_row(const std::int32_t* in, std::int32_t* out, std::size_t width, std::size_t run, std::size_t units,
                 const std::uint32_t* old_steps, const BandHeader& old_band, const std::uint32_t* new_steps,
                 const BandHeader& new_band);

}  // namespace marlet::requant::wide
