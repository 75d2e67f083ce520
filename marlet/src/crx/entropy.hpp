// Decoder of one CRX subband: adaptive Golomb-Rice codes with a run mode,
// row by row, in partial mode (prediction from the neighbours, subband 0 of a
// plane with the partial flag) or plain mode (every other subband).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "marlet/src/crx/bitreader.hpp"
#include "marlet/src/crx/coding.hpp"
#include "marlet/src/error.hpp"

namespace marlet::crx::entropy {

// Decodes width x height coefficients, row by row, from the subband's
// meaningful bytes (its data without the padding). Width, height or data of
// length 0 give all zeros without reading. Fails with "run 長度超過列尾" or
// "子頻帶資料在第 {row} 列用完" when the stream is damaged or too short.
Result<std::vector<std::int32_t>> decode_band(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                              BandMode mode);

// Internal, exposed for tests: reads the length of a run whose flag 1 was
// just read, with `remaining` coefficients left in the row (including the
// current one, at least 2), and updates the run index.
Result<std::size_t> read_run_after_first_bit(BitReader& reader, unsigned& run_index, std::size_t remaining);

}  // namespace marlet::crx::entropy
