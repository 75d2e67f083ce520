/*
 * Decodes a QP bitstream into wq × hq values, row by row. Each value is a zigzag-mapped residual,
 * read with parameter k and added by wrap_add to a prediction: the left value in the first row,
 * and the median of left, above and upper-left in later rows. k is updated after each symbol and
 * capped at kMaxQpK. Two padded buffers, swapped after each row, hold the current and previous
 * rows, and every output value has 4 added.
 */
#include "marlet/src/crx/qp_table.hpp"

#include <algorithm>
#include <limits>

#include "marlet/src/crx/bitreader.hpp"
#include "marlet/src/crx/coding.hpp"

namespace marlet::crx::quant {

Result<std::vector<std::int32_t>> decode_qp_table(std::span<const std::uint8_t> data, std::size_t wq, std::size_t hq) {
  std::size_t count = 0;
  if (__builtin_mul_overflow(wq, hq, &count) || count > std::vector<std::int32_t>().max_size() ||
      wq > std::numeric_limits<std::uint32_t>::max())
    return fail("QP 表尺寸 {} × {} 過大", wq, hq);
  std::vector<std::int32_t> out(count);
  if (count == 0) return out;

  // Slot 0 of each buffer holds the left neighbour of column 1, so cur[p - 1] and prev[p - 1] stay
  // in range at p = 1.
  std::vector<std::int32_t> rows(2 * (wq + 2), 0);
  std::int32_t* cur = rows.data();
  std::int32_t* prev = rows.data() + (wq + 2);
  BitReader br(data);
  unsigned k = 0;
  const auto read = [&br](unsigned kk) { return br.read_symbol<kQpEscapePrefix - 1, kQpEscapeBits>(kk); };

  for (std::size_t row = 0; row < hq; ++row) {
    if (row == 0) {
      cur[0] = 0;
      for (std::size_t p = 1; p <= wq; ++p) {
        const std::uint32_t x = read(k);
        cur[p] = wrap_add(cur[p - 1], zigzag(x));
        k = next_k_capped(k, x, kMaxQpK);
      }
    } else {
      // In later rows that left neighbour is the value above, so prev[0] serves as the upper-left
      // of column 1.
      cur[0] = prev[1];
      for (std::size_t p = 1; p <= wq; ++p) {
        const std::int32_t pred = median_predict(cur[p - 1], prev[p], prev[p - 1]);
        const std::uint32_t x = read(k);
        cur[p] = wrap_add(pred, zigzag(x));
        // The last column has no upper-right value, so k adapts from x alone.
        const std::uint64_t v = p < wq ? lookahead_input(x, prev[p], prev[p + 1]) : x;
        k = next_k_capped(k, v, kMaxQpK);
      }
    }
    std::transform(cur + 1, cur + 1 + wq, out.begin() + static_cast<std::ptrdiff_t>(row * wq),
                   [](std::int32_t v) { return wrap_add(v, 4); });
    // The format checks once after the last row; the count only grows, so
    // stopping at the first row that overran gives the same answer sooner.
    if (br.overrun()) return fail("QP 表資料不足");
    std::swap(cur, prev);
  }
  return out;
}

}  // namespace marlet::crx::quant
