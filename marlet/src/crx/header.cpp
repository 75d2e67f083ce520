/*
 * Reads the big-endian headers of a CRX clip. ImageHeader::parse decodes the CMP1 payload,
 * check_supported and check_size narrow it to what the codec handles, and FrameHeader::parse then
 * walks the tile header, each plane header and the subband headers that follow it. Every read goes
 * through be32, be16 or u8, which turn an offset past the end into an error instead of reading
 * memory. Subband and plane byte offsets are added up during the walk, and set_band_geometry fills
 * in each subband's size from the plane size and the level count.
 */
#include "marlet/src/crx/header.hpp"

#include <limits>

#include "marlet/src/byte_order.hpp"

namespace marlet::crx::header {

namespace {

// Every unconditional read in ImageHeader::parse ends by byte 32, which lies inside this minimum;
// reads further on are guarded by a size test.
constexpr std::size_t kMinPayload = 36;
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Puts one fixed prefix before every frame-header reason; the tests compare the whole text.
std::unexpected<Error> bad_frame(const char* reason) { return fail("幀檔頭不合法：{}", reason); }

}  // namespace

Result<std::uint32_t> be32(std::span<const std::uint8_t> bytes, std::size_t pos) {
  // Written as a subtraction so a huge pos cannot overflow pos + 4; pos equal to the size still
  // fails through the second test.
  if (pos > bytes.size() || bytes.size() - pos < 4) return fail("讀取超出資料範圍：位移 {} 讀不到 4 bytes", pos);
  return load_be32(bytes.data() + pos);
}

Result<std::uint16_t> be16(std::span<const std::uint8_t> bytes, std::size_t pos) {
  if (pos > bytes.size() || bytes.size() - pos < 2) return fail("讀取超出資料範圍：位移 {} 讀不到 2 bytes", pos);
  return load_be16(bytes.data() + pos);
}

Result<std::uint8_t> u8(std::span<const std::uint8_t> bytes, std::size_t pos) {
  if (pos >= bytes.size()) return fail("讀取超出資料範圍：位移 {} 讀不到 1 byte", pos);
  return bytes[pos];
}

Result<ImageHeader> ImageHeader::parse(std::span<const std::uint8_t> payload) {
  if (payload.size() < kMinPayload) return fail("CMP1 太短");
  ImageHeader h;
  h.version = MARLET_TRY(be16(payload, 4));
  h.f_width = MARLET_TRY(be32(payload, 8));
  h.f_height = MARLET_TRY(be32(payload, 12));
  h.tile_width = MARLET_TRY(be32(payload, 16));
  h.tile_height = MARLET_TRY(be32(payload, 20));
  h.n_bits = MARLET_TRY(u8(payload, 24));
  const std::uint8_t planes_cfa = MARLET_TRY(u8(payload, 25));
  // Byte 25 holds the plane count in its high nibble and the CFA layout in its low one; byte 26
  // holds encoding type and levels the same way.
  h.n_planes = planes_cfa >> 4;
  h.cfa_layout = planes_cfa & 0x0F;
  const std::uint8_t enc_levels = MARLET_TRY(u8(payload, 26));
  h.enc_type = enc_levels >> 4;
  h.levels = enc_levels & 0x0F;
  h.mdat_hdr_size = MARLET_TRY(be32(payload, 28));

  // median_bits keeps n_bits unless all four conditions hold. The size test is evaluated before
  // the read at 56, so a payload shorter than 85 bytes never reaches bytes 56 or 84. A value of 0
  // is accepted here and refused later by check_supported.
  h.median_bits = h.n_bits;
  const bool extended = (MARLET_TRY(u8(payload, 32)) & 0x80) != 0;
  if (extended && payload.size() >= 85 && h.n_planes == 4 && (MARLET_TRY(u8(payload, 56)) & 0x40) != 0)
    h.median_bits = MARLET_TRY(u8(payload, 84));

  // A zero mdat header size is reported with the version message. This test runs before the level
  // test, so a file wrong in both reports its version.
  if ((h.version != 0x100 && h.version != 0x200) || h.mdat_hdr_size == 0)
    return fail("不支援的 CRX 版本 {:#x}", h.version);
  if (h.levels > 3) return fail("小波層數超過 3");
  return h;
}

Status ImageHeader::check_supported() const {
  // The checks run in a fixed order and the first failure is returned, so a header wrong in
  // several ways reports the earliest one; the size limits come last, through check_size.
  if (version != 0x200) return fail("只支援 CRX version 0x200，這個檔是 {:#x}", version);
  // Frame sides must be even because FrameHeader::parse halves them into the plane size.
  if (n_planes != 4 || f_width % 2 != 0 || f_height % 2 != 0) return fail("只支援 4 個 plane 的 Bayer 影像");
  if (tile_width != f_width || tile_height != f_height) return fail("只支援整幀一個 tile");
  if (levels == 0 || levels > 3 || enc_type != 3)
    return fail("只支援有損小波模式（encType 3、1 到 3 層），這個檔是 encType {}、{} 層", enc_type, levels);
  if (n_bits > 14 || cfa_layout > 3) return fail("位元深度或 CFA 排列不在支援範圍");
  // The white level is 2^median_bits − 1 and must fit a 16-bit sample.
  if (median_bits < 1 || median_bits > 16) return fail("median_bits 不在支援範圍（1 到 16），這個檔是 {}", median_bits);
  return check_size();
}

Status ImageHeader::check_size() const {
  // Zero sides are tested before the upper limit, and frame sizes before tile sizes.
  if (f_width == 0 || f_height == 0) return fail("幀尺寸是 {} × {}，檔頭已損壞", f_width, f_height);
  if (f_width > kMaxFrameSide || f_height > kMaxFrameSide)
    return fail("幀尺寸超過 {} × {}，這個檔是 {} × {}", kMaxFrameSide, kMaxFrameSide, f_width, f_height);
  if (tile_width == 0 || tile_height == 0) return fail("tile 尺寸是 {} × {}，檔頭已損壞", tile_width, tile_height);
  if (tile_width > kMaxFrameSide || tile_height > kMaxFrameSide)
    return fail("tile 尺寸超過 {} × {}，這個檔是 {} × {}", kMaxFrameSide, kMaxFrameSide, tile_width, tile_height);
  return {};
}

std::string ImageHeader::debug_text() const {
  return fmt::format(
      "ImageHeader {{ version: {}, f_width: {}, f_height: {}, tile_width: {}, tile_height: {}, n_bits: {}, "
      "n_planes: {}, cfa_layout: {}, enc_type: {}, levels: {}, mdat_hdr_size: {}, median_bits: {} }}",
      version, f_width, f_height, tile_width, tile_height, n_bits, n_planes, cfa_layout, enc_type, levels,
      mdat_hdr_size, median_bits);
}

Status set_band_geometry(std::span<BandHeader> bands, std::uint32_t levels, std::size_t plane_width,
                         std::size_t plane_height) {
  // The level limit also keeps shift = 2 - k and 3 - levels from going below zero in unsigned
  // arithmetic.
  if (levels > 3 || bands.size() != 1 + 3 * std::size_t{levels})
    return fail("子頻帶數 {} 與小波層數 {} 不符", bands.size(), levels);
  std::size_t w = plane_width, h = plane_height;
  // Finest level first: its three subbands are the last three of the list.
  for (std::uint32_t k = 0; k < levels; ++k) {
    // Bands are ordered coarse to fine, so level k, counted from the finest, takes the (k + 1)-th
    // group of three slots from the end.
    const std::size_t first = bands.size() - 3 * (k + 1);
    const std::uint32_t shift = 2 - k;
    // Odd sizes split unevenly, each side being the floor or the ceiling of half. Example 7 × 5
    // with one level: bands 1 to 3 are 3 × 3, 4 × 2 and 3 × 2, and the low-pass band keeps 4 × 3.
    bands[first + 0].width = w / 2;
    bands[first + 0].height = (h + 1) / 2;
    bands[first + 1].width = (w + 1) / 2;
    bands[first + 1].height = h / 2;
    bands[first + 2].width = w / 2;
    bands[first + 2].height = h / 2;
    for (std::size_t i = 0; i < 3; ++i) bands[first + i].level_shift = shift;
    // The next coarser level works on the rounded-up half.
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  bands[0].width = w;
  bands[0].height = h;
  // With no levels, the single band covers the whole plane with shift 3.
  bands[0].level_shift = 3 - levels;
  return {};
}

Result<FrameHeader> FrameHeader::parse(const ImageHeader& image, std::span<const std::uint8_t> frame) {
  // The image check comes first, so an unsupported clip fails even for an empty frame.
  MARLET_TRY(image.check_supported());
  if (frame.size() < kTileHeaderBytes) return bad_frame("太短");

  if (MARLET_TRY(be16(frame, 0)) != 0xFF11 || MARLET_TRY(be16(frame, 2)) != 16)
    return bad_frame("tile 檔頭不是 ff11／16");
  if (MARLET_TRY(be32(frame, 8)) != 0x4000 || MARLET_TRY(be16(frame, 18)) != 0) return bad_frame("tile 檔頭欄位");

  FrameHeader fh;
  fh.tile_size = MARLET_TRY(be32(frame, 4));
  fh.qp_table_size = MARLET_TRY(be32(frame, 12));
  fh.extra_size = MARLET_TRY(be16(frame, 16));
  // check_supported has already required even frame sides, so the halves are exact.
  fh.plane_width = image.f_width / 2;
  fh.plane_height = image.f_height / 2;

  const std::size_t band_count = 1 + 3 * std::size_t{image.levels};
  fh.planes.reserve(image.n_planes);
  // pos never passes frame.size(). It starts at the tile header size, which is already checked,
  // and each advance follows a test that enough bytes remain, so frame.size() - pos cannot wrap.
  std::size_t pos = kTileHeaderBytes;
  // Running sums are kept wide so that sizes adding past 32 bits are caught
  // instead of wrapping into offsets that point back into the frame.
  std::uint64_t plane_offset = 0;
  for (std::uint32_t p = 0; p < image.n_planes; ++p) {
    if (frame.size() - pos < kPlaneHeaderBytes) return bad_frame("plane 檔頭被截斷");
    if (MARLET_TRY(be16(frame, pos)) != 0xFF12 || MARLET_TRY(be16(frame, pos + 2)) != 8)
      return bad_frame("plane 檔頭不是 ff12／8");
    const std::uint8_t flags = MARLET_TRY(u8(frame, pos + 8));
    // The high nibble of the flag byte must equal the plane's index. Bit 3 marks a partial plane,
    // bits 1 and 2 must be clear, and bit 0 is not looked at.
    if ((flags >> 4) != p) return bad_frame("plane 編號");
    if (MARLET_TRY(u8(frame, pos + 9)) != 0 || MARLET_TRY(be16(frame, pos + 10)) != 0)
      return bad_frame("plane 檔頭保留欄位");
    if ((flags & 0x06) != 0) return bad_frame("小波模式不支援 rounded bits");

    PlaneHeader plane;
    plane.size = MARLET_TRY(be32(frame, pos + 4));
    plane.partial = (flags & 0x08) != 0;
    // The running sum was checked against 32 bits after the previous plane, so the cast keeps its
    // value.
    plane.data_offset = static_cast<std::uint32_t>(plane_offset);
    pos += kPlaneHeaderBytes;

    plane.bands.resize(band_count);
    std::uint64_t band_offset = 0;
    for (std::size_t s = 0; s < band_count; ++s) {
      if (frame.size() - pos < kBandHeaderBytes) return bad_frame("subband 檔頭被截斷");
      if (MARLET_TRY(be16(frame, pos)) != 0xFF13 || MARLET_TRY(be16(frame, pos + 2)) != 16)
        return bad_frame("subband 檔頭不是 ff13／16");
      const std::uint8_t index = MARLET_TRY(u8(frame, pos + 8));
      if ((index >> 4) != s) return bad_frame("subband 編號");
      if ((index & 0x0F) != 0 || MARLET_TRY(u8(frame, pos + 9)) != 0 || MARLET_TRY(be16(frame, pos + 18)) != 0)
        return bad_frame("subband 檔頭保留欄位");
      BandHeader& band = plane.bands[s];
      band.data_size = MARLET_TRY(be32(frame, pos + 4));
      band.quantizer_multiplier = MARLET_TRY(be16(frame, pos + 10));
      band.quantizer_base = MARLET_TRY(be32(frame, pos + 12));
      band.padding = MARLET_TRY(be16(frame, pos + 16));
      // Padding equal to data_size passes.
      if (band.padding > band.data_size) return bad_frame("subband 補齊超過大小");
      // Offsets add up the data_size fields as written, padding included.
      band.data_offset = static_cast<std::uint32_t>(band_offset);
      band_offset += band.data_size;
      if (band_offset > kMaxU32) return bad_frame("子頻帶大小總和超過 32 位元");
      pos += kBandHeaderBytes;
    }
    // The plane's size field is not compared with the sum of its band sizes; only the plane total
    // is bounded.
    MARLET_TRY(set_band_geometry(plane.bands, image.levels, fh.plane_width, fh.plane_height));
    plane_offset += plane.size;
    if (plane_offset > kMaxU32) return bad_frame("plane 大小總和超過 32 位元");
    fh.planes.push_back(std::move(plane));
  }
  return fh;
}

}  // namespace marlet::crx::header
