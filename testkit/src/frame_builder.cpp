/*
 * Builds CMP1 image-header payloads and whole frame byte images for synthetic clips. cmp1_payload
 * writes fields at fixed offsets. flat_qp_table and camera_quantizers supply the defaults
 * blank_frame puts into a FrameParts. assemble_frame first validates the parts with check_parts,
 * then sums the padded subband lengths into plane and tile sizes in 64 bits, rejecting any that
 * overflow a 32-bit field. It writes the tile header, then each plane header followed by its
 * subband headers, and then the tail, QP table, extra area and padded subband data, plane by
 * plane.
 */
#include "testkit/src/frame_builder.hpp"

#include "marlet/src/numeric.hpp"
#include "testkit/src/box_writer.hpp"

namespace testkit {
namespace {

using marlet::kU32Max;

// Rounds up to a multiple of 8: 0 stays 0, 1 becomes 8 and 9 becomes 16.
std::uint64_t padded(std::uint64_t length) { return (length + 7) / 8 * 8; }

marlet::Status check_parts(const ImageParams& image, const FrameParts& parts) {
  if (image.levels < 1 || image.levels > 3) return marlet::fail("frame: levels must be 1..3, got {}", image.levels);
  if (parts.header_tail.size() != image.header_tail)
    return marlet::fail("frame: header-area tail is {} bytes, the image header says {}", parts.header_tail.size(),
                        image.header_tail);
  // The extra area's length is written as a 16-bit field.
  if (parts.extra.size() > 0xFFFF)
    return marlet::fail("frame: extra area of {} bytes exceeds 65535", parts.extra.size());
  if (parts.qp_table.size() > kU32Max) return marlet::fail("frame: QP table too large");
  for (std::size_t p = 0; p < 4; ++p) {
    // Every plane needs exactly one quantizer per subband; assemble_frame indexes both by subband
    // number.
    if (parts.bands[p].size() != image.bands_per_plane() || parts.quant[p].size() != image.bands_per_plane())
      return marlet::fail("frame: plane {} needs {} subbands, has {} coded and {} quantizers", p,
                          image.bands_per_plane(), parts.bands[p].size(), parts.quant[p].size());
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> cmp1_payload(const ImageParams& image) {
  // The buffer is zero-filled, so every byte not written below is 0.
  std::vector<std::uint8_t> out(image.extended ? 88 : 36, 0);
  put_u16(out, 4, static_cast<std::uint16_t>(image.version));
  put_u32(out, 8, image.f_width);
  put_u32(out, 12, image.f_height);
  put_u32(out, 16, image.f_width);  // one tile of the whole frame
  put_u32(out, 20, image.f_height);
  out[24] = static_cast<std::uint8_t>(image.n_bits);
  // The high nibble is 4 and the low nibble is the CFA layout, so layout 2 gives 0x42.
  out[25] = static_cast<std::uint8_t>((4u << 4) | (image.cfa_layout & 0xF));
  // The high nibble is 3 and the low nibble is levels, so 2 levels give 0x32.
  out[26] = static_cast<std::uint8_t>((3u << 4) | (image.levels & 0xF));
  put_u32(out, 28, image.mdat_hdr_size());
  if (image.extended) {
    out[32] = 0x80;
    out[56] = 0x40;
    // Only the extended form carries median_bits; the 36-byte form has no room for it.
    out[84] = static_cast<std::uint8_t>(image.median_bits);
  }
  return out;
}

std::vector<std::uint8_t> flat_qp_table(const ImageParams& image) {
  // With every value 4 the coded difference is 0 everywhere, K stays 0 and
  // each value is the one-bit symbol "1".
  const std::uint64_t wq = (std::uint64_t{image.plane_width()} + 7) / 8;
  const std::uint64_t hq = (std::uint64_t{image.plane_height()} + 1) / 2;
  const std::uint64_t bits = wq * hq;
  std::vector<std::uint8_t> out((bits + 7) / 8, 0xFF);
  // Only the top bits % 8 bits of the last byte stay set. For 9 bits the last byte becomes 0x80,
  // so the padding bits are zero.
  if (bits % 8 != 0) out.back() = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  return out;
}

std::array<std::vector<BandQuant>, 4> camera_quantizers(std::uint32_t levels) {
  std::array<std::vector<BandQuant>, 4> quant;
  const std::uint16_t fine_luma[3] = {4, 8, 16};
  for (std::uint32_t p = 0; p < 4; ++p) {
    // This fills the low-pass band at index 0.
    quant[p].push_back(p == 0 ? BandQuant{0, 1} : BandQuant{1, -2});
    for (std::uint32_t level = 0; level < levels; ++level) {
      for (std::uint32_t k = 0; k < 3; ++k) {
        if (p == 0)
          quant[p].push_back(level == 0 ? BandQuant{0, 1} : BandQuant{fine_luma[k], 0});
        else
          quant[p].push_back(level == 0 ? BandQuant{1, -2} : BandQuant{2, -4});
      }
    }
  }
  return quant;
}

FrameParts blank_frame(const ImageParams& image) {
  FrameParts parts;
  parts.header_tail.assign(image.header_tail, 0);
  parts.qp_table = flat_qp_table(image);
  // Empty subbands, each standing for an all-zero band.
  for (auto& plane : parts.bands) plane.assign(image.bands_per_plane(), {});
  parts.quant = camera_quantizers(image.levels);
  return parts;
}

marlet::Result<std::vector<std::uint8_t>> assemble_frame(const ImageParams& image, const FrameParts& parts) {
  // Validation runs before anything is sized or written, so mismatched parts produce no bytes at
  // all.
  MARLET_TRY(check_parts(image, parts));

  std::array<std::uint64_t, 4> plane_sizes{};
  // The tile size covers the QP table, the extra area and the padded plane data. The header tail
  // belongs to the header area counted by mdat_hdr_size.
  std::uint64_t tile = parts.qp_table.size() + parts.extra.size();
  for (std::size_t p = 0; p < 4; ++p) {
    for (const auto& band : parts.bands[p]) {
      // Each padded subband length must fit its 32-bit header field.
      if (padded(band.size()) > kU32Max) return marlet::fail("frame: subband of {} bytes too large", band.size());
      plane_sizes[p] += padded(band.size());
    }
    if (plane_sizes[p] > kU32Max) return marlet::fail("frame: plane {} of {} bytes too large", p, plane_sizes[p]);
    tile += plane_sizes[p];
  }
  if (tile > kU32Max) return marlet::fail("frame: tile of {} bytes too large", tile);
  // The whole sample, header area plus tile, must fit 32 bits.
  if (std::uint64_t{image.mdat_hdr_size()} + tile > kU32Max)
    return marlet::fail("frame: sample of {} bytes exceeds 4 GB", image.mdat_hdr_size() + tile);

  BoxWriter w;  // used as a plain big-endian buffer here
  // The 20-byte tile header: marker, tile size, fixed word, QP table size, 16-bit extra size, then
  // zero. Its length is the 20 in standard_header_size.
  w.u32(0xFF110010);
  w.u32(static_cast<std::uint32_t>(tile));
  w.u32(0x00004000);
  w.u32(static_cast<std::uint32_t>(parts.qp_table.size()));
  w.u16(static_cast<std::uint16_t>(parts.extra.size()));
  w.u16(0);
  for (std::uint32_t p = 0; p < 4; ++p) {
    // A 12-byte plane header. The flag byte holds the plane index in its high nibble and 0x08 when
    // the plane is marked partial.
    w.u32(0xFF120008);
    w.u32(static_cast<std::uint32_t>(plane_sizes[p]));
    w.u8(static_cast<std::uint8_t>((p << 4) | (parts.partial[p] ? 0x08 : 0)));
    w.zeros(3);
    for (std::uint32_t s = 0; s < image.bands_per_plane(); ++s) {
      const std::uint64_t length = parts.bands[p][s].size();
      // A 20-byte subband header: marker, padded length, band index in the high nibble, zero,
      // multiplier, base, padding count, zero.
      w.u32(0xFF130010);
      w.u32(static_cast<std::uint32_t>(padded(length)));
      w.u8(static_cast<std::uint8_t>(s << 4));
      w.u8(0);
      w.u16(parts.quant[p][s].multiplier);
      w.i32(parts.quant[p][s].base);
      // The padding count, for example 7 for a 1-byte subband padded to 8.
      w.u16(static_cast<std::uint16_t>(padded(length) - length));
      w.u16(0);
    }
  }
  // The tail follows the last subband header directly, so the header area ends at mdat_hdr_size.
  w.bytes(parts.header_tail);
  w.bytes(parts.qp_table);
  w.bytes(parts.extra);
  for (const auto& plane : parts.bands) {
    for (const auto& band : plane) {
      w.bytes(band);
      // Zero bytes bring each subband to its padded length, matching the size written in its
      // header.
      w.zeros(padded(band.size()) - band.size());
    }
  }
  return w.take();
}

}  // namespace testkit
