/*
 * Tests decode_qp_table against a worked example, against hand-built bit strings that reach the
 * escape and the k cap, against short inputs that must fail with the data-short message, and
 * against random tables. The random round trips encode with encode_qp_table and decode. They
 * compare the result with the input and check the byte length against the reference decoder's bit
 * count and qp_table_length. Flipped, truncated and random bytes must then give the reference
 * decoder's exact result, whether that is a success or an error.
 */
#include "marlet/src/crx/qp_table.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "marlet/src/crx/coding.hpp"
#include "marlet/src/crx/entropy_testonly.hpp"
#include "marlet/src/crx/encode.hpp"

namespace marlet::crx::quant {
namespace {

using testonly::bits;
using testonly::Bytes;
using testonly::Coefs;
using testonly::qp_sym;
using testonly::ref_decode_qp;

// Whichever way ref_decode_qp ends, decode_qp_table must end the same way: equal values on
// success, and the same error message on failure.
void expect_same_as_reference(const Bytes& data, std::size_t wq, std::size_t hq) {
  const auto ref = ref_decode_qp(data, wq, hq);
  const auto got = decode_qp_table(data, wq, hq);
  if (ref.coefs) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, *ref.coefs);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), ref.error);
  }
}

TEST(DecodeQpTable, WorkedExample) {
  const Bytes data = {0xC0, 0x03, 0x23, 0x80};
  const auto got = decode_qp_table(data, 3, 2);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Outputs are decoded values plus 4, so the third value decodes to 6 and the other five to 0.
  EXPECT_EQ(*got, (Coefs{4, 4, 10, 4, 4, 4}));
  const auto ref = ref_decode_qp(data, 3, 2);
  // ref.bits counts the bits consumed: 25 of the 32 given, so the last seven bits of the final
  // byte are padding.
  EXPECT_EQ(ref.bits, 25u);
}

TEST(DecodeQpTable, AllFoursAreOneBitEach) {
  // Six one-bit values fit in one byte and sixteen fill two, so the two low bits of 0xFC are never
  // read.
  EXPECT_EQ(decode_qp_table(Bytes{0xFC}, 3, 2).value(), Coefs(6, 4));
  EXPECT_EQ(decode_qp_table(Bytes{0xFF, 0xFF}, 4, 4).value(), Coefs(16, 4));
}

TEST(DecodeQpTable, PrefixesEscapesAndTheKCap) {
  // Row of one: x = 3 sets K = 1; 22 zeros with K = 1 is unary (44 plus a
  // bit); K becomes 3; 23 zeros is an escape of 8 bits whatever K is.
  {
    const Bytes data = bits(qp_sym(0, 3) + std::string(22, '0') + "1" + "0" + std::string(23, '0') + "1" + "11001000");
    const auto got = decode_qp_table(data, 3, 1);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, (Coefs{-2 + 4, -2 + 22 + 4, -2 + 22 + 100 + 4}));
    expect_same_as_reference(data, 3, 1);
  }
  // K climbs to 7 and stays there although x = 768 at K = 7 would raise it:
  // the last symbol is read with 7 low bits.
  {
    std::string s;
    Coefs expected;
    std::int32_t value = 0;
    unsigned k = 0;
    // Mirrors the decoder's first row: each value is the previous one plus zigzag(x), stored plus
    // 4, and k follows next_k_capped with cap 7. The decoder's cap must behave the same way for
    // the values to agree.
    for (const std::uint32_t x : {255u, 255u, 255u, 255u, 768u, 100u}) {
      s += qp_sym(k, x);
      value += zigzag(x);
      expected.push_back(value + 4);
      k = next_k_capped(k, x, 7);
    }
    EXPECT_EQ(k, 7u);
    const Bytes data = bits(s);
    // expected.size() columns in a single row, so every symbol goes through the first-row path.
    const auto got = decode_qp_table(data, expected.size(), 1);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, expected);
    expect_same_as_reference(data, expected.size(), 1);
  }
}

TEST(DecodeQpTable, ShortDataFails) {
  struct Case {
    const char* name;
    Bytes data;
    std::size_t wq, hq;
  };
  // Each case needs more bits than its bytes hold. The last case is the worked example without its
  // fourth byte, which leaves 24 bits where 25 are needed.
  const Case cases[] = {
      {"no bytes", {}, 2, 2},
      {"one bit short", {0xFF}, 9, 1},
      {"zeros only", Bytes(4, 0), 100, 50},
      {"cut worked example", {0xC0, 0x03, 0x23}, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decode_qp_table(c.data, c.wq, c.hq);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "QP 表資料不足");
  }
  // Exactly all bits is fine.
  EXPECT_TRUE(decode_qp_table(Bytes{0xFF}, 8, 1).has_value());
  // A zero width returns before any read, so empty data still succeeds for three rows.
  EXPECT_TRUE(decode_qp_table({}, 0, 3).value().empty());
}

TEST(DecodeQpTable, MatchesReferenceAndRoundTrips) {
  std::mt19937_64 rng(17);
  for (int iter = 0; iter < 2000; ++iter) {
    // Single-row tables use only the first-row path, and single-column tables never reach the
    // upper-right lookahead.
    const std::size_t wq = 1 + rng() % 20, hq = 1 + rng() % 6;
    // Smooth tables like a camera's, with occasional jumps.
    Coefs qp(wq * hq);
    std::int32_t base = static_cast<std::int32_t>(rng() % 60);
    for (auto& v : qp) {
      if (rng() % 8 == 0) base = static_cast<std::int32_t>(rng() % 60);
      v = base + static_cast<std::int32_t>(rng() % 3);
    }
    const auto enc = crx::encode::encode_qp_table(qp, wq, hq);
    ASSERT_TRUE(enc.has_value()) << enc.error().message();
    const auto dec = decode_qp_table(*enc, wq, hq);
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    ASSERT_EQ(*dec, qp);
    const auto ref = ref_decode_qp(*enc, wq, hq);
    ASSERT_TRUE(ref.coefs.has_value());
    // The encoder's output is the reference's bit count rounded up to whole bytes, so 25 bits take
    // 4 bytes; qp_table_length must predict the same size.
    EXPECT_EQ(enc->size(), (ref.bits + 7) / 8);
    EXPECT_EQ(crx::encode::qp_table_length(qp, wq, hq).value(), enc->size());

    // A flipped bit, and in about a third of rounds a truncation, give streams that may decode to
    // other values or run short; both decoders must still agree.
    Bytes mutated = *enc;
    if (!mutated.empty()) {
      const std::size_t bit = rng() % (8 * mutated.size());
      mutated[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      if (rng() % 3 == 0) mutated.resize(rng() % mutated.size());
    }
    expect_same_as_reference(mutated, wq, hq);
    Bytes noise(rng() % 16);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    expect_same_as_reference(noise, wq, hq);
    // Stops at the first failing round rather than repeating the failure for all 2000.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace marlet::crx::quant
