/*
 * Checks the quantizer against hand-worked numbers and against a direct definition. step is tested
 * at table points, across the shift-count wrap and at the 32-bit extremes. make_q_steps is tested
 * for its errors, its truncating averages, its table sizes and the clamping of rows past the end,
 * and multiplier for each wrap and clamp case. dequantize, dequantize_row, RowDequantizer::apply
 * and dequantize_in_place are then compared on random shapes with reference_dequantize.
 */
#include "marlet/src/crx/quant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

namespace marlet::crx::quant {
namespace {

using header::BandHeader;

// q = 36 gives 40 unshifted; every 6 below halves the step and every 6 above doubles it, so 30
// gives 20 and 42 gives 80. For negative q, j = q / 6 truncates and only i wraps: −7 has j = −1
// and i = 5, so 72 >> 7 = 0. For 223, j = 37 and i = 1, and 45 << 31 keeps only the top bit.
TEST(Step, Examples) {
  struct Case {
    std::int32_t q;
    std::uint32_t step;
  };
  // clang-format off
  const Case cases[] = {
      {0, 0}, {4, 1}, {30, 20}, {35, 36}, {36, 40}, {41, 72}, {42, 80}, {48, 160}, {60, 640},
      {-1, 1}, {-6, 0}, {-7, 0}, {6, 1}, {24, 10}, {37, 45}, {38, 51}, {39, 57}, {40, 64},
      // Shift counts wrap at 32: q = 228 shifts left by 32, that is by 0.
      {223, 0x80000000u}, {228, 40}, {229, 45},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(step(c.q), c.step) << c.q;
}

TEST(Step, ExtremeValuesAreDefined) {
  // Run under the sanitizers: no overflow and no oversized shift.
  const std::int32_t extremes[] = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                                   -1000000, 1000000};
  // For INT32_MIN, 6j is −2147483646, so q − 6j stays in range before i wraps.
  for (std::int32_t q : extremes) (void)step(q);
  // INT32_MIN: j = −357913941, i = 4 (64), right shift (6 − j) mod 32 = 27.
  EXPECT_EQ(step(std::numeric_limits<std::int32_t>::min()), 64u >> 27);
  // INT32_MAX: j = 357913941, i = 1 (45), left shift (j − 6) mod 32 = 15.
  EXPECT_EQ(step(std::numeric_limits<std::int32_t>::max()), 45u << 15);
}

// Builds a wq-column QP table in which every entry of row r is row_values[r], so a test can set
// whole QP rows at once.
std::vector<std::int32_t> qp_rows_of(std::size_t wq, const std::vector<std::int32_t>& row_values) {
  std::vector<std::int32_t> qp;
  for (std::int32_t v : row_values) qp.insert(qp.end(), wq, v);
  return qp;
}

// qp holds 2 values, the size for an 8 × 4 plane. Width 9 needs 2 columns and height 5 needs 3
// rows, so both mismatch, while a 0 × 0 plane needs exactly the empty table.
TEST(MakeQSteps, Errors) {
  const std::vector<std::int32_t> qp(1 * 2, 4);  // plane 8 × 4
  EXPECT_EQ(make_q_steps(0, qp, 8, 4).error().message(), "小波層數不是 1 到 3");
  EXPECT_EQ(make_q_steps(4, qp, 8, 4).error().message(), "小波層數不是 1 到 3");
  EXPECT_EQ(make_q_steps(1, qp, 9, 4).error().message(), "QP 表大小不符");
  EXPECT_EQ(make_q_steps(1, qp, 8, 5).error().message(), "QP 表大小不符");
  EXPECT_EQ(make_q_steps(1, std::vector<std::int32_t>(3, 4), 8, 4).error().message(), "QP 表大小不符");
  EXPECT_TRUE(make_q_steps(3, qp, 8, 4));
  EXPECT_TRUE(make_q_steps(3, {}, 0, 0));
}

// With 2 or 3 levels, front() is the two- or four-row average table, one column wide here. For
// example, step(−2) is 64 >> 6 = 1.
TEST(MakeQSteps, AveragesTruncateTowardZero) {
  struct Case {
    std::uint32_t levels;
    std::vector<std::int32_t> rows;  // one value per QP row, plane 8 × 2·rows
    std::uint32_t coarsest;          // entry (0, 0) of table 0
  };
  const Case cases[] = {
      {2, {35, 36}, 36},          // average 35
      {2, {-1, 0}, 0},            // 0, not −1 (which would give 1)
      {3, {-1, -1, -1, 0}, 0},    // −3 / 4 = 0
      {3, {-2, -2, -2, -3}, 1},   // −9 / 4 = −2, not −3 (which would give 0)
      {3, {36, 36, 42, 42}, 57},  // 39
  };
  for (const auto& c : cases) {
    const auto qp = qp_rows_of(1, c.rows);
    const auto tables = make_q_steps(c.levels, qp, 8, 2 * c.rows.size());
    ASSERT_TRUE(tables);
    ASSERT_EQ(tables->size(), c.levels);
    EXPECT_EQ(tables->front().values.at(0), c.coarsest) << c.rows[0] << ".." << c.rows.back();
  }
}

// The four-row table has (1080 + 7) / 8 = 135 rows and the two-row table (1080 + 3) / 4 = 270.
// Four-row row 134 averages QP rows 536..539 to 39, while two-row rows 268 and 269 take 36 and 42.
TEST(MakeQSteps, TableSizesAndRowFeeding1080) {
  // Plane 2048 × 1080: Wq = 256, Hq = 540; QP rows 536..539 carry 36, 36, 42, 42.
  const std::size_t wq = 256, hq = 540;
  std::vector<std::int32_t> rows(hq, 4);
  rows[536] = rows[537] = 36;
  rows[538] = rows[539] = 42;
  const auto tables = make_q_steps(3, qp_rows_of(wq, rows), 2048, 1080);
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 3u);
  const QStep& four = (*tables)[0];
  const QStep& two = (*tables)[1];
  const QStep& full = (*tables)[2];
  EXPECT_EQ((std::vector<std::size_t>{four.width, four.height, two.width, two.height, full.width, full.height}),
            (std::vector<std::size_t>{256, 135, 256, 270, 256, 540}));
  EXPECT_EQ(four.values.size(), 256u * 135);
  EXPECT_EQ(four.values[134 * wq + 7], step(39));
  EXPECT_EQ(four.values[133 * wq + 7], step(4));
  EXPECT_EQ(two.values[268 * wq], step(36));
  EXPECT_EQ(two.values[269 * wq + 255], step(42));
  EXPECT_EQ(full.values[539 * wq], step(42));
}

TEST(MakeQSteps, RowsPastTheEndRepeatTheLastRow) {
  // Plane 16 × 10: Hq = 5; the four-row table has 2 rows, row 1 reads QP
  // rows 4, 5, 6, 7, all clamped to 4; the two-row table has 3 rows.
  const auto tables = make_q_steps(3, qp_rows_of(2, {36, 36, 36, 36, 48}), 16, 10);
  ASSERT_TRUE(tables);
  EXPECT_EQ((*tables)[0].height, 2u);
  // Row 0 averages four 36s to step 40; row 1 averages four copies of 48, giving 40 << 2 = 160.
  EXPECT_EQ((*tables)[0].values, (std::vector<std::uint32_t>{40, 40, 160, 160}));
  EXPECT_EQ((*tables)[1].height, 3u);
  EXPECT_EQ((*tables)[1].values, (std::vector<std::uint32_t>{40, 40, 40, 40, 160, 160}));
  EXPECT_EQ((*tables)[2].values.size(), 10u);
}

// Four INT32_MAX values overflow a 32-bit sum; the 64-bit sum divided by 4 gives INT32_MAX back,
// so the averaged entries equal step of the extreme.
TEST(MakeQSteps, ExtremeQpValuesDoNotOverflowTheAverage) {
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  const auto tables = make_q_steps(3, qp_rows_of(1, {big, big, big, big}), 8, 8);
  ASSERT_TRUE(tables);
  EXPECT_EQ((*tables)[0].values[0], step(big));
  EXPECT_EQ((*tables)[1].values[0], step(big));
  const std::int32_t small = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ((*make_q_steps(3, qp_rows_of(1, {small, small, small, small}), 8, 8))[0].values[0], step(small));
}

// Sets only the fields that dequantization reads.
BandHeader band(std::size_t w, std::size_t h, std::uint32_t base, std::uint32_t mult, std::uint32_t shift) {
  BandHeader b;
  b.width = w;
  b.height = h;
  b.quantizer_base = base;
  b.quantizer_multiplier = mult;
  b.level_shift = shift;
  return b;
}

// m is base + ((step × mult) >> 3) in 32 bits, then clamped to 1 .. 0x168000. For example, 0x100 ×
// 1 >> 3 = 0x20 wraps 0xFFFFFFF0 to 0x10, and 0x100000 × 0x10000 wraps to 0, leaving the base 5.
// Also, 0x1000 × 0x1000 >> 3 = 0x200000 exceeds the clamp.
TEST(Dequantize, Multiplier) {
  struct Case {
    const char* name;
    std::uint32_t step, base, mult;
    std::int32_t m;
  };
  const Case cases[] = {
      {"zero fields give 1", 72, 0, 0, 1},
      {"step 72 × 4096", 72, 0, 4096, 36864},
      {"base only", 0, 7, 9, 7},
      {"shift drops low bits", 7, 0, 1, 1},
      {"upper clamp", 0, 0x7FFFFFFF, 0, 0x168000},
      {"just below the clamp", 0, 0x167FFF, 0, 0x167FFF},
      {"negative base", 8, static_cast<std::uint32_t>(-100), 8, 1},
      {"sum wraps", 0x100, 0xFFFFFFF0, 1, 0x10},
      {"product wraps", 0x100000, 5, 0x10000, 5},
      {"large positive sum", 0x1000, 0, 0x1000, 0x168000},
  };
  for (const auto& c : cases) EXPECT_EQ(multiplier(c.step, band(1, 1, c.base, c.mult, 0)), c.m) << c.name;
}

// Step 72 with multiplier 4096 gives m = 36864, so 3 becomes 110592. Zero fields give a raw value
// of 0, which is clamped to 1, so values pass through unchanged.
TEST(Dequantize, WorkedValues) {
  const QStep steps{{72}, 1, 1};
  EXPECT_EQ(dequantize(std::vector<std::int32_t>{3, -2, 0}, band(3, 1, 0, 4096, 0), steps),
            (std::vector<std::int32_t>{110592, -73728, 0}));
  const std::vector<std::int32_t> pass{5, -7, 123456, std::numeric_limits<std::int32_t>::min()};
  EXPECT_EQ(dequantize(pass, band(2, 2, 0, 0, 0), steps), pass);
  // The product wraps at 32 bits.
  EXPECT_EQ(dequantize(std::vector<std::int32_t>{0x7FFFFFFF}, band(1, 1, 2, 0, 0), steps),
            (std::vector<std::int32_t>{-2}));
}

TEST(Dequantize, ColumnsShiftAndRowsClamp) {
  // 3 × 2 table of steps 8, 16, 24 / 32, 40, 48; multiplier 8 makes m = step.
  const QStep steps{{8, 16, 24, 32, 40, 48}, 3, 2};
  const std::vector<std::int32_t> ones(10 * 3, 1);
  // With level shift 2, columns 0..3 use table column 0, columns 4..7 use column 1 and columns
  // 8..9 use column 2; subband row 2 has no table row of its own and reuses row 1.
  EXPECT_EQ(dequantize(ones, band(10, 3, 0, 8, 2), steps),
            (std::vector<std::int32_t>{8,  8,  8,  8,  16, 16, 16, 16, 24, 24,  //
                                       32, 32, 32, 32, 40, 40, 40, 40, 48, 48,  //
                                       32, 32, 32, 32, 40, 40, 40, 40, 48, 48}));
  // Shift 0 past the last table column keeps the last column.
  EXPECT_EQ(dequantize(std::vector<std::int32_t>(5, 1), band(5, 1, 0, 8, 0), steps),
            (std::vector<std::int32_t>{8, 16, 24, 24, 24}));
}

TEST(Dequantize, DegenerateInputsStayInBounds) {
  const BandHeader b = band(4, 2, 3, 8, 1);
  // Empty coefficients return before the table or header is consulted.
  EXPECT_TRUE(dequantize({}, b, QStep{}).empty());
  // No table: steps count as 0, so m is the base.
  EXPECT_EQ(dequantize(std::vector<std::int32_t>{1, 2}, b, QStep{}), (std::vector<std::int32_t>{3, 6}));
  // A table whose values do not match its size is not read.
  EXPECT_EQ(dequantize(std::vector<std::int32_t>{1, 2}, b, QStep{{8}, 3, 3}), (std::vector<std::int32_t>{3, 6}));
  // Width 0 with coefficients: still in bounds.
  EXPECT_EQ(dequantize(std::vector<std::int32_t>{1}, band(0, 0, 9, 0, 0), QStep{{8}, 1, 1}),
            (std::vector<std::int32_t>{9}));
  // A huge level shift reads column 0.
  EXPECT_EQ(dequantize(std::vector<std::int32_t>{1, 1}, band(2, 1, 0, 8, 77), QStep{{8, 16}, 2, 1}),
            (std::vector<std::int32_t>{8, 8}));
}

// The definition, one coefficient at a time.
std::vector<std::int32_t> reference_dequantize(const std::vector<std::int32_t>& c, const BandHeader& b,
                                               const QStep& t) {
  std::vector<std::int32_t> out(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    const std::size_t y = i / b.width, x = i % b.width;
    const std::size_t col = b.level_shift >= 32 ? 0 : x >> b.level_shift;
    // Rows and columns are clamped to the table's last row and column.
    const std::size_t index = t.width * std::min(t.height - 1, y) + std::min(t.width - 1, col);
    // The product and the sum wrap at 32 bits before the signed clamp, as in raw_multiplier.
    std::uint32_t m = b.quantizer_base + ((t.values[index] * b.quantizer_multiplier) >> 3);
    std::int32_t ms = static_cast<std::int32_t>(m);
    if (ms < 1) ms = 1;
    if (ms > 0x168000) ms = 0x168000;
    out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(c[i]) * static_cast<std::uint32_t>(ms));
  }
  return out;
}

TEST(Dequantize, MatchesTheDefinitionOnRandomShapes) {
  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 400; ++round) {
    const std::size_t w = pick(1, 70), h = pick(1, 12);
    // Shifts 0 to 3 reach each scale_blocks specialization in RowDequantizer::apply.
    const std::uint32_t shift = pick(0, 3);
    QStep t;
    t.width = pick(1, 12);
    t.height = pick(1, 8);
    for (std::size_t i = 0; i < t.width * t.height; ++i)
      t.values.push_back(step(static_cast<std::int32_t>(pick(0, 80)) - 10));
    // About a quarter of bases are negative (0 to −50) and a quarter of multipliers go up to
    // 0xFFFF; the rest stay small.
    const BandHeader b =
        band(w, h, pick(0, 3) == 0 ? static_cast<std::uint32_t>(-static_cast<int>(pick(0, 50))) : pick(0, 40),
             pick(0, 3) == 0 ? pick(0, 0xFFFF) : pick(0, 64), shift);
    // Whole bands, bands cut after a few rows, and a ragged last row.
    std::size_t count = w * h;
    if (round % 3 == 1) count = w * pick(1, static_cast<std::uint32_t>(h));
    // A count anywhere from 1 to w × h can end mid-row, so the last row given to dequantize_row
    // and apply can be shorter than w.
    if (round % 3 == 2) count = pick(1, static_cast<std::uint32_t>(w * h));
    std::vector<std::int32_t> c(count);
    // Shifting a random 32-bit value right by 0 to 31 bits mixes full-range and small coefficients
    // of both signs.
    for (auto& v : c) v = static_cast<std::int32_t>(rng()) >> pick(0, 31);
    EXPECT_EQ(dequantize(c, b, t), reference_dequantize(c, b, t)) << "round " << round;
    const std::vector<std::int32_t> expected = reference_dequantize(c, b, t);
    // Each row is its own span, with only its index y to locate its table row.
    for (std::size_t y = 0; y * w < c.size(); ++y) {
      std::vector<std::int32_t> row(c.begin() + static_cast<std::ptrdiff_t>(y * w),
                                    c.begin() + static_cast<std::ptrdiff_t>(std::min(c.size(), (y + 1) * w)));
      dequantize_row(row, y, b, t);
      EXPECT_TRUE(std::equal(row.begin(), row.end(), expected.begin() + static_cast<std::ptrdiff_t>(y * w)))
          << "row " << y << ", round " << round;
    }
    // Row by row into another buffer, rows of one table row repeated.
    RowDequantizer rows(b, t);
    std::vector<std::int32_t> by_rows(c.size());
    // A single instance serves every row, so its cached multiplier row is reused across rows that
    // share a table row and rebuilt when the table row changes.
    for (std::size_t y = 0; y * w < c.size(); ++y)
      rows.apply(c.data() + y * w, by_rows.data() + y * w, y, std::min(w, c.size() - y * w));
    EXPECT_EQ(by_rows, expected) << "row by row, round " << round;
    // Runs last because it overwrites c, which the earlier checks read.
    dequantize_in_place(c, b, t);
    EXPECT_EQ(c, expected) << "in place, round " << round;
  }
}

}  // namespace
}  // namespace marlet::crx::quant
