#include "marlet/src/crx/encode.hpp"

#include <algorithm>
#include <type_traits>

#include "marlet/src/crx/coding.hpp"

namespace marlet::crx::encode {
namespace {

using crx::BitWriter;

// Coder state carried through the whole subband, as the decoder keeps it.
// `bad` holds the symbol that could not be written when a row fails.
struct State {
  unsigned k = 0;
  unsigned s = 0;
  std::uint32_t bad = 0;
};

// Records the symbol that did not fit, for the error message.
inline bool refuse(State& st, std::uint32_t x) {
  st.bad = x;
  return false;
}

// The symbol as BitReader::read_symbol<MaxUnary, EscapeBits> reads it: the
// unary prefix, the 1 and the k low bits in one put; the escape (MaxUnary + 1
// zeros, a 1, EscapeBits raw bits) only when the prefix would need more than
// MaxUnary zeros. False when even the escape can't hold x.
template <unsigned MaxUnary, unsigned EscapeBits, class Sink>
inline bool put_symbol(Sink& bw, unsigned k, std::uint32_t x) {
  const std::uint32_t q = x >> k;
  if (q <= MaxUnary) [[likely]] {
    const std::uint32_t one = 1u << k;
    bw.put((x & (one - 1)) | one, q + 1 + k);
    return true;
  }
  if (x >= (1u << EscapeBits)) return false;
  bw.put(1, MaxUnary + 2);
  bw.put(x, EscapeBits);
  return true;
}

// A coefficient symbol: unary up to 40 zeros.
template <class Sink>
inline bool put_code(Sink& bw, unsigned k, std::uint32_t x) {
  return put_symbol<crx::kBandMaxUnary, crx::kBandEscapeBits>(bw, k, x);
}

// A QP symbol: 23 or more zeros start the escape.
inline bool put_qp(BitWriter& bw, unsigned k, std::uint32_t x) {
  return put_symbol<crx::kQpEscapePrefix - 1, crx::kQpEscapeBits>(bw, k, x);
}

// n >= 1 one bits, in puts of at most 56.
template <class Sink>
inline void put_ones(Sink& bw, std::size_t n) {
  if constexpr (std::is_same_v<Sink, crx::BitCounter>) {
    bw.skip(n);
    return;
  }
  for (; n > 56; n -= 56) bw.put((std::uint64_t{1} << 56) - 1, 56);
  bw.put((std::uint64_t{1} << n) - 1, static_cast<unsigned>(n));
}

// The run flag and every step of a run are single 1 bits: they are counted
// and written together rather than one put per bit.
template <class Sink>
void put_run(Sink& bw, unsigned& s, std::size_t n, std::size_t r) {
  if (n == 0) {
    bw.put(0, 1);
    return;
  }
  std::size_t ones = 1;  // the run flag
  std::size_t c = 1;
  for (;;) {
    const std::size_t e = c + crx::kRunSizes[s];
    if (e <= n) {
      ++ones;
      s = std::min(s + 1, crx::kMaxRunIndex);
      c = e;
      if (e == r) break;
    } else if (n == r) {
      ++ones;  // the decoder clamps this step to the row's end
      break;
    } else {
      // A 0, then the rest of the run in J[s] bits (n - c < JS[s]).
      put_ones(bw, ones);
      bw.put(n - c, 1 + crx::kRunBits[s]);
      if (s > 0) --s;
      return;
    }
  }
  put_ones(bw, ones);
}

// How many coefficients from `from` on equal v, at most r: eight at a time
// while all eight match (the compare vectorizes), then one at a time.
inline std::size_t run_length(const std::int32_t* from, std::size_t r, std::int32_t v) {
  std::size_t n = 0;
  while (n + 8 <= r) {
    std::int32_t differ = 0;
    for (std::size_t k = 0; k < 8; ++k) differ |= from[n + k] ^ v;
    if (differ != 0) break;
    n += 8;
  }
  while (n < r && from[n] == v) ++n;
  return n;
}

// Each row procedure mirrors its decoder counterpart: p is the entry being
// coded, cur/prev the row buffers with the input row already in cur[1..w],
// "r >= 2" is p < w and "r = 1" is p == w. A procedure returns false with
// st.bad set when a symbol does not fit the escape.

template <class Sink>
bool encode_first_line_partial(Sink& bw, State& st, std::int32_t* cur, std::size_t w) {
  unsigned k = st.k;
  cur[0] = 0;
  std::size_t p = 1;
  while (p <= w) {
    if (p < w && cur[p - 1] == 0) {
      const std::size_t n = run_length(cur + p, w - p + 1, 0);
      put_run(bw, st.s, n, w - p + 1);
      p += n;
      if (p > w) break;
    }
    const std::uint32_t x = crx::unzigzag(wrap_sub(cur[p], cur[p - 1]));
    if (!put_code(bw, k, x)) return refuse(st, x);
    k = crx::next_k_capped(k, x, crx::kMaxBandK);
    ++p;
  }
  st.k = k;
  return true;
}

template <class Sink>
bool encode_line_partial(Sink& bw, State& st, std::int32_t* cur, const std::int32_t* prev, std::size_t w) {
  unsigned k = st.k;
  cur[0] = prev[1];
  std::size_t p = 1;
  while (p < w) {
    const std::int32_t a = cur[p - 1];
    const std::int32_t b = prev[p];
    std::int32_t pred;
    if (a == b && a == prev[p + 1]) {
      const std::size_t n = run_length(cur + p, w - p + 1, a);
      put_run(bw, st.s, n, w - p + 1);
      p += n;
      if (p > w) break;
      if (p == w) {
        const std::uint32_t x = crx::unzigzag(wrap_sub(cur[p], prev[p]));
        if (!put_code(bw, k, x)) return refuse(st, x);
        k = crx::next_k_capped(k, x, crx::kMaxBandK);
        ++p;
        break;
      }
      pred = prev[p];
    } else {
      pred = crx::median_predict(a, b, prev[p - 1]);
    }
    const std::uint32_t x = crx::unzigzag(wrap_sub(cur[p], pred));
    if (!put_code(bw, k, x)) return refuse(st, x);
    k = crx::next_k_capped(k, crx::lookahead_input(x, prev[p], prev[p + 1]), crx::kMaxBandK);
    ++p;
  }
  if (p == w) {
    const std::uint32_t x = crx::unzigzag(wrap_sub(cur[p], crx::median_predict(cur[p - 1], prev[p], prev[p - 1])));
    if (!put_code(bw, k, x)) return refuse(st, x);
    k = crx::next_k_capped(k, x, crx::kMaxBandK);
  }
  st.k = k;
  return true;
}

// A run of zeros in plain mode; clears the column K entries it covers.
template <class Sink>
inline std::size_t plain_run(Sink& bw, State& st, const std::int32_t* cur, std::uint8_t* colk, std::size_t p,
                             std::size_t w) {
  const std::size_t n = run_length(cur + p, w - p + 1, 0);
  put_run(bw, st.s, n, w - p + 1);
  std::fill_n(colk + (p - 1), n, std::uint8_t{0});
  return n;
}

template <class Sink>
bool encode_first_line_plain(Sink& bw, State& st, const std::int32_t* cur, std::uint8_t* colk, std::size_t w) {
  unsigned k = st.k;
  std::size_t p = 1;
  while (p < w) {
    std::uint32_t x;
    if (cur[p - 1] != 0) {
      x = crx::unzigzag(cur[p]);
    } else {
      p += plain_run(bw, st, cur, colk, p, w);
      if (p > w) break;
      // The run stopped at a non-zero coefficient, whose symbol is >= 1.
      x = crx::unzigzag(cur[p]) - 1;
    }
    if (!put_code(bw, k, x)) return refuse(st, x);
    k = crx::next_k_capped(k, x, crx::kMaxBandK);
    colk[p - 1] = static_cast<std::uint8_t>(k);
    ++p;
  }
  if (p == w) {
    const std::uint32_t x = crx::unzigzag(cur[p]);
    if (!put_code(bw, k, x)) return refuse(st, x);
    k = crx::next_k_capped(k, x, crx::kMaxBandK);
    colk[p - 1] = static_cast<std::uint8_t>(k);
  }
  st.k = k;
  return true;
}

template <class Sink>
bool encode_line_plain(Sink& bw, State& st, const std::int32_t* cur, const std::int32_t* prev, std::uint8_t* colk,
                       std::size_t w) {
  unsigned k = st.k;
  std::size_t p = 1;
  while (p < w) {
    std::uint32_t x;
    if ((cur[p - 1] | prev[p] | prev[p + 1]) != 0) {
      x = crx::unzigzag(cur[p]);
    } else {
      p += plain_run(bw, st, cur, colk, p, w);
      if (p > w) break;
      x = crx::unzigzag(cur[p]) - 1;
      if (p == w) {
        if (!put_code(bw, k, x)) return refuse(st, x);
        k = crx::next_k_capped(k, x, crx::kMaxBandK);
        colk[p - 1] = static_cast<std::uint8_t>(k);
        ++p;
        break;
      }
    }
    if (!put_code(bw, k, x)) return refuse(st, x);
    const unsigned kn = crx::next_k(k, x);
    k = static_cast<int>(colk[p]) - static_cast<int>(kn) > 1 ? kn + 1 : std::min(kn, crx::kMaxBandK);
    colk[p - 1] = static_cast<std::uint8_t>(k);
    ++p;
  }
  if (p == w) {
    const std::uint32_t x = crx::unzigzag(cur[p]);
    if (!put_code(bw, k, x)) return refuse(st, x);
    k = crx::next_k_capped(k, x, crx::kMaxBandK);
    colk[p - 1] = static_cast<std::uint8_t>(k);
  }
  st.k = k;
  return true;
}

std::unexpected<Error> code_too_large(std::uint32_t x) {
  return fail("係數的碼 {} 超過跳脫碼能表示的 {} 位元", x, crx::kBandEscapeBits);
}

std::unexpected<Error> qp_too_large(std::uint32_t x) {
  return fail("QP 的碼 {} 超過跳脫碼能表示的 {} 位元", x, crx::kQpEscapeBits);
}

// Codes the rows from `row_source` into `sink`. With a stop rule, the coding
// ends after the first row at which it says so.
template <class Sink>
Status code_rows(Sink& sink, std::size_t width, std::size_t height, BandMode mode, const RowSource& row_source,
                 const StopRule* stop) {
  if (width == 0 || height == 0) return {};
  std::vector<std::int32_t> rows(2 * (width + 2), 0);
  std::int32_t* cur = rows.data();
  std::int32_t* prev = rows.data() + (width + 2);
  std::vector<std::uint8_t> colk(mode == BandMode::Partial ? 0 : width + 1, 0);
  State st;
  for (std::size_t row = 0; row < height; ++row) {
    MARLET_TRY(row_source(row, cur + 1));
    bool ok;
    if (mode == BandMode::Partial)
      ok = row == 0 ? encode_first_line_partial(sink, st, cur, width) : encode_line_partial(sink, st, cur, prev, width);
    else
      ok = row == 0 ? encode_first_line_plain(sink, st, cur, colk.data(), width)
                    : encode_line_plain(sink, st, cur, prev, colk.data(), width);
    if (!ok) return code_too_large(st.bad);
    if (stop != nullptr && (*stop)(sink.bit_count())) break;
    std::swap(cur, prev);
  }
  return {};
}

}  // namespace

Status write_code(BitWriter& writer, unsigned k, std::uint32_t x) {
  if (k > crx::kMaxBandK) return fail("K 超出範圍：{}", k);
  if (!put_code(writer, k, x)) return code_too_large(x);
  return {};
}

Status write_qp(BitWriter& writer, unsigned k, std::uint32_t x) {
  if (k > crx::kMaxQpK) return fail("K 超出範圍：{}", k);
  if (!put_qp(writer, k, x)) return qp_too_large(x);
  return {};
}

void write_run(BitWriter& writer, unsigned& run_index, std::size_t n, std::size_t r) {
  run_index = std::min(run_index, crx::kMaxRunIndex);
  put_run(writer, run_index, std::min(n, r), r);
}

Result<std::vector<std::uint8_t>> encode_band(std::span<const std::int32_t> coefficients, std::size_t width,
                                              std::size_t height, BandMode mode) {
  std::size_t count = 0;
  if (__builtin_mul_overflow(width, height, &count) || coefficients.size() != count)
    return fail("係數個數與子頻帶尺寸不符");
  const auto copy_row = [&](std::size_t y, std::int32_t* row) -> Status {
    std::copy_n(coefficients.data() + y * width, width, row);
    return {};
  };
  return encode_band_rows(width, height, mode, copy_row);
}

Result<std::vector<std::uint8_t>> encode_band_rows(std::size_t width, std::size_t height, BandMode mode,
                                                   const RowSource& row_source) {
  std::size_t count = 0;
  if (__builtin_mul_overflow(width, height, &count)) return fail("係數個數與子頻帶尺寸不符");
  BitWriter bw(count / 2 + 16);
  MARLET_TRY(code_rows(bw, width, height, mode, row_source, nullptr));
  return std::move(bw).finish();
}

Result<std::uint64_t> count_band_rows(std::size_t width, std::size_t height, BandMode mode, const RowSource& row_source,
                                      const StopRule& stop) {
  std::size_t count = 0;
  if (__builtin_mul_overflow(width, height, &count)) return fail("係數個數與子頻帶尺寸不符");
  crx::BitCounter counter;
  MARLET_TRY(code_rows(counter, width, height, mode, row_source, stop ? &stop : nullptr));
  return counter.bit_count();
}

Result<std::vector<std::uint8_t>> encode_qp_table(std::span<const std::int32_t> qp, std::size_t wq, std::size_t hq) {
  std::size_t count = 0;
  if (__builtin_mul_overflow(wq, hq, &count) || qp.size() != count) return fail("QP 表大小不符");
  BitWriter bw(count);
  if (count == 0) return std::move(bw).finish();

  std::vector<std::int32_t> rows(2 * (wq + 2), 0);
  std::int32_t* cur = rows.data();
  std::int32_t* prev = rows.data() + (wq + 2);
  unsigned k = 0;
  for (std::size_t row = 0; row < hq; ++row) {
    std::transform(qp.begin() + static_cast<std::ptrdiff_t>(row * wq),
                   qp.begin() + static_cast<std::ptrdiff_t>((row + 1) * wq), cur + 1,
                   [](std::int32_t v) { return wrap_sub(v, 4); });
    cur[0] = row == 0 ? 0 : prev[1];
    for (std::size_t p = 1; p <= wq; ++p) {
      const std::int32_t pred = row == 0 ? cur[p - 1] : crx::median_predict(cur[p - 1], prev[p], prev[p - 1]);
      const std::uint32_t x = crx::unzigzag(wrap_sub(cur[p], pred));
      if (!put_qp(bw, k, x)) return qp_too_large(x);
      const std::uint64_t v = row > 0 && p < wq ? crx::lookahead_input(x, prev[p], prev[p + 1]) : x;
      k = crx::next_k_capped(k, v, crx::kMaxQpK);
    }
    std::swap(cur, prev);
  }
  return std::move(bw).finish();
}

}  // namespace marlet::crx::encode
