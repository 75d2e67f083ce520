/*
 * Tests the frame layer against frames that a test kit builds from a ClipSpec. Decoding then
 * encoding must give back the frame's bytes. Lossless frames must rebuild the kit's scene exactly,
 * and coded frames must stay within a computed quantization bound. decode_into must give what
 * decode_frame then reconstruct_into give (the same picture or the same first error) at any pool
 * size, and decode_reduced must match a slow reference built from the full decode's kept subbands.
 * The small helpers derive the image header, the frame bytes and the expected picture from one
 * spec, and overwrite big-endian header fields to damage frames.
 */
#include "marlet/src/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "testkit/src/clip.hpp"
#include "marlet/src/container.hpp"
#include "marlet/src/crx/convert.hpp"
#include "marlet/src/crx/idwt.hpp"
#include "marlet/src/crx/quant.hpp"
#include "marlet/src/crx/encode.hpp"
#include "marlet/src/parallel.hpp"
#include "testkit/src/frame_builder.hpp"
#include "testkit/src/scene.hpp"

namespace marlet::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testkit::ClipSpec;
using testkit::FrameContent;

// With margin 0 the spec's width and height are the frame's own. The container test shows a margin
// of 8 turning a 96-wide spec into a 104-wide frame.
ClipSpec kit_spec(std::uint32_t f_width, std::uint32_t f_height, std::uint32_t levels, bool partial = true,
                  FrameContent content = FrameContent::scene) {
  ClipSpec spec;
  spec.width = f_width;
  spec.height = f_height;
  spec.margin = 0;
  spec.levels = levels;
  spec.partial = partial;
  spec.content = content;
  return spec;
}

// Parses the cmp1 payload the kit would store with the codec's own parser. Every test that uses it
// assumes parsing succeeds.
ImageHeader image_of(const ClipSpec& spec) {
  return ImageHeader::parse(testkit::cmp1_payload(testkit::image_params(spec))).value();
}

// kit_frames(spec) gives a function of the frame number. Different indices give different frames
// of the same clip, so tests pick an index to vary the content.
Bytes kit_frame(const ClipSpec& spec, std::uint32_t index = 0) { return testkit::kit_frames(spec)(index).value(); }

// The kit's own picture: its planes assembled as the codec assembles them.
std::vector<std::uint16_t> kit_scene(const ClipSpec& spec, std::uint32_t index = 0) {
  // The expected picture is built from the kit's own planes and never passes through a frame
  // decode. A decode that matches it therefore checks the codec, not the kit's agreement with
  // itself.
  const auto params = testkit::image_params(spec);
  const testkit::Planes planes = testkit::scene_planes(params, spec.seed, index);
  return crx::convert::planes_to_bayer_sized(image_of(spec), planes, params.plane_width(), params.plane_height())
      .value();
}

// Reads most significant byte first. at() bounds-checks, so a field aimed past the frame throws
// instead of reading beyond it.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 | std::uint32_t{b.at(at + 2)} << 8 |
         b.at(at + 3);
}
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  // i = 0 writes bits 31..24 first, so the field ends up big-endian.
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_be16(Bytes& b, std::size_t at, std::uint32_t v) {
  // Only the low 16 bits of v are written: 0x10000 stores as 00 00.
  b.at(at) = static_cast<std::uint8_t>(v >> 8);
  b.at(at + 1) = static_cast<std::uint8_t>(v);
}

// Byte position of the header of plane p, subband s (s = -1: the plane header).
std::size_t header_at(const ImageHeader& image, std::size_t p, int s) {
  // Each plane has one low-pass subband plus three per level, e.g. 10 subbands at 3 levels.
  const std::size_t bands = 1 + 3 * std::size_t{image.levels};
  // A 20-byte tile header comes first, then per plane a 12-byte plane header and 20 bytes per
  // subband header. At 3 levels the plane stride is 12 + 200 = 212, so plane 1, subband 4 sits at
  // 20 + 212 + 12 + 80 = 324. Tests add 4 to reach a 32-bit size field and 16 to reach a 16-bit
  // padding count.
  return 20 + p * (12 + 20 * bands) + (s < 0 ? 0 : 12 + 20 * static_cast<std::size_t>(s));
}

// Largest error the quantization of a frame can put into each Bayer sample:
// every coefficient is off by at most half its step, each synthesis filter
// passes an error with gain at most 1 per output sample (so a plane sample
// collects at most the sum over its subbands), each level's integer
// rounding adds at most 6, and the colour transform mixes the planes with
// its weights plus its own rounding.
struct ErrorBound {
  double red, green, blue;
};

// Sums, per plane, half the largest quantizer step of each of its subbands, then adds the
// per-level rounding, then mixes the planes into one bound per Bayer colour.
ErrorBound quantization_bound(const DecodedFrame& frame) {
  const auto steps =
      crx::quant::make_q_steps(frame.image.levels, frame.qp_table, frame.header.plane_width, frame.header.plane_height)
          .value();
  std::array<double, 4> plane{};
  for (std::size_t p = 0; p < 4; ++p) {
    const auto& bands = frame.header.planes[p].bands;
    for (std::size_t s = 0; s < bands.size(); ++s) {
      // Starting at 1 keeps a subband whose steps all give smaller multipliers from adding a
      // negative or zero-step error term.
      std::int32_t largest = 1;
      // Subband 0 and the first level's three detail subbands (1 to 3) share steps[0]. Subbands 4
      // to 6 use steps[1] and 7 to 9 use steps[2], since (s − 1) / 3 counts levels from 0.
      for (std::uint32_t v : steps[s == 0 ? 0 : (s - 1) / 3].values)
        largest = std::max(largest, crx::quant::multiplier(v, bands[s]));
      // Integer halving: a largest multiplier of 7 adds 3 to the plane's bound.
      plane[p] += largest / 2;
    }
    plane[p] += 6.0 * frame.image.levels;
  }
  // g is twice plane 0's bound plus the weighted bounds of planes 1 and 3, with 2 for rounding.
  // The green bound averages g with plane 2's bound and adds 1. Red and blue each mix plane 0 with
  // one other plane.
  const double g = 2 * (plane[0] + (168 * plane[1] + 585 * plane[3]) / 1024) + 2;
  return {plane[0] + 1510.0 / 1024 * plane[3] + 1, (plane[2] + g) / 2 + 1, plane[0] + 1927.0 / 1024 * plane[1] + 1};
}

// Reduced image the slow way: the kept subbands of the full decode,
// dequantized and synthesized at full height, then assembled.
std::vector<std::uint16_t> reduced_reference(const DecodedFrame& frame, std::uint32_t drop, std::size_t& width,
                                             std::size_t& height) {
  // drop is clamped to the level count: levels 3 with drop 1000 keeps 0 levels.
  const std::size_t levels = frame.image.levels, kept = levels - std::min<std::size_t>(drop, levels);
  const auto steps =
      crx::quant::make_q_steps(frame.image.levels, frame.qp_table, frame.header.plane_width, frame.header.plane_height)
          .value();
  const auto& bands0 = frame.header.planes[0].bands;
  // With every level kept the size is the plane's. With none kept it is subband 0's. Otherwise
  // width comes from subband 3·kept + 2 and height from subband 3·kept + 1, the first dropped
  // level's: levels 3, drop 1 → kept 2 → subbands 8 and 7.
  width = kept == levels ? frame.header.plane_width : kept == 0 ? bands0[0].width : bands0[3 * kept + 2].width;
  height = kept == levels ? frame.header.plane_height : kept == 0 ? bands0[0].height : bands0[3 * kept + 1].height;
  std::vector<std::vector<std::int32_t>> planes;
  for (std::size_t p = 0; p < 4; ++p) {
    std::vector<std::vector<std::int32_t>> bands;
    std::vector<crx::idwt::Size> sizes;
    // Keeps subband 0 plus three per kept level. With kept 0 only the low-pass subband is
    // synthesized.
    for (std::size_t s = 0; s <= 3 * kept; ++s) {
      const auto& band = frame.header.planes[p].bands[s];
      // Dequantizes with the same step-set choice as quantization_bound, so subband s uses the
      // steps of its level.
      bands.push_back(crx::quant::dequantize(frame.coefficients[p][s], band, steps[s == 0 ? 0 : (s - 1) / 3]));
      sizes.push_back({band.width, band.height});
    }
    planes.push_back(crx::idwt::inverse(bands, sizes, width, height).value());
  }
  // Each plane sample becomes one sample of a 2 × 2 Bayer cell, so the result is 2·width ×
  // 2·height. The reduced-decode test compares against exactly those sizes.
  return crx::convert::planes_to_bayer_sized(frame.image, planes, width, height).value();
}

// Frame sizes whose planes give subbands of widths and heights 0 to 3 as
// well as larger odd and even ones, at every level count.
constexpr std::pair<std::uint32_t, std::uint32_t> kShapes[] = {{2, 2},   {4, 2},   {6, 6},   {2, 14},  {10, 6},
                                                               {14, 10}, {18, 34}, {64, 32}, {66, 38}, {128, 70}};

// Round trip over every shape, level count, partial flag and content kind. encode_frame must give
// back the kit's bytes, and decoding those must give an equal record.
TEST(KitFrames, DecodeAndEncodeGiveBackTheBytesForEveryShape) {
  for (auto [w, h] : kShapes)
    for (std::uint32_t levels : {1u, 2u, 3u})
      for (bool partial : {false, true})
        for (FrameContent content : {FrameContent::scene, FrameContent::lossless}) {
          SCOPED_TRACE(::testing::Message() << w << "x" << h << " levels " << levels << " partial " << partial
                                            << " lossless " << (content == FrameContent::lossless));
          ClipSpec spec = kit_spec(w, h, levels, partial, content);
          // (w + h) % 5 and (w × h) % 7 range over 0..4 and 0..6, so both empty and non-empty
          // tails and extra areas occur: 64 × 32 gives a tail of 1 and 4 extra bytes.
          spec.header_tail = (w + h) % 5;
          spec.extra_bytes = (w * h) % 7;
          const ImageHeader image = image_of(spec);
          // Frame `levels` of the clip is used, so each level count decodes a different frame.
          const Bytes bytes = kit_frame(spec, levels);
          const auto decoded = decode_frame(image, bytes);
          ASSERT_TRUE(decoded) << decoded.error().message();
          EXPECT_EQ(decoded->header.planes[0].partial, partial);
          // Plane 2 is never partial, whatever the spec asks.
          EXPECT_EQ(decoded->header.planes[2].partial, false);
          EXPECT_EQ(decoded->header_tail.size(), spec.header_tail);
          EXPECT_EQ(decoded->extra.size(), spec.extra_bytes);
          const auto encoded = encode_frame(*decoded);
          ASSERT_TRUE(encoded) << encoded.error().message();
          EXPECT_EQ(*encoded, bytes);
          const auto again = decode_frame(image, *encoded);
          ASSERT_TRUE(again);
          EXPECT_EQ(*again, *decoded);
        }
}

// Lossless content must come back sample for sample, through every reconstruct form.
TEST(KitFrames, LosslessFramesRebuildTheSceneExactly) {
  for (auto [w, h] : kShapes)
    for (std::uint32_t levels : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " levels " << levels);
      // Partial planes are used at 1 and 3 levels, full ones at 2.
      ClipSpec spec = kit_spec(w, h, levels, levels != 2, FrameContent::lossless);
      // Cycles the CFA layout over 0..3 with the shape and level count: 66 × 38 at 2 levels gives
      // (33 + 2) % 4 = 3.
      spec.cfa = (w / 2 + levels) % 4;
      const auto decoded = decode_frame(image_of(spec), kit_frame(spec, 3));
      ASSERT_TRUE(decoded) << decoded.error().message();
      const auto samples = reconstruct(*decoded);
      ASSERT_TRUE(samples) << samples.error().message();
      EXPECT_EQ(*samples, kit_scene(spec, 3));
      // The by-move overload is given a copy so *decoded stays usable for the later calls.
      DecodedFrame used_up = *decoded;
      EXPECT_EQ(reconstruct(std::move(used_up)).value(), *samples) << "taking the frame over";
      // 0xDEAD fill: matching the picture proves reconstruct_into writes every sample of an
      // uninitialized buffer.
      std::vector<std::uint16_t> into(samples->size(), 0xDEAD);
      ASSERT_TRUE(reconstruct_into(DecodedFrame(*decoded), into));
      EXPECT_EQ(into, *samples) << "into a buffer";
      into.pop_back();
      // One sample short must be refused, with a message giving the buffer's size and the frame's
      // dimensions.
      const auto short_buffer = reconstruct_into(DecodedFrame(*decoded), into);
      ASSERT_FALSE(short_buffer);
      EXPECT_EQ(short_buffer.error().message(), fmt::format("畫面緩衝區有 {} 個樣本，不是 {} × {}", into.size(),
                                                            decoded->image.f_width, decoded->image.f_height));
    }
}

// Lossy frames are checked sample by sample against the per-colour bound of quantization_bound,
// and on average against a quarter of the green bound.
TEST(KitFrames, CodedFramesMatchTheSceneWithinTheQuantizationError) {
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{66, 38}, {128, 70}, {400, 226}})
    for (std::uint32_t levels : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " levels " << levels);
      const ClipSpec spec = kit_spec(w, h, levels);
      const ImageHeader image = image_of(spec);
      const auto decoded = decode_frame(image, kit_frame(spec, 1));
      ASSERT_TRUE(decoded) << decoded.error().message();
      const auto samples = reconstruct(*decoded);
      ASSERT_TRUE(samples);
      const auto scene = kit_scene(spec, 1);
      ASSERT_EQ(samples->size(), scene.size());
      const ErrorBound bound = quantization_bound(*decoded);
      const auto layout = crx::convert::cell_layout(image.cfa_layout);
      // Indexed like cell_layout's four cells, the two green cells sharing one bound.
      const double limits[4] = {bound.red, bound.green, bound.green, bound.blue};
      double sum = 0;
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          const std::size_t at = y * w + x;
          const int diff = std::abs(int{(*samples)[at]} - int{scene[at]});
          sum += diff;
          // Finds the cell whose row and column parity match (x, y) and applies that cell's colour
          // limit.
          for (int k = 0; k < 4; ++k)
            if (layout[k].row == y % 2 && layout[k].column == x % 2) {
              ASSERT_LE(diff, limits[k]) << "sample " << x << "," << y;
            }
        }
      // Most of the picture is far closer than the worst case.
      EXPECT_LT(sum / scene.size(), bound.green / 4);
    }
}

// Frames are deterministic in spec and index, while the index and the seed each change the bytes.
TEST(KitFrames, SameOptionsSameBytesAndTheBallMoves) {
  const ClipSpec spec = kit_spec(256, 128, 3);
  EXPECT_EQ(kit_frame(spec, 2), kit_frame(spec, 2));
  EXPECT_NE(kit_frame(spec, 2), kit_frame(spec, 3));
  ClipSpec other = spec;
  other.seed = 9;
  EXPECT_NE(kit_frame(spec, 2), kit_frame(other, 2));
  // The pictures of two frames differ where the ball was and where it is, not
  // in the noise level of the rest.
  const auto a = kit_scene(spec, 0), b = kit_scene(spec, 10);
  std::size_t far = 0;
  // Counts samples that moved by more than 400 between frames 0 and 10. For 256 × 128 (32768
  // samples) the count must lie between 163 and 3276.
  for (std::size_t i = 0; i < a.size(); ++i) far += std::abs(int{a[i]} - int{b[i]}) > 400;
  EXPECT_GT(far, a.size() / 200);
  EXPECT_LT(far, a.size() / 10);
}

TEST(KitFrames, AClipsSamplesDecodeThroughTheContainer) {
  // A margin of 8 widens the 96-wide spec to a 104-wide frame, checked below.
  ClipSpec spec = kit_spec(96, 54, 3);
  spec.margin = 8;
  spec.frames = 12;
  spec.header_tail = 3;
  // The process id in the name keeps concurrent runs from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("frame-test-" + std::to_string(::getpid()) + ".CRM");
  ASSERT_TRUE(testkit::write_clip(path.string(), spec));
  const auto clip = Container::open(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(clip) << clip.error().message();
  const Track* video = clip->video_track().value();
  const ImageHeader image = ImageHeader::parse(*video->cmp1).value();
  ASSERT_TRUE(image.check_supported());
  EXPECT_EQ(image.f_width, 104u);
  const auto offsets = video->sample_offsets().value();
  ASSERT_EQ(offsets.size(), spec.frames);
  for (std::uint32_t i = 0; i < spec.frames; ++i) {
    // Each sample is read at the offset and size the container's index gives it, so this checks
    // the index as well as the frame codec.
    const Bytes sample = clip->read_at(offsets[i], video->sample_sizes[i]).value();
    EXPECT_EQ(sample, kit_frame(spec, i)) << i;
    const auto decoded = decode_frame(image, sample);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(encode_frame(*decoded).value(), sample);
    EXPECT_TRUE(reconstruct(*decoded));
  }
}

// Checks, in order, which part of a truncated frame is blamed: the header area, then the QP table
// and extra area, then the first subband in pair order that does not fit.
TEST(DecodeFrame, ShortFramesAndDataPastTheEnd) {
  const ClipSpec spec = kit_spec(64, 32, 3);
  const ImageHeader image = image_of(spec);
  const Bytes bytes = kit_frame(spec);
  const auto whole = decode_frame(image, bytes);
  ASSERT_TRUE(whole);
  const FrameHeader& fh = whole->header;
  auto decode_prefix = [&](std::size_t n) { return decode_frame(image, std::span(bytes).first(n)); };

  const auto short_area = decode_prefix(image.mdat_hdr_size - 1);
  ASSERT_FALSE(short_area);
  EXPECT_EQ(short_area.error().message(), "幀資料比檔頭區還短");
  // Zero bytes fail on the header area too.
  EXPECT_EQ(decode_prefix(0).error().message(), "幀資料比檔頭區還短");

  // Ends inside the QP table, then inside the extra area.
  const std::size_t area = image.mdat_hdr_size;
  // A frame ending exactly at the header area, inside the QP table, or inside the extra area all
  // get the QP-table message. The extra area is checked with the QP table, not on its own.
  for (std::size_t n : {area, area + fh.qp_table_size - 1, area + fh.qp_table_size + fh.extra_size - 1}) {
    const auto cut = decode_prefix(n);
    ASSERT_FALSE(cut) << n;
    EXPECT_EQ(cut.error().message(), "QP 表超出幀資料") << n;
  }

  // Ends one byte into plane 2, subband 5: that pair is the first that does
  // not fit, though every later one fails too.
  const std::size_t data = image.mdat_hdr_size + fh.qp_table_size + fh.extra_size;
  const std::size_t band_start = data + fh.planes[2].data_offset + fh.planes[2].bands[5].data_offset;
  // More than one coded byte is needed, so a single byte cannot hold the subband.
  ASSERT_GT(fh.planes[2].bands[5].data_size - fh.planes[2].bands[5].padding, 1u);
  const auto cut = decode_prefix(band_start + 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "plane 2 的子頻帶 5 超出幀資料");

  // The padding of the last subband is not needed.
  const auto& last = fh.planes[3].bands.back();
  // Only the coded bytes must be present: the frame may end where the last subband's padding would
  // start.
  EXPECT_TRUE(decode_prefix(bytes.size() - last.padding));
}

// Damage is made in two subbands out of pair order. The error must still name the earlier pair.
TEST(DecodeFrame, DecoderErrorsNameTheirSubband) {
  const ClipSpec spec = kit_spec(64, 32, 3);
  const ImageHeader image = image_of(spec);
  Bytes bytes = kit_frame(spec);
  const FrameHeader fh = decode_frame(image, bytes).value().header;
  // Subband 4 of plane 1 and subband 7 of plane 3 lose their last bytes to
  // the padding count; the first of the two in pair order is reported.
  for (auto [p, s] : {std::pair<std::size_t, int>{3, 7}, {1, 4}}) {
    const auto& band = fh.planes[p].bands[static_cast<std::size_t>(s)];
    ASSERT_GT(band.data_size - band.padding, 2u);
    // Setting the padding count (header offset 16) to data_size − 1 leaves one coded byte, and the
    // assert above makes sure that loses at least two.
    put_be16(bytes, header_at(image, p, s) + 16, band.data_size - 1);
  }
  const auto failed = decode_frame(image, bytes);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("plane 1 子頻帶 4：子頻帶資料在第")) << failed.error().message();
  // The reduced decode at full size with nothing dropped reads the same damaged subbands, so it
  // fails too.
  EXPECT_FALSE(decode_reduced(image, bytes, 0, 1.0));
}

TEST(DecodeFrame, UnsupportedClipsFailWithTheirCheck) {
  ClipSpec spec = kit_spec(64, 32, 2);
  // An unsupported version makes decode_frame return check_supported's own error, unchanged.
  spec.crx_version = 0x100;
  const ImageHeader image = image_of(spec);
  const auto decoded = decode_frame(image, kit_frame(spec));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), image.check_supported().error());
}

TEST(EncodeFrame, PaddingFollowsTheEncodedLength) {
  // Planes of 2 × 128: every subband is one coefficient wide and 64 tall. All
  // zeros code as one bit per row in either mode, 8 bytes: no padding. One
  // larger value makes subband 2 of plane 1 longer than 8 bytes.
  const ClipSpec spec = kit_spec(4, 256, 1);
  const ImageHeader image = image_of(spec);
  // Every coefficient is zeroed, so all subbands but the one set below code to the same 8 bytes.
  DecodedFrame frame = decode_frame(image, kit_frame(spec)).value();
  for (auto& plane : frame.coefficients)
    for (auto& band : plane) std::fill(band.begin(), band.end(), 0);
  // Row 10 of subband 2 in plane 1 gets a value too large for one bit per row.
  frame.coefficients[1][2][10] = 1000;
  const Bytes out = encode_frame(frame).value();
  // Subband data starts after the header area, the coded QP table and the extra area. It is walked
  // using each subband's stored size (offset 4) and padding count (offset 16).
  const std::size_t data = image.mdat_hdr_size + frame.qp_bytes.size() + frame.extra.size();
  std::size_t at = data;
  for (std::size_t p = 0; p < 4; ++p)
    for (int s = 0; s < 4; ++s) {
      const std::size_t h = header_at(image, p, s);
      const std::uint32_t stored = be32(out, h + 4), padding = out[h + 16] << 8 | out[h + 17];
      if (p == 1 && s == 2) {
        EXPECT_EQ(stored % 8, 0u);
        EXPECT_GT(stored, 8u);
        EXPECT_GT(padding, 0u);
        EXPECT_TRUE(std::all_of(out.begin() + at + stored - padding, out.begin() + at + stored,
                                [](std::uint8_t b) { return b == 0; }));
      } else {
        EXPECT_EQ(stored, 8u) << p << "," << s;
        EXPECT_EQ(padding, 0u) << p << "," << s;
        // All-zero subbands code as 8 bytes of 0xFF and need no padding.
        EXPECT_EQ(Bytes(out.begin() + at, out.begin() + at + 8), Bytes(8, 0xFF)) << p << "," << s;
      }
      at += stored;
    }
  // The subbands lie back to back and end the frame: nothing follows the last one.
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(decode_frame(image, out).value().coefficients, frame.coefficients);
}

// Mimics the requantizer and checks that decoding the written frame gives back every changed
// field, and that writing it again gives the same bytes.
TEST(EncodeFrame, ChangedRecordsRoundTrip) {
  // What the requantizer does: new coefficients, quantizer fields and QP
  // table. The written frame decodes to the changed record.
  const ClipSpec spec = kit_spec(130, 66, 3);
  const ImageHeader image = image_of(spec);
  DecodedFrame frame = decode_frame(image, kit_frame(spec)).value();
  for (auto& plane : frame.coefficients)
    for (std::size_t s = 7; s < plane.size(); ++s)
      for (auto& c : plane[s]) c /= 2;
  for (auto& plane : frame.header.planes)
    for (auto& band : plane.bands)
      band.quantizer_multiplier = std::min<std::uint32_t>(band.quantizer_multiplier * 2, 0xFFFF);
  for (auto& q : frame.qp_table) q += 1;
  // The QP table's bytes must be re-coded to match the changed values, since encode_frame writes
  // qp_bytes.
  frame.qp_bytes = crx::encode::encode_qp_table(frame.qp_table, crx::quant::qp_columns(frame.header.plane_width),
                                                crx::quant::qp_rows(frame.header.plane_height))
                       .value();
  const Bytes out = encode_frame(frame).value();
  const DecodedFrame back = decode_frame(image, out).value();
  EXPECT_EQ(back.coefficients, frame.coefficients);
  EXPECT_EQ(back.qp_table, frame.qp_table);
  EXPECT_EQ(back.extra, frame.extra);
  for (std::size_t p = 0; p < 4; ++p)
    for (std::size_t s = 0; s < 10; ++s) {
      EXPECT_EQ(back.header.planes[p].bands[s].quantizer_multiplier,
                frame.header.planes[p].bands[s].quantizer_multiplier);
      EXPECT_EQ(back.header.planes[p].bands[s].quantizer_base, frame.header.planes[p].bands[s].quantizer_base);
    }
  EXPECT_EQ(encode_frame(back).value(), out);
}

TEST(EncodeFrame, RecordsThatCannotBeWrittenAreErrors) {
  const ClipSpec spec = kit_spec(64, 32, 2);
  const DecodedFrame good = decode_frame(image_of(spec), kit_frame(spec)).value();
  // At 2 levels the header area is the 20-byte tile header plus four planes of a 12-byte header
  // and seven 20-byte subband headers: 628 bytes.
  const std::size_t standard = 20 + 4 * (12 + 20 * 7);
  struct Case {
    const char* what;
    void (*change)(DecodedFrame&);
    std::string message;
  };
  const Case cases[] = {
      {"a plane less",
       [](DecodedFrame& f) {
         f.header.planes.pop_back();
         f.coefficients.pop_back();
       },
       fmt::format("重組的檔頭區是 {} bytes，應為 {}", standard - 152, standard)},
      {"a subband more",
       [](DecodedFrame& f) {
         f.header.planes[1].bands.push_back(f.header.planes[1].bands.back());
         f.coefficients[1].push_back(f.coefficients[1].back());
       },
       fmt::format("重組的檔頭區是 {} bytes，應為 {}", standard + 20, standard)},
      {"coefficients without a header", [](DecodedFrame& f) { f.coefficients[2].pop_back(); },
       "plane 2 有 6 個子頻帶的係數，檔頭有 7 個子頻帶"},
      {"a coefficient too many", [](DecodedFrame& f) { f.coefficients[0][3].push_back(0); },
       "係數個數與子頻帶尺寸不符"},
      {"a symbol beyond the escape", [](DecodedFrame& f) { f.coefficients[3][6][0] = 1 << 21; },
       fmt::format("係數的碼 {} 超過跳脫碼能表示的 {} 位元", (1 << 22) - 1, 21)},
      {"a multiplier beyond 16 bits",
       [](DecodedFrame& f) { f.header.planes[1].bands[4].quantizer_multiplier = 0x10000; },
       "plane 1 子頻帶 4 的量化乘數 65536 超過 16 位元"},
      {"an extra area beyond 16 bits", [](DecodedFrame& f) { f.extra.assign(0x10000, 1); },
       "extra 區 65536 bytes 超過 16 位元欄位"},
  };
  for (const auto& c : cases) {
    DecodedFrame frame = good;
    c.change(frame);
    const auto out = encode_frame(frame);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message(), c.message) << c.what;
  }
  // The unchanged record still encodes, so each failure above comes from its own change.
  EXPECT_TRUE(encode_frame(good));
}

// Both reconstruct overloads must refuse records whose planes, QP table or subband counts do not
// fit, with the same message.
TEST(Reconstruct, RecordsThatDoNotFitAreErrors) {
  const ClipSpec spec = kit_spec(64, 32, 2);
  const DecodedFrame good = decode_frame(image_of(spec), kit_frame(spec)).value();
  struct Case {
    const char* what;
    void (*change)(DecodedFrame&);
    std::string message;
  };
  const Case cases[] = {
      {"three planes",
       [](DecodedFrame& f) {
         f.header.planes.pop_back();
         f.coefficients.pop_back();
       },
       "不是 4 個 plane"},
      {"QP table short", [](DecodedFrame& f) { f.qp_table.pop_back(); }, "QP 表大小不符"},
      {"coefficients without a header", [](DecodedFrame& f) { f.coefficients[2].pop_back(); },
       "plane 2 有 6 個子頻帶的係數，檔頭有 7 個子頻帶"},
      {"subbands of a level the clip lacks",
       [](DecodedFrame& f) {
         // Three extra subbands make 10, the count of a 3-level clip, in a 2-level one.
         for (int k = 0; k < 3; ++k) {
           f.header.planes[0].bands.push_back(f.header.planes[0].bands.back());
           f.coefficients[0].push_back(f.coefficients[0].back());
         }
       },
       "plane 0 的 10 個子頻帶與 2 層小波不符"},
  };
  for (const auto& c : cases) {
    DecodedFrame frame = good;
    c.change(frame);
    const auto out = reconstruct(frame);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message(), c.message) << c.what;
    const auto taken = reconstruct(std::move(frame));
    ASSERT_FALSE(taken) << c.what;
    EXPECT_EQ(taken.error().message(), c.message) << c.what;
  }
  DecodedFrame wrong_count = good;
  // One coefficient short in plane 1, subband 5 must also fail, whatever the message.
  wrong_count.coefficients[1][5].pop_back();
  EXPECT_FALSE(reconstruct(wrong_count));
  EXPECT_FALSE(reconstruct(std::move(wrong_count)));
}

// For every drop count, including ones beyond the level count, the reduced decode equals the slow
// reference and reports scale 2^min(drop, levels).
TEST(DecodeReduced, DroppedLevelsMatchTheFullDecodesSubbands) {
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{130, 66}, {26, 14}, {4, 2}})
    for (std::uint32_t levels : {1u, 2u, 3u}) {
      // Partial planes are used only above 1 level.
      const ClipSpec spec = kit_spec(w, h, levels, levels != 1);
      const ImageHeader image = image_of(spec);
      const Bytes bytes = kit_frame(spec);
      const DecodedFrame full = decode_frame(image, bytes).value();
      for (std::uint32_t drop : {0u, 1u, 2u, 3u, 4u, 1000u}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " levels " << levels << " drop " << drop);
        const auto reduced = decode_reduced(image, bytes, drop, 1.0);
        ASSERT_TRUE(reduced) << reduced.error().message();
        std::size_t pw = 0, ph = 0;
        const auto want = reduced_reference(full, drop, pw, ph);
        EXPECT_EQ(reduced->width, 2 * pw);
        EXPECT_EQ(reduced->height, 2 * ph);
        // With a fraction of 1 every row is decoded.
        EXPECT_EQ(reduced->decoded_rows, 2 * ph);
        EXPECT_EQ(reduced->scale, 1u << std::min(drop, levels));
        EXPECT_EQ(reduced->samples, want);
        if (drop == 0) {
          EXPECT_EQ(reduced->width, w);
          EXPECT_EQ(reduced->height, h);
          // Dropping nothing gives exactly the full reconstruction.
          EXPECT_EQ(reduced->samples, reconstruct(full).value());
        }
        if (drop >= levels) {
          EXPECT_EQ(reduced->width, 2 * full.header.planes[0].bands[0].width);
          EXPECT_EQ(reduced->height, 2 * full.header.planes[0].bands[0].height);
        }
      }
    }
}

// Asks for the top rows at several fractions and checks they are the leading rows of the whole
// reduced image.
TEST(DecodeReduced, TopRowsOnly) {
  // Planes of 160 × 120: H = 120 at full size, 60, 30 and 15 with levels
  // dropped. R = ceil(fraction × H), at least 1; rows R + 24 are decoded and
  // R returned, unless R + 24 reaches H.
  const ClipSpec spec = kit_spec(320, 240, 3);
  const ImageHeader image = image_of(spec);
  const Bytes bytes = kit_frame(spec);
  struct Case {
    std::uint32_t drop;
    double fraction;
    std::size_t rows;  // plane rows returned
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Traced with H = 120: 0.25 gives 30 and 30 + 24 < 120, so 30 come back. 0.79 gives ceil(94.8) =
  // 95 and 119 < 120, so 95. 0.8 gives 96 and 96 + 24 reaches 120, so all rows. At H = 30, 0.1
  // gives 3 but 0.2 gives 6 and 30, so all. At H = 15, 0 gives 1 and 25 ≥ 15, so all 15. NaN,
  // negative and 1e-300 each give 1 row.
  const Case cases[] = {
      {0, 0.0, 1},   {0, -3.0, 1},  {0, nan, 1},   {0, 0.25, 30}, {0, 0.001, 1},
      {0, 0.79, 95}, {0, 0.8, 120}, {0, 1.0, 120}, {0, 7.5, 120}, {1, 0.5, 30},
      {1, 0.6, 60},  {2, 0.1, 3},   {2, 0.2, 30},  {3, 0.0, 15},  {1, 1e-300, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "drop " << c.drop << " fraction " << c.fraction);
    const auto top = decode_reduced(image, bytes, c.drop, c.fraction);
    ASSERT_TRUE(top) << top.error().message();
    const auto whole = decode_reduced(image, bytes, c.drop, 1.0).value();
    // Bayer rows are twice the plane rows.
    EXPECT_EQ(top->decoded_rows, 2 * c.rows);
    EXPECT_EQ(top->height, whole.height);
    EXPECT_EQ(top->width, whole.width);
    EXPECT_EQ(top->scale, whole.scale);
    ASSERT_EQ(top->samples.size(), top->width * top->decoded_rows);
    // The top rows equal the leading samples of the whole image.
    EXPECT_TRUE(std::equal(top->samples.begin(), top->samples.end(), whole.samples.begin()));
  }
}

// A frame of no rows is a damaged header: refused by every decode, the
// reduced one included, before anything is sized from it.
TEST(DecodeReduced, ZeroHeightIsAnError) {
  testkit::ImageParams params;
  params.f_width = 16;
  params.f_height = 0;
  params.levels = 2;
  // The header is built straight from parameters with a height of 0, which the kit's ClipSpec path
  // is not used for.
  const ImageHeader image = ImageHeader::parse(testkit::cmp1_payload(params)).value();
  const std::string damaged = "幀尺寸是 16 × 0，檔頭已損壞";
  ASSERT_FALSE(image.check_supported());
  EXPECT_EQ(image.check_supported().error().message(), damaged);
  // A blank frame from the same parameters: the refusal must come from the header, not from its
  // bytes.
  const Bytes bytes = testkit::assemble_frame(params, testkit::blank_frame(params)).value();
  const auto reduced = decode_reduced(image, bytes, 1, 1.0);
  ASSERT_FALSE(reduced);
  EXPECT_EQ(reduced.error().message(), damaged);
  const auto decoded = decode_frame(image, bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), damaged);
}

// decode_into gives what decode_frame then reconstruct_into give: the same
// picture, or the same first error.
void expect_one_pass_matches(const ImageHeader& image, std::span<const std::uint8_t> bytes) {
  // The two buffers get different fills, so equality shows both paths wrote every sample.
  const std::size_t samples = std::size_t{image.f_width} * image.f_height;
  std::vector<std::uint16_t> expected(samples, 0x5A5A), got(samples, 0xA5A5);
  // MARLET_TRY hands a decode_frame error back from the lambda, so long_way holds either decode's
  // error or reconstruct_into's.
  Status long_way = [&]() -> Status { return reconstruct_into(MARLET_TRY(decode_frame(image, bytes)), expected); }();
  std::chrono::nanoseconds entropy{};
  const Status one_pass = decode_into(image, bytes, got, SampleOrder::Native, &entropy);
  // Prints the message of whichever path failed when only one did.
  ASSERT_EQ(one_pass.has_value(), long_way.has_value()) << (one_pass ? long_way : one_pass).error().message();
  if (long_way) {
    EXPECT_EQ(got, expected);
  } else {
    EXPECT_EQ(one_pass.error().message(), long_way.error().message());
  }
  // Big-endian samples are the same bytes swapped, whichever way they are made.
  std::vector<std::uint16_t> swapped(samples, 0xA5A5);
  const Status big = decode_into(image, bytes, swapped, SampleOrder::BigEndian);
  ASSERT_EQ(big.has_value(), long_way.has_value());
  if (long_way) {
    // Builds the expected big-endian samples by storing each value high byte first in memory. The
    // comparison then holds on either host byte order.
    for (std::uint16_t& sample : expected) {
      const std::array<std::uint8_t, 2> be{static_cast<std::uint8_t>(sample >> 8), static_cast<std::uint8_t>(sample)};
      std::memcpy(&sample, be.data(), 2);
    }
    EXPECT_EQ(swapped, expected);
  }
}

// Every path through a damaged frame ends in a result or a message. What
// decodes also rebuilds, decodes reduced, and writes a frame that decodes to
// the same coefficients.
void exercise(const ImageHeader& image, std::span<const std::uint8_t> bytes) {
  // The full decode decides what the other paths must do below.
  const auto decoded = decode_frame(image, bytes);
  expect_one_pass_matches(image, bytes);
  if (decoded) {
    const auto samples = reconstruct(*decoded);
    ASSERT_TRUE(samples) << samples.error().message();
    EXPECT_EQ(samples->size(), std::size_t{image.f_width} * image.f_height);
    // A decoded damaged frame must still be writable, and the written bytes must decode to the
    // same coefficients and QP table.
    const auto encoded = encode_frame(*decoded);
    ASSERT_TRUE(encoded) << encoded.error().message();
    const auto again = decode_frame(image, *encoded);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->coefficients, decoded->coefficients);
    EXPECT_EQ(again->qp_table, decoded->qp_table);
  } else {
    // A failure must carry a non-empty message.
    EXPECT_FALSE(decoded.error().message().empty());
  }
  for (std::uint32_t drop : {0u, 2u}) {
    // Top 0.3 of the image at full size and with two levels dropped. A reduced decode is required
    // to succeed only when the full decode did.
    const auto reduced = decode_reduced(image, bytes, drop, 0.3);
    if (reduced) {
      EXPECT_EQ(reduced->samples.size(), reduced->width * reduced->decoded_rows);
    }
    if (decoded) {
      EXPECT_TRUE(reduced) << reduced.error().message();
    }
  }
}

// The one-pass decode over the same grid of shapes, level counts, partial flags and content kinds
// as the round-trip test.
TEST(DecodeInto, MatchesDecodeThenReconstructForEveryShape) {
  for (auto [w, h] : kShapes)
    for (std::uint32_t levels : {1u, 2u, 3u})
      for (bool partial : {false, true})
        for (FrameContent content : {FrameContent::scene, FrameContent::lossless}) {
          SCOPED_TRACE(::testing::Message() << w << "x" << h << " levels " << levels << " partial " << partial
                                            << " lossless " << (content == FrameContent::lossless));
          const ClipSpec spec = kit_spec(w, h, levels, partial, content);
          const Bytes bytes = kit_frame(spec, levels);
          expect_one_pass_matches(image_of(spec), bytes);
        }
}

// The reported error follows pair order, not which subband fails first while decoding. A buffer of
// the wrong size gets reconstruct_into's message.
TEST(DecodeInto, ReportsTheFirstFailingSubbandAndWrongBuffers) {
  const ClipSpec spec = kit_spec(64, 32, 3);
  const ImageHeader image = image_of(spec);
  const Bytes good = kit_frame(spec);
  Bytes bytes = good;
  const FrameHeader fh = decode_frame(image, bytes).value().header;
  // Plane 3 subband 7 is cut short, plane 1 subband 4 loses its last bytes:
  // plane 1's is reported though plane 3's fails in its first rows.
  const auto& late = fh.planes[3].bands[7];
  // Plane 3, subband 7 is left one coded byte.
  put_be16(bytes, header_at(image, 3, 7) + 16, late.data_size - 1);
  const auto& early = fh.planes[1].bands[4];
  // Plane 1, subband 4 loses a quarter of its coded bytes, so it fails further down than plane 3's
  // subband.
  put_be16(bytes, header_at(image, 1, 4) + 16, early.data_size - (early.data_size - early.padding) / 4);
  std::vector<std::uint16_t> out(std::size_t{image.f_width} * image.f_height);
  const Status failed = decode_into(image, bytes, out);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("plane 1 子頻帶 4：")) << failed.error().message();
  expect_one_pass_matches(image, bytes);

  // A one-sample-short buffer with an undamaged frame isolates the buffer check.
  std::vector<std::uint16_t> short_buffer(out.size() - 1);
  const Status wrong = decode_into(image, good, short_buffer);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            reconstruct_into(decode_frame(image, good).value(), short_buffer).error().message());
}

// The finest subbands may be decoded ahead on helper threads, a few rows at
// a time: tall frames run their rows through many times over, with every
// pool size, whole and with a subband cut short or damaged part way down.
TEST(DecodeInto, SamePictureWithAnyNumberOfThreads) {
  struct PoolReset {
    // The destructor restores the pool on every exit from the test, ASSERT failures included.
    ~PoolReset() { set_pool_threads(0); }
  } reset;
  // 600 rows make the finest subbands much taller than any decoding-ahead batch.
  const ClipSpec spec = kit_spec(64, 600, 3);
  const ImageHeader image = image_of(spec);
  const Bytes whole = kit_frame(spec);
  const FrameHeader fh = decode_frame(image, whole).value().header;
  Bytes cut = whole;  // plane 2's last subband loses most of its bytes
  const auto& last = fh.planes[2].bands[9];
  // Plane 2's last subband (index 9 at 3 levels) loses a third of its coded bytes.
  put_be16(cut, header_at(image, 2, 9) + 16, last.data_size - (last.data_size - last.padding) / 3);
  Bytes flipped = whole;  // plane 1's next-to-last subband damaged in its middle
  const std::size_t data = image.mdat_hdr_size + fh.qp_table_size + fh.extra_size;
  const auto& band = fh.planes[1].bands[8];
  // The middle of plane 1, subband 8's coded bytes: data start, plus the plane's offset, plus the
  // subband's offset, plus half its coded length.
  const std::size_t middle = data + fh.planes[1].data_offset + band.data_offset + (band.data_size - band.padding) / 2;
  // Six bytes XORed in the middle damage the subband part way down rather than at its start.
  for (std::size_t i = 0; i < 6; ++i) flipped[middle + i] ^= 0xA7;
  ASSERT_FALSE(decode_frame(image, cut));
  ASSERT_FALSE(decode_frame(image, flipped));  // runs out part way down
  for (std::size_t threads : {1u, 2u, 3u, 16u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    set_pool_threads(threads);
    expect_one_pass_matches(image, whole);
    expect_one_pass_matches(image, cut);
    expect_one_pass_matches(image, flipped);
    for (std::uint32_t levels : {1u, 2u}) {
      // A second, wider clip at 1 and 2 levels, with full planes.
      const ClipSpec other = kit_spec(130, 400, levels, false);
      expect_one_pass_matches(image_of(other), kit_frame(other));
    }
  }
}

// A header whose frame is 0 columns wide once gave planes that ended
// without asking for a row while their helpers, decoding ahead, waited for
// them for ever. Such a frame is refused before any decoding, whatever the
// pool's size, and within a time limit.
TEST(DecodeInto, FramesWithoutColumnsAreRefusedWithAnyNumberOfThreads) {
  struct PoolReset {
    ~PoolReset() { set_pool_threads(0); }
  } reset;
  const ClipSpec spec = kit_spec(64, 600, 3);
  const Bytes bytes = kit_frame(spec);
  for (std::size_t threads : {4u, 16u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    set_pool_threads(threads);
    ImageHeader image = image_of(spec);
    // Both the frame width and the tile width are zeroed so the header describes a frame without
    // columns.
    image.f_width = image.tile_width = 0;
    std::vector<std::uint16_t> out;
    // Runs on its own thread so the test can time out rather than block.
    auto decoding = std::async(std::launch::async, [&] { return decode_into(image, bytes, out); });
    if (decoding.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "decode_into still waiting after 60 s";
      std::fflush(nullptr);
      // Exits at once, skipping destructors, since a thread that never returns would keep the
      // process from ending.
      std::_Exit(1);  // its threads wait for ever: the run cannot end otherwise
    }
    const Status decoded = decoding.get();
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "幀尺寸是 0 × 600，檔頭已損壞");
  }
}

// Every prefix, from empty to one byte short, must end in a result or a message.
TEST(DamagedFrames, TruncatedAnywhere) {
  const ClipSpec spec = kit_spec(48, 24, 3);
  const ImageHeader image = image_of(spec);
  const Bytes bytes = kit_frame(spec);
  for (std::size_t n = 0; n < bytes.size(); ++n) exercise(image, std::span(bytes).first(n));
}

TEST(DamagedFrames, FlippedBytes) {
  const ClipSpec spec = kit_spec(48, 24, 3);
  const ImageHeader image = image_of(spec);
  const Bytes bytes = kit_frame(spec);
  // A fixed seed makes each run damage the same bytes.
  std::mt19937 rng(5);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    Bytes damaged = bytes;
    // One bit flipped at each position, then the same byte replaced by a random one.
    damaged[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    exercise(image, damaged);
    damaged[at] = static_cast<std::uint8_t>(rng());
    exercise(image, damaged);
  }
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = bytes;
    // Eight random bytes at a time, only past the header area, so the subband data itself is
    // damaged.
    for (int k = 0; k < 8; ++k) damaged[image.mdat_hdr_size + rng() % (bytes.size() - image.mdat_hdr_size)] = rng();
    exercise(image, damaged);
  }
}

TEST(DamagedFrames, WrongSizeFields) {
  const ClipSpec spec = kit_spec(48, 24, 2);
  const ImageHeader image = image_of(spec);
  const Bytes bytes = kit_frame(spec);
  // Offsets 4 and 12 of the tile header hold its 32-bit size and QP-table size.
  std::vector<std::size_t> fields = {4, 12};  // tile size, QP-table size (32 bits)
  for (std::size_t p = 0; p < 4; ++p) {
    fields.push_back(header_at(image, p, -1) + 4);
    // Each plane header's and each of its 7 subband headers' 32-bit size at offset 4 (2 levels → 7
    // subbands).
    for (int s = 0; s < 7; ++s) fields.push_back(header_at(image, p, s) + 4);
  }
  for (std::size_t field : fields)
    for (std::uint32_t v :
         {0u, 1u, 7u, 8u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu, be32(bytes, field) + 1, be32(bytes, field) - 1}) {
      Bytes damaged = bytes;
      put_be32(damaged, field, v);
      exercise(image, damaged);
    }
  // 16-bit fields: extra size and every padding count.
  std::vector<std::size_t> short_fields = {16};
  for (std::size_t p = 0; p < 4; ++p)
    for (int s = 0; s < 7; ++s) short_fields.push_back(header_at(image, p, s) + 16);
  for (std::size_t field : short_fields)
    for (std::uint32_t v : {0u, 1u, 8u, 0xFFFFu}) {
      Bytes damaged = bytes;
      put_be16(damaged, field, v);
      exercise(image, damaged);
    }
}

// With KESTRUNE_KIT_FRAME_PGM set to a path, writes frame 5 of the default
// 4K kit clip, decoded and rebuilt, as an 8-bit grey picture (the mean of
// each 2 × 2 cell above black, with a display gamma) for a person to look at.
TEST(KitFrames, WritesAPictureToLookAt) {
  const char* path = std::getenv("KESTRUNE_KIT_FRAME_PGM");
  // Only runs when asked for, since it writes a file.
  if (path == nullptr) GTEST_SKIP() << "KESTRUNE_KIT_FRAME_PGM not set";
  // The default spec is the full-size kit clip.
  const ClipSpec spec;
  const ImageHeader image = image_of(spec);
  const Bytes bytes = kit_frame(spec, 5);
  const auto samples = reconstruct(decode_frame(image, bytes).value()).value();
  // One grey pixel per 2 × 2 Bayer cell, so the picture is half the frame's width and height.
  const std::size_t w = image.f_width / 2, h = image.f_height / 2;
  const testkit::SceneLevels levels = testkit::scene_levels(image.median_bits);
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << w << " " << h << "\n255\n";
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t at = 2 * y * image.f_width + 2 * x;
      const double mean =
          (samples[at] + samples[at + 1] + samples[at + image.f_width] + samples[at + image.f_width + 1]) / 4.0;
      // Scales the cell mean from the scene's black level to its white level, brightens it by 1.6
      // and clamps to 0..1 before the 1/2.2 gamma.
      const double linear = std::clamp((mean - levels.black) / (levels.white - levels.black) * 1.6, 0.0, 1.0);
      out.put(static_cast<char>(std::lround(255 * std::pow(linear, 1 / 2.2))));
    }
  ASSERT_TRUE(out.good());
  // Bits per pixel are over a fixed 4096 × 2160 picture.
  std::printf("wrote %s (%zu x %zu), frame of %zu bytes = %.2f bits per pixel\n", path, w, h, bytes.size(),
              8.0 * bytes.size() / (4096.0 * 2160.0));
}

}  // namespace
}  // namespace marlet::frame
