#include "marlet/src/crx/entropy.hpp"

#include <algorithm>
#include <limits>

#include "marlet/src/crx/coding.hpp"

namespace marlet::crx::entropy {
namespace {

constexpr const char* kRunPastRowEnd = "run 長度超過列尾";

// Coder state carried through the whole subband.
struct State {
  unsigned k = 0;  // Golomb-Rice parameter, 0..15
  unsigned s = 0;  // run index, 0..31
};

std::uint32_t read_code(BitReader& br, unsigned k) { return br.read_symbol<kBandMaxUnary, kBandEscapeBits>(k); }

// Run length after a run flag 1, with r coefficients left (r >= 2). Returns 0
// for a run that passes the row's end (a real run is at least 1 long). Every
// turn of the loop adds at least 1 to n, and n never exceeds r, so garbage
// cannot make it spin.
[[gnu::always_inline]] inline std::size_t read_run(BitReader& br, unsigned& s, std::size_t r) {
  std::size_t n = 1;
  for (;;) {
    if (br.read_bit()) {
      n += kRunSizes[s];
      if (n > r) return r;  // clamped to the row's end, s unchanged
      s = std::min(s + 1, kMaxRunIndex);
      if (n == r) return r;
    } else {
      n += br.read_bits(kRunBits[s]);
      if (s > 0) --s;
      return n > r ? 0 : n;
    }
  }
}

// In every row procedure p is the entry being decoded (coefficient p - 1),
// cur and prev are the row buffers (entry 0 is the left neighbour of the
// first coefficient, entry w + 1 stays 0), and the remaining count r of the
// format is w - p + 1: "r >= 2" reads p < w and "r = 1" reads p == w.
// A row procedure returns false on a run past the row's end.

[[gnu::noinline]] bool decode_first_line_partial(BitReader& reader, State& st, std::int32_t* cur, std::size_t w) {
  // Local copies of the reader and the state stay in registers.
  BitReader br = reader;
  unsigned k = st.k;
  unsigned s = st.s;
  cur[0] = 0;
  std::size_t p = 1;
  while (p <= w) {
    if (p < w && cur[p - 1] == 0 && br.read_bit()) {
      const std::size_t n = read_run(br, s, w - p + 1);
      if (n == 0) return false;
      std::fill_n(cur + p, n, 0);
      p += n;
      if (p > w) break;
    }
    const std::uint32_t x = read_code(br, k);
    cur[p] = wrap_add(cur[p - 1], zigzag(x));
    k = next_k_capped(k, x, kMaxBandK);
    ++p;
  }
  reader = br;
  st.k = k;
  st.s = s;
  return true;
}

// Later rows of partial mode. In the run context (left = above = above-right)
// a run flag is read and the coefficient after it is predicted from above;
// elsewhere the median predictor is used. The K update looks ahead at the
// above-right gradient except for the last coefficient of the row.
[[gnu::noinline]] bool decode_line_partial(BitReader& reader, State& st, std::int32_t* cur, const std::int32_t* prev,
                                           std::size_t w) {
  // Local copies of the reader and the state stay in registers.
  BitReader br = reader;
  unsigned k = st.k;
  unsigned s = st.s;
  cur[0] = prev[1];
  std::size_t p = 1;
  while (p < w) {
    const std::int32_t a = cur[p - 1];
    const std::int32_t b = prev[p];
    std::int32_t pred;
    if (a == b && a == prev[p + 1]) {
      if (br.read_bit()) {
        const std::size_t n = read_run(br, s, w - p + 1);
        if (n == 0) return false;
        std::fill_n(cur + p, n, a);
        p += n;
        if (p > w) break;
        if (p == w) {
          // Last coefficient after a run: above predictor, no look-ahead.
          const std::uint32_t x = read_code(br, k);
          cur[p] = wrap_add(prev[p], zigzag(x));
          k = next_k_capped(k, x, kMaxBandK);
          ++p;
          break;
        }
      }
      pred = prev[p];
    } else {
      pred = median_predict(a, b, prev[p - 1]);
    }
    const std::uint32_t x = read_code(br, k);
    cur[p] = wrap_add(pred, zigzag(x));
    k = next_k_capped(k, lookahead_input(x, prev[p], prev[p + 1]), kMaxBandK);
    ++p;
  }
  if (p == w) {
    const std::uint32_t x = read_code(br, k);
    cur[p] = wrap_add(median_predict(cur[p - 1], prev[p], prev[p - 1]), zigzag(x));
    k = next_k_capped(k, x, kMaxBandK);
  }
  reader = br;
  st.k = k;
  st.s = s;
  return true;
}

// Runs of zeros in plain mode also clear the column K entries they cover.
[[gnu::always_inline]] inline std::size_t plain_run(BitReader& br, unsigned& s, std::int32_t* cur, std::uint8_t* colk,
                                                    std::size_t p, std::size_t w) {
  const std::size_t n = read_run(br, s, w - p + 1);
  if (n != 0) {
    std::fill_n(cur + p, n, 0);
    std::fill_n(colk + (p - 1), n, std::uint8_t{0});
  }
  return n;
}

[[gnu::noinline]] bool decode_first_line_plain(BitReader& reader, State& st, std::int32_t* cur, std::uint8_t* colk,
                                               std::size_t w) {
  // Local copies of the reader and the state stay in registers.
  BitReader br = reader;
  unsigned k = st.k;
  unsigned s = st.s;
  std::size_t p = 1;
  while (p < w) {
    std::uint32_t x;
    if (cur[p - 1] != 0) {
      x = read_code(br, k);
      cur[p] = zigzag(x);
    } else {
      if (br.read_bit()) {
        const std::size_t n = plain_run(br, s, cur, colk, p, w);
        if (n == 0) return false;
        p += n;
        if (p > w) break;
      }
      // After a run check the coefficient is never 0.
      x = read_code(br, k);
      cur[p] = zigzag(x + 1);
    }
    k = next_k_capped(k, x, kMaxBandK);
    colk[p - 1] = static_cast<std::uint8_t>(k);
    ++p;
  }
  if (p == w) {
    const std::uint32_t x = read_code(br, k);
    cur[p] = zigzag(x);
    k = next_k_capped(k, x, kMaxBandK);
    colk[p - 1] = static_cast<std::uint8_t>(k);
  }
  reader = br;
  st.k = k;
  st.s = s;
  return true;
}

// Later rows of plain mode. The column rule lets K jump back up towards the
// value the previous row left for the next column.
[[gnu::noinline]] bool decode_line_plain(BitReader& reader, State& st, std::int32_t* cur, const std::int32_t* prev,
                                         std::uint8_t* colk, std::size_t w) {
  // Local copies of the reader and the state stay in registers.
  BitReader br = reader;
  unsigned k = st.k;
  unsigned s = st.s;
  std::size_t p = 1;
  while (p < w) {
    std::uint32_t x;
    if ((cur[p - 1] | prev[p] | prev[p + 1]) != 0) {
      x = read_code(br, k);
      cur[p] = zigzag(x);
    } else {
      if (br.read_bit()) {
        const std::size_t n = plain_run(br, s, cur, colk, p, w);
        if (n == 0) return false;
        p += n;
        if (p > w) break;
      }
      x = read_code(br, k);
      cur[p] = zigzag(x + 1);
      if (p == w) {
        k = next_k_capped(k, x, kMaxBandK);
        colk[p - 1] = static_cast<std::uint8_t>(k);
        ++p;
        break;
      }
    }
    // Column rule, in plain integers: both sides are at most 17.
    const unsigned kn = next_k(k, x);
    k = static_cast<int>(colk[p]) - static_cast<int>(kn) > 1 ? kn + 1 : std::min(kn, kMaxBandK);
    colk[p - 1] = static_cast<std::uint8_t>(k);
    ++p;
  }
  if (p == w) {
    const std::uint32_t x = read_code(br, k);
    cur[p] = zigzag(x);
    k = next_k_capped(k, x, kMaxBandK);
    colk[p - 1] = static_cast<std::uint8_t>(k);
  }
  reader = br;
  st.k = k;
  st.s = s;
  return true;
}

}  // namespace

Result<std::size_t> read_run_after_first_bit(BitReader& reader, unsigned& run_index, std::size_t remaining) {
  if (remaining < 2 || run_index > kMaxRunIndex) return fail("run 檢查需要至少兩個係數");
  const std::size_t n = read_run(reader, run_index, remaining);
  if (n == 0) return fail(kRunPastRowEnd);
  return n;
}

namespace {

Status check_shape(std::size_t width, std::size_t height, std::size_t& count) {
  if (__builtin_mul_overflow(width, height, &count) || count > std::vector<std::int32_t>().max_size() ||
      width > std::numeric_limits<std::uint32_t>::max())
    return fail("子頻帶尺寸 {} × {} 過大", width, height);
  return {};
}

}  // namespace

BandRows::BandRows(std::span<const std::uint8_t> data, std::size_t width, BandMode mode)
    : reader_(data), width_(width), mode_(mode) {}

Result<BandRows> BandRows::make(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                BandMode mode) {
  std::size_t count = 0;
  MARLET_TRY(check_shape(width, height, count));
  BandRows rows(data, width, mode);
  // The two row buffers share one allocation; the column K table is the
  // third array (K fits a byte).
  rows.rows_.assign(2 * (width + 2), 0);
  rows.zeros_ = count == 0 || data.empty();
  if (!rows.zeros_ && mode != BandMode::Partial) rows.colk_.assign(width + 1, 0);
  return rows;
}

Result<const std::int32_t*> BandRows::next() {
  const std::size_t row = row_++;
  std::int32_t* cur = rows_.data() + cur_;
  if (zeros_) return cur + 1;
  std::int32_t* prev = rows_.data() + (width_ + 2 - cur_);
  State st{k_, s_};
  bool ok;
  if (mode_ == BandMode::Partial)
    ok = row == 0 ? decode_first_line_partial(reader_, st, cur, width_)
                  : decode_line_partial(reader_, st, cur, prev, width_);
  else
    ok = row == 0 ? decode_first_line_plain(reader_, st, cur, colk_.data(), width_)
                  : decode_line_plain(reader_, st, cur, prev, colk_.data(), width_);
  if (!ok) return fail(kRunPastRowEnd);
  if (reader_.overrun()) return fail("子頻帶資料在第 {} 列用完", row);
  k_ = st.k;
  s_ = st.s;
  cur_ = width_ + 2 - cur_;  // this row is the next one's previous row
  return cur + 1;
}

Result<std::vector<std::int32_t>> decode_band(std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                              BandMode mode) {
  std::size_t count = 0;
  MARLET_TRY(check_shape(width, height, count));
  if (count == 0 || data.empty()) return std::vector<std::int32_t>(count, 0);
  // Rows are appended as they are finished: no zero fill of the output.
  std::vector<std::int32_t> out;
  out.reserve(count);
  BandRows rows = MARLET_TRY(BandRows::make(data, width, height, mode));
  for (std::size_t row = 0; row < height; ++row) {
    const std::int32_t* values = MARLET_TRY(rows.next());
    out.insert(out.end(), values, values + width);
  }
  return out;
}

}  // namespace marlet::crx::entropy
