/*
 * Unit tests for the CRX header parser. Cmp1 builds a CMP1 payload from named fields, and
 * frame_headers builds a frame's tile, plane and subband headers from size callbacks. Each test
 * changes one field or byte and compares the parsed result or the whole error text, so rewording a
 * message means updating the expected strings here. Table cases name themselves in the failure
 * output.
 */
#include "marlet/src/crx/header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace marlet::crx::header {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian writes with no bounds check; the buffer must already hold pos + 2 or pos + 4 bytes.
void put16(Bytes& b, std::size_t pos, std::uint32_t v) {
  b[pos] = static_cast<std::uint8_t>(v >> 8);
  b[pos + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t pos, std::uint32_t v) {
  put16(b, pos, v >> 16);
  put16(b, pos + 2, v & 0xFFFF);
}

// The defaults describe a supported 4096 × 2160, 12-bit, three-level clip with the extended and
// median flags set and a median of 14; 88 bytes leave room for byte 84.
struct Cmp1 {
  std::uint32_t version = 0x200;
  std::uint32_t width = 4096, height = 2160;
  std::uint32_t n_bits = 12, n_planes = 4, cfa = 0, enc_type = 3, levels = 3;
  std::uint32_t mdat_hdr_size = 868;
  std::size_t size = 88;
  bool extended = true, median_present = true;
  std::uint8_t median = 14;

  Bytes bytes() const {
    Bytes b(size, 0);
    // A field is written only when its last byte fits the chosen size, so a short payload keeps
    // its leading whole fields and zeros elsewhere. Example: at size 36 everything up to byte 32
    // is written, but the flag at 56 and the median at 84 are not.
    auto put = [&](std::size_t pos, auto fn) {
      if (pos < b.size()) fn();
    };
    put(5, [&] { put16(b, 4, version); });
    put(11, [&] { put32(b, 8, width); });
    put(15, [&] { put32(b, 12, height); });
    // The tile size copies the frame size, which matches the single-tile rule.
    put(19, [&] { put32(b, 16, width); });
    put(23, [&] { put32(b, 20, height); });
    put(24, [&] { b[24] = static_cast<std::uint8_t>(n_bits); });
    put(25, [&] { b[25] = static_cast<std::uint8_t>(n_planes << 4 | cfa); });
    put(26, [&] { b[26] = static_cast<std::uint8_t>(enc_type << 4 | levels); });
    put(31, [&] { put32(b, 28, mdat_hdr_size); });
    put(32, [&] { b[32] = extended ? 0x80 : 0x00; });
    put(56, [&] { b[56] = median_present ? 0x40 : 0x00; });
    put(84, [&] { b[84] = median; });
    return b;
  }
};

ImageHeader supported_header(std::uint32_t levels = 3) {
  Cmp1 c;
  c.levels = levels;
  // mdat_hdr_size is set to the real header size for four planes. The result is dereferenced
  // without a check, relying on the defaults to parse.
  c.mdat_hdr_size = static_cast<std::uint32_t>(header_bytes(4, levels));
  return *ImageHeader::parse(c.bytes());
}

// Headers of a frame with the given data sizes: band_size(p, s) and padding
// (p, s); plane sizes are the sums.
Bytes frame_headers(
    std::uint32_t levels, const std::function<std::uint32_t(int, int)>& band_size,
    const std::function<std::uint32_t(int, int)>& padding = [](int, int) { return 0u; }) {
  const int bands = 1 + 3 * static_cast<int>(levels);
  Bytes b(header_bytes(4, levels), 0);
  // The first word holds the tile signature and header size that FrameHeader::parse requires, and
  // the word at 8 holds its fixed field.
  put32(b, 0, 0xFF110010);
  put32(b, 8, 0x00004000);
  put32(b, 12, 1234);  // QP-table size
  put16(b, 16, 6);     // extra size
  // The tile size starts at the QP-table size plus the extra size and has every plane size added;
  // it is written last.
  std::uint64_t tile = 1234 + 6;
  std::size_t pos = kTileHeaderBytes;
  for (int p = 0; p < 4; ++p) {
    const std::size_t plane_pos = pos;
    put32(b, pos, 0xFF120008);
    // Plane flag byte: the index goes in the high nibble, with no partial or other bits set.
    b[pos + 8] = static_cast<std::uint8_t>(p << 4);
    pos += kPlaneHeaderBytes;
    std::uint32_t plane_size = 0;
    for (int s = 0; s < bands; ++s) {
      put32(b, pos, 0xFF130010);
      put32(b, pos + 4, band_size(p, s));
      b[pos + 8] = static_cast<std::uint8_t>(s << 4);
      put16(b, pos + 10, 4 * static_cast<std::uint32_t>(s));  // multiplier
      // -p is written as unsigned, so the base of plane 1 reads back as 0xFFFFFFFF.
      put32(b, pos + 12, static_cast<std::uint32_t>(-p));     // base
      put16(b, pos + 16, padding(p, s));
      plane_size += band_size(p, s);
      pos += kBandHeaderBytes;
    }
    // The plane size is written after its bands are summed; the 32-bit sum wraps as the field
    // would.
    put32(b, plane_pos + 4, plane_size);
    tile += plane_size;
  }
  put32(b, 4, static_cast<std::uint32_t>(tile));
  return b;
}

// Band sizes 8 × (10p + s + 1) differ for every plane and band, and padding (p + s) % 8 stays
// below each size. Example: plane 1, band 3 has size 112 and padding 4.
Bytes standard_frame(std::uint32_t levels = 3) {
  return frame_headers(
      levels, [](int p, int s) { return static_cast<std::uint32_t>(8 * (10 * p + s + 1)); },
      [](int p, int s) { return static_cast<std::uint32_t>((p + s) % 8); });
}

// Reduces a result to "ok" or its error text, so tables can list both kinds of outcome in one
// column.
std::string message_of(const Result<FrameHeader>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(ImageHeaderParse, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(Cmp1&)> change;
    std::string expected;  // "ok" or the message
  };
  // 36 bytes is the least that parse accepts. A zero mdat size and wrong versions share one
  // message, and levels 0 passes because only check_supported refuses it.
  const Case cases[] = {
      {"35 bytes", [](Cmp1& c) { c.size = 35; }, "CMP1 太短"},
      {"36 bytes", [](Cmp1& c) { c.size = 36; }, "ok"},
      {"version 0x200 with header size 0", [](Cmp1& c) { c.mdat_hdr_size = 0; }, "不支援的 CRX 版本 0x200"},
      {"version 0x300", [](Cmp1& c) { c.version = 0x300; }, "不支援的 CRX 版本 0x300"},
      {"version 0x100", [](Cmp1& c) { c.version = 0x100; }, "ok"},
      {"version 0", [](Cmp1& c) { c.version = 0; }, "不支援的 CRX 版本 0x0"},
      {"levels 4", [](Cmp1& c) { c.levels = 4; }, "小波層數超過 3"},
      {"levels 15", [](Cmp1& c) { c.levels = 15; }, "小波層數超過 3"},
      {"levels 0", [](Cmp1& c) { c.levels = 0; }, "ok"},
      {"version before levels", [](Cmp1& c) { c.version = 0x300, c.levels = 4; }, "不支援的 CRX 版本 0x300"},
  };
  for (const auto& c : cases) {
    Cmp1 cmp1;
    c.change(cmp1);
    // Each case starts from the default payload, so only the changed field can decide the result.
    const auto r = ImageHeader::parse(cmp1.bytes());
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.name;
  }
}

TEST(ImageHeaderParse, ReadsEveryField) {
  Cmp1 c;
  c.width = 0x01020304;
  c.height = 0x05060708;
  c.n_bits = 10;
  c.cfa = 2;
  c.levels = 2;
  c.mdat_hdr_size = 0xA0B0C0D0;
  Bytes b = c.bytes();
  put32(b, 16, 0x11223344);  // tile size differs from the frame size
  put32(b, 20, 0x55667788);
  const auto h = ImageHeader::parse(b);
  ASSERT_TRUE(h);
  // Fields are given in declaration order. The tile size comes from the overwritten bytes 16 to
  // 23, enc type 3 and 4 planes come from the defaults, and median 14 comes from byte 84.
  EXPECT_EQ(*h, (ImageHeader{0x200, 0x01020304, 0x05060708, 0x11223344, 0x55667788, 10, 4, 2, 3, 2, 0xA0B0C0D0, 14}));
}

TEST(ImageHeaderParse, MedianBitsNeedEveryCondition) {
  struct Case {
    const char* name;
    std::function<void(Cmp1&)> change;
    std::uint32_t expected;
  };
  // Each case removes one condition, and every failing case falls back to n_bits 12. At 84 bytes,
  // byte 84 is absent; median 0 is taken as read because parse does no range check.
  const Case cases[] = {
      {"all present", [](Cmp1&) {}, 14},
      {"85 bytes", [](Cmp1& c) { c.size = 85; }, 14},
      {"84 bytes", [](Cmp1& c) { c.size = 84; }, 12},
      {"36 bytes", [](Cmp1& c) { c.size = 36; }, 12},
      {"no extended header", [](Cmp1& c) { c.extended = false; }, 12},
      {"no median flag", [](Cmp1& c) { c.median_present = false; }, 12},
      {"three planes", [](Cmp1& c) { c.n_planes = 3; }, 12},
      {"median 0", [](Cmp1& c) { c.median = 0; }, 0},
  };
  for (const auto& c : cases) {
    Cmp1 cmp1;
    c.change(cmp1);
    const auto h = ImageHeader::parse(cmp1.bytes());
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->median_bits, c.expected) << c.name;
  }
}

TEST(ImageHeaderParse, OtherBitsOfTheFlagBytesDoNotMatter) {
  Cmp1 c;
  Bytes b = c.bytes();
  // Only bit 7 of byte 32 and bit 6 of byte 56 count. 0xFF and 0x7F carry the needed bits, 0x7F at
  // byte 32 lacks bit 7, and 0xBF at byte 56 lacks bit 6.
  b[32] = 0xFF;
  b[56] = 0x7F;
  EXPECT_EQ(ImageHeader::parse(b)->median_bits, 14u);
  b[32] = 0x7F;
  EXPECT_EQ(ImageHeader::parse(b)->median_bits, 12u);
  b[32] = 0x80;
  b[56] = 0xBF;
  EXPECT_EQ(ImageHeader::parse(b)->median_bits, 12u);
}

TEST(ImageHeaderCheckSupported, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(ImageHeader&)> change;
    std::string expected;
  };
  const std::string bayer = "只支援 4 個 plane 的 Bayer 影像";
  const std::string depth = "位元深度或 CFA 排列不在支援範圍";
  // Cases that break two fields show which check wins. An odd width also breaks the tile match but
  // reports the Bayer message, bit depth outranks median_bits, and median_bits outranks the size
  // limit.
  const Case cases[] = {
      {"valid", [](ImageHeader&) {}, "ok"},
      {"version 0x100", [](ImageHeader& h) { h.version = 0x100; }, "只支援 CRX version 0x200，這個檔是 0x100"},
      {"three planes", [](ImageHeader& h) { h.n_planes = 3; }, bayer},
      {"odd width before tile", [](ImageHeader& h) { h.f_width = 4095; }, bayer},
      {"odd height",
       [](ImageHeader& h) {
         // The tile height follows the frame height, so only the odd height differs.
         h.f_height = 2161;
         h.tile_height = 2161;
       },
       bayer},
      {"tile width", [](ImageHeader& h) { h.tile_width = 2048; }, "只支援整幀一個 tile"},
      {"tile height", [](ImageHeader& h) { h.tile_height = 1080; }, "只支援整幀一個 tile"},
      {"levels 0", [](ImageHeader& h) { h.levels = 0; },
       "只支援有損小波模式（encType 3、1 到 3 層），這個檔是 encType 3、0 層"},
      {"enc type 2", [](ImageHeader& h) { h.enc_type = 2; },
       "只支援有損小波模式（encType 3、1 到 3 層），這個檔是 encType 2、3 層"},
      {"n_bits 14", [](ImageHeader& h) { h.n_bits = 14; }, "ok"},
      {"n_bits 15", [](ImageHeader& h) { h.n_bits = 15; }, depth},
      {"cfa 3", [](ImageHeader& h) { h.cfa_layout = 3; }, "ok"},
      {"cfa 4", [](ImageHeader& h) { h.cfa_layout = 4; }, depth},
      {"median 1", [](ImageHeader& h) { h.median_bits = 1; }, "ok"},
      {"median 16", [](ImageHeader& h) { h.median_bits = 16; }, "ok"},
      {"median 0", [](ImageHeader& h) { h.median_bits = 0; }, "median_bits 不在支援範圍（1 到 16），這個檔是 0"},
      {"median 17", [](ImageHeader& h) { h.median_bits = 17; }, "median_bits 不在支援範圍（1 到 16），這個檔是 17"},
      {"bit depth before median", [](ImageHeader& h) { h.n_bits = 15, h.median_bits = 0; }, depth},
      {"16384 square", [](ImageHeader& h) { h.f_width = h.tile_width = h.f_height = h.tile_height = 16384; }, "ok"},
      {"too wide", [](ImageHeader& h) { h.f_width = h.tile_width = 16386; },
       "幀尺寸超過 16384 × 16384，這個檔是 16386 × 2160"},
      {"too tall", [](ImageHeader& h) { h.f_height = h.tile_height = 0xFFFFFFFE; },
       "幀尺寸超過 16384 × 16384，這個檔是 4096 × 4294967294"},
      {"median before size", [](ImageHeader& h) { h.f_width = h.tile_width = 16386, h.median_bits = 40; },
       "median_bits 不在支援範圍（1 到 16），這個檔是 40"},
      {"zero size", [](ImageHeader& h) { h.f_width = h.tile_width = h.f_height = h.tile_height = 0; },
       "幀尺寸是 0 × 0，檔頭已損壞"},
      {"zero width", [](ImageHeader& h) { h.f_width = h.tile_width = 0; }, "幀尺寸是 0 × 2160，檔頭已損壞"},
      {"zero height", [](ImageHeader& h) { h.f_height = h.tile_height = 0; }, "幀尺寸是 4096 × 0，檔頭已損壞"},
  };
  for (const auto& c : cases) {
    // supported_header(3) passes, so each case tests only its own change.
    ImageHeader h = supported_header();
    c.change(h);
    const auto r = h.check_supported();
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.name;
  }
}

// What even the developer commands require of a header they do not check
// otherwise: no empty side, nothing a buffer could not be sized from.
TEST(ImageHeaderCheckSize, RefusesEmptyAndHugeFramesAndTiles) {
  struct Case {
    const char* name;
    std::function<void(ImageHeader&)> change;
    std::string expected;
  };
  // check_size ignores version and parity, so an odd, unsupported header passes; zero and huge
  // sides of the frame and the tile each give their own message.
  const Case cases[] = {
      {"valid", [](ImageHeader&) {}, "ok"},
      {"odd and unsupported pass", [](ImageHeader& h) { h.f_width = h.tile_width = 4095, h.version = 0x100; }, "ok"},
      {"frame width 0", [](ImageHeader& h) { h.f_width = 0; }, "幀尺寸是 0 × 2160，檔頭已損壞"},
      {"frame height 0", [](ImageHeader& h) { h.f_height = 0; }, "幀尺寸是 4096 × 0，檔頭已損壞"},
      {"frame height 2^32 - 1", [](ImageHeader& h) { h.f_height = 0xFFFFFFFF; },
       "幀尺寸超過 16384 × 16384，這個檔是 4096 × 4294967295"},
      {"tile width 0", [](ImageHeader& h) { h.tile_width = 0; }, "tile 尺寸是 0 × 2160，檔頭已損壞"},
      {"tile height 0", [](ImageHeader& h) { h.tile_height = 0; }, "tile 尺寸是 4096 × 0，檔頭已損壞"},
      {"huge tile", [](ImageHeader& h) { h.tile_width = 0x80000000; },
       "tile 尺寸超過 16384 × 16384，這個檔是 2147483648 × 2160"},
  };
  for (const auto& c : cases) {
    ImageHeader h = supported_header();
    c.change(h);
    const auto r = h.check_size();
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.expected) << c.name;
  }
}

TEST(ImageHeaderDebugText, OneLineInFieldOrder) {
  // Aggregate initialisation in field order, from version to median_bits.
  const ImageHeader h{512, 4112, 2176, 4112, 2176, 12, 4, 1, 3, 3, 868, 12};
  EXPECT_EQ(h.debug_text(),
            "ImageHeader { version: 512, f_width: 4112, f_height: 2176, tile_width: 4112, tile_height: 2176, "
            "n_bits: 12, n_planes: 4, cfa_layout: 1, enc_type: 3, levels: 3, mdat_hdr_size: 868, median_bits: 12 }");
  // A default header prints every field as 0.
  EXPECT_EQ(ImageHeader{}.debug_text(),
            "ImageHeader { version: 0, f_width: 0, f_height: 0, tile_width: 0, tile_height: 0, n_bits: 0, "
            "n_planes: 0, cfa_layout: 0, enc_type: 0, levels: 0, mdat_hdr_size: 0, median_bits: 0 }");
}

TEST(BandGeometry, Layouts) {
  struct Expect {
    std::size_t w, h;
    std::uint32_t shift;
  };
  struct Case {
    std::uint32_t levels;
    std::size_t w, h;
    std::vector<Expect> bands;
  };
  // Bands are listed low-pass first, then coarse to fine. Example 1 × 1 with two levels: the
  // finest bands are 0 × 1, 1 × 0 and 0 × 0, and the next level again starts from 1 × 1. With 0
  // levels, the band keeps the plane size and shift 3.
  const Case cases[] = {
      {3,
       2048,
       1080,
       {{256, 135, 0},
        {256, 135, 0},
        {256, 135, 0},
        {256, 135, 0},
        {512, 270, 1},
        {512, 270, 1},
        {512, 270, 1},
        {1024, 540, 2},
        {1024, 540, 2},
        {1024, 540, 2}}},
      {1, 2048, 1080, {{1024, 540, 2}, {1024, 540, 2}, {1024, 540, 2}, {1024, 540, 2}}},
      {1, 7, 5, {{4, 3, 2}, {3, 3, 2}, {4, 2, 2}, {3, 2, 2}}},
      {2, 7, 5, {{2, 2, 1}, {2, 2, 1}, {2, 1, 1}, {2, 1, 1}, {3, 3, 2}, {4, 2, 2}, {3, 2, 2}}},
      {2, 1, 1, {{1, 1, 1}, {0, 1, 1}, {1, 0, 1}, {0, 0, 1}, {0, 1, 2}, {1, 0, 2}, {0, 0, 2}}},
      {3,
       0,
       0,
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 2}, {0, 0, 2}, {0, 0, 2}}},
      {0, 9, 3, {{9, 3, 3}}},
  };
  for (const auto& c : cases) {
    std::vector<BandHeader> bands(c.bands.size());
    // Each list is sized from its expectation, so this checks only the geometry and never the
    // count check.
    ASSERT_TRUE(set_band_geometry(bands, c.levels, c.w, c.h));
    for (std::size_t i = 0; i < bands.size(); ++i) {
      EXPECT_EQ(bands[i].width, c.bands[i].w) << c.w << "x" << c.h << " band " << i;
      EXPECT_EQ(bands[i].height, c.bands[i].h) << c.w << "x" << c.h << " band " << i;
      EXPECT_EQ(bands[i].level_shift, c.bands[i].shift) << c.w << "x" << c.h << " band " << i;
    }
  }
}

TEST(BandGeometry, RejectsAMismatchedList) {
  // Seven bands fit two levels, not three or one; thirteen bands fit four levels, which the level
  // limit refuses.
  std::vector<BandHeader> bands(7);
  EXPECT_FALSE(set_band_geometry(bands, 3, 8, 8));
  EXPECT_FALSE(set_band_geometry(bands, 1, 8, 8));
  std::vector<BandHeader> thirteen(13);
  EXPECT_FALSE(set_band_geometry(thirteen, 4, 8, 8));
}

TEST(BigEndianReads, AreBoundsChecked) {
  const Bytes b{0x12, 0x34, 0x56, 0x78, 0x9A};
  EXPECT_EQ(be32(b, 0), 0x12345678u);
  EXPECT_EQ(be32(b, 1), 0x3456789Au);
  EXPECT_FALSE(be32(b, 2));
  EXPECT_FALSE(be32(b, 5));
  // A position of SIZE_MAX must fail rather than wrap into range.
  EXPECT_FALSE(be32(b, static_cast<std::size_t>(-1)));
  EXPECT_EQ(be16(b, 3), 0x789Au);
  EXPECT_FALSE(be16(b, 4));
  EXPECT_FALSE(be16(b, static_cast<std::size_t>(-1)));
  EXPECT_EQ(u8(b, 4), 0x9Au);
  EXPECT_FALSE(u8(b, 5));
  // An empty span fails even at position 0.
  EXPECT_FALSE(be32(std::span<const std::uint8_t>{}, 0));
}

TEST(FrameHeaderParse, ReadsAThreeLevelFrame) {
  const ImageHeader image = supported_header(3);
  Bytes bytes = standard_frame(3);
  // Byte 8 of the first plane header is its flag byte, and bit 0x08 marks the plane as partial.
  bytes[kTileHeaderBytes + 8] |= 0x08;  // plane 0 partial
  const auto fh = FrameHeader::parse(image, bytes);
  ASSERT_TRUE(fh) << fh.error().message();
  EXPECT_EQ(fh->plane_width, 2048u);
  EXPECT_EQ(fh->plane_height, 1080u);
  EXPECT_EQ(fh->qp_table_size, 1234u);
  EXPECT_EQ(fh->extra_size, 6u);
  ASSERT_EQ(fh->planes.size(), 4u);

  // The tile size starts at the QP-table size 1234 plus the extra size 6.
  std::uint32_t plane_offset = 0, tile = 1240;
  for (int p = 0; p < 4; ++p) {
    const PlaneHeader& plane = fh->planes[p];
    EXPECT_EQ(plane.partial, p == 0);
    EXPECT_EQ(plane.rounded_bits, 0u);
    EXPECT_EQ(plane.data_offset, plane_offset) << p;
    ASSERT_EQ(plane.bands.size(), 10u);
    std::uint32_t band_offset = 0;
    for (int s = 0; s < 10; ++s) {
      const BandHeader& band = plane.bands[s];
      const std::uint32_t size = 8 * (10 * p + s + 1);
      EXPECT_EQ(band.data_size, size);
      EXPECT_EQ(band.padding, static_cast<std::uint32_t>((p + s) % 8));
      // Offsets are running sums of the size fields, whatever the padding.
      EXPECT_EQ(band.data_offset, band_offset) << p << "/" << s;
      EXPECT_EQ(band.quantizer_multiplier, 4u * s);
      EXPECT_EQ(band.quantizer_base, static_cast<std::uint32_t>(-p));
      band_offset += size;
    }
    EXPECT_EQ(plane.size, band_offset);
    plane_offset += plane.size;
    tile += plane.size;
  }
  EXPECT_EQ(fh->tile_size, tile);
  // Band 9 is the finest level, half of the 2048 × 1080 plane; band 0 is halved three times, down
  // to 256 × 135.
  EXPECT_EQ(fh->planes[3].bands[9].width, 1024u);
  EXPECT_EQ(fh->planes[3].bands[9].height, 540u);
  EXPECT_EQ(fh->planes[1].bands[0].width, 256u);
  EXPECT_EQ(fh->planes[1].bands[0].height, 135u);
}

TEST(FrameHeaderParse, BytesAfterTheHeadersAreNotRead) {
  for (std::uint32_t levels : {1u, 2u, 3u}) {
    const ImageHeader image = supported_header(levels);
    Bytes bytes = standard_frame(levels);
    const auto exact = FrameHeader::parse(image, bytes);
    ASSERT_TRUE(exact) << levels;
    // Trailing bytes of another value must leave the whole parsed header equal under the defaulted
    // ==.
    bytes.resize(bytes.size() + 100, 0xEE);
    EXPECT_EQ(FrameHeader::parse(image, bytes), exact) << levels;
  }
}

TEST(FrameHeaderParse, DamagedHeaders) {
  struct Case {
    const char* name;
    std::size_t pos;
    std::uint8_t value;
    std::string expected;
  };
  // plane1 skips the tile header and all of plane 0 with its ten bands; band3 is the fourth band
  // header of plane 1.
  const std::size_t plane1 = kTileHeaderBytes + kPlaneHeaderBytes + 10 * kBandHeaderBytes;
  const std::size_t band3 = plane1 + kPlaneHeaderBytes + 3 * kBandHeaderBytes;
  // Each case overwrites one byte of a valid frame. For padding equal to size: band 3 of plane 1
  // has size 112, and writing 112 to the low padding byte leaves the high byte 0.
  const Case cases[] = {
      {"tile signature", 1, 0x12, "tile 檔頭不是 ff11／16"},
      {"tile header size", 3, 0x11, "tile 檔頭不是 ff11／16"},
      {"tile byte 10", 10, 0x00, "tile 檔頭欄位"},
      {"tile byte 8", 8, 0x01, "tile 檔頭欄位"},
      {"tile byte 19", 19, 0x01, "tile 檔頭欄位"},
      {"plane signature", plane1, 0xFE, "plane 檔頭不是 ff12／8"},
      {"plane header size", plane1 + 3, 0x10, "plane 檔頭不是 ff12／8"},
      {"plane number", plane1 + 8, 0x28, "plane 編號"},
      {"plane 1 partial", plane1 + 8, 0x18, "ok"},
      {"plane 1 bit 0", plane1 + 8, 0x19, "ok"},
      {"plane 1 rounded bits", plane1 + 8, 0x1A, "小波模式不支援 rounded bits"},
      {"plane 1 rounded bit 2", plane1 + 8, 0x14, "小波模式不支援 rounded bits"},
      {"plane reserved 9", plane1 + 9, 0x01, "plane 檔頭保留欄位"},
      {"plane reserved 11", plane1 + 11, 0x80, "plane 檔頭保留欄位"},
      {"band signature", band3 + 1, 0x14, "subband 檔頭不是 ff13／16"},
      {"band header size", band3 + 3, 0x08, "subband 檔頭不是 ff13／16"},
      {"band number", band3 + 8, 0x40, "subband 編號"},
      {"band low nibble", band3 + 8, 0x31, "subband 檔頭保留欄位"},
      {"band byte 9", band3 + 9, 0x01, "subband 檔頭保留欄位"},
      {"band byte 18", band3 + 18, 0x01, "subband 檔頭保留欄位"},
      {"padding above size", band3 + 17, 0xFF, "subband 補齊超過大小"},
      {"padding equal to size", band3 + 17, 112, "ok"},
  };
  const ImageHeader image = supported_header(3);
  for (const auto& c : cases) {
    Bytes bytes = standard_frame(3);
    bytes[c.pos] = c.value;
    // Failures carry the bad_frame prefix, and "ok" is left as it is.
    const std::string expected = c.expected == "ok" ? c.expected : "幀檔頭不合法：" + c.expected;
    EXPECT_EQ(message_of(FrameHeader::parse(image, bytes)), expected) << c.name;
  }
}

TEST(FrameHeaderParse, TileFieldBytes10And11) {
  Bytes bytes = standard_frame(3);
  bytes[10] = 0x00;
  // Bytes 10 and 11 then make the field 0x40, which still fails the fixed-field test.
  bytes[11] = 0x40;
  EXPECT_EQ(message_of(FrameHeader::parse(supported_header(3), bytes)), "幀檔頭不合法：tile 檔頭欄位");
}

TEST(FrameHeaderParse, PartialAndIgnoredBitsOfPlaneOne) {
  const ImageHeader image = supported_header(3);
  const std::size_t plane1 = kTileHeaderBytes + kPlaneHeaderBytes + 10 * kBandHeaderBytes;
  // 0x18 and 0x19 set partial and 0x11 does not; bit 0 changes nothing, and plane 0 is unaffected.
  for (std::uint8_t flag : {0x18, 0x19, 0x11}) {
    Bytes bytes = standard_frame(3);
    bytes[plane1 + 8] = flag;
    const auto fh = FrameHeader::parse(image, bytes);
    ASSERT_TRUE(fh);
    EXPECT_EQ(fh->planes[1].partial, (flag & 0x08) != 0);
    EXPECT_FALSE(fh->planes[0].partial);
  }
}

TEST(FrameHeaderParse, EveryTruncationIsAnOrderlyError) {
  for (std::uint32_t levels : {1u, 2u, 3u}) {
    const ImageHeader image = supported_header(levels);
    const Bytes full = standard_frame(levels);
    for (std::size_t n = 0; n < full.size(); ++n) {
      // Every prefix shorter than the full headers must fail with a message.
      const auto r = FrameHeader::parse(image, std::span(full).first(n));
      ASSERT_FALSE(r) << n;
      std::string reason = "太短";
      // Past the tile header, the cut falls inside some plane's block: within its first 12 bytes
      // it cuts the plane header, otherwise a subband header. Example with one level, where
      // per_plane is 92: n = 20 gives in_plane 0 and a plane message, and n = 32 gives 12 and a
      // subband message.
      if (n >= kTileHeaderBytes) {
        const std::size_t per_plane = kPlaneHeaderBytes + kBandHeaderBytes * (1 + 3 * levels);
        const std::size_t in_plane = (n - kTileHeaderBytes) % per_plane;
        reason = in_plane < kPlaneHeaderBytes ? "plane 檔頭被截斷" : "subband 檔頭被截斷";
      }
      EXPECT_EQ(r.error().message(), "幀檔頭不合法：" + reason) << levels << " levels, " << n << " bytes";
    }
  }
}

TEST(FrameHeaderParse, UnsupportedImageFailsFirst) {
  ImageHeader image = supported_header(3);
  image.version = 0x100;
  // An empty frame still reports the version, because the image check runs before any frame byte
  // is read.
  EXPECT_EQ(message_of(FrameHeader::parse(image, Bytes{})), "只支援 CRX version 0x200，這個檔是 0x100");
  image = supported_header(3);
  image.median_bits = 20;
  // The frame here is valid, so only median_bits can fail.
  EXPECT_EQ(message_of(FrameHeader::parse(image, standard_frame(3))),
            "median_bits 不在支援範圍（1 到 16），這個檔是 20");
}

TEST(FrameHeaderParse, HeaderOfTheWrongLevelCount) {
  // A two-level clip reading three-level headers sees plane 1 where its
  // band 7 should be.
  const auto r = FrameHeader::parse(supported_header(2), standard_frame(3));
  EXPECT_EQ(message_of(r), "幀檔頭不合法：plane 檔頭不是 ff12／8");
}

TEST(FrameHeaderParse, SizesSummingPast32BitsAreRejected) {
  const ImageHeader image = supported_header(1);
  // Two bands of 2^31 in one plane reach 2^32.
  const Bytes bands = frame_headers(1, [](int p, int s) { return s < 2 && p == 2 ? 0x80000000u : 8u; });
  EXPECT_EQ(message_of(FrameHeader::parse(image, bands)), "幀檔頭不合法：子頻帶大小總和超過 32 位元");
  // Just below: 2^32 − 1 in total is fine.
  const Bytes edge = frame_headers(1, [](int p, int s) { return p == 0 ? (s == 0 ? 0xFFFFFFFFu - 24 : 8u) : 0u; });
  EXPECT_TRUE(FrameHeader::parse(image, edge));
  // Plane sizes are taken as written; four planes of 2^30 reach 2^32.
  Bytes planes = frame_headers(1, [](int, int) { return 8u; });
  // Offset 4 of each plane header is its size field. The band sums stay 32 and are not compared,
  // so only the plane total of 4 × 2^30 trips the check.
  for (int p = 0; p < 4; ++p)
    put32(planes, kTileHeaderBytes + p * (kPlaneHeaderBytes + 4 * kBandHeaderBytes) + 4, 0x40000000);
  EXPECT_EQ(message_of(FrameHeader::parse(image, planes)), "幀檔頭不合法：plane 大小總和超過 32 位元");
}

TEST(FrameHeaderParse, OddFrameSizeGeometry) {
  Cmp1 c;
  c.width = 14;
  c.height = 10;
  c.levels = 1;
  // 388 is header_bytes(4, 1). The 14 × 10 frame is even, but its 7 × 5 planes are odd.
  c.mdat_hdr_size = 388;
  const ImageHeader image = *ImageHeader::parse(c.bytes());
  const auto fh = FrameHeader::parse(image, frame_headers(1, [](int, int) { return 0u; }));
  ASSERT_TRUE(fh);
  EXPECT_EQ(fh->plane_width, 7u);
  EXPECT_EQ(fh->plane_height, 5u);
  const auto& b = fh->planes[2].bands;
  // This is the same split as the 7 × 5 geometry case: low-pass 4 × 3, then 3 × 3, 4 × 2 and 3 ×
  // 2.
  EXPECT_EQ((std::vector<std::size_t>{b[0].width, b[0].height, b[1].width, b[1].height, b[2].width, b[2].height,
                                      b[3].width, b[3].height}),
            (std::vector<std::size_t>{4, 3, 3, 3, 4, 2, 3, 2}));
}

TEST(FrameHeaderParse, HeaderBytesMatchTheStandardSizes) {
  // 20 + 4 × (12 + 20 × 4) = 388, and each extra level adds 4 × 3 × 20 = 240 bytes.
  EXPECT_EQ(header_bytes(4, 1), 388u);
  EXPECT_EQ(header_bytes(4, 2), 628u);
  EXPECT_EQ(header_bytes(4, 3), 868u);
}

}  // namespace
}  // namespace marlet::crx::header
