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

// The same one row at a time, for callers that use each row as it comes and
// never hold the subband: next() gives row 0, 1, ... in order (width values,
// readable until the next call), with decode_band's checks and messages.
class BandRows {
 public:
  // Fails on a shape decode_band rejects.
  static Result<BandRows> make(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                               BandMode mode);
  // Row `rows_done()`; must not be called after a failure or past the last row.
  Result<const std::int32_t*> next();
  std::size_t rows_done() const { return row_; }

 private:
  BandRows(std::span<const std::uint8_t> data, std::size_t width, BandMode mode);
  BitReader reader_;
  unsigned k_ = 0;  // Golomb-Rice parameter, 0..15
  unsigned s_ = 0;  // run index, 0..31
  std::size_t width_ = 0;
  BandMode mode_;
  bool zeros_ = false;              // nothing to read: every row is 0
  std::vector<std::int32_t> rows_;  // two row buffers, each with a slot either side
  std::vector<std::uint8_t> colk_;  // column K table of plain mode
  std::size_t cur_ = 0;             // offset of the current row buffer in rows_
  std::size_t row_ = 0;
};

// Internal, exposed for tests: reads the length of a run whose flag 1 was
// just read, with `remaining` coefficients left in the row (including the
// current one, at least 2), and updates the run index.
Result<std::size_t> read_run_after_first_bit(BitReader& reader, unsigned& run_index, std::size_t remaining);

}  // namespace marlet::crx::entropy
