// Test-only: plain, obviously-correct forms of the CRX bitstream decoders
// (one bit at a time, 64-bit arithmetic wrapped where the format wraps, the
// row procedures as the format states them) and small helpers to write
// bitstreams by hand. The fast decoders are compared against these.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlet::crx::testonly {

using Bytes = std::vector<std::uint8_t>;
using Coefs = std::vector<std::int32_t>;

// Reference subband decoder. Independent of the shared coding helpers on
// purpose. `bits` of the outcome is the number of bits consumed.

inline constexpr int kJ[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                               4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Keeps the low 32 bits of v and reads them as signed, so 2^31 becomes -2^31 and -1 stays -1;
// since C++20 this conversion is defined as modular.
inline std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Folds a non-negative code into a signed value: 0, 1, 2, 3, 4 give 0, -1, 1, -2, 2. Odd codes
// become negative.
inline std::int64_t ref_zz(std::int64_t x) { return x % 2 == 0 ? x / 2 : -(x + 1) / 2; }

// Adds one to k when x >> k is above 2, one more when it is above 5, and takes one away when x is
// below 2^k / 2. Examples: k = 2, x = 13 gives q = 3 and k = 3; k = 2, x = 1 gives k = 1. For
// non-negative x the result never drops below zero, and callers cap it from above.
inline std::int64_t ref_next(std::int64_t k, std::int64_t x) {
  const std::int64_t q = x >> k;
  return k + (q > 2) + (q > 5) - (x < (std::int64_t{1} << k) / 2);
}

// Chooses among a, b and a + (b - c), with b - c wrapped to 32 bits, by comparing signs instead of
// sorting. Example: a = 5, b = 3, c = 4 gives e = -1 and i = 1, so the result is a + e = 4.
inline std::int32_t ref_median(std::int32_t a, std::int32_t b, std::int32_t c) {
  const std::int32_t e = wrap32(std::int64_t{b} - c);
  const int i = 2 * ((c < a) != (e < 0)) + ((a < b) != (e < 0));
  const std::int32_t table[4] = {wrap32(std::int64_t{a} + e), wrap32(std::int64_t{a} + e), a, b};
  return table[i];
}

// Reads bits most significant first. It holds a reference, so the data must outlive the reader.
struct RefReader {
  const Bytes& d;
  std::uint64_t pos = 0;  // bits consumed

  unsigned bit() {
    const std::uint64_t byte = pos / 8;
    // Bits past the end read as 0 while pos keeps counting, so callers detect an overrun
    // afterwards by comparing pos with 8 × size.
    const unsigned v = byte < d.size() ? (d[byte] >> (7 - pos % 8)) & 1u : 0u;
    ++pos;
    return v;
  }
  std::int64_t bits(int n) {
    std::int64_t v = 0;
    for (int i = 0; i < n; ++i) v = 2 * v + bit();
    return v;
  }
  // Counts zero bits up to the terminating 1, which is consumed. A count of at least escape_prefix
  // reads escape_bits raw bits as the value; otherwise the value is (q << k) plus k more bits.
  // Example: k = 2 and bits 001 10 give q = 2 and a value of 8 + 2 = 10.
  std::int64_t symbol(std::int64_t k, int escape_prefix, int escape_bits) {
    std::int64_t q = 0;
    // Stop counting well past the end so garbage terminates.
    while (bit() == 0) {
      ++q;
      if (pos >= 8 * (d.size() + 16)) break;
    }
    if (q >= escape_prefix) return bits(escape_bits);
    return (q << k) + bits(static_cast<int>(k));
  }
};

struct RefOutcome {
  std::optional<Coefs> coefs;
  std::string error;
  std::uint64_t bits = 0;
};

// Decodes one subband row by row. cur and prev hold the current and previous row with a spare slot
// at each end, so column p sits at index p. partial selects the predictive rows (the first row
// predicted from the left, later rows from the neighbours above) instead of the context rows with
// zero runs.
inline RefOutcome ref_decode(const Bytes& data, std::size_t width, std::size_t height, bool partial) {
  RefOutcome out;
  Coefs result(width * height, 0);
  // An empty size or empty data yields all zeros without reading anything, and bits stays 0.
  if (width == 0 || height == 0 || data.empty()) {
    out.coefs = result;
    return out;
  }
  RefReader rd{data};
  // k and the run state s carry over between rows for the whole subband; they are never reset per
  // row.
  std::int64_t k = 0, s = 0;
  const std::int64_t w = static_cast<std::int64_t>(width);
  std::vector<std::int32_t> cur(width + 2, 0), prev(width + 2, 0);
  // colk[c] holds the k left after column c + 1; the context rows read the previous row's entry
  // one column ahead.
  std::vector<std::int64_t> colk(width + 1, 0);
  const auto sym = [&] { return rd.symbol(k, 41, 21); };
  const auto cap = [](std::int64_t v) { return std::min<std::int64_t>(v, 15); };
  // Run length after the flag; -1 for a run past the row's end.
  const auto run = [&](std::int64_t r) -> std::int64_t {
    // n starts at 1, so a run covers at least one column. Each 1 bit adds 2^kJ[s] and raises s, up
    // to 31; a 0 bit adds kJ[s] raw bits, lowers s and ends the run. Reaching r exactly, or
    // passing it with 1 bits, returns r; passing it after the 0 bit is an error.
    std::int64_t n = 1;
    for (;;) {
      if (rd.bit()) {
        n += std::int64_t{1} << kJ[s];
        if (n > r) return r;
        s = std::min<std::int64_t>(s + 1, 31);
        if (n == r) return r;
      } else {
        n += rd.bits(kJ[s]);
        if (s > 0) --s;
        return n > r ? -1 : n;
      }
    }
  };

  for (std::size_t row = 0; row < height; ++row) {
    std::int64_t p = 1, r = w;
    bool finished = false;  // a run reached the row's end
    // Writes n copies of v from column p on and moves p and r together; clear_k also zeroes the
    // stored k of those columns.
    const auto fill = [&](std::int64_t n, std::int32_t v, bool clear_k) {
      for (std::int64_t i = 0; i < n; ++i) {
        cur[p + i] = v;
        if (clear_k) colk[p - 1 + i] = 0;
      }
      p += n;
      r -= n;
      if (r == 0) finished = true;
    };
    if (partial && row == 0) {
      cur[0] = 0;
      const auto one = [&] {
        const std::int64_t x = sym();
        cur[p] = wrap32(cur[p - 1] + ref_zz(x));
        k = cap(ref_next(k, x));
        ++p, --r;
      };
      while (r >= 2 && !finished) {
        // The flag bit is read only after a zero. After a run that does not end the row, the next
        // value follows with no second flag.
        if (cur[p - 1] == 0 && rd.bit()) {
          const std::int64_t n = run(r);
          if (n < 0) return {std::nullopt, "run 長度超過列尾", rd.pos};
          fill(n, 0, false);
          if (finished) break;
        }
        one();
      }
      if (!finished && r == 1) one();
    } else if (partial) {
      // In later rows, the left neighbour of the first column is the first value of the row above.
      cur[0] = prev[1];
      while (r >= 2 && !finished) {
        const std::int32_t a = cur[p - 1], b = prev[p], c = prev[p - 1], d = prev[p + 1];
        std::int64_t pred;
        // When the left, above and above-right values agree, a flag may repeat the left value; the
        // following column is then predicted from the value above rather than from the median.
        if (a == b && a == d) {
          if (rd.bit()) {
            const std::int64_t n = run(r);
            if (n < 0) return {std::nullopt, "run 長度超過列尾", rd.pos};
            fill(n, a, false);
            if (finished) break;
          }
          pred = prev[p];
        } else {
          pred = ref_median(a, b, c);
        }
        const std::int64_t x = sym();
        cur[p] = wrap32(pred + ref_zz(x));
        // A run can leave only the last column (r = 1); k is then updated from x alone.
        if (r >= 2) {
          const std::int64_t diff = wrap32(std::int64_t{prev[p + 1]} - prev[p]);
          // Example: x = 4 with above 4 and above-right 7 gives (4 + 6) / 2 = 5 as the input to
          // ref_next.
          k = cap(ref_next(k, (x + std::abs(2 * diff)) / 2));
        } else {
          k = cap(ref_next(k, x));
        }
        ++p, --r;
      }
      if (!finished && r == 1) {
        const std::int64_t x = sym();
        cur[p] = wrap32(ref_median(cur[p - 1], prev[p], prev[p - 1]) + ref_zz(x));
        k = cap(ref_next(k, x));
      }
    } else {
      const auto last = [&] {
        const std::int64_t x = sym();
        cur[p] = wrap32(ref_zz(x));
        k = cap(ref_next(k, x));
        colk[p - 1] = k;
      };
      while (r >= 2 && !finished) {
        // Any non-zero neighbour means a plain symbol with no run flag.
        const bool context = row == 0 ? cur[p - 1] != 0 : (cur[p - 1] != 0 || prev[p] != 0 || prev[p + 1] != 0);
        std::int64_t x;
        if (context) {
          x = sym();
          cur[p] = wrap32(ref_zz(x));
        } else {
          if (rd.bit()) {
            const std::int64_t n = run(r);
            if (n < 0) return {std::nullopt, "run 長度超過列尾", rd.pos};
            fill(n, 0, true);
            if (finished) break;
          }
          x = sym();
          // x + 1 skips code 0, so a value after a zero context is never 0: x = 0 gives -1 and x =
          // 1 gives 1.
          cur[p] = wrap32(ref_zz(x + 1));
          if (row > 0 && r == 1) {
            k = cap(ref_next(k, x));
            colk[p - 1] = k;
            finished = true;
            break;
          }
        }
        if (row == 0) {
          k = cap(ref_next(k, x));
        } else {
          const std::int64_t kn = ref_next(k, x);
          // k is raised to one above kn when the previous row's k for the next column exceeds kn
          // by more than 1. Example: colk[p] = 5 and kn = 2 give 3, while colk[p] = 3 and kn = 2
          // give 2.
          k = colk[p] - kn > 1 ? kn + 1 : std::min<std::int64_t>(kn, 15);
        }
        colk[p - 1] = k;
        ++p, --r;
      }
      if (!finished && r == 1) last();
    }
    for (std::size_t i = 0; i < width; ++i) result[row * width + i] = cur[i + 1];
    // Reads past the end return zeros, so the overrun is checked once per row and the error names
    // the row where the data ran out.
    if (rd.pos > 8 * data.size()) return {std::nullopt, "子頻帶資料在第 " + std::to_string(row) + " 列用完", rd.pos};
    std::swap(cur, prev);
  }
  out.coefs = result;
  out.bits = rd.pos;
  return out;
}

// Bytes from a string of '0'/'1' (other characters ignored), zero-padded.
inline Bytes bits(std::string_view text) {
  // Bits fill each byte from the top down: "101" gives the single byte 0xA0, and an empty string
  // gives no bytes.
  Bytes out;
  int n = 0;
  for (const char ch : text) {
    if (ch != '0' && ch != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (ch == '1') out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// A symbol written by hand: unary prefix of x >> k (escape from 41 zeros),
// then the k low bits.
inline std::string sym(unsigned k, std::uint32_t x) {
  // Matches RefReader::symbol called with escape 41 and 21 raw bits. Example: sym(2, 10) is
  // "00110".
  const std::uint32_t q = x >> k;
  std::string s;
  if (q <= 40) {
    s.assign(q, '0');
    s += '1';
    for (int i = static_cast<int>(k) - 1; i >= 0; --i) s += ((x >> i) & 1u) ? '1' : '0';
  } else {
    s.assign(41, '0');
    s += '1';
    for (int i = 20; i >= 0; --i) s += ((x >> i) & 1u) ? '1' : '0';
  }
  return s;
}

// Reference QP-table decoder: values stored plus 4.
inline RefOutcome ref_decode_qp(const Bytes& data, std::size_t wq, std::size_t hq) {
  // Uses the same median prediction as the partial rows but without runs, and adds 4 to each
  // output. Empty data is not short-circuited, so with a positive size the zero bits read past the
  // end fail the final check.
  RefOutcome out;
  Coefs result(wq * hq, 0);
  if (wq == 0 || hq == 0) {
    out.coefs = result;
    return out;
  }
  RefReader rd{data};
  std::int64_t k = 0;
  std::vector<std::int32_t> cur(wq + 2, 0), prev(wq + 2, 0);
  for (std::size_t row = 0; row < hq; ++row) {
    cur[0] = row == 0 ? 0 : prev[1];
    for (std::size_t p = 1; p <= wq; ++p) {
      const std::int64_t pred = row == 0 ? cur[p - 1] : ref_median(cur[p - 1], prev[p], prev[p - 1]);
      const std::int64_t x = rd.symbol(k, 23, 8);
      cur[p] = wrap32(pred + ref_zz(x));
      std::int64_t v = x;
      // The first row and the last column use x alone; elsewhere the above-right step enters as it
      // does in the partial rows.
      if (row > 0 && p < wq) v = (x + std::abs(2 * std::int64_t{wrap32(std::int64_t{prev[p + 1]} - prev[p])})) / 2;
      k = std::min<std::int64_t>(ref_next(k, v), 7);
    }
    for (std::size_t i = 0; i < wq; ++i) result[row * wq + i] = wrap32(std::int64_t{cur[i + 1]} + 4);
    std::swap(cur, prev);
  }
  // The overrun is checked once, after all rows, so the message names no row.
  if (rd.pos > 8 * data.size()) return {std::nullopt, "QP 表資料不足", rd.pos};
  out.coefs = result;
  out.bits = rd.pos;
  return out;
}

// A QP symbol written by hand: prefix of x >> k, escape from 23 zeros.
inline std::string qp_sym(unsigned k, std::uint32_t x) {
  // Escapes when q reaches 23 and then writes the low 8 bits of x.
  const std::uint32_t q = x >> k;
  std::string s;
  if (q < 23) {
    s.assign(q, '0');
    s += '1';
    for (int i = static_cast<int>(k) - 1; i >= 0; --i) s += ((x >> i) & 1u) ? '1' : '0';
  } else {
    s.assign(23, '0');
    s += '1';
    for (int i = 7; i >= 0; --i) s += ((x >> i) & 1u) ? '1' : '0';
  }
  return s;
}

}  // namespace marlet::crx::testonly
