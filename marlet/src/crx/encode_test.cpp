#include "marlet/src/crx/encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "marlet/src/crx/coding.hpp"
#include "marlet/src/crx/entropy.hpp"
#include "marlet/src/crx/entropy_testonly.hpp"
#include "marlet/src/crx/qp_table.hpp"

namespace marlet::crx::encode {
namespace {

using crx::BitWriter;
using crx::testonly::bits;
using crx::testonly::Bytes;
using crx::testonly::Coefs;
using crx::testonly::ref_decode;

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

Bytes written(BitWriter&& bw) { return std::move(bw).finish(); }

// decode(encode(c)) == c, and the decoder uses every bit of the output except
// the final zero padding.
void expect_round_trip(const Coefs& c, std::size_t w, std::size_t h, bool partial) {
  const auto enc = encode_band(c, w, h, crx::band_mode(partial, 0));
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  const auto dec = crx::entropy::decode_band(*enc, w, h, crx::band_mode(partial, 0));
  ASSERT_TRUE(dec.has_value()) << dec.error().message();
  ASSERT_EQ(*dec, c);
  if (c.empty()) {
    EXPECT_TRUE(enc->empty());
    return;
  }
  const auto ref = ref_decode(*enc, w, h, partial);
  ASSERT_TRUE(ref.coefs.has_value()) << ref.error;
  EXPECT_EQ(*ref.coefs, c);
  EXPECT_EQ(enc->size(), (ref.bits + 7) / 8) << "whole bytes beyond the last bit used";
  const unsigned padding = static_cast<unsigned>(8 * enc->size() - ref.bits);
  EXPECT_EQ(enc->back() & ((1u << padding) - 1), 0u) << "padding bits must be 0";
  // Counting the coding gives exactly the bits written.
  const auto counted =
      count_band_rows(w, h, crx::band_mode(partial, 0), [&](std::size_t y, std::int32_t* row) -> Status {
        std::copy_n(c.data() + y * w, w, row);
        return {};
      });
  ASSERT_TRUE(counted.has_value()) << counted.error().message();
  EXPECT_EQ(*counted, ref.bits);
}

// A count ends after the row at which the stop rule says so, with the bits
// of the rows counted; a symbol past the escape fails as in writing.
TEST(CountBandRows, StopsWhenAskedAndRefusesWhatWritingRefuses) {
  const std::size_t w = 7, h = 5;
  Coefs c(w * h);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::int32_t>(i * 7 % 11) - 5;
  const auto rows_of = [](const Coefs& values, std::size_t width) {
    return [&values, width](std::size_t y, std::int32_t* row) -> Status {
      std::copy_n(values.data() + y * width, width, row);
      return {};
    };
  };
  for (const bool partial : {false, true}) {
    const std::uint64_t full = count_band_rows(w, h, crx::band_mode(partial, 0), rows_of(c, w)).value();
    std::vector<std::uint64_t> seen;
    const auto after_two = count_band_rows(w, h, crx::band_mode(partial, 0), rows_of(c, w), [&](std::uint64_t bits) {
      seen.push_back(bits);
      return seen.size() == 2;
    });
    ASSERT_TRUE(after_two.has_value());
    ASSERT_EQ(seen.size(), 2u) << partial;
    EXPECT_EQ(*after_two, seen[1]);
    EXPECT_LT(seen[0], seen[1]);
    EXPECT_LT(*after_two, full);
    // Two rows coded alone take the same bits.
    const Coefs top(c.begin(), c.begin() + 2 * w);
    EXPECT_EQ(count_band_rows(w, 2, crx::band_mode(partial, 0), rows_of(top, w)).value(), *after_two) << partial;
    const auto never =
        count_band_rows(w, h, crx::band_mode(partial, 0), rows_of(c, w), [](std::uint64_t) { return false; });
    EXPECT_EQ(never.value(), full);
  }
  const Coefs big{1 << 20};
  const auto refused = count_band_rows(1, 1, crx::band_mode(false, 0), rows_of(big, 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "係數的碼 2097152 超過跳脫碼能表示的 21 位元");
}

TEST(EncodeBand, WorkedExamplesGiveTheSameBytes) {
  struct Case {
    const char* name;
    Coefs coefs;
    std::size_t w;
    bool partial;
    Bytes expected;
  };
  const Case cases[] = {
      {"plain run then a symbol", {0, 0, 5}, 3, false, {0xC0, 0x08}},
      {"partial first row", {3, 3, 3, 3}, 4, true, {0x01, 0x94}},
      {"plain zeros to the row's end", Coefs(10, 0), 10, false, {0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = encode_band(c.coefs, c.w, 1, crx::band_mode(c.partial, 0));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(EncodeBand, AllZeroSubbands) {
  struct Case {
    const char* name;
    std::size_t w, h;
    bool partial;
    Bytes expected;
  };
  const Case cases[] = {
      // Each row one run flag 1 and the run bits that reach the row's end; s
      // carries over, so later rows need fewer bits.
      {"plain 5 x 7", 5, 7, false, bits("11111 111 111 11 11 11 11")},
      {"partial 4 x 2 (run value is the left neighbour, 0)", 4, 2, true, bits("1111 111")},
      // Width 1: every row is the symbol 0, a single 1 bit.
      {"plain width 1", 1, 8, false, {0xFF}},
      {"partial width 1", 1, 3, true, {0xE0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = encode_band(Coefs(c.w * c.h, 0), c.w, c.h, crx::band_mode(c.partial, 0));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(EncodeBand, RefusesWrongCountAndSymbolsBeyondTheEscape) {
  const auto wrong = encode_band(Coefs(5, 0), 2, 3, crx::band_mode(false, 0));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "係數個數與子頻帶尺寸不符");
  EXPECT_FALSE(
      encode_band(Coefs(1, 0), std::size_t{1} << 33, std::size_t{1} << 33, crx::band_mode(false, 0)).has_value());

  // Plain width 1 at K = 0: 2^20 maps to the symbol 2^21, one past the escape.
  const auto big = encode_band(Coefs{1 << 20}, 1, 1, crx::band_mode(false, 0));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "係數的碼 2097152 超過跳脫碼能表示的 21 位元");
  // -2^20 maps to 2^21 - 1, the largest escape.
  expect_round_trip(Coefs{-(1 << 20)}, 1, 1, false);
  // In partial mode the difference from the prediction counts.
  const auto jump = encode_band(Coefs{0, kMax}, 2, 1, crx::band_mode(true, 0));
  ASSERT_FALSE(jump.has_value());
  EXPECT_EQ(jump.error().message(), "係數的碼 4294967294 超過跳脫碼能表示的 21 位元");
}

// Rows handed in one at a time: each row asked for once, in order, and a
// failing row stops the coding with its own error.
TEST(EncodeBandRows, AsksEachRowOnceAndPassesOnItsError) {
  const std::size_t w = 5, h = 4;
  Coefs c(w * h);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::int32_t>(i % 3) - 1;
  std::vector<std::size_t> asked;
  const auto from_c = [&](std::size_t y, std::int32_t* row) -> Status {
    asked.push_back(y);
    std::copy_n(c.data() + y * w, w, row);
    return {};
  };
  EXPECT_EQ(encode_band_rows(w, h, crx::band_mode(false, 0), from_c).value(),
            encode_band(c, w, h, crx::band_mode(false, 0)).value());
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3}));

  const auto fails_at_2 = [&](std::size_t y, std::int32_t* row) -> Status {
    if (y == 2) return fail("row {} is damaged", y);
    return from_c(y, row);
  };
  EXPECT_EQ(encode_band_rows(w, h, crx::band_mode(true, 0), fails_at_2).error().message(), "row 2 is damaged");
  const auto never = [](std::size_t, std::int32_t*) -> Status { return fail("asked"); };
  EXPECT_TRUE(encode_band_rows(0, 7, crx::band_mode(false, 0), never).value().empty());
  EXPECT_FALSE(
      encode_band_rows(std::size_t{1} << 40, std::size_t{1} << 40, crx::band_mode(false, 0), never).has_value());
}

TEST(WriteCode, UnaryUpToFortyZerosThenEscape) {
  struct Case {
    const char* name;
    unsigned k;
    std::uint32_t x;
    std::string expected;
  };
  const Case cases[] = {
      {"q = 40, K = 0: 41 bits", 0, 40, std::string(40, '0') + "1"},
      {"q = 40, K = 2: 43 bits", 2, 163, std::string(40, '0') + "1" + "11"},
      {"q = 41: escape, 63 bits", 0, 41, std::string(41, '0') + "1" + "000000000000000101001"},
      {"escape whatever K", 15, 41u << 15, std::string(41, '0') + "1" + "101001000000000000000"},
      {"q = 0, K = 15", 15, 0x7FFF, "1" + std::string(15, '1')},
      {"largest escape", 0, (1u << 21) - 1, std::string(41, '0') + "1" + std::string(21, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter bw;
    ASSERT_TRUE(write_code(bw, c.k, c.x).has_value());
    EXPECT_EQ(bw.bit_count(), c.expected.size());
    EXPECT_EQ(written(std::move(bw)), bits(c.expected));
  }
  BitWriter bw;
  const auto refused = write_code(bw, 0, (1u << 21) + 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "係數的碼 2097157 超過跳脫碼能表示的 21 位元");
}

TEST(WriteQp, EscapeFromTwentyThreeZeros) {
  struct Case {
    const char* name;
    unsigned k;
    std::uint32_t x;
    std::string expected;
  };
  const Case cases[] = {
      {"q = 22, K = 1", 1, 45, std::string(22, '0') + "1" + "1"},
      {"q = 23: escape", 0, 23, std::string(23, '0') + "1" + "00010111"},
      {"255 at K = 7 is unary", 7, 255,
       "01"
       "1111111"},
      {"escape of 255 at K = 0", 0, 255, std::string(23, '0') + "1" + "11111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter bw;
    ASSERT_TRUE(write_qp(bw, c.k, c.x).has_value());
    EXPECT_EQ(written(std::move(bw)), bits(c.expected));
  }
  BitWriter bw;
  const auto refused = write_qp(bw, 0, 256);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "QP 的碼 256 超過跳脫碼能表示的 8 位元");
}

TEST(WriteRun, ChoicesTheFormatLeavesToTheWriter) {
  struct Case {
    const char* name;
    unsigned s_before;
    std::size_t n, r;
    std::string expected;
    unsigned s_after;
  };
  const Case cases[] = {
      {"no run: flag 0", 3, 0, 5, "0", 3},
      {"exactly r: 1 bits until r, no terminating 0", 0, 3, 3,
       "1"
       "11",
       2},
      {"r reached by clamping", 8, 4, 4,
       "1"
       "1",
       8},
      {"run ending inside the row", 5, 4, 10,
       "1"
       "1"
       "0"
       "1",
       5},
      {"run with J[s] = 0 bits", 0, 1, 10,
       "1"
       "0",
       0},
      {"run whose last 1 lands on n", 0, 2, 10,
       "1"
       "1"
       "0",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter bw;
    unsigned s = c.s_before;
    write_run(bw, s, c.n, c.r);
    EXPECT_EQ(bw.bit_count(), c.expected.size());
    EXPECT_EQ(written(std::move(bw)), bits(c.expected));
    EXPECT_EQ(s, c.s_after);
  }
}

TEST(BitWriter, PadsTheLastByteAndGrowsPastItsReserve) {
  BitWriter empty;
  EXPECT_TRUE(written(std::move(empty)).empty());
  BitWriter bw(1);
  for (int i = 0; i < 100; ++i) bw.put(0x5, 3);  // 101 repeated: 300 bits
  const Bytes out = written(std::move(bw));
  ASSERT_EQ(out.size(), 38u);
  EXPECT_EQ(out[0], 0xB6);   // 10110110
  EXPECT_EQ(out[37], 0xD0);  // last 4 bits 1101, padded
}

// Coefficient generators for the round trips.
using Gen = std::function<std::int32_t(std::mt19937_64&, std::size_t x, std::size_t y)>;

TEST(EncodeBand, RoundTripsEveryShape) {
  struct Source {
    const char* name;
    Gen gen;
  };
  const Source sources[] = {
      {"small", [](auto& rng, auto, auto) { return static_cast<std::int32_t>(rng() % 7) - 3; }},
      {"laplacian",
       [](auto& rng, auto, auto) {
         const double u = std::uniform_real_distribution<double>(-0.5, 0.5)(rng);
         const double m = std::min(5000.0, std::floor(-8.0 * std::log1p(-2 * std::fabs(u))));
         return static_cast<std::int32_t>(std::copysign(m, u));
       }},
      {"large", [](auto& rng, auto, auto) { return static_cast<std::int32_t>(rng() % (1u << 18)) - (1 << 17); }},
      {"long zero runs",
       [](auto& rng, auto, auto) { return rng() % 50 == 0 ? static_cast<std::int32_t>(rng() % 9) - 4 : 0; }},
      {"constant rows", [](auto&, auto, auto y) { return static_cast<std::int32_t>(y * 37 % 11) - 5; }},
      {"zeros", [](auto&, auto, auto) { return 0; }},
      // Rows mostly in runs next to busy rows: the coder takes each kind its
      // own way and carries K and the column K across.
      {"sparse and busy rows",
       [](auto& rng, auto, auto y) {
         if (y % 3 != 1) return static_cast<std::int32_t>(rng() % 9) - 4;
         return rng() % 20 == 0 ? static_cast<std::int32_t>(rng() % 2001) - 1000 : 0;
       }},
      {"ramp", [](auto&, auto x, auto y) { return static_cast<std::int32_t>(x * 3 + y * 5); }},
  };
  const std::size_t widths[] = {1, 2, 3, 4, 5, 16, 17, 63, 64, 257};
  const std::size_t heights[] = {1, 2, 3, 5, 9};
  std::mt19937_64 rng(42);
  for (const auto& src : sources)
    for (const bool partial : {false, true})
      for (const std::size_t w : widths)
        for (const std::size_t h : heights) {
          SCOPED_TRACE(testing::Message() << src.name << " w=" << w << " h=" << h << " partial=" << partial);
          Coefs c(w * h);
          for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) c[y * w + x] = src.gen(rng, x, y);
          expect_round_trip(c, w, h, partial);
          if (HasFatalFailure()) return;
        }
}

TEST(EncodeBand, RoundTripsTheLargestSymbolsAfterRuns) {
  // 2^20 has the symbol 2^21, past the escape, but after a run it is coded
  // one less and fits (-2^20 fits anywhere); rows of them under a row with
  // zeros at their runs, next to rows of ordinary values.
  const std::int32_t big = 1 << 20;
  for (const std::size_t w : {5, 9, 40, 41}) {
    const std::size_t h = 9;
    Coefs c(w * h);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        std::int32_t& v = c[y * w + x];
        if (y % 3 == 0)
          v = x % 6 == 5 ? -big : static_cast<std::int32_t>((x * 7 + y * 3) % 9) - 4;
        else if (y % 3 == 1)
          v = x % 5 < 2 ? 1 + static_cast<std::int32_t>(x % 3) : 0;
        else
          v = x % 5 == 4 ? big : 0;
      }
    SCOPED_TRACE(w);
    expect_round_trip(c, w, h, false);
  }
}

TEST(EncodeBand, RoundTripsARunFlagBeforeTheLongestCodes) {
  // At the start K is 0 and the context is zero: a run flag (0), then the
  // symbol one less: 39, 40 (forty zeros, the most) and 41 (the escape).
  for (const std::int32_t first : {20, -21, 21}) {
    SCOPED_TRACE(first);
    expect_round_trip(Coefs{first, 0, 3, 0, 0}, 5, 1, false);
  }
}

TEST(EncodeBand, RoundTripsLongRunsAcrossRunIndexLimits) {
  // Wide rows of zeros with rare values drive the run index to 31 and back.
  std::mt19937_64 rng(5);
  for (const bool partial : {false, true}) {
    const std::size_t w = 70000, h = 3;
    Coefs c(w * h, 0);
    for (int i = 0; i < 12; ++i) c[rng() % c.size()] = 1 + static_cast<std::int32_t>(rng() % 5);
    expect_round_trip(c, w, h, partial);
  }
}

TEST(EncodeBand, RoundTripsExtremeValuesInPartialMode) {
  // A row that walks through the whole int32 range with steps just inside the
  // escape, wrapping at both ends, and later rows that follow it with noise:
  // predictions, b - c and d - b all wrap, and |2 (d - b)| passes 2^32.
  std::mt19937_64 rng(9);
  int accepted = 0;
  bool saw_min = false, saw_max = false;
  for (int iter = 0; iter < 40; ++iter) {
    const std::size_t w = 2 + rng() % 6000, h = 1 + rng() % 4;
    Coefs c(w * h);
    // Steps of one sign, below 2^20 so that their symbols fit the escape.
    const bool up = rng() % 2;
    std::uint32_t v = 0;
    for (std::size_t x = 0; x < w; ++x) {
      const auto step = static_cast<std::uint32_t>(rng() % (1u << 20));
      v = up ? v + step : v - step;
      c[x] = static_cast<std::int32_t>(v);
    }
    for (std::size_t y = 1; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        c[y * w + x] = wrap_add(c[(y - 1) * w + x], static_cast<std::int32_t>(rng() % 64) - 32);
    const auto enc = encode_band(c, w, h, crx::band_mode(true, 0));
    if (!enc) continue;  // the median's wrapped choice can ask for a symbol past the escape
    ++accepted;
    for (const std::int32_t value : c) {
      saw_min |= value < kMin + (1 << 20);
      saw_max |= value > kMax - (1 << 20);
    }
    expect_round_trip(c, w, h, true);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(accepted, 10);
  EXPECT_TRUE(saw_min && saw_max);
}

TEST(EncodeBand, RoundTripsRandomSymbolsFromTheDecoder) {
  // Whatever the decoder makes of random bytes, the encoder either refuses it
  // (a longer run than the stream used can move a coefficient onto another
  // predictor) or writes a stream that decodes back to it.
  std::mt19937_64 rng(21);
  int accepted = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    const std::size_t w = 1 + rng() % 33, h = 1 + rng() % 4;
    const bool partial = rng() % 2;
    Bytes data(w * h * 4);
    for (auto& b : data) b = rng() % 4 == 0 ? 0 : static_cast<std::uint8_t>(rng());
    const auto dec = crx::entropy::decode_band(data, w, h, crx::band_mode(partial, 0));
    if (!dec) continue;
    const auto enc = encode_band(*dec, w, h, crx::band_mode(partial, 0));
    if (!enc) continue;
    ++accepted;
    expect_round_trip(*dec, w, h, partial);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(accepted, 500);
}

TEST(EncodeQpTable, WorkedExampleAndEdgeCases) {
  const auto ex = encode_qp_table(Coefs{4, 4, 10, 4, 4, 4}, 3, 2);
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  EXPECT_EQ(*ex, (Bytes{0xC0, 0x03, 0x23, 0x80}));
  // QP 4 everywhere: one bit 1 per value.
  EXPECT_EQ(encode_qp_table(Coefs(6, 4), 3, 2).value(), Bytes{0xFC});
  EXPECT_EQ(encode_qp_table(Coefs(16, 4), 8, 2).value(), (Bytes{0xFF, 0xFF}));
  EXPECT_TRUE(encode_qp_table(Coefs{}, 0, 5).value().empty());

  const auto wrong = encode_qp_table(Coefs(5, 4), 3, 2);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "QP 表大小不符");
  // A jump of 128 from the left neighbour is the symbol 256: too large.
  const auto big = encode_qp_table(Coefs{4, 132}, 2, 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "QP 的碼 256 超過跳脫碼能表示的 8 位元");
}

}  // namespace
}  // namespace marlet::crx::encode
