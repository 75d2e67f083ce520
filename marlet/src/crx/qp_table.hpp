// The QP table of a frame: one quantization parameter per 8 x 2 block of
// plane samples, coded with its own Golomb-Rice parameter (no run mode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "marlet/src/error.hpp"

namespace marlet::crx::quant {

// Decodes wq x hq QP values, row by row, each stored as the decoded value
// plus 4. Fails with "QP 表資料不足" when the stream needs more bits than
// `data` holds.
Result<std::vector<std::int32_t>> decode_qp_table(std::span<const std::uint8_t> data, std::size_t wq, std::size_t hq);

}  // namespace marlet::crx::quant
