#include "marlet/src/crx/encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <type_traits>

#include "marlet/src/cpu.hpp"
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
[[gnu::always_inline]] inline bool put_symbol(Sink& bw, unsigned k, std::uint32_t x) {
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
[[gnu::always_inline]] inline bool put_code(Sink& bw, unsigned k, std::uint32_t x) {
  return put_symbol<crx::kBandMaxUnary, crx::kBandEscapeBits>(bw, k, x);
}

// A QP symbol: 23 or more zeros start the escape.
template <class Sink>
[[gnu::always_inline]] inline bool put_qp(Sink& bw, unsigned k, std::uint32_t x) {
  return put_symbol<crx::kQpEscapePrefix - 1, crx::kQpEscapeBits>(bw, k, x);
}

// n >= 1 one bits, in puts of at most 56.
template <class Sink>
[[gnu::always_inline]] inline void put_ones(Sink& bw, std::size_t n) {
  if constexpr (std::is_same_v<Sink, crx::BitCounter> || std::is_same_v<Sink, crx::BitCounter::Cursor>) {
    bw.skip(n);
    return;
  }
  for (; n > 56; n -= 56) bw.put((std::uint64_t{1} << 56) - 1, 56);
  bw.put((std::uint64_t{1} << n) - 1, static_cast<unsigned>(n));
}

// The run flag and every step of a run are single 1 bits: they are counted
// and written together rather than one put per bit.
template <class Sink>
[[gnu::always_inline]] inline void put_run(Sink& bw, unsigned& s, std::size_t n, std::size_t r) {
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

// How many coefficients from `from` on equal v, at most r >= 1: eight
// compared at a time, the first that differs found from the compare's mask.
// Reads up to 7 entries past the r (the row buffers have room).
[[gnu::always_inline]] inline std::size_t run_length(const std::int32_t* from, std::size_t r, std::int32_t v) {
#ifdef __SSE2__
  const __m128i want = _mm_set1_epi32(v);
  for (std::size_t n = 0;; n += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n + 4));
    const unsigned same = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, want)))) |
                          static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(b, want)))) << 4;
    if (same != 0xFFu) return std::min(n + static_cast<std::size_t>(std::countr_one(same)), r);
    if (n + 8 >= r) return r;
  }
#else
  std::size_t n = 0;
  while (n < r && from[n] == v) ++n;
  return n;
#endif
}

// The codes of runs that stop before the row's end (n < r), for n below
// kRunTableSize: what put_run writes and the run index after, by index and n.
struct RunCode {
  std::uint32_t code;
  std::uint8_t length;
  std::uint8_t next_s;
};
inline constexpr std::size_t kRunTableSize = 64;

inline constexpr std::array<RunCode, 32 * kRunTableSize> kRunCodes = [] {
  std::array<RunCode, 32 * kRunTableSize> table{};
  for (unsigned s0 = 0; s0 < 32; ++s0)
    for (std::size_t n = 0; n < kRunTableSize; ++n) {
      RunCode& rc = table[s0 * kRunTableSize + n];
      if (n == 0) {
        rc = {0, 1, static_cast<std::uint8_t>(s0)};
        continue;
      }
      // As put_run with r > n.
      unsigned s = s0;
      unsigned ones = 1;
      std::size_t c = 1;
      while (c + crx::kRunSizes[s] <= n) {
        c += crx::kRunSizes[s];
        ++ones;
        s = std::min(s + 1, crx::kMaxRunIndex);
      }
      const unsigned length = ones + 1 + crx::kRunBits[s];
      rc.code = static_cast<std::uint32_t>(((std::uint64_t{1} << ones) - 1) << (1 + crx::kRunBits[s]) | (n - c));
      rc.length = static_cast<std::uint8_t>(length);
      rc.next_s = static_cast<std::uint8_t>(s > 0 ? s - 1 : 0);
    }
  return table;
}();
static_assert(std::ranges::all_of(kRunCodes, [](const RunCode& rc) { return rc.length <= 32; }));

// put_run through the table where it can.
template <class Cursor>
[[gnu::always_inline]] inline void put_run_fast(Cursor& bw, unsigned& s, std::size_t n, std::size_t r) {
  if (n < kRunTableSize && n < r) [[likely]] {
    const RunCode rc = kRunCodes[s * kRunTableSize + n];
    bw.put(rc.code, rc.length);
    s = rc.next_s;
    return;
  }
  put_run(bw, s, n, r);
}

// Each row procedure mirrors its decoder counterpart: p is the entry being
// coded, cur/prev the row buffers with the input row already in cur[1..w],
// "r >= 2" is p < w and "r = 1" is p == w. A procedure returns false with
// st.bad set when a symbol does not fit the escape (the coding ends there, so
// the sink's cursor is not handed back).

// Room for one row's codes: at most 64 bits per coefficient, and a run costs
// at most one bit per coefficient it covers plus 17.
inline std::size_t row_room(std::size_t w) { return 16 * (w + 1); }

template <class Sink>
bool encode_first_line_partial(Sink& sink, State& st, std::int32_t* cur, std::size_t w) {
  auto bw = sink.open(row_room(w));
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
  sink.close(bw);
  return true;
}

template <class Sink>
bool encode_line_partial(Sink& sink, State& st, std::int32_t* cur, const std::int32_t* prev, std::size_t w) {
  auto bw = sink.open(row_room(w));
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
  sink.close(bw);
  return true;
}

// Plain mode. Per coefficient the coder's only serial state is K; its update
// there, next_k followed by the column rule, is a function of K, of the
// symbol's class v (twice its bit length plus the bit below the leading one:
// x >= 3 * 2^K is v >= 2K + 5, x >= 6 * 2^K is v >= 2K + 7, x < 2^K / 2 is
// v < 2K) and of the K c the row above left in the column.
// kPlainNextK[16 v + c] holds the next K for every current K, 4 bits each, so
// that K's chain is a shift and a mask.
inline constexpr unsigned kSymbolClasses = 44;  // symbols below 2^21

inline constexpr std::size_t kPlainNextKSize = 16 * kSymbolClasses;

inline constexpr std::array<std::uint64_t, kPlainNextKSize> kPlainNextK = [] {
  std::array<std::uint64_t, kPlainNextKSize> table{};
  for (unsigned v = 0; v < kSymbolClasses; ++v)
    for (unsigned c = 0; c < 16; ++c) {
      std::uint64_t entry = 0;
      for (unsigned k = 0; k <= crx::kMaxBandK; ++k) {
        const int u = static_cast<int>(v) - 2 * static_cast<int>(k);
        const int d = u < 0 ? -1 : u < 5 ? 0 : u < 7 ? 1 : 2;
        const unsigned kn = static_cast<unsigned>(static_cast<int>(k) + d);
        const unsigned next = static_cast<int>(c) - static_cast<int>(kn) > 1 ? kn + 1 : std::min(kn, crx::kMaxBandK);
        entry |= std::uint64_t{next} << (4 * k);
      }
      table[16 * v + c] = entry;
    }
  return table;
}();

// The class v of a symbol below 2^21: a float holds it exactly, and its
// exponent and first mantissa bit are v + 252 (x >= 1); 0 for x = 0.
[[gnu::always_inline]] inline std::uint32_t symbol_class(std::uint32_t x) {
  const auto f = std::bit_cast<std::int32_t>(static_cast<float>(static_cast<std::int32_t>(x)));
  const std::int32_t v = (f >> 22) - 252;
  return static_cast<std::uint32_t>(v & ~(v >> 31));
}

[[gnu::always_inline]] inline unsigned next_plain_k(unsigned k, std::uint32_t index) {
  return static_cast<unsigned>(kPlainNextK[index] >> (4 * k)) & 15u;
}

// One symbol x with K after `flag` run-flag bits (0 or 1); false when x
// does not fit the escape.
template <class Cursor>
[[gnu::always_inline]] inline bool put_plain(Cursor& bw, unsigned k, std::uint32_t x, unsigned flag) {
  constexpr unsigned kEscape = crx::kBandMaxUnary + 2 + crx::kBandEscapeBits;
  const std::uint32_t q = x >> k;
  if constexpr (std::is_same_v<Cursor, crx::BitCounter::Cursor>) {
    if (q <= crx::kBandMaxUnary) [[likely]] {
      bw.bits += q + 1 + k + flag;
      return true;
    }
    if (x >> crx::kBandEscapeBits != 0) return false;
    bw.bits += kEscape + flag;
    return true;
  } else {
    // The flag's 0 joins the code's leading zeros while the put stays within
    // 56 bits.
    if (q + flag <= crx::kBandMaxUnary) [[likely]] {
      const std::uint32_t one = 1u << k;
      bw.put((x & (one - 1)) | one, q + 1 + k + flag);
      return true;
    }
    if (flag != 0) bw.put(0, 1);
    return put_code(bw, k, x);
  }
}

// The column K entries of the row above (read) and of this row (written).
// Coefficients in runs leave 0, so a row's entries are cleared before it is
// coded, all at once rather than run by run.
struct Columns {
  std::uint8_t* above;  // only read
  std::uint8_t* here;
};

// Codes a plain-mode row one coefficient at a time, as the decoder reads it
// (the first row with prev all 0: its contexts are then the first row's).
// Adds the number of coefficients coded (not in runs) to `coded`.
template <class Sink>
[[gnu::always_inline]] inline bool plain_row_direct(Sink& sink, State& st, const std::int32_t* cur,
                                                    const std::int32_t* prev, Columns col, std::size_t w,
                                                    std::size_t& coded) {
  auto bw = sink.open(row_room(w));
  unsigned k = st.k;
  unsigned s = st.s;
  std::size_t p = 1;
  std::size_t n_coded = 0;
  while (p <= w) {
    std::uint32_t x = crx::unzigzag(cur[p]);
    if (p < w && (cur[p - 1] | prev[p] | prev[p + 1]) == 0) {
      const std::size_t r = w - p + 1;
      const std::size_t n = run_length(cur + p, r, 0);
      put_run_fast(bw, s, n, r);
      p += n;
      if (p > w) break;
      // The run stopped at a non-zero coefficient, whose symbol is >= 1.
      x = crx::unzigzag(cur[p]) - 1;
    }
    if (!put_plain(bw, k, x, 0)) return refuse(st, x);
    // At p == w the column entry is 0, which gives next_k_capped.
    k = next_plain_k(k, symbol_class(x) << 4 | col.above[p]);
    col.here[p - 1] = static_cast<std::uint8_t>(k);
    ++p;
    ++n_coded;
  }
  st.k = k;
  st.s = s;
  coded += n_coded;
  sink.close(bw);
  return true;
}

// The faster path for rows where most coefficients are coded: everything
// about a coefficient but K is known before the row is coded, so it is
// prepared for the whole row at once (vectorized), and the serial loop does
// the rest.
// Prepared entries: the symbol to code (one less after a run flag, which a
// 0 coefficient in a zero context never gets), or a mark.
inline constexpr std::uint32_t kRowEnd = 0xFFFFFFFE;
inline constexpr std::uint32_t kRunStart = 0xFFFFFFFF;
// One compare, x >= kRowEnd, finds both marks.
static_assert(kRunStart > kRowEnd);
inline constexpr unsigned kFlagBit = 16;  // in a prepared index: a run flag (0) comes first

struct PlainScratch {
  std::vector<std::uint32_t> x;      // [1..w] symbols or marks, [w + 1] kRowEnd
  std::vector<std::uint32_t> index;  // [1..w] 16 v + c, and the flag bit
};

// Fills the scratch for a row (the flags in the index only for the writer:
// the counter takes them all at once); returns the number of run flags, or
// -1 when a symbol does not fit the escape (the direct path then says which).
template <bool kFlagInIndex>
[[gnu::always_inline]] inline long prepare_plain_row(PlainScratch& sc, const std::int32_t* cur,
                                                     const std::int32_t* prev, const std::uint8_t* above,
                                                     std::size_t w) {
  std::uint32_t* xs = sc.x.data();
  std::uint32_t* index = sc.index.data();
  std::uint32_t all = 0;
  std::uint32_t flags = 0;
  // p < w: a zero context asks for a run; a run of 0 is just its flag.
  for (std::size_t p = 1; p < w; ++p) {
    const std::int32_t a = cur[p];
    const std::uint32_t sym = crx::unzigzag(a);
    // All-ones masks: a zero context, a non-zero coefficient.
    const std::uint32_t zero = 0u - static_cast<std::uint32_t>((cur[p - 1] | prev[p] | prev[p + 1]) == 0);
    const std::uint32_t nonzero = 0u - static_cast<std::uint32_t>(a != 0);
    const std::uint32_t flag = zero & nonzero;
    const std::uint32_t x = (sym + flag) | (zero & ~nonzero);  // a 0 in a zero context: kRunStart
    all |= sym;
    flags -= flag;
    xs[p] = x;
    // A mark's class is never used.
    index[p] = symbol_class(x) << 4 | std::uint32_t{above[p]} | (kFlagInIndex ? flag & (1u << kFlagBit) : 0u);
  }
  const std::uint32_t sym = crx::unzigzag(cur[w]);
  all |= sym;
  xs[w] = sym;
  index[w] = symbol_class(sym) << 4 | std::uint32_t{above[w]};
  xs[w + 1] = kRowEnd;
  return all >> crx::kBandEscapeBits != 0 ? -1 : static_cast<long>(flags);
}

// False, before coding anything, when the row needs the direct path.
template <class Sink>
[[gnu::always_inline]] inline bool plain_row_prepared(Sink& sink, State& st, PlainScratch& sc, const std::int32_t* cur,
                                                      const std::int32_t* prev, Columns col, std::size_t w,
                                                      std::size_t& coded) {
  constexpr bool kCounting = std::is_same_v<Sink, crx::BitCounter>;
  const long flags = prepare_plain_row<!kCounting>(sc, cur, prev, col.above, w);
  if (flags < 0) return false;
  auto bw = sink.open(row_room(w));
  // The counter takes the row's flags at once.
  if constexpr (kCounting) bw.bits += static_cast<std::uint64_t>(flags);
  const std::uint32_t* xs = sc.x.data();
  const std::uint32_t* index = sc.index.data();
  unsigned k = st.k;
  unsigned s = st.s;
  std::size_t p = 1;
  std::size_t in_runs = 0;
  for (;;) {
    std::uint32_t x = xs[p];
    std::uint32_t i = index[p];
    if (x >= kRowEnd) [[unlikely]] {
      if (x == kRowEnd) break;
      const std::size_t r = w - p + 1;
      const std::size_t n = run_length(cur + p, r, 0);
      put_run_fast(bw, s, n, r);
      in_runs += n;
      p += n;
      if (p > w) break;
      // The run stopped at a non-zero coefficient, whose symbol is >= 1; the
      // run's end stands for any flag of its own.
      x = crx::unzigzag(cur[p]) - 1;
      if constexpr (kCounting) bw.bits -= p < w && (prev[p] | prev[p + 1]) == 0;
      i = symbol_class(x) << 4 | (index[p] & 15u);
    }
    if constexpr (kCounting) {
      put_plain(bw, k, x, 0);
    } else {
      put_plain(bw, k, x, i >> kFlagBit);
      i &= (1u << kFlagBit) - 1;
    }
    k = next_plain_k(k, i);
    col.here[p - 1] = static_cast<std::uint8_t>(k);
    ++p;
  }
  st.k = k;
  st.s = s;
  coded += w - in_runs;
  sink.close(bw);
  return true;
}

// The plain-mode row procedures, each built twice and picked when the
// program starts: for processors with AVX2 and BMI2 (wider preparation,
// shifts without the count register), and for any x86-64.
#if defined(MARLET_WIDE_KERNELS) && !defined(__clang__)
#define MARLET_ROW_KERNEL [[gnu::target_clones("arch=x86-64-v3", "default")]] [[gnu::noinline]]
#else
#define MARLET_ROW_KERNEL [[gnu::noinline]]
#endif

#define MARLET_PLAIN_ROWS(SINK)                                                                                      \
  MARLET_ROW_KERNEL bool encode_row_plain_direct(SINK& sink, State& st, const std::int32_t* cur,                     \
                                                 const std::int32_t* prev, Columns col, std::size_t w,               \
                                                 std::size_t& coded) {                                               \
    return plain_row_direct(sink, st, cur, prev, col, w, coded);                                                     \
  }                                                                                                                  \
  MARLET_ROW_KERNEL bool encode_row_plain_prepared(SINK& sink, State& st, PlainScratch& sc, const std::int32_t* cur, \
                                                   const std::int32_t* prev, Columns col, std::size_t w,             \
                                                   std::size_t& coded) {                                             \
    return plain_row_prepared(sink, st, sc, cur, prev, col, w, coded);                                               \
  }
MARLET_PLAIN_ROWS(crx::BitCounter)
MARLET_PLAIN_ROWS(crx::BitWriter)
#undef MARLET_PLAIN_ROWS
#undef MARLET_ROW_KERNEL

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
  // 8 spare entries for run_length.
  std::vector<std::int32_t> rows(2 * (width + 2) + 8, 0);
  std::int32_t* cur = rows.data();
  std::int32_t* prev = rows.data() + (width + 2);
  // Plain mode: the column K entries of two rows (entry w stays 0), and the
  // prepared row.
  const bool plain = mode != BandMode::Partial;
  std::vector<std::uint8_t> columns(plain ? 2 * (width + 1) : 0, 0);
  Columns col{columns.data(), columns.data() + (plain ? width + 1 : 0)};
  PlainScratch scratch;
  if (plain) {
    scratch.x.resize(width + 2);
    scratch.index.resize(width + 2);
  }
  // The row before is a good guide to whether preparing a row pays: with
  // most of it in runs it does not.
  std::size_t coded = width;  // in the row before
  State st;
  for (std::size_t row = 0; row < height; ++row) {
    MARLET_TRY(row_source(row, cur + 1));
    bool ok;
    if (!plain) {
      ok = row == 0 ? encode_first_line_partial(sink, st, cur, width) : encode_line_partial(sink, st, cur, prev, width);
    } else {
      // prev is all 0 before the first row.
      const bool dense = 4 * coded >= width;
      coded = 0;
      std::fill_n(col.here, width, std::uint8_t{0});
      ok = (dense && encode_row_plain_prepared(sink, st, scratch, cur, prev, col, width, coded)) ||
           encode_row_plain_direct(sink, st, cur, prev, col, width, coded);
      std::swap(col.above, col.here);
    }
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

namespace {

// The QP-table coding into `sink` (a writer, or a counter when only the
// length is wanted).
template <class Sink>
Status code_qp_table(Sink& sink, std::span<const std::int32_t> qp, std::size_t wq, std::size_t hq) {
  std::vector<std::int32_t> rows(2 * (wq + 2), 0);
  std::int32_t* cur = rows.data();
  std::int32_t* prev = rows.data() + (wq + 2);
  unsigned k = 0;
  for (std::size_t row = 0; row < hq; ++row) {
    std::transform(qp.begin() + static_cast<std::ptrdiff_t>(row * wq),
                   qp.begin() + static_cast<std::ptrdiff_t>((row + 1) * wq), cur + 1,
                   [](std::int32_t v) { return wrap_sub(v, 4); });
    cur[0] = row == 0 ? 0 : prev[1];
    // A symbol takes at most 32 bits.
    auto out = sink.open(4 * wq);
    for (std::size_t p = 1; p <= wq; ++p) {
      const std::int32_t pred = row == 0 ? cur[p - 1] : crx::median_predict(cur[p - 1], prev[p], prev[p - 1]);
      const std::uint32_t x = crx::unzigzag(wrap_sub(cur[p], pred));
      if (!put_qp(out, k, x)) return qp_too_large(x);
      const std::uint64_t v = row > 0 && p < wq ? crx::lookahead_input(x, prev[p], prev[p + 1]) : x;
      k = crx::next_k_capped(k, v, crx::kMaxQpK);
    }
    sink.close(out);
    std::swap(cur, prev);
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_qp_table(std::span<const std::int32_t> qp, std::size_t wq, std::size_t hq) {
  std::size_t count = 0;
  if (__builtin_mul_overflow(wq, hq, &count) || qp.size() != count) return fail("QP 表大小不符");
  BitWriter bw(count);
  if (count == 0) return std::move(bw).finish();
  MARLET_TRY(code_qp_table(bw, qp, wq, hq));
  return std::move(bw).finish();
}

Result<std::uint64_t> qp_table_length(std::span<const std::int32_t> qp, std::size_t wq, std::size_t hq) {
  std::size_t count = 0;
  if (__builtin_mul_overflow(wq, hq, &count) || qp.size() != count) return fail("QP 表大小不符");
  if (count == 0) return 0;
  crx::BitCounter counter;
  MARLET_TRY(code_qp_table(counter, qp, wq, hq));
  return (counter.bit_count() + 7) / 8;
}

}  // namespace marlet::crx::encode
