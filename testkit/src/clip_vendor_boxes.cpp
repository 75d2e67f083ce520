// Small vendor payloads of the camera layout: plausible shapes, nothing
// reads their content.
#include <array>
#include <string>
#include <vector>

#include "testkit/src/clip_boxes.hpp"

namespace testkit::detail {
namespace {

constexpr std::array<std::uint8_t, 16> kVendorUuid = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                                      0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
// The XMP packet box that ISO media files carry at the top level.
constexpr std::array<std::uint8_t, 16> kXmpUuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                                   0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
// Our own identifier for the preview box; nothing reads it.
constexpr std::array<std::uint8_t, 16> kPreviewUuid = {0xEA, 0xF4, 0x2B, 0x5E, 0x1C, 0x98, 0x4B, 0x88,
                                                       0xB9, 0xFB, 0xB7, 0xDC, 0x40, 0x6E, 0x4D, 0x16};

// SOI, JFIF APP0, a baseline frame header of the given size and EOI: the
// marker skeleton of a JPEG, not a decodable picture.
Bytes jpeg_stub(std::uint16_t width, std::uint16_t height) {
  BoxWriter w;
  w.u16(0xFFD8);
  w.u16(0xFFE0);
  w.u16(16);
  w.text("JFIF");
  w.u8(0);
  w.u16(0x0101);
  w.u8(0);
  w.u16(1);
  w.u16(1);
  w.u16(0);
  w.u16(0xFFC0);
  w.u16(17);
  w.u8(8);
  w.u16(height);
  w.u16(width);
  w.u8(3);
  for (std::uint8_t c = 1; c <= 3; ++c) {
    w.u8(c);
    w.u8(c == 1 ? 0x22 : 0x11);
    w.u8(c == 1 ? 0 : 1);
  }
  w.u16(0xFFD9);
  return w.take();
}

// A big-endian TIFF block with one IFD of ASCII and SHORT entries.
struct TiffEntry {
  std::uint16_t tag;
  std::string ascii;        // type 2 when not empty
  std::uint16_t value = 0;  // type 3 otherwise
};

Bytes tiff_block(const std::vector<TiffEntry>& entries) {
  BoxWriter w;
  w.text("MM");
  w.u16(42);
  w.u32(8);
  w.u16(static_cast<std::uint16_t>(entries.size()));
  std::uint32_t data_at = 8 + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  Bytes data;
  for (const auto& e : entries) {
    w.u16(e.tag);
    if (!e.ascii.empty()) {
      const auto count = static_cast<std::uint32_t>(e.ascii.size() + 1);
      w.u16(2);
      w.u32(count);
      w.u32(data_at + static_cast<std::uint32_t>(data.size()));
      data.insert(data.end(), e.ascii.begin(), e.ascii.end());
      data.push_back(0);
      if (data.size() % 2) data.push_back(0);
    } else {
      w.u16(3);
      w.u32(1);
      w.u16(e.value);
      w.u16(0);
    }
  }
  w.u32(0);
  w.bytes(data);
  return w.take();
}

}  // namespace

void write_vendor_uuid(BoxWriter& w, const Finals& finals) {
  w.begin("uuid");
  w.bytes(kVendorUuid);

  w.begin("CNCV");
  w.text(kCncvText);
  w.end();

  w.begin("CCTP");
  w.u32(0);
  w.u32(1);
  w.u32(1);
  w.begin("CCDT");
  w.u64(0x10);
  w.u32(0);
  w.u32(1);
  w.end();
  w.end();

  // Entries 1 and 2 point at the top-level uuid boxes, 3 at mdat, 4 is empty.
  w.begin("CTBO");
  w.u32(4);
  for (std::uint32_t k = 0; k < 3; ++k) {
    w.u32(k + 1);
    w.u64(finals.ctbo[k].offset);
    w.u64(finals.ctbo[k].size);
  }
  w.zeros(20);
  w.end();

  w.begin("free");
  w.zeros(16);
  w.end();

  const std::array<std::vector<TiffEntry>, 4> cmt = {{
      {{0x010F, "Canon"}, {0x0110, "Synthetic CRM"}, {0x0131, "crmkit"}, {0x0112, "", 1}},
      {{0x8827, "", 800}, {0x9209, "", 0}, {0xA402, "", 0}},
      {{0x0001, "", 0}, {0x0004, "", 0}},
      {{0x0000, "", 2}},
  }};
  for (std::size_t k = 0; k < cmt.size(); ++k) {
    w.begin(std::string("CMT") + static_cast<char>('1' + k));
    w.bytes(tiff_block(cmt[k]));
    w.end();
  }

  const Bytes thumb = jpeg_stub(160, 120);
  w.begin("THMB");
  w.u32(0);
  w.u16(160);
  w.u16(120);
  w.u32(static_cast<std::uint32_t>(thumb.size()));
  w.u16(1);
  w.u16(0);
  w.bytes(thumb);
  w.end();

  w.begin("CNOP");
  w.zeros(8);
  w.end();

  w.end();
}

Bytes xmp_uuid() {
  BoxWriter w;
  w.begin("uuid");
  w.bytes(kXmpUuid);
  w.text(
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:CreatorTool=\"crmkit\"/>"
      "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>");
  w.end();
  return w.take();
}

Bytes preview_uuid() {
  const Bytes jpeg = jpeg_stub(2048, 1080);
  BoxWriter w;
  w.begin("uuid");
  w.bytes(kPreviewUuid);
  w.u64(1);
  w.begin("PRVW");
  w.u32(0);
  w.u16(1);
  w.u16(2048);
  w.u16(1080);
  w.u16(1);
  w.u32(static_cast<std::uint32_t>(jpeg.size()));
  w.bytes(jpeg);
  w.end();
  w.end();
  return w.take();
}

Bytes ftyp() {
  BoxWriter w;
  w.begin("ftyp");
  w.text("crx ");
  w.u32(1);
  w.text("crx ");
  w.text("isom");
  w.end();
  return w.take();
}

}  // namespace testkit::detail
