// Writer of the two CRX bitstreams: one subband's coefficients and one
// frame's QP table. Decoding the output with the same shape gives back the
// input exactly, and the output for given input is unique (maximal runs,
// escapes only where the unary form would need more than the limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "marlet/src/crx/bitwriter.hpp"
#include "marlet/src/crx/coding.hpp"
#include "marlet/src/error.hpp"

namespace marlet::crx::encode {

// Codes width x height coefficients (row by row) as the subband decoder reads
// them in the given mode.
Result<std::vector<std::uint8_t>> encode_band(std::span<const std::int32_t> coefficients, std::size_t width,
                                              std::size_t height, BandMode mode);

// The same coding with the rows handed in one at a time: `row_source(y, row)`
// fills the width values of row y (in order, each once); an error it returns
// stops the coding and is passed on.
using RowSource = std::function<Status(std::size_t y, std::int32_t* row)>;
Result<std::vector<std::uint8_t>> encode_band_rows(std::size_t width, std::size_t height, BandMode mode,
                                                   const RowSource& row_source);

// The bits encode_band_rows writes for the same rows (before the padding to
// a whole byte), counted without writing them. `stop(bits)` is asked after
// every row with the bits so far; once it says yes the count ends there.
using StopRule = std::function<bool(std::uint64_t bits)>;
Result<std::uint64_t> count_band_rows(std::size_t width, std::size_t height, BandMode mode, const RowSource& row_source,
                                      const StopRule& stop = {});

// Codes a QP table of wq x hq values as stored (decoded values plus 4).
Result<std::vector<std::uint8_t>> encode_qp_table(std::span<const std::int32_t> qp, std::size_t wq, std::size_t hq);
// The byte length of encode_qp_table's output, counted without writing it.
Result<std::uint64_t> qp_table_length(std::span<const std::int32_t> qp, std::size_t wq, std::size_t hq);

// Internal, exposed for tests.
// One coefficient symbol x with parameter k (0..15).
Status write_code(crx::BitWriter& writer, unsigned k, std::uint32_t x);
// One QP symbol x with parameter k (0..7).
Status write_qp(crx::BitWriter& writer, unsigned k, std::uint32_t x);
// A run of n coefficients (0 <= n <= r) with r left in the row, r >= 2; the
// run flag included. Updates the run index as the decoder does.
void write_run(crx::BitWriter& writer, unsigned& run_index, std::size_t n, std::size_t r);

}  // namespace marlet::crx::encode
