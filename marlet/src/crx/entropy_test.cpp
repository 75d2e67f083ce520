#include "marlet/src/crx/entropy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "marlet/src/crx/coding.hpp"
#include "marlet/src/crx/entropy_testonly.hpp"
#include "marlet/src/crx/encode.hpp"

namespace marlet::crx::entropy {
namespace {

using testonly::bits;
using testonly::Bytes;
using testonly::Coefs;
using testonly::ref_decode;
using testonly::ref_median;
using testonly::sym;

void expect_same_as_reference(const Bytes& data, std::size_t w, std::size_t h, bool partial) {
  const auto ref = ref_decode(data, w, h, partial);
  const auto got = decode_band(data, w, h, crx::band_mode(partial, 0));
  if (ref.coefs) {
    ASSERT_TRUE(got.has_value()) << got.error().message() << " w=" << w << " h=" << h << " partial=" << partial;
    EXPECT_EQ(*got, *ref.coefs) << " w=" << w << " h=" << h << " partial=" << partial;
  } else {
    ASSERT_FALSE(got.has_value()) << " w=" << w << " h=" << h << " partial=" << partial;
    EXPECT_EQ(got.error().message(), ref.error);
  }
}

// ---------------------------------------------------------------------------

TEST(DecodeBand, WorkedExamples) {
  struct Case {
    const char* name;
    Bytes data;
    std::size_t w, h;
    bool partial;
    Coefs expected;
    std::uint64_t bits;
  };
  const Case cases[] = {
      {"plain run then escape-free symbol", {0xC0, 0x08}, 3, 1, false, {0, 0, 5}, 13},
      {"partial first row", {0x01, 0x94}, 4, 1, true, {3, 3, 3, 3}, 14},
      {"plain run clamped to the row", {0xFF}, 10, 1, false, Coefs(10, 0), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_band(c.data, c.w, c.h, crx::band_mode(c.partial, 0));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
    const auto ref = ref_decode(c.data, c.w, c.h, c.partial);
    ASSERT_TRUE(ref.coefs.has_value());
    EXPECT_EQ(*ref.coefs, c.expected);
    EXPECT_EQ(ref.bits, c.bits);
  }
}

TEST(DecodeBand, EmptyShapesOrDataGiveZerosWithoutReading) {
  const Bytes garbage = {0x00, 0x00};  // would overrun if it were read
  EXPECT_EQ(decode_band({}, 5, 3, crx::band_mode(false, 0)).value(), Coefs(15, 0));
  EXPECT_EQ(decode_band({}, 5, 3, crx::band_mode(true, 0)).value(), Coefs(15, 0));
  EXPECT_EQ(decode_band(garbage, 0, 7, crx::band_mode(false, 0)).value(), Coefs{});
  EXPECT_EQ(decode_band(garbage, 7, 0, crx::band_mode(true, 0)).value(), Coefs{});
}

TEST(DecodeBand, RejectsShapesWhoseSizeOverflows) {
  const Bytes one = {0x80};
  const auto got = decode_band(one, std::size_t{1} << 40, std::size_t{1} << 40, crx::band_mode(false, 0));
  ASSERT_FALSE(got.has_value());
}

TEST(DecodeBand, EscapeStartsAtFortyOneZeros) {
  // Partial mode, width 1: row 0 is a + zz(x) with a = 0; row 1 predicts from
  // above (median of a = b = previous value, c = 0).
  struct Case {
    const char* name;
    std::string stream;
    Coefs expected;
  };
  const Case cases[] = {
      // x = 6 sets K = 2; then 40 zeros, 1, two bits 11: x = 160 + 3.
      {"40 zeros with K = 2 is unary", sym(0, 6) + std::string(40, '0') + "1" + "11", {3, 3 + (-82)}},
      // 41 zeros: the next 21 bits are the symbol whatever K is.
      {"41 zeros is an escape", sym(0, 6) + std::string(41, '0') + "1" + "000000000000000001011", {3, 3 + (-6)}},
      // The escape can carry the largest 21-bit symbol.
      {"escape of 2^21 - 1", std::string(41, '0') + "1" + std::string(21, '1') + "100", {-(1 << 20), -(1 << 20)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = bits(c.stream);
    const auto got = decode_band(data, 1, 2, crx::band_mode(true, 0));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
    expect_same_as_reference(data, 1, 2, true);
  }
}

TEST(DecodeBand, KIsCappedAtFifteen) {
  // Plain mode, width 1: every row is one symbol coded zz(x). Escapes of
  // 2^21 - 1 raise K by 2 per row up to the cap; at K = 15 the symbol
  // 3 * 2^15 (q = 3) would raise it again but K stays 15, which the next
  // symbol's 15 low bits show.
  std::string stream;
  Coefs expected;
  unsigned k = 0;
  for (int i = 0; i < 8; ++i) {
    stream += sym(k, (1u << 21) - 1);
    expected.push_back(-(1 << 20));
    k = std::min(k + 2, 15u);
  }
  ASSERT_EQ(k, 15u);
  stream += sym(15, 3u << 15);  // 0001 + 15 zero bits
  expected.push_back(3 << 14);
  stream += sym(15, 12345);  // 1 + 15 bits
  expected.push_back(zigzag(12345));
  const Bytes data = bits(stream);
  const auto got = decode_band(data, 1, expected.size(), crx::band_mode(false, 0));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, expected);
  expect_same_as_reference(data, 1, expected.size(), false);
}

TEST(DecodeBand, KStaysZeroForZeroSymbols) {
  // Width 1 plain: eight symbols 0 are eight 1 bits.
  const auto got = decode_band(Bytes{0xFF}, 1, 8, crx::band_mode(false, 0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Coefs(8, 0));
}

TEST(ReadRun, TableOfRuns) {
  struct Case {
    const char* name;
    unsigned s_before;
    std::size_t r;
    std::string stream;
    std::size_t n;
    unsigned s_after;
  };
  const Case cases[] = {
      {"bits 1 0 1 from s = 5", 5, 10, "101", 4, 5},
      {"terminating 0 without extra bits", 0, 10, "0", 1, 0},
      {"exactly reaching the row's end stops", 0, 3, "11", 3, 2},
      {"overshooting 1 clamps without raising s", 8, 4, "1", 4, 8},
      {"s stays at 31", 31, 70000, "1 0 000000000000011", 32772, 30},
      {"a long run climbs s", 0, 100000, "11111111111111111111 0 111111",
       1 + 4 * 1 + 4 * 2 + 4 * 4 + 4 * 8 + 2 * 16 + 2 * 32 + 63, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = bits(c.stream);
    BitReader br(data);
    unsigned s = c.s_before;
    const auto n = read_run_after_first_bit(br, s, c.r);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, c.n);
    EXPECT_EQ(s, c.s_after);
  }
}

TEST(ReadRun, PastTheRowEndFails) {
  const Bytes data = bits("0 111");  // J[12] = 3 bits: n = 1 + 7 = 8 > 5
  BitReader br(data);
  unsigned s = 12;
  const auto n = read_run_after_first_bit(br, s, 5);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "run 長度超過列尾");
}

TEST(DecodeBand, RunPastTheRowEndFails) {
  // Plain, width 5: seven all-zero rows, each a run to the row's end, raise s
  // to 12; in row 7 a run of 1 + 7 passes the end.
  const std::string zero_rows =
      "11111"
      "111"
      "111"
      "11"
      "11"
      "11"
      "11";
  const Bytes data = bits(zero_rows + "1 0 111");
  const auto got = decode_band(data, 5, 8, crx::band_mode(false, 0));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "run 長度超過列尾");
  expect_same_as_reference(data, 5, 8, false);
  // The same rows decode as zeros.
  const auto ok = decode_band(bits(zero_rows), 5, 7, crx::band_mode(false, 0));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, Coefs(35, 0));
}

TEST(DecodeBand, EndCheckCountsEveryBit) {
  // Partial, width 1, two rows: x = 3 (0001, K becomes 1), then 0001 and one
  // more bit: 9 bits in all, the last one past a one-byte stream.
  const auto exact = decode_band(Bytes{0x11, 0x00}, 1, 2, crx::band_mode(true, 0));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, (Coefs{-2, 1}));
  const auto short_by_one_bit = decode_band(Bytes{0x11}, 1, 2, crx::band_mode(true, 0));
  ASSERT_FALSE(short_by_one_bit.has_value());
  EXPECT_EQ(short_by_one_bit.error().message(), "子頻帶資料在第 1 列用完");
  // Exactly 8 × L bits is fine (the third worked example uses all 8).
  EXPECT_TRUE(decode_band(Bytes{0xFF}, 10, 1, crx::band_mode(false, 0)).has_value());
  // The failing row is the one in which the data ran out.
  const auto row0 = decode_band(Bytes{0x00}, 3, 4, crx::band_mode(true, 0));
  ASSERT_FALSE(row0.has_value());
  EXPECT_EQ(row0.error().message(), "子頻帶資料在第 0 列用完");
}

TEST(DecodeBand, WidthOneUsesTheLastCoefficientStepOnly) {
  // Partial later rows of width 1: median of a = b = previous[1] and
  // c = previous[0] (0 in row 1, the previous value afterwards).
  const Bytes data = bits(sym(0, 6) + sym(2, 4) + sym(2, 1) + sym(1, 0));
  const auto got = decode_band(data, 1, 4, crx::band_mode(true, 0));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (Coefs{3, 5, 4, 4}));
  expect_same_as_reference(data, 1, 4, true);
}

TEST(DecodeBand, PlainCoefficientAfterARunCheckIsNeverZero) {
  // Width 2 plain: a = 0 so a run flag (0), then x = 0 codes zz(1) = -1.
  const auto got = decode_band(bits("0 1 1"), 2, 1, crx::band_mode(false, 0));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Coefs{-1, 0}));
}

TEST(DecodeBand, MatchesReferenceOnRandomStreams) {
  std::mt19937_64 rng(7);
  const std::size_t widths[] = {1, 2, 3, 4, 5, 8, 17, 31, 64};
  for (int iter = 0; iter < 3000; ++iter) {
    const std::size_t w = widths[rng() % std::size(widths)];
    const std::size_t h = 1 + rng() % 6;
    const bool partial = rng() % 2;
    Bytes data(rng() % 64);
    // Mix dense random bytes with sparse ones (long prefixes, escapes, runs).
    const unsigned density = rng() % 4;
    for (auto& b : data) {
      const auto v = static_cast<std::uint8_t>(rng());
      b = density == 0   ? v
          : density == 1 ? (v & static_cast<std::uint8_t>(rng()))
          : density == 2 ? (rng() % 8 ? 0 : v)
                         : 0xFF;
    }
    expect_same_as_reference(data, w, h, partial);
    if (HasFatalFailure()) return;
  }
}

TEST(DecodeBand, MatchesReferenceOnMutatedEncoderOutput) {
  // Valid streams with a flipped bit or a cut end reach deep into the row
  // procedures with states a random stream rarely gets to.
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 2000; ++iter) {
    const std::size_t w = 1 + rng() % 40;
    const std::size_t h = 1 + rng() % 5;
    const bool partial = rng() % 2;
    Coefs c(w * h);
    for (auto& v : c) v = rng() % 3 == 0 ? 0 : static_cast<std::int32_t>(rng() % 41) - 20;
    auto enc = crx::encode::encode_band(c, w, h, crx::band_mode(partial, 0));
    ASSERT_TRUE(enc.has_value());
    Bytes data = *enc;
    expect_same_as_reference(data, w, h, partial);
    if (!data.empty()) {
      const std::size_t bit = rng() % (8 * data.size());
      data[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      if (rng() % 3 == 0) data.resize(rng() % data.size());
    }
    expect_same_as_reference(data, w, h, partial);
    if (HasFatalFailure()) return;
  }
}

TEST(DecodeBand, GarbageEndsWithAnErrorNotAHang) {
  // Wide bands with almost no data: the prefix counter stops 16 bytes past
  // the end and the row check rejects the stream at once.
  for (const bool partial : {false, true}) {
    for (const Bytes& data : {Bytes{0x00}, Bytes(40, 0x00), Bytes{0x80}, Bytes(3, 0x01)}) {
      const auto got = decode_band(data, 4096, 64, crx::band_mode(partial, 0));
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message().find("子頻帶資料在第"), 0u) << got.error().message();
    }
  }
  // All ones in plain mode: runs reach every row's end in 1 + few bits, so a
  // byte string decodes many rows of zeros before it runs out.
  const auto ones = decode_band(Bytes(4, 0xFF), 8, 100, crx::band_mode(false, 0));
  ASSERT_FALSE(ones.has_value());
}

TEST(Coding, MedianPredictorIsTheEdgeDetector) {
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    const std::int32_t a = static_cast<std::int32_t>(rng() % 2001) - 1000;
    const std::int32_t b = static_cast<std::int32_t>(rng() % 2001) - 1000;
    const std::int32_t c = static_cast<std::int32_t>(rng() % 2001) - 1000;
    const std::int32_t expected = c >= std::max(a, b)   ? std::min(a, b)
                                  : c <= std::min(a, b) ? std::max(a, b)
                                                        : a + b - c;
    ASSERT_EQ(median_predict(a, b, c), expected) << a << " " << b << " " << c;
  }
  // With b - c wrapping the table form decides, not the textbook form.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(median_predict(kMax, kMax, -1), ref_median(kMax, kMax, -1));
  EXPECT_EQ(median_predict(kMax, kMax, -1), -1);
  EXPECT_EQ(median_predict(kMin, kMax, kMin), ref_median(kMin, kMax, kMin));
}

TEST(Coding, KUpdateAndSymbolMapping) {
  EXPECT_EQ(next_k(0, 0), 0u);
  EXPECT_EQ(next_k(0, 6), 2u);
  EXPECT_EQ(next_k(2, 0), 1u);
  EXPECT_EQ(next_k(1, 0), 0u);
  EXPECT_EQ(next_k(15, 3u << 15), 16u);
  EXPECT_EQ(next_k(15, 6u << 15), 17u);
  EXPECT_EQ(next_k_capped(15, 3u << 15, 15), 15u);
  EXPECT_EQ(next_k_capped(7, 1u << 20, 7), 7u);
  for (std::uint32_t x : {0u, 1u, 2u, 3u, 4u, 2097151u, 0xFFFFFFFEu, 0xFFFFFFFFu}) EXPECT_EQ(unzigzag(zigzag(x)), x);
  EXPECT_EQ(zigzag(0xFFFFFFFFu), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(zigzag(0xFFFFFFFEu), std::numeric_limits<std::int32_t>::max());
  // |2 (d - b)| reaches 2^32 and must not wrap.
  EXPECT_EQ(lookahead_input(0, 0, std::numeric_limits<std::int32_t>::min()), std::uint64_t{1} << 31);
  EXPECT_EQ(lookahead_input(5, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()),
            (5u + 2u) / 2);  // d - b wraps to -1
}

}  // namespace
}  // namespace marlet::crx::entropy
