/*
 * Checks the frame builder with readers of its own. decode_qp decodes a QP table bit by bit, and
 * parse_frame walks the tile, plane and subband headers and their fixed fields. The tests cover
 * the decoder on a worked example, flat tables for several frame sizes, CMP1 field offsets, header
 * sizes, frame layout and padding, the quantizer shape, and rejection of parts that do not fit.
 */
#include "testkit/src/frame_builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testkit {
namespace {

// Big-endian reads through at(), so an offset past the end throws std::out_of_range instead of
// reading past the buffer.
std::uint32_t frame_be16(const std::vector<std::uint8_t>& b, std::size_t p) { return (b.at(p) << 8) | b.at(p + 1); }
std::uint32_t frame_be32(const std::vector<std::uint8_t>& b, std::size_t p) {
  return (frame_be16(b, p) << 16) | frame_be16(b, p + 2);
}

// Test-only QP table decoder written straight from the bitstream rules, to
// check the kit's coded tables independently of the codec.
struct QpDecode {
  std::vector<int> values;
  // This counts every bit the decoder consumes, including bits read past the end of the data.
  std::uint64_t bits_used = 0;
};

QpDecode decode_qp(const std::vector<std::uint8_t>& data, int wq, int hq) {
  std::uint64_t pos = 0;
  auto bit = [&]() -> int {
    const std::uint64_t byte = pos / 8;
    // Bits beyond the data read as 0, so a short table cannot overrun the buffer.
    const int b = byte < data.size() ? (data[byte] >> (7 - pos % 8)) & 1 : 0;
    ++pos;
    return b;
  };
  auto bits = [&](int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  };
  // A unary prefix counts zeros up to the first 1, capped at 64. A prefix of 23 or more is
  // followed by 8 raw bits; otherwise the value is (q << k) plus k raw bits. With k = 0, a lone 1
  // bit decodes to 0.
  auto symbol = [&](int k) {
    int q = 0;
    while (bit() == 0 && q < 64) ++q;
    return q >= 23 ? bits(8) : (q << k) + bits(k);
  };
  // Maps 0, 1, 2, 3, 4 to 0, -1, 1, -2, 2.
  auto zz = [](int x) { return x % 2 == 0 ? x / 2 : -(x + 1) / 2; };
  // k rises by one for each of x >> k > 2 and x >> k > 5, and falls by one when x is below half of
  // 2^k. At k = 0 with x = 0, k stays 0.
  auto next = [](int k, int x) { return k + ((x >> k) > 2) + ((x >> k) > 5) - (x < ((1 << k) >> 1)); };
  QpDecode out;
  // Each row has a spare entry on both sides; index 0 is the left neighbour of the first value.
  std::vector<int> prev(wq + 2, 0), cur(wq + 2, 0);
  int k = 0;
  for (int y = 0; y < hq; ++y) {
    // A later row's left neighbour starts as the first value of the row above.
    cur[0] = y == 0 ? 0 : prev[1];
    for (int p = 1; p <= wq; ++p) {
      const int x = symbol(k);
      int v;
      // In the first row, each value is the one to its left plus the signed difference, and x
      // itself drives k.
      if (y == 0) {
        cur[p] = cur[p - 1] + zz(x);
        v = x;
      } else {
        const int a = cur[p - 1], b = prev[p], c = prev[p - 1], e = b - c;
        // Two sign comparisons against e = b − c pick the predictor. Indices 0 and 1 give a + b −
        // c, 2 gives a and 3 gives b.
        const int i = 2 * ((c < a) != (e < 0)) + ((a < b) != (e < 0));
        const int pred[4] = {a + e, a + e, a, b};
        cur[p] = pred[i] + zz(x);
        // Except in the last column, k adapts on the mean of x and twice the difference between
        // the next value above and the one directly above.
        v = p == wq ? x : (x + std::abs(2 * (prev[p + 1] - b))) / 2;
      }
      k = std::min(next(k, v), 7);
    }
    // Decoded values are offset by 4, so a table of zero differences reads as all 4s.
    for (int p = 1; p <= wq; ++p) out.values.push_back(cur[p] + 4);
    std::swap(prev, cur);
  }
  out.bits_used = pos;
  return out;
}

TEST(QpTable, TestDecoderFollowsTheWorkedExample) {
  // 3 × 2 values that use 25 of the 32 bits, leaving 7 bits of padding.
  const QpDecode d = decode_qp({0xC0, 0x03, 0x23, 0x80}, 3, 2);
  EXPECT_EQ(d.values, (std::vector<int>{4, 4, 10, 4, 4, 4}));
  EXPECT_EQ(d.bits_used, 25u);
}

TEST(QpTable, FlatTableDecodesToFoursAndFillsItsBytes) {
  struct Case {
    std::uint32_t f_width, f_height;
    std::size_t bytes;
  };
  // Plane 20 x 6: 3 x 3 values, 9 bits. Plane 16 x 4: 2 x 2, 4 bits.
  // Plane 2056 x 1088 (a camera's 4K frame): 257 x 544 values. Plane 32 x 16: 4 x 8.
  const Case cases[] = {{40, 12, 2}, {32, 8, 1}, {2, 2, 1}, {4112, 2176, (257 * 544 + 7) / 8}, {64, 32, 4}};
  for (const auto& c : cases) {
    ImageParams image;
    image.f_width = c.f_width;
    image.f_height = c.f_height;
    const auto table = flat_qp_table(image);
    const int wq = static_cast<int>((image.plane_width() + 7) / 8),
              hq = static_cast<int>((image.plane_height() + 1) / 2);
    ASSERT_EQ(table.size(), c.bytes) << c.f_width << "x" << c.f_height;
    const QpDecode d = decode_qp(table, wq, hq);
    EXPECT_EQ(d.values, std::vector<int>(static_cast<std::size_t>(wq * hq), 4));
    // In a flat table each value takes exactly one bit.
    EXPECT_EQ(d.bits_used, static_cast<std::uint64_t>(wq * hq));
    // Padding bits are zero.
    const std::uint64_t bits = static_cast<std::uint64_t>(wq) * hq;
    if (bits % 8 != 0) {
      // The mask covers the low 8 − bits % 8 bits of the last byte; for 9 bits that is 0x7F.
      EXPECT_EQ(table.back() & ((1u << (8 - bits % 8)) - 1), 0u);
    }
  }
}

TEST(Cmp1, FieldsSitAtTheirOffsets) {
  ImageParams image;
  image.f_width = 4128;
  image.f_height = 2192;
  image.n_bits = 14;
  image.cfa_layout = 2;
  image.levels = 2;
  image.median_bits = 12;
  image.header_tail = 5;
  const auto p = cmp1_payload(image);
  ASSERT_EQ(p.size(), 88u);
  EXPECT_EQ(frame_be16(p, 4), 0x200u);
  EXPECT_EQ(frame_be32(p, 8), 4128u);
  EXPECT_EQ(frame_be32(p, 12), 2192u);
  EXPECT_EQ(frame_be32(p, 16), 4128u);
  EXPECT_EQ(frame_be32(p, 20), 2192u);
  EXPECT_EQ(p[24], 14);
  // 4 in the high nibble and layout 2 in the low nibble.
  EXPECT_EQ(p[25], 0x42);
  EXPECT_EQ(p[26], 0x32);
  // 628 = 20 + 4 × (12 + 20 × 7) for 2 levels, plus the 5-byte tail.
  EXPECT_EQ(frame_be32(p, 28), 628u + 5u);
  EXPECT_EQ(p[32] & 0x80, 0x80);
  EXPECT_EQ(p[56] & 0x40, 0x40);
  EXPECT_EQ(p[84], 12);

  image.extended = false;
  const auto s = cmp1_payload(image);
  ASSERT_EQ(s.size(), 36u);
  // The short form stops at 36 bytes, and byte 32, set only in the extended form, stays 0.
  EXPECT_EQ(s[32], 0);
}

TEST(Cmp1, StandardHeaderSizes) {
  ImageParams image;
  // For 1 level, 20 + 4 × (12 + 20 × 4) = 388; each further level adds 4 × 3 × 20 = 240.
  for (auto [levels, size] : {std::pair{1u, 388u}, {2u, 628u}, {3u, 868u}}) {
    image.levels = levels;
    EXPECT_EQ(image.mdat_hdr_size(), size);
  }
}

// Test-only reading of the headers the kit writes.
struct ParsedBand {
  // base is read unsigned, so negative bases show as their two's complement.
  std::uint32_t size, padding, multiplier, base, index;
};
struct ParsedPlane {
  std::uint32_t size;
  std::uint8_t flags;
  std::vector<ParsedBand> bands;
};
struct ParsedFrame {
  std::uint32_t tile, qp, extra;
  std::vector<ParsedPlane> planes;
  std::size_t headers_end;
};

// Expects bands subband headers per plane. Marker and zero-field mismatches are recorded as
// non-fatal failures, so parsing carries on and positions keep advancing.
ParsedFrame parse_frame(const std::vector<std::uint8_t>& f, std::uint32_t bands) {
  ParsedFrame out{};
  EXPECT_EQ(frame_be32(f, 0), 0xFF110010u);
  out.tile = frame_be32(f, 4);
  EXPECT_EQ(frame_be32(f, 8), 0x4000u);
  out.qp = frame_be32(f, 12);
  out.extra = frame_be16(f, 16);
  EXPECT_EQ(frame_be16(f, 18), 0u);
  std::size_t pos = 20;
  for (int p = 0; p < 4; ++p) {
    ParsedPlane plane{};
    EXPECT_EQ(frame_be32(f, pos), 0xFF120008u);
    plane.size = frame_be32(f, pos + 4);
    plane.flags = f.at(pos + 8);
    EXPECT_EQ(plane.flags >> 4, p);
    // The three bytes after the flag byte must be zero.
    EXPECT_EQ(frame_be16(f, pos + 9) | f.at(pos + 11), 0u);
    pos += 12;
    for (std::uint32_t s = 0; s < bands; ++s) {
      EXPECT_EQ(frame_be32(f, pos), 0xFF130010u);
      // Fields in ParsedBand order: padded size at +4, padding at +16, multiplier at +10, base at
      // +12, index byte at +8.
      ParsedBand b{frame_be32(f, pos + 4), frame_be16(f, pos + 16), frame_be16(f, pos + 10), frame_be32(f, pos + 12),
                   static_cast<std::uint32_t>(f.at(pos + 8))};
      EXPECT_EQ(b.index, s << 4);
      EXPECT_EQ(f.at(pos + 9), 0);
      EXPECT_EQ(frame_be16(f, pos + 18), 0u);
      plane.bands.push_back(b);
      pos += 20;
    }
    out.planes.push_back(plane);
  }
  out.headers_end = pos;
  return out;
}

TEST(AssembleFrame, SizesAndPaddingAddUp) {
  ImageParams image;
  image.f_width = 96;
  image.f_height = 64;
  image.levels = 3;
  image.header_tail = 3;
  FrameParts parts = blank_frame(image);
  parts.header_tail = {0xA1, 0xA2, 0xA3};
  parts.extra = {1, 2, 3, 4, 5, 6};
  parts.partial = {true, false, true, false};
  // Subband lengths 0..9 in plane 1 give padding 0, 7, 6, ..., 1, 0, 7.
  for (std::size_t s = 0; s < 10; ++s) parts.bands[1][s].assign(s, static_cast<std::uint8_t>(0x10 + s));
  // Base -4 should read back as 0xFFFFFFFC.
  parts.quant[2][4] = BandQuant{2, -4};

  const auto frame = assemble_frame(image, parts);
  ASSERT_TRUE(frame) << frame.error().message();
  const ParsedFrame h = parse_frame(*frame, 10);
  // The 3-byte tail lies outside the standard headers, so the headers end at standard_header_size
  // while the data starts at mdat_hdr_size.
  EXPECT_EQ(h.headers_end, image.standard_header_size());
  EXPECT_EQ(frame->size(), image.mdat_hdr_size() + h.tile);
  std::uint64_t planes = 0;
  for (const auto& p : h.planes) planes += p.size;
  EXPECT_EQ(h.tile, h.qp + h.extra + planes);
  EXPECT_EQ(h.qp, flat_qp_table(image).size());
  EXPECT_EQ(h.extra, 6u);
  // The partial flag is 0x08 in the low nibble, next to the plane index in the high nibble.
  EXPECT_EQ(h.planes[0].flags & 0x0F, 0x08);
  EXPECT_EQ(h.planes[1].flags & 0x0F, 0x00);
  EXPECT_EQ(h.planes[2].flags & 0x0F, 0x08);
  EXPECT_EQ(h.planes[2].bands[4].multiplier, 2u);
  EXPECT_EQ(h.planes[2].bands[4].base, 0xFFFFFFFCu);

  std::uint32_t sum = 0;
  for (std::size_t s = 0; s < 10; ++s) {
    const ParsedBand& b = h.planes[1].bands[s];
    EXPECT_EQ(b.size % 8, 0u);
    EXPECT_EQ(b.size - b.padding, s);
    EXPECT_LE(b.padding, 7u);
    sum += b.size;
  }
  EXPECT_EQ(h.planes[1].size, sum);
  // Plane 0 holds only empty subbands, so its size is 0.
  EXPECT_EQ(h.planes[0].size, 0u);

  // Tail, QP table, extra and plane 1's data sit where the layout says.
  const std::size_t hdr = image.mdat_hdr_size();
  // The tail sits between the end of the headers and mdat_hdr_size.
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin() + h.headers_end, frame->begin() + hdr), parts.header_tail);
  EXPECT_TRUE(std::equal(parts.qp_table.begin(), parts.qp_table.end(), frame->begin() + hdr));
  const std::size_t extra_at = hdr + h.qp;
  EXPECT_TRUE(std::equal(parts.extra.begin(), parts.extra.end(), frame->begin() + extra_at));
  std::size_t at = extra_at + h.extra;
  for (std::size_t s = 0; s < 10; ++s) {
    const ParsedBand& b = h.planes[1].bands[s];
    // Each subband's bytes are followed by zero padding.
    for (std::size_t i = 0; i < b.size; ++i) EXPECT_EQ((*frame)[at + i], i < s ? 0x10 + s : 0) << s << " " << i;
    at += b.size;
  }
  // Planes 0, 2 and 3 have only empty subbands, so plane 1's data runs straight from the extra
  // area to the end of the frame.
  EXPECT_EQ(at, frame->size());
}

TEST(AssembleFrame, CameraQuantizerShape) {
  const auto q = camera_quantizers(3);
  // 1 + 3 × 3 = 10 subbands for 3 levels.
  ASSERT_EQ(q[0].size(), 10u);
  // The low band and the three level-0 bands have multiplier 0.
  for (int s = 0; s < 4; ++s) EXPECT_EQ(q[0][s].multiplier, 0) << s;
  EXPECT_EQ(q[0][0].base, 1);
  EXPECT_EQ(q[0][7].multiplier, 4);
  EXPECT_EQ(q[0][8].multiplier, 8);
  EXPECT_EQ(q[0][9].multiplier, 16);
  EXPECT_EQ(q[3][9].base, -4);
  EXPECT_EQ(camera_quantizers(1)[2].size(), 4u);
}

TEST(AssembleFrame, RejectsPartsThatDoNotFit) {
  ImageParams image;
  image.f_width = 64;
  image.f_height = 32;
  image.levels = 2;
  struct Case {
    const char* what;
    void (*damage)(FrameParts&);
  };
  const Case cases[] = {
      {"band count", [](FrameParts& p) { p.bands[3].pop_back(); }},
      {"quantizer count", [](FrameParts& p) { p.quant[0].push_back({}); }},
      {"tail length", [](FrameParts& p) { p.header_tail.push_back(0); }},
      {"extra over 16 bits", [](FrameParts& p) { p.extra.assign(65536, 0); }},
  };
  for (const auto& c : cases) {
    FrameParts parts = blank_frame(image);
    c.damage(parts);
    // Each case damages one part of an otherwise valid blank frame.
    EXPECT_FALSE(assemble_frame(image, parts)) << c.what;
  }
  FrameParts ok = blank_frame(image);
  // 65,535 bytes is the largest extra area accepted; one more is rejected above.
  ok.extra.assign(65535, 7);
  EXPECT_TRUE(assemble_frame(image, ok));
}

}  // namespace
}  // namespace testkit
