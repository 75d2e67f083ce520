// Inverse of the reversible integer 5/3 lifting wavelet that CRX applies to
// each colour plane: rows first, then columns, one level at a time from the
// coarsest to the finest. Sums wrap at 32 bits (done unsigned); shifts are
// arithmetic, so rounding goes toward minus infinity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "marlet/src/error.hpp"

namespace marlet::crx::idwt {

struct Size {
  std::size_t width = 0;
  std::size_t height = 0;

  friend bool operator==(const Size&, const Size&) = default;
};

// Rebuilds a plane_width × plane_height plane from its subbands in subband
// order (low-pass, then three per level, coarsest level first); sizes[i] is
// subband i's width × height. With fewer than four subbands the plane is
// subband 0 as it stands. Subband heights may be cut short (decoding only the
// top rows) as long as every level is consistent with its output size.
// Fails when the subband count, the coefficient counts or the sizes of a
// level do not fit together.
Result<std::vector<std::int32_t>> inverse(std::span<const std::vector<std::int32_t>> subbands,
                                          std::span<const Size> sizes, std::size_t plane_width,
                                          std::size_t plane_height);

// As inverse, taking the subbands over (each is released once used) and
// handing the plane's rows to `sink(y, row)` in order instead of keeping
// them: the finest level is made in a few rows at a time, so the full plane
// is never held as 32-bit values.
using RowSink = std::function<void(std::size_t y, const std::int32_t* row)>;
Status inverse_rows(std::vector<std::vector<std::int32_t>>&& subbands, std::span<const Size> sizes,
                    std::size_t plane_width, std::size_t plane_height, const RowSink& sink);

// The same with the subbands' rows asked for as needed: source(s, y) gives
// row y of subband s (sizes[s].width values), asked once per row and in
// order for each subband; the row must stay readable until the next row of
// the same subband is asked for.
using BandRowSource = std::function<const std::int32_t*(std::size_t subband, std::size_t y)>;
Status inverse_rows(const BandRowSource& source, std::span<const Size> sizes, std::size_t plane_width,
                    std::size_t plane_height, const RowSink& sink);

// The same driven by the caller one row of subband 0 at a time, so that
// several planes can be made side by side on one thread.
class PlaneSynthesis {
 public:
  // Checks the shapes as inverse_rows does; nothing is asked for yet.
  static Result<PlaneSynthesis> make(BandRowSource source, std::span<const Size> sizes, std::size_t plane_width,
                                     std::size_t plane_height, RowSink sink);
  // Takes the next row of subband 0 and passes on every plane row that is
  // then finished (after the last, all the rest). False once all are done.
  bool step();

  PlaneSynthesis(PlaneSynthesis&&) noexcept;
  PlaneSynthesis& operator=(PlaneSynthesis&&) noexcept;
  ~PlaneSynthesis();

 private:
  PlaneSynthesis();
  struct Levels;
  std::unique_ptr<BandRowSource> source_;
  std::unique_ptr<RowSink> sink_;
  std::unique_ptr<Levels> levels_;
  std::size_t rows_ = 0;  // rows of subband 0 (of the plane when there are no levels)
  std::size_t next_ = 0;
};

// One level: the width × height block from its low-pass input
// (ceil(w/2) × ceil(h/2)) and its three detail subbands, first
// floor(w/2) × ceil(h/2), second ceil(w/2) × floor(h/2), third
// floor(w/2) × floor(h/2). Fails when a span has the wrong length.
Result<std::vector<std::int32_t>> synthesize_level(std::span<const std::int32_t> low,
                                                   std::span<const std::int32_t> first,
                                                   std::span<const std::int32_t> second,
                                                   std::span<const std::int32_t> third, std::size_t width,
                                                   std::size_t height);

}  // namespace marlet::crx::idwt
