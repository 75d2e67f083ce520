/*
 * Exercises the CRM container reader end to end. A small big-endian writer builds boxes, which are
 * nested into `trak`, `moov` and whole clips laid out as ftyp, mdat, moov, so that fixture sample
 * offsets point into the mdat payload at kMdatPayload. Each clip is written to a temporary file
 * and opened with Container::open. The tests then check the parsed boxes, tracks, the vendor box,
 * the table checks and positioned reads. Track methods are also tested on bare Track values. A
 * plain reference version of the chunk walk is compared with the real one on random tables.
 */
#include "marlet/src/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/src/clip.hpp"
#include "testkit/src/program_testonly.hpp"

namespace marlet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- A tiny box writer for fixtures (test-only) ----------------------------

struct Writer_testonly {
  // The output buffer: each helper appends to it, so chained calls write fields in file order.
  Bytes bytes;
  // The comma operator pushes the byte and then yields *this, which lets calls chain as
  // w.u32(..).text(..).
  Writer_testonly& u8(std::uint8_t v) { return bytes.push_back(v), *this; }
  // Big-endian, high byte first, as box fields are stored: 0x0102 is written as 01 02. u32 and u64
  // are built from two halves the same way.
  Writer_testonly& u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  Writer_testonly& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  // Eight bytes, high half first. box64_testonly uses this for the 64-bit size that follows the
  // type.
  Writer_testonly& u64(std::uint64_t v) { return u32(v >> 32).u32(v & 0xFFFFFFFF); }
  // Copies the characters raw with no terminator, so a four-character type takes exactly four
  // bytes.
  Writer_testonly& text(std::string_view s) { return bytes.insert(bytes.end(), s.begin(), s.end()), *this; }
  Writer_testonly& add(const Bytes& b) { return bytes.insert(bytes.end(), b.begin(), b.end()), *this; }
  // resize value-initialises the new bytes, so this appends n zero bytes.
  Writer_testonly& zeros(std::size_t n) { return bytes.resize(bytes.size() + n), *this; }
};

// A plain box has a 32-bit size that counts its own 8-byte header, then the type, then the
// payload: a 4-byte payload gives size 12. `type` must be four characters for the header to be 8
// bytes.
Bytes box_testonly(std::string_view type, const Bytes& payload) {
  return Writer_testonly{}.u32(static_cast<std::uint32_t>(8 + payload.size())).text(type).add(payload).bytes;
}

// Size field 1 says a 64-bit size follows the type, so the header is 16 bytes. A 3-byte payload
// gives 19, the size the ChildBoxes case expects.
Bytes box64_testonly(std::string_view type, const Bytes& payload) {
  return Writer_testonly{}.u32(1).text(type).u64(16 + payload.size()).add(payload).bytes;
}

// Joins byte runs in the order given. Builders use it to list sibling boxes inside one parent.
Bytes concat_testonly(std::initializer_list<Bytes> parts) {
  Writer_testonly w;
  for (const auto& p : parts) w.add(p);
  return w.bytes;
}

// 8 header + 4 brand + 4 version + 8 compatible brands = 24 bytes, which is kFtypSize.
// clip_testonly checks this, because every fixture offset depends on it.
Bytes ftyp_testonly() { return box_testonly("ftyp", Writer_testonly{}.text("crx ").u32(1).text("crx isom").bytes); }

// Wraps `children` after the 16-byte UUID the reader looks for. VendorBox shows that CNCV and CTBO
// are only picked up inside this box.
Bytes vendor_uuid_testonly(const Bytes& children) {
  return box_testonly(
      "uuid", Writer_testonly{}
                  .add({0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0, 0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48})
                  .add(children)
                  .bytes);
}

// Sample entries, each a whole entry with its size and type.
Bytes craw_entry_testonly(std::uint16_t width, std::uint16_t height, const std::optional<Bytes>& cmp1,
                          const Bytes& extra_children = {}) {
  // 24 zero bytes, then width and height, then 90 - 8 - 28 = 54 zeros. The payload is 24 + 4 + 54
  // = 82 bytes, so the entry with its header is 90 bytes, the shortest CRAW entry the reader
  // accepts.
  Writer_testonly body;
  body.zeros(24).u16(width).u16(height).zeros(90 - 8 - 28);
  // Without a CMP1 child the track keeps cmp1 empty, and video_track() passes it over.
  if (cmp1) body.add(box_testonly("CMP1", *cmp1));
  // Children after CMP1, such as a `free` box, which the reader must skip without losing CMP1.
  body.add(extra_children);
  return box_testonly("CRAW", body.bytes);
}

// 16 zero bytes, channels, bits, two zero fields, then the rate as a 16.16 value whose integer
// part is `rate`. The payload is 28 bytes and the entry 36, which FieldsPastTheMoovCopyFail relies
// on.
Bytes soun_entry_testonly(std::uint16_t channels, std::uint16_t bits, std::uint16_t rate) {
  return box_testonly("twos", Writer_testonly{}.zeros(16).u16(channels).u16(bits).u16(0).u16(0).u16(rate).u16(0).bytes);
}

// 12 zero bytes, flags, timescale, frame duration, the frames-per-second byte and one pad byte: a
// 26-byte payload. StartTimecode's 20-byte entry is too short for these fields.
Bytes tmcd_entry_testonly(std::uint32_t flags, std::uint32_t timescale, std::uint32_t frame_duration,
                          std::uint8_t frames) {
  return box_testonly("tmcd",
                      Writer_testonly{}.zeros(12).u32(flags).u32(timescale).u32(frame_duration).u8(frames).u8(0).bytes);
}

// Everything one fixture `trak` needs. The defaults give a `vide` track at 60000 per second with
// empty tables.
struct TrackSpec_testonly {
  std::string handler = "vide";
  Bytes sample_entry;
  int mdhd_version = 0;
  std::uint32_t timescale = 60000;
  std::uint64_t duration = 0;
  std::vector<TimeToSample> stts;
  std::vector<SampleToChunk> stsc;
  std::vector<std::uint32_t> sizes;  // per-sample table when constant_size is 0
  // A nonzero constant size makes stsz record only `constant_count`, with no per-sample entries;
  // the reader expands it.
  std::uint32_t constant_size = 0;
  std::uint32_t constant_count = 0;
  std::vector<std::uint64_t> chunks;
  // Chooses a `co64` box of 8-byte offsets instead of `stco` with 4-byte offsets.
  bool co64 = false;
  Bytes minf_extra;  // boxes appended inside `minf`
};

// Version/flags 0, component type, handler subtype, then 12 zero bytes. Tests place it in `mdia`
// (the media handler) or in `minf` (a data handler).
Bytes hdlr_testonly(std::string_view component, std::string_view handler) {
  return box_testonly("hdlr", Writer_testonly{}.u32(0).text(component).text(handler).zeros(12).bytes);
}

// Always writes stsd, stts, stsc, stsz and the chunk offset table, in that order. Each table
// starts with version/flags 0 and then its entry count.
Bytes stbl_testonly(const TrackSpec_testonly& spec) {
  Writer_testonly stsd;
  // An stsd holding exactly one sample entry, whose type becomes Track::format.
  stsd.u32(0).u32(1).add(spec.sample_entry);
  Writer_testonly stts;
  stts.u32(0).u32(static_cast<std::uint32_t>(spec.stts.size()));
  for (auto e : spec.stts) stts.u32(e.sample_count).u32(e.sample_delta);
  Writer_testonly stsc;
  stsc.u32(0).u32(static_cast<std::uint32_t>(spec.stsc.size()));
  for (auto e : spec.stsc) stsc.u32(e.first_chunk).u32(e.samples_per_chunk).u32(e.sample_description_index);
  Writer_testonly stsz;
  stsz.u32(0).u32(spec.constant_size);
  // Constant size: only the count follows. Per-sample: the count of `sizes`, then each size.
  if (spec.constant_size != 0) {
    stsz.u32(spec.constant_count);
  } else {
    stsz.u32(static_cast<std::uint32_t>(spec.sizes.size()));
    for (auto s : spec.sizes) stsz.u32(s);
  }
  Writer_testonly co;
  co.u32(0).u32(static_cast<std::uint32_t>(spec.chunks.size()));
  // For `stco` the cast keeps only the low 32 bits of each offset. Fixture offsets are small, so
  // nothing is lost.
  for (auto c : spec.chunks) spec.co64 ? co.u64(c) : co.u32(static_cast<std::uint32_t>(c));
  return box_testonly("stbl", concat_testonly({box_testonly("stsd", stsd.bytes), box_testonly("stts", stts.bytes),
                                               box_testonly("stsc", stsc.bytes), box_testonly("stsz", stsz.bytes),
                                               box_testonly(spec.co64 ? "co64" : "stco", co.bytes)}));
}

// Version 0 mdhd is flags, creation, modification, timescale, a 32-bit duration and language: 24
// bytes. Version 1 widens the times and the duration to 64 bits. The version-0 cast keeps
// 0xFFFFFFFF, the all-ones value the undetermined-duration cases need.
Bytes trak_testonly(const TrackSpec_testonly& spec) {
  Writer_testonly mdhd;
  if (spec.mdhd_version == 0)
    mdhd.u32(0).u32(0).u32(0).u32(spec.timescale).u32(static_cast<std::uint32_t>(spec.duration)).u32(0);
  else
    mdhd.u32(0x01000000).u64(0).u64(0).u32(spec.timescale).u64(spec.duration).u32(0);
  // `minf_extra` comes before stbl, so an extra `hdlr` in minf is met alongside the table boxes.
  const Bytes minf = box_testonly("minf", concat_testonly({spec.minf_extra, stbl_testonly(spec)}));
  const Bytes mdia = box_testonly(
      "mdia", concat_testonly({box_testonly("mdhd", mdhd.bytes), hdlr_testonly("mhlr", spec.handler), minf}));
  // tkhd is 84 zero bytes; no test reads anything from it.
  return box_testonly("trak", concat_testonly({box_testonly("tkhd", Bytes(84)), mdia}));
}

// A clip laid out as ftyp, mdat (payload at kMdatPayload), moov; the sample
// offsets of the fixtures point into the mdat payload.
constexpr std::uint64_t kFtypSize = 24;
// The mdat header sits right after the 24-byte ftyp, so its payload starts at 24 + 8 = 32.
constexpr std::uint64_t kMdatPayload = kFtypSize + 8;

// mdat comes before moov, so table offsets pointing into the payload stay fixed however big moov
// grows.
Bytes clip_testonly(const Bytes& mdat_payload, const Bytes& moov_children) {
  const Bytes ftyp = ftyp_testonly();
  EXPECT_EQ(ftyp.size(), kFtypSize);
  return concat_testonly({ftyp, box_testonly("mdat", mdat_payload), box_testonly("moov", moov_children)});
}

using testkit::TempDir_testonly;

// Writes `bytes` to clip.CRM in a fresh temporary directory and opens it. The result holds either
// the Container or the error from opening.
Result<Container> open_bytes_testonly(const Bytes& bytes) {
  TempDir_testonly dir;
  return Container::open(dir.write("clip.CRM", bytes));
}

// Returns "(opened)" on success, so an unexpected success shows up as a mismatched message in
// EXPECT_EQ instead of a call to error() on a value.
std::string error_of(const Result<Container>& opened) {
  return opened ? std::string("(opened)") : opened.error().message();
}

// A well-formed video track of `count` frames, one sample per chunk.
TrackSpec_testonly video_spec_testonly(std::vector<std::uint32_t> sizes) {
  TrackSpec_testonly spec;
  // A three-byte CMP1 is enough to make this the CRAW track that video_track() selects.
  spec.sample_entry = craw_entry_testonly(4096, 2160, Bytes{0xFF, 0x01, 0x02});
  // One stts run times every sample at 1001 ticks, so stts always counts exactly the samples in
  // `sizes`.
  spec.stts = {{static_cast<std::uint32_t>(sizes.size()), 1001}};
  spec.stsc = {{1, 1, 1}};
  // Chunks are laid back to back from the payload: sizes {10, 20, 30} give offsets 32, 42, 62.
  std::uint64_t at = kMdatPayload;
  for (auto s : sizes) spec.chunks.push_back(at), at += s;
  // Moved only after the loop, because the loop still reads `sizes`.
  spec.sizes = std::move(sizes);
  return spec;
}

// ---- child_boxes -----------------------------------------------------------

TEST(ChildBoxes, SizeRules) {
  // Each case names the buffer and the boxes child_boxes should list from the whole of it.
  struct Case {
    const char* name;
    Bytes buffer;
    std::vector<Box> expected;
  };
  // Expected boxes read as {offset, header_length, size, type}. In the size-0 case the second box
  // starts at 8 and runs 8 + 5 = 13 bytes, to the end.
  const FourCC abcd = fourcc("abcd"), efgh = fourcc("efgh");
  // Unlike the top-level walk, a bad header here ends the list without an error, and nothing after
  // it is listed.
  const Case cases[] = {
      {"two plain boxes",
       concat_testonly({box_testonly("abcd", Bytes(4)), box_testonly("efgh", {})}),
       {{0, 8, 12, abcd}, {12, 8, 8, efgh}}},
      {"size 0 runs to the end",
       concat_testonly({box_testonly("abcd", {}), Writer_testonly{}.u32(0).text("efgh").zeros(5).bytes}),
       {{0, 8, 8, abcd}, {8, 8, 13, efgh}}},
      {"size 1 takes the 64-bit size",
       concat_testonly({box64_testonly("abcd", Bytes(3)), box_testonly("efgh", {})}),
       {{0, 16, 19, abcd}, {19, 8, 8, efgh}}},
      {"64-bit size below 16 ends the list", Writer_testonly{}.u32(1).text("abcd").u64(15).zeros(8).bytes, {}},
      {"64-bit size without room for it", Writer_testonly{}.u32(1).text("abcd").zeros(7).bytes, {}},
      {"64-bit size past the end", Writer_testonly{}.u32(1).text("abcd").u64(~0ull).bytes, {}},
      {"size 7 ends the list",
       concat_testonly({box_testonly("abcd", {}), Writer_testonly{}.u32(7).text("efgh").bytes}),
       {{0, 8, 8, abcd}}},
      {"size past the end",
       concat_testonly({box_testonly("abcd", {}), Writer_testonly{}.u32(9).text("efgh").bytes}),
       {{0, 8, 8, abcd}}},
      {"trailing bytes shorter than a header",
       concat_testonly({box_testonly("abcd", {}), Bytes(7)}),
       {{0, 8, 8, abcd}}},
      {"empty", {}, {}},
  };
  // Every case walks the whole buffer from offset 0, so offsets are buffer positions.
  for (const auto& c : cases) EXPECT_EQ(container::child_boxes(c.buffer, 0, c.buffer.size()), c.expected) << c.name;
}

TEST(ChildBoxes, RangeIsRespected) {
  // Three padding bytes, then `abcd` at 3..13 and `efgh` at 13..21.
  const Bytes buffer = concat_testonly({Bytes(3), box_testonly("abcd", Bytes(2)), box_testonly("efgh", {})});
  // Starting inside the buffer, ending before the second box.
  EXPECT_EQ(container::child_boxes(buffer, 3, 13), (std::vector<Box>{{3, 8, 10, fourcc("abcd")}}));
  // An end beyond the buffer is clamped; a start beyond the end gives nothing.
  EXPECT_EQ(container::child_boxes(buffer, 3, 1'000'000).size(), 2u);
  // A start past the end gives an empty list rather than a walk from `start`.
  EXPECT_TRUE(container::child_boxes(buffer, 20, 10).empty());
  // Near 2^64, start plus a header length would wrap; the walk must still stop and list nothing.
  EXPECT_TRUE(container::child_boxes(buffer, ~0ull - 3, ~0ull).empty());
}

// ---- lossy UTF-8 ---------------------------------------------------------------

TEST(Utf8Lossy, Table) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD as UTF-8 bytes, the replacement each bad subpart turns into.
  const std::string r = "\xEF\xBF\xBD";
  // E4 B8 cut short is one maximal subpart, so it gives one replacement. In E0 80 80 the byte
  // after E0 can never follow it, so each of the three bytes is its own subpart and gives its own
  // replacement; surrogates and values above U+10FFFF split the same way.
  const Case cases[] = {
      {"CanonCRM0001/02.09.00", "CanonCRM0001/02.09.00"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
      {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},                  // 4-byte form
      {"A\xFF"
       "B",
       "A" + r + "B"},
      {"\x80\x80", r + r},  // lone continuation bytes, one each
      {"\xE4\xB8", r},      // truncated sequence at the end: one replacement
      {"\xE4\xB8Z", r + "Z"},
      {"\xC0\xAF", r + r},                  // overlong lead byte
      {"\xE0\x80\x80", r + r + r},          // overlong 3-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x8E", r},                  // truncated 4-byte form
      {std::string("ABC\0\0", 5), std::string("ABC\0\0", 5)},
  };
  // Uses the string_view overload. NUL bytes are valid UTF-8 and pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(container::utf8_lossy(c.in), c.out) << c.in;
}

// ---- opening: top level ------------------------------------------------------

TEST(ContainerOpen, MissingFileNamesPathAndSystemError) {
  // The message is a fixed prefix, the path as given, then the system's error text with its errno.
  TempDir_testonly dir;
  const std::string path = dir.path("nope.CRM");
  const auto opened = Container::open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "打不開 " + path + "：No such file or directory (os error 2)");
}

TEST(ContainerOpen, PathWithInvalidUtf8IsShownLossily) {
  TempDir_testonly dir;
  // The invalid byte is only in the message. The file is still looked up under the raw name.
  const std::string path = dir.path("bad\xFFname.CRM");
  const auto opened = Container::open(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "打不開 " + dir.path("bad\xEF\xBF\xBDname.CRM") + "：No such file or directory (os error 2)");
}

// A FIFO with no writer would block an open or read for good. The FIFO case finishing at all shows
// it is refused as not a regular file.
TEST(ContainerOpen, DirectoriesAndFifosAreRefusedWithoutHanging) {
  TempDir_testonly dir;
  // dir.path("") names the directory itself, which the system refuses with EISDIR.
  const std::string folder = dir.path("");
  EXPECT_EQ(error_of(Container::open(folder)), "打不開 " + folder + "：Is a directory (os error 21)");
  const std::string fifo = dir.path("pipe.CRM");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(Container::open(fifo)), "打不開 " + fifo + "：不是一般檔案");
}

// At the top level a size below the header, or one that wraps the offset, is an error naming the
// box offset. A box running past the end is still listed and ends the walk, and fewer than 8
// trailing bytes are ignored.
TEST(ContainerOpen, TopLevelWalk) {
  struct Case {
    const char* name;
    Bytes file;
    std::string error;            // empty: opens
    std::vector<Box> expected{};  // checked when it opens
  };
  // An empty moov is enough to open, and it gives no tracks.
  const Bytes moov = box_testonly("moov", {});
  const Case cases[] = {
      {"empty file", {}, "沒有 moov"},
      {"seven bytes", Bytes(7, 0x20), "沒有 moov"},
      {"no moov", concat_testonly({ftyp_testonly(), box_testonly("mdat", Bytes(4))}), "沒有 moov"},
      {"size 0 runs to the end",
       concat_testonly({moov, Writer_testonly{}.u32(0).text("mdat").zeros(10).bytes}),
       "",
       {{0, 8, 8, fourcc("moov")}, {8, 8, 18, fourcc("mdat")}}},
      {"size 1 takes the 64-bit size",
       concat_testonly({box64_testonly("mdat", Bytes(5)), moov}),
       "",
       {{0, 16, 21, fourcc("mdat")}, {21, 8, 8, fourcc("moov")}}},
      {"size 2", concat_testonly({moov, Writer_testonly{}.u32(2).text("free").bytes}), "頂層 box 大小不合理（位移 8）"},
      {"size 7", concat_testonly({moov, Writer_testonly{}.u32(7).text("free").bytes}), "頂層 box 大小不合理（位移 8）"},
      {"64-bit size 15", concat_testonly({moov, Writer_testonly{}.u32(1).text("free").u64(15).bytes}),
       "頂層 box 大小不合理（位移 8）"},
      {"size 1 in the last 8 bytes reads zeros", concat_testonly({moov, Writer_testonly{}.u32(1).text("free").bytes}),
       "頂層 box 大小不合理（位移 8）"},
      {"64-bit size that would wrap the offset",
       concat_testonly({moov, Writer_testonly{}.u32(1).text("mdat").u64(~0ull - 4).bytes}),
       "頂層 box 大小不合理（位移 8）"},
      {"box past the end is listed and ends the walk",
       concat_testonly({moov, Writer_testonly{}.u32(100).text("mdat").zeros(4).bytes, moov}),
       "",
       {{0, 8, 8, fourcc("moov")}, {8, 8, 100, fourcc("mdat")}}},
      {"64-bit size near 2^64 is listed",
       concat_testonly({moov, Writer_testonly{}.u32(1).text("mdat").u64(~0ull - 8).bytes}),
       "",
       {{0, 8, 8, fourcc("moov")}, {8, 16, ~0ull - 8, fourcc("mdat")}}},
      {"fewer than 8 trailing bytes are ignored",
       concat_testonly({moov, Bytes(7, 0xFF)}),
       "",
       {{0, 8, 8, fourcc("moov")}}},
      {"moov cut short by the end of the file", Writer_testonly{}.u32(100).text("moov").zeros(20).bytes,
       "讀寫失敗：failed to fill whole buffer"},
  };
  // On success the listed boxes and file_size() must both match. file_size() is the byte count
  // written.
  for (const auto& c : cases) {
    const auto opened = open_bytes_testonly(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
      EXPECT_EQ(opened->boxes(), c.expected) << c.name;
      EXPECT_EQ(opened->file_size(), c.file.size()) << c.name;
    } else {
      EXPECT_EQ(error_of(opened), c.error) << c.name;
    }
  }
}

TEST(ContainerOpen, MoovSizeLimitIsSixtyFourMebibytes) {
  // Sparse files: a moov header followed by zeros, which hold no children.
  for (const std::uint64_t size : {Container::kMaxMoovSize, Container::kMaxMoovSize + 1}) {
    TempDir_testonly dir;
    // Only an 8-byte header whose size field claims `size`; the file is extended next.
    const std::string path =
        dir.write("big.CRM", Writer_testonly{}.u32(static_cast<std::uint32_t>(size)).text("moov").bytes);
    // Extending with truncate fills the file with zeros up to `size`, so the moov ends exactly at
    // the end of the file.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    const auto opened = Container::open(path);
    // Exactly kMaxMoovSize opens, and one byte more is refused: the limit is inclusive.
    if (size == Container::kMaxMoovSize) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(opened->tracks().empty());
    } else {
      EXPECT_EQ(error_of(opened), "moov 超過 64 MB，不像 CRM");
    }
  }
}

TEST(ContainerOpen, OnlyTheFirstMoovIsRead) {
  // The second moov holds two tracks, so a count of one shows it was never parsed.
  const Bytes first = box_testonly("moov", trak_testonly(video_spec_testonly({4})));
  const Bytes second = box_testonly(
      "moov", concat_testonly({trak_testonly(video_spec_testonly({4})), trak_testonly(video_spec_testonly({4}))}));
  const auto opened = open_bytes_testonly(concat_testonly({first, second}));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->tracks().size(), 1u);
}

// ---- the vendor box --------------------------------------------------------

TEST(ContainerOpen, VendorBox) {
  struct Case {
    const char* name;
    Bytes moov_children;
    std::optional<std::string> cncv;
    bool has_ctbo;
  };
  // "ABC" with two trailing NULs, which are trimmed from cncv().
  const Bytes cncv_abc = box_testonly("CNCV", Writer_testonly{}.text("ABC").u8(0).u8(0).bytes);
  const Bytes ctbo = box_testonly("CTBO", Bytes(84));
  // The same vendor content, to be put under a different UUID.
  Bytes other_uuid = vendor_uuid_testonly(concat_testonly({cncv_abc, ctbo}));
  // Skips the 8-byte box header and flips the UUID's last byte, so the reader sees another UUID
  // and ignores its children.
  other_uuid[8 + 15] ^= 1;
  const Case cases[] = {
      {"CNCV with trailing NULs, and CTBO", vendor_uuid_testonly(concat_testonly({cncv_abc, ctbo})), "ABC", true},
      {"invalid UTF-8 becomes U+FFFD",
       vendor_uuid_testonly(box_testonly("CNCV", Writer_testonly{}
                                                     .text("Canon\xFF"
                                                           "CRM")
                                                     .u8(0)
                                                     .bytes)),
       "Canon\xEF\xBF\xBD"
       "CRM",
       false},
      {"NULs inside the text stay",
       vendor_uuid_testonly(box_testonly("CNCV", Writer_testonly{}.text("A").u8(0).text("B").bytes)),
       std::string("A\0B", 3), false},
      {"only NULs", vendor_uuid_testonly(box_testonly("CNCV", Bytes(4))), "", false},
      {"another UUID is ignored", other_uuid, std::nullopt, false},
      {"a uuid box too short for its UUID", box_testonly("uuid", Bytes(15, 0x85)), std::nullopt, false},
      {"the last CNCV wins",
       vendor_uuid_testonly(concat_testonly({cncv_abc, box_testonly("CNCV", Writer_testonly{}.text("XYZ").bytes)})),
       "XYZ", false},
      {"vendor boxes outside the vendor uuid are ignored", concat_testonly({cncv_abc, ctbo}), std::nullopt, false},
  };
  // moov holds only the vendor box, so the clip opens with no tracks, and cncv/ctbo alone are
  // checked.
  for (const auto& c : cases) {
    const auto opened = open_bytes_testonly(concat_testonly({ftyp_testonly(), box_testonly("moov", c.moov_children)}));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    EXPECT_EQ(opened->cncv(), c.cncv) << c.name;
    EXPECT_EQ(opened->ctbo().has_value(), c.has_ctbo) << c.name;
  }
}

TEST(ContainerOpen, CtboLocationPointsAtThePayloadInTheFile) {
  // A 24-byte table: 4 + 4 + 8 + 8.
  Bytes table = Writer_testonly{}.u32(1).u32(3).u64(1234).u64(5678).bytes;
  // The `free` box shifts moov, and CTBO gets a 64-bit header, so the payload offset must add 16
  // bytes of header to a position found through two levels of nesting.
  const Bytes clip = concat_testonly(
      {ftyp_testonly(), box_testonly("free", Bytes(10)),
       box_testonly("moov",
                    vendor_uuid_testonly(concat_testonly({box_testonly("CNCV", {}), box64_testonly("CTBO", table)})))});
  const auto opened = open_bytes_testonly(clip);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->ctbo());
  EXPECT_EQ(opened->ctbo()->length, table.size());
  // Reading the recorded range back through the file shows it is a file offset, not an offset
  // within the moov copy.
  EXPECT_EQ(opened->read_at(opened->ctbo()->offset, table.size()).value(), table);
}

// ---- tracks ------------------------------------------------------------------

TEST(ContainerOpen, VideoTrackFieldsAndTablePositions) {
  TrackSpec_testonly spec = video_spec_testonly({10, 20, 30});
  spec.co64 = true;
  spec.duration = 3003;
  // Chunk 1 holds two samples (10 and 20) and chunk 2 holds one (30). With chunks at 32 and 62,
  // the samples sit at 32, 42 and 62.
  spec.stsc = {{1, 2, 1}, {2, 1, 1}};
  spec.chunks = {kMdatPayload, kMdatPayload + 30};
  const Bytes cmp1 = {0x01, 0x02, 0x03, 0x04};
  // A `free` child after CMP1 must not disturb the CMP1 payload that is read.
  spec.sample_entry = craw_entry_testonly(4096, 2160, cmp1, box_testonly("free", Bytes(3)));
  // 60 payload bytes hold exactly the 10 + 20 + 30 sample bytes.
  const auto opened = open_bytes_testonly(clip_testonly(Bytes(60, 0xAB), trak_testonly(spec)));
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->tracks().size(), 1u);
  const Track& t = opened->tracks()[0];
  EXPECT_EQ(t.handler, fourcc("vide"));
  EXPECT_EQ(t.format, fourcc("CRAW"));
  EXPECT_EQ(t.timescale, 60000u);
  EXPECT_EQ(t.duration, 3003u);
  EXPECT_EQ(t.width, 4096);
  EXPECT_EQ(t.height, 2160);
  EXPECT_EQ(t.cmp1, cmp1);
  EXPECT_EQ(t.sample_sizes, (std::vector<std::uint32_t>{10, 20, 30}));
  EXPECT_EQ(t.constant_sample_size, 0u);
  EXPECT_EQ(t.chunk_offsets, (std::vector<std::uint64_t>{kMdatPayload, kMdatPayload + 30}));
  EXPECT_TRUE(t.chunk_offsets_64);
  EXPECT_EQ(t.sample_to_chunk, (std::vector<SampleToChunk>{{1, 2, 1}, {2, 1, 1}}));
  EXPECT_EQ(t.time_to_sample, (std::vector<TimeToSample>{{3, 1001}}));
  EXPECT_FALSE(t.audio);
  EXPECT_FALSE(t.timecode);
  // The recorded positions hold the tables in the file.
  EXPECT_EQ(opened->read_at(t.sample_size_table_position, 12).value(), (Bytes{0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30}));
  // co64 entries are 8 bytes, so the first one reads back as kMdatPayload in 64 bits.
  EXPECT_EQ(opened->read_at(t.chunk_offset_table_position, 8).value(), Writer_testonly{}.u64(kMdatPayload).bytes);
  EXPECT_EQ(t.sample_offsets().value(),
            (std::vector<std::uint64_t>{kMdatPayload, kMdatPayload + 10, kMdatPayload + 30}));
  // video_track() returns a pointer into tracks(), valid as long as the Container is.
  EXPECT_EQ(opened->video_track().value(), &t);
}

TEST(ContainerOpen, MdhdVersionOneAndStco) {
  TrackSpec_testonly spec = video_spec_testonly({4});
  spec.mdhd_version = 1;
  spec.timescale = 24000;
  // A version-1 duration above 32 bits must be kept whole.
  spec.duration = 0x1'0000'0002ull;
  const auto opened = open_bytes_testonly(clip_testonly(Bytes(4), trak_testonly(spec)));
  ASSERT_TRUE(opened) << opened.error().message();
  const Track& t = opened->tracks()[0];
  EXPECT_EQ(t.timescale, 24000u);
  EXPECT_EQ(t.duration, 0x1'0000'0002ull);
  EXPECT_FALSE(t.chunk_offsets_64);
  // stco entries are 4 bytes, so the first reads back as a 32-bit kMdatPayload.
  EXPECT_EQ(opened->read_at(t.chunk_offset_table_position, 4).value(), Writer_testonly{}.u32(kMdatPayload).bytes);
}

TEST(ContainerOpen, ConstantSampleSizeIsExpanded) {
  TrackSpec_testonly spec = video_spec_testonly({});
  // A constant 4096 with count 3 expands to three entries, and no per-sample table exists, so the
  // table position stays 0.
  spec.constant_size = 4096;
  spec.constant_count = 3;
  spec.chunks = {kMdatPayload, kMdatPayload, kMdatPayload};
  const auto opened = open_bytes_testonly(clip_testonly({}, trak_testonly(spec)));
  ASSERT_TRUE(opened) << opened.error().message();
  const Track& t = opened->tracks()[0];
  EXPECT_EQ(t.sample_sizes, (std::vector<std::uint32_t>{4096, 4096, 4096}));
  EXPECT_EQ(t.constant_sample_size, 4096u);
  EXPECT_EQ(t.sample_size_table_position, 0u);
}

// PCM audio lists one sample of size 1 per frame, so the count may come close
// to the file size; beyond it no file could hold the samples.
TEST(ContainerOpen, ConstantSampleCountIsBoundedByTheFileSize) {
  // One chunk at the mdat payload holding all `count` samples of constant size 1.
  auto audio_spec = [](std::uint32_t count) {
    TrackSpec_testonly spec;
    spec.handler = "soun";
    spec.sample_entry = soun_entry_testonly(1, 16, 48000);
    spec.constant_size = 1;
    spec.constant_count = count;
    spec.stsc = {{1, count, 1}};
    spec.chunks = {kMdatPayload};
    return spec;
  };
  // 2000 bytes of PCM, so 1000 one-byte samples fit with room to spare.
  const Bytes pcm(2000, 0x11);
  const Bytes fits = clip_testonly(pcm, trak_testonly(audio_spec(1000)));
  const auto opened = open_bytes_testonly(fits);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->tracks()[0].sample_sizes.size(), 1000u);

  // One track claiming more samples than the file has bytes.
  const Bytes too_many = clip_testonly(pcm, trak_testonly(audio_spec(4'000'000'000u)));
  EXPECT_EQ(error_of(open_bytes_testonly(too_many)),
            fmt::format("stsz 的樣本數 4000000000 超過檔案（{} bytes）所能容納", too_many.size()));

  // Many tracks that each fit, but not together.
  const std::uint32_t each = 1500;
  Bytes traks;
  for (int i = 0; i < 4; ++i) traks = concat_testonly({traks, trak_testonly(audio_spec(each))});
  const Bytes together = clip_testonly(pcm, traks);
  // These two asserts guard the premise: together too many, each alone not.
  ASSERT_LT(together.size(), 4u * each);
  ASSERT_GT(together.size(), std::size_t{each});
  // The error names 1500, the count of the track whose samples pushed the total past the file.
  EXPECT_TRUE(error_of(open_bytes_testonly(together)).starts_with("stsz 的樣本數 1500 超過檔案"));
}

TEST(ContainerOpen, AudioAndTimecodeDescriptions) {
  TrackSpec_testonly audio;
  audio.handler = "soun";
  audio.sample_entry = soun_entry_testonly(2, 24, 48000);
  TrackSpec_testonly timecode;
  timecode.handler = "tmcd";
  timecode.sample_entry = tmcd_entry_testonly(1, 60000, 1001, 60);
  TrackSpec_testonly other_audio = audio;
  // A `twos` entry under a `vide` handler gets no audio description, because only `soun` tracks
  // are read as audio.
  other_audio.handler = "vide";  // an audio-shaped entry under another handler
  const auto opened =
      open_bytes_testonly(clip_testonly({}, concat_testonly({trak_testonly(audio), trak_testonly(timecode),
                                                             trak_testonly(other_audio), trak_testonly(audio)})));
  ASSERT_TRUE(opened) << opened.error().message();
  const auto& tracks = opened->tracks();
  ASSERT_EQ(tracks.size(), 4u);
  EXPECT_EQ(tracks[0].audio, (AudioDescription{48000, 2, 24}));
  EXPECT_EQ(tracks[0].format, fourcc("twos"));
  EXPECT_EQ(tracks[1].timecode, (TimecodeDescription{1, 60000, 1001, 60}));
  EXPECT_FALSE(tracks[1].audio);
  EXPECT_FALSE(tracks[2].audio);
  // Tracks 0 and 3 in file order; the timecode track and the mislabelled track are left out.
  EXPECT_EQ(opened->audio_tracks(), (std::vector<const Track*>{&tracks[0], &tracks[3]}));
  // None of these tracks has a CRAW entry, so video_track() fails.
  EXPECT_EQ(opened->video_track().error().message(), "找不到 CRAW 視訊軌");
}

// QuickTime files keep a data-reference handler in `minf`; it must not hide
// the media handler read from `mdia`.
TEST(ContainerOpen, DataHandlerInMinfDoesNotReplaceTheMediaHandler) {
  TrackSpec_testonly audio;
  audio.handler = "soun";
  audio.sample_entry = soun_entry_testonly(1, 16, 48000);
  // A QuickTime-style data handler (`dhlr`/`alis`) inside minf.
  audio.minf_extra = hdlr_testonly("dhlr", "alis");
  TrackSpec_testonly iso = audio;
  // An ISO-style hdlr in minf with an empty component and subtype `soun`. Both tracks must still
  // count as audio.
  iso.minf_extra = hdlr_testonly(std::string_view("\0\0\0\0", 4), "soun");
  const auto opened =
      open_bytes_testonly(clip_testonly({}, concat_testonly({trak_testonly(audio), trak_testonly(iso)})));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->tracks()[0].handler, fourcc("soun"));
  EXPECT_EQ(opened->audio_tracks().size(), 2u);
}

TEST(ContainerOpen, VideoTrackIsTheFirstCrawWithCmp1) {
  TrackSpec_testonly without = video_spec_testonly({4});
  // A CRAW entry without CMP1 comes first and must be passed over.
  without.sample_entry = craw_entry_testonly(1, 1, std::nullopt);
  TrackSpec_testonly with = video_spec_testonly({4});
  const auto opened =
      open_bytes_testonly(clip_testonly(Bytes(4), concat_testonly({trak_testonly(without), trak_testonly(with)})));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(opened->tracks()[0].cmp1);
  EXPECT_EQ(opened->video_track().value(), &opened->tracks()[1]);
}

// The video track's tables must agree with each other and the file; the
// clip still opens (its tracks can be listed), but video_track() refuses it
// naming the table. Layouts real writers produce stay accepted, whatever the
// mdhd duration says.
TEST(ContainerOpen, VideoSampleTablesMustAgree) {
  // Overwrites the first occurrence of `from` anywhere in the clip. The video trak is written
  // before the audio trak, so it is the video track's table that turns into a `free` box.
  const auto renamed = [](Bytes bytes, std::string_view from, std::string_view to) {
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(at, bytes.end());
    std::copy(to.begin(), to.end(), at);
    return bytes;
  };
  // `frames` one-byte samples, 25 to a chunk, at 23.976 fps.
  const auto frames_of = [](TrackSpec_testonly& s, std::uint32_t frames, std::uint32_t timescale, std::uint32_t delta) {
    s.sizes.assign(frames, 1);
    s.stsc = {{1, 25, 1}};
    s.chunks.clear();
    for (std::uint32_t at = 0; at < frames; at += 25) s.chunks.push_back(kMdatPayload + at);
    s.timescale = timescale;
    s.stts = {{frames, delta}};
  };
  struct Case {
    const char* name;
    std::function<void(TrackSpec_testonly&)> change;
    std::string error;  // empty: accepted
    // By default the clip bytes pass through unchanged; only the missing-table cases rewrite them.
    std::function<Bytes(Bytes)> damage = [](Bytes b) { return b; };
  };
  // Each case edits the three-sample video spec. The accepted ones vary only the duration, the
  // chunk layout or zero deltas, none of which the check consults.
  const Case cases[] = {
      {"duration not recorded", [](TrackSpec_testonly&) {}, ""},
      {"duration exact, chunks of two and one",
       [](TrackSpec_testonly& s) {
         s.duration = 3003;
         s.stsc = {{1, 2, 1}, {2, 1, 1}};
         s.chunks = {kMdatPayload, kMdatPayload + 30};
       },
       ""},
      {"duration rounded up by most of a frame", [](TrackSpec_testonly& s) { s.duration = 3003 + 1000; }, ""},
      {"duration a whole frame short", [](TrackSpec_testonly& s) { s.duration = 2002; }, ""},
      {"duration undetermined, mdhd version 0", [](TrackSpec_testonly& s) { s.duration = 0xFFFFFFFF; }, ""},
      {"duration undetermined, mdhd version 1",
       [](TrackSpec_testonly& s) {
         s.mdhd_version = 1;
         s.duration = ~std::uint64_t{0};
       },
       ""},
      {"one frame whose only delta is 0",
       [](TrackSpec_testonly& s) {
         s.sizes = {10};
         s.chunks = {kMdatPayload};
         s.stts = {{1, 0}};
         s.duration = 1001;
       },
       ""},
      {"last delta 0",
       [](TrackSpec_testonly& s) {
         // The zero delta of the last sample still times a sample: 2 + 1 = 3, matching stsz.
         s.stts = {{2, 1001}, {1, 0}}, s.duration = 3003;
       },
       ""},
      {"a writer rounding each frame's time, recording the exact total",
       [&](TrackSpec_testonly& s) {
         frames_of(s, 1100, 600, 25);
         // 1100 frames at 25 ticks is 27500 ticks at 600 per second, yet the recorded total is
         // 27528. The mismatch is accepted because mdhd's duration is not consulted.
         s.duration = 27528;  // 1100 × 600 × 1001 / 24000
       },
       ""},
      {"duration shortened to an edit list", [](TrackSpec_testonly& s) { s.duration = 1001; }, ""},
      {"duration in the movie's time scale",
       [&](TrackSpec_testonly& s) {
         frames_of(s, 250, 24000, 1001);
         s.duration = 6256;  // 250 frames at 600 a second
       },
       ""},
      {"the last chunk promising one more sample",
       [](TrackSpec_testonly& s) {
         // Chunks 1 and 2 hold one sample each. Chunk 3 would hold two, but only one sample is
         // left, so the walk caps it at one and the total matches.
         s.stsc = {{1, 1, 1}, {3, 2, 1}};
       },
       ""},
      {"every chunk promising two",
       [](TrackSpec_testonly& s) {
         // Chunk 1 takes two samples, chunk 2 the one left, and chunk 3 none.
         s.stsc = {{1, 2, 1}};
       },
       ""},
      {"samples but no duration in stts",
       [](TrackSpec_testonly& s) {
         s.stts = {{3, 0}}, s.duration = 3003;
       },
       ""},
      {"no samples at all",
       [](TrackSpec_testonly& s) {
         // Zero samples in every table agree with each other, so an empty video track is accepted.
         s.sizes.clear();
         s.chunks.clear();
         s.stts.clear();
       },
       ""},
      {"stsz missing", [](TrackSpec_testonly&) {}, "視訊軌的樣本表損壞：沒有 stsz",
       [&](Bytes b) { return renamed(std::move(b), "stsz", "free"); }},
      {"stco missing", [](TrackSpec_testonly&) {}, "視訊軌的樣本表損壞：沒有 stco 或 co64",
       [&](Bytes b) { return renamed(std::move(b), "stco", "free"); }},
      {"chunks holding fewer samples", [](TrackSpec_testonly& s) { s.chunks.pop_back(); },
       "視訊軌的樣本表損壞：stsz 有 3 個樣本，stsc 與 stco 的 chunk 卻裝 2 個"},
      {"co64 chunks holding fewer samples, all-ones duration",
       [](TrackSpec_testonly& s) {
         s.co64 = true;
         // The entry from chunk 3 gives that chunk zero samples, so the chunks hold 1 + 1 = 2. The
         // error names co64 because that is the table present.
         s.stsc = {{1, 1, 1}, {3, 0, 1}};
         s.duration = 0xFFFFFFFF;
       },
       "視訊軌的樣本表損壞：stsz 有 3 個樣本，stsc 與 co64 的 chunk 卻裝 2 個"},
      {"a chunk stsc does not cover",
       [](TrackSpec_testonly& s) {
         // The first entry starts at chunk 2, so chunk 1 has no entry.
         s.stsc = {{2, 1, 1}};
       },
       "視訊軌的樣本表損壞：stsc 沒有涵蓋第 1 個 chunk"},
      {"stts timing fewer samples",
       [](TrackSpec_testonly& s) {
         s.stts = {{2, 1001}};
       },
       "視訊軌的樣本表損壞：stsz 有 3 個樣本，stts 有 2 個"},
      {"stts timing more samples, all-ones duration",
       [](TrackSpec_testonly& s) {
         // stts times 3 + 1 = 4 samples against stsz's 3; both directions are errors.
         s.stts = {{3, 1001}, {1, 1001}};
         s.mdhd_version = 1;
         s.duration = ~std::uint64_t{0};
       },
       "視訊軌的樣本表損壞：stsz 有 3 個樣本，stts 有 4 個"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackSpec_testonly spec = video_spec_testonly({10, 20, 30});
    c.change(spec);
    // An audio track beside it, with tables of its own.
    TrackSpec_testonly audio;
    audio.handler = "soun";
    audio.sample_entry = soun_entry_testonly(1, 16, 48000);
    audio.constant_size = 1;
    audio.constant_count = 4;
    audio.stsc = {{1, 4, 1}};
    audio.chunks = {kMdatPayload + 60};
    // Mono 16-bit makes a PCM frame 2 bytes, so the four constant-1 samples take 8 bytes, and 60 +
    // 8 = 68. The frames_of cases need one byte per frame, up to 1100.
    const Bytes payload(std::max<std::size_t>(68, spec.sizes.size()), 0xAB);
    const auto opened = open_bytes_testonly(
        c.damage(clip_testonly(payload, concat_testonly({trak_testonly(spec), trak_testonly(audio)}))));
    ASSERT_TRUE(opened) << opened.error().message();
    // Opening keeps whatever duration mdhd recorded, damaged tables or not.
    EXPECT_EQ(opened->tracks()[0].duration, spec.duration);
    const auto video = opened->video_track();
    EXPECT_EQ(video ? std::string() : video.error().message(), c.error);
    // Refused tracks stop here; accepted ones go on to have their offsets checked.
    if (!video) continue;
    // Every sample stsz lists has its offset, from the walk the check took.
    const auto offsets = (*video)->sample_offsets();
    ASSERT_TRUE(offsets) << offsets.error().message();
    // One offset per stsz entry, even when chunks promise more samples.
    EXPECT_EQ(offsets->size(), spec.sizes.size());
  }

  // A sample that ends past the end of the file.
  const TrackSpec_testonly past = video_spec_testonly({10, 20, 100000});
  const Bytes bytes = clip_testonly(Bytes(60, 0xAB), trak_testonly(past));
  const auto opened = open_bytes_testonly(bytes);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->video_track().error().message(),
            fmt::format("視訊軌的樣本表損壞：第 2 幀（stsz 記 100000 bytes，位移 {}）超出檔案的 {} bytes",
                        kMdatPayload + 30, bytes.size()));
}

TEST(ContainerOpen, TableAndBoxErrors) {
  struct Case {
    const char* name;
    Bytes trak;
    std::string error;  // a prefix of the message
  };
  // A trak with only mdia/minf/stbl and no mdhd or hdlr, so the tested table is the only one read.
  auto stbl_trak = [](const Bytes& stbl_children) {
    return box_testonly("trak", box_testonly("mdia", box_testonly("minf", box_testonly("stbl", stbl_children))));
  };
  // stco, co64 and per-sample stsz entries are bounded by their own box. A count needing more
  // bytes than the box holds fails, even the 0xFFFFFFFF counts, which must fail before anything
  // that size is allocated.
  const Case cases[] = {
      {"stco entries past the box",
       stbl_trak(box_testonly("stco", Writer_testonly{}.u32(0).u32(3).u32(1).u32(2).bytes)),
       "chunk 位移表超出 box 範圍"},
      {"co64 entries past the box",
       stbl_trak(box_testonly("co64", Writer_testonly{}.u32(0).u32(2).u64(1).u32(0).bytes)),
       "chunk 位移表超出 box 範圍"},
      {"stco count past the box", stbl_trak(box_testonly("stco", Writer_testonly{}.u32(0).u32(0xFFFFFFFF).bytes)),
       "chunk 位移表超出 box 範圍"},
      {"per-sample stsz past the box",
       stbl_trak(box_testonly("stsz", Writer_testonly{}.u32(0).u32(0).u32(2).u32(7).bytes)), "stsz 超出 box 範圍"},
      {"per-sample stsz with a huge count",
       stbl_trak(box_testonly("stsz", Writer_testonly{}.u32(0).u32(0).u32(0xFFFFFFFF).bytes)), "stsz 超出 box 範圍"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(open_bytes_testonly(clip_testonly({}, c.trak))), c.error) << c.name;
}

// Fields the box rules leave unguarded: when they reach past the end of the
// `moov` copy, opening fails with a message instead of reading outside it.
TEST(ContainerOpen, FieldsPastTheMoovCopyFail) {
  struct Case {
    const char* name;
    std::string handler;  // handler of the track, written in `mdia`
    Bytes last_box;       // the last bytes of `moov`, inside `stbl`
    std::string error;    // expected message
  };
  // Each tested box ends moov, so a field it lacks lies past the moov copy. The soun entry claims
  // 36 bytes but has 28, leaving its sample rate (entry bytes 32..36) outside.
  const Case cases[] = {
      {"stsd without its entry", "vide", box_testonly("stsd", Writer_testonly{}.u32(0).u32(1).bytes),
       "stsd 的欄位超出 moov 範圍（moov 內位移"},
      {"stts count past moov", "vide", box_testonly("stts", Writer_testonly{}.u32(0).bytes),
       "stts 的欄位超出 moov 範圍（moov 內位移"},
      {"stts entries past moov", "vide",
       box_testonly("stts", Writer_testonly{}.u32(0).u32(0x10000000).u32(1).u32(1).bytes),
       "stts 的欄位超出 moov 範圍（moov 內位移"},
      {"stsc entries past moov", "vide", box_testonly("stsc", Writer_testonly{}.u32(0).u32(0xFFFFFFFF).bytes),
       "stsc 的欄位超出 moov 範圍（moov 內位移"},
      {"stsz head past moov", "vide", box_testonly("stsz", Writer_testonly{}.u32(0).u32(5).bytes),
       "stsz 的欄位超出 moov 範圍（moov 內位移"},
      {"stco count past moov", "vide", box_testonly("stco", Writer_testonly{}.u16(0).bytes),
       "stco 的欄位超出 moov 範圍（moov 內位移"},
      {"soun sample rate past moov", "soun",
       box_testonly("stsd", Writer_testonly{}.u32(0).u32(1).u32(36).text("twos").zeros(20).bytes),
       "stsd 的欄位超出 moov 範圍（moov 內位移"},
      {"CRAW entry shorter than 90 bytes", "vide",
       box_testonly("stsd", Writer_testonly{}.u32(0).u32(1).u32(89).text("CRAW").zeros(81).bytes),
       "CRAW 樣本描述太短：89 bytes，至少要 90 bytes"},
      {"CRAW entry with size 0", "vide",
       box_testonly("stsd", Writer_testonly{}.u32(0).u32(1).u32(0).text("CRAW").bytes),
       "CRAW 樣本描述太短：0 bytes，至少要 90 bytes"},
      {"CRAW entry past moov", "vide",
       box_testonly("stsd", Writer_testonly{}.u32(0).u32(1).u32(0xFFFFFFF0).text("CRAW").zeros(90).bytes),
       "CRAW 樣本描述超出 moov 範圍（moov 內位移"},
  };
  // These traks have no mdhd; hdlr comes first so the handler decides how the stsd entry is read.
  for (const auto& c : cases) {
    // mdia holds mdhd and hdlr first; the tested box closes the moov.
    const Bytes trak = box_testonly(
        "trak", box_testonly("mdia", concat_testonly({hdlr_testonly("mhlr", c.handler),
                                                      box_testonly("minf", box_testonly("stbl", c.last_box))})));
    const std::string message = error_of(open_bytes_testonly(clip_testonly({}, trak)));
    // Only the prefix is compared, because the message ends with an offset inside moov.
    EXPECT_EQ(message.substr(0, c.error.size()), c.error) << c.name << ": " << message;
  }
  // hdlr and mdhd are read in mdia.
  const Case mdia_cases[] = {
      {"hdlr cut short", "", box_testonly("hdlr", Writer_testonly{}.u32(0).text("mhlr").bytes),
       "hdlr 的欄位超出 moov 範圍（moov 內位移"},
      {"mdhd version 0 cut short", "", box_testonly("mdhd", Bytes(14)), "mdhd 的欄位超出 moov 範圍（moov 內位移"},
      {"mdhd version 1 cut short", "", box_testonly("mdhd", Writer_testonly{}.u32(0x01000000).zeros(24).bytes),
       "mdhd 的欄位超出 moov 範圍（moov 內位移"},
  };
  for (const auto& c : mdia_cases) {
    // mdia itself is the last box of moov, so hdlr or mdhd ends the copy.
    const Bytes trak = box_testonly("trak", box_testonly("mdia", c.last_box));
    const std::string message = error_of(open_bytes_testonly(clip_testonly({}, trak)));
    EXPECT_EQ(message.substr(0, c.error.size()), c.error) << c.name << ": " << message;
  }
}

// Reads past a box but still inside the `moov` copy take the following bytes,
// as the layout allows; only the copy bounds them.
TEST(ContainerOpen, TablesMayReadOnIntoFollowingBoxes) {
  // Count 1 with no entry, so the entry is read from the next 8 bytes.
  const Bytes stts = box_testonly("stts", Writer_testonly{}.u32(0).u32(1).bytes);  // entry in the next box
  // The free box is 16 bytes: its header, then two fields that are never reached.
  const Bytes next = box_testonly("free", Writer_testonly{}.u32(5).u32(1001).bytes);
  const Bytes trak = box_testonly(
      "trak", box_testonly("mdia", box_testonly("minf", box_testonly("stbl", concat_testonly({stts, next})))));
  const auto opened = open_bytes_testonly(clip_testonly({}, trak));
  ASSERT_TRUE(opened) << opened.error().message();
  // The entry starts right after the stts box: the free box's header.
  EXPECT_EQ(opened->tracks()[0].time_to_sample, (std::vector<TimeToSample>{{16, 0x66726565}}));
}

TEST(ContainerOpen, NestingIsWalkedLastPushedFirst) {
  // Two stbl boxes in one minf: the second is visited first, so the first
  // one's table is read last and wins.
  auto stbl_with = [](std::uint32_t timescale_like) {
    // Each stbl's stts holds one entry, {timescale_like, 1}, which tells the two stbl boxes apart.
    return box_testonly("stbl", box_testonly("stts", Writer_testonly{}.u32(0).u32(1).u32(timescale_like).u32(1).bytes));
  };
  const Bytes trak =
      box_testonly("trak", box_testonly("mdia", box_testonly("minf", concat_testonly({stbl_with(1), stbl_with(2)}))));
  const auto opened = open_bytes_testonly(clip_testonly({}, trak));
  ASSERT_TRUE(opened) << opened.error().message();
  // The entry {1, 1} comes from the first stbl, whose table was read last and overwrote the
  // second's.
  EXPECT_EQ(opened->tracks()[0].time_to_sample, (std::vector<TimeToSample>{{1, 1}}));
}

// ---- sample offsets ----------------------------------------------------------

Track table_track_testonly(std::vector<std::uint64_t> chunks, std::vector<SampleToChunk> stsc,
                           std::vector<std::uint32_t> sizes) {
  // A bare Track with only the three tables. The handler stays empty and the audio description
  // absent, so every sample takes its recorded size.
  Track t;
  t.chunk_offsets = std::move(chunks);
  t.sample_to_chunk = std::move(stsc);
  t.sample_sizes = std::move(sizes);
  return t;
}

TEST(SampleOffsets, Table) {
  struct Case {
    const char* name;
    Track track;
    std::vector<std::uint64_t> offsets;
    std::string error;
  };
  // In "entries change the count", chunk 1 holds sample 5 at 0, chunk 2 holds 6, 7 and 8 at 50, 56
  // and 63, and chunk 3 holds 9 at 90.
  const Case cases[] = {
      {"two chunks of two",
       table_track_testonly({100, 1000}, {{1, 2, 1}}, {10, 20, 30, 40}),
       {100, 110, 1000, 1030},
       ""},
      {"more sizes than the chunks hold",
       table_track_testonly({100, 1000}, {{1, 2, 1}}, {10, 20, 30, 40, 50}),
       {},
       "樣本表不一致：stsz 有 5 個樣本，chunk 只排得出 4 個"},
      {"first chunk not covered",
       table_track_testonly({100, 1000}, {{2, 2, 1}}, {10, 20, 30, 40}),
       {},
       "stsc 沒有涵蓋這個 chunk"},
      {"empty stsc with chunks", table_track_testonly({100}, {}, {}), {}, "stsc 沒有涵蓋這個 chunk"},
      {"no chunks, no samples", table_track_testonly({}, {}, {}), {}, ""},
      {"no chunks but samples",
       table_track_testonly({}, {{1, 1, 1}}, {5, 6}),
       {},
       "樣本表不一致：stsz 有 2 個樣本，chunk 只排得出 0 個"},
      {"later chunks get no samples",
       table_track_testonly({100, 200, 300}, {{1, 2, 1}}, {1, 2, 3}),
       {100, 101, 200},
       ""},
      {"entries change the count",
       table_track_testonly({0, 50, 90}, {{1, 1, 1}, {2, 3, 1}}, {5, 6, 7, 8, 9}),
       {0, 50, 56, 63, 90},
       ""},
      {"samples per chunk 0", table_track_testonly({10, 20}, {{1, 0, 1}, {2, 1, 1}}, {4}), {20}, ""},
      {"chunk offsets in any order", table_track_testonly({500, 100}, {{1, 1, 1}}, {4, 4}), {500, 100}, ""},
      {"offset that would pass 2^64",
       table_track_testonly({~0ull - 5}, {{1, 2, 1}}, {10, 1}),
       {},
       "樣本位移超出 64 位元範圍（chunk 1）"},
      {"last sample may end at 2^64",
       table_track_testonly({~0ull - 15}, {{1, 2, 1}}, {10, 6}),
       {~0ull - 15, ~0ull - 5},
       ""},
  };
  for (const auto& c : cases) {
    const auto offsets = c.track.sample_offsets();
    if (c.error.empty()) {
      ASSERT_TRUE(offsets) << c.name << ": " << offsets.error().message();
      EXPECT_EQ(*offsets, c.offsets) << c.name;
    } else {
      ASSERT_FALSE(offsets) << c.name;
      EXPECT_EQ(offsets.error().message(), c.error) << c.name;
    }
  }
}

// The plain form of the sample-to-chunk rule: for every chunk, search from
// the last entry backwards for one whose first chunk is <= n.
Result<std::vector<std::uint32_t>> chunk_sample_counts_reference(const Track& t) {
  // A per-chunk backward scan costs chunks × entries. For unsorted or duplicate entries it takes
  // the last one in table order whose first chunk is at most n, and an entry with first chunk 0
  // covers every chunk.
  std::vector<std::uint32_t> counts;
  std::uint64_t unplaced = t.sample_sizes.size();
  for (std::size_t i = 0; i < t.chunk_offsets.size(); ++i) {
    const std::uint64_t n = i + 1;
    const SampleToChunk* entry = nullptr;
    for (std::size_t j = t.sample_to_chunk.size(); j-- > 0;) {
      if (t.sample_to_chunk[j].first_chunk <= n) {
        entry = &t.sample_to_chunk[j];
        break;
      }
    }
    if (entry == nullptr) return fail("stsc 沒有涵蓋這個 chunk");
    // A chunk never takes more than the samples still unplaced, so once they run out the later
    // chunks get 0.
    const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(entry->samples_per_chunk, unplaced));
    counts.push_back(take);
    unplaced -= take;
  }
  return counts;
}

TEST(SampleOffsets, ChunkLookupMatchesThePlainRuleOnRandomTables) {
  // A fixed seed, so a failing round can be replayed.
  std::mt19937 random(20240611);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(random);
  };
  for (int round = 0; round < 20000; ++round) {
    Track t;
    const std::uint32_t entries = pick(0, 8);
    // About one round in three sorts the entries. The rest keep random order, duplicate first
    // chunks and zero fields.
    const bool sorted = pick(0, 2) == 0;
    for (std::uint32_t j = 0; j < entries; ++j)
      t.sample_to_chunk.push_back({pick(0, 12), pick(0, 5), pick(0, 3)});  // unsorted, duplicates, zeros
    if (sorted)
      std::stable_sort(t.sample_to_chunk.begin(), t.sample_to_chunk.end(),
                       [](auto& a, auto& b) { return a.first_chunk < b.first_chunk; });
    // Up to 14 chunks and up to 40 seven-byte samples, so both short and surplus chunk layouts
    // occur.
    t.chunk_offsets.assign(pick(0, 14), 0);
    for (std::size_t i = 0; i < t.chunk_offsets.size(); ++i) t.chunk_offsets[i] = 1000 * i;
    t.sample_sizes.assign(pick(0, 40), 7);
    const auto expected = chunk_sample_counts_reference(t);
    const auto got = t.chunk_sample_counts();
    // Both must fail on the same tables as well as agree on the counts.
    ASSERT_EQ(got.has_value(), expected.has_value()) << "round " << round;
    if (got) {
      ASSERT_EQ(*got, *expected) << "round " << round;
    }
  }
}

TEST(SampleOffsets, LargeTablesStayFast) {
  // 10^6 chunks and as many sample-to-chunk entries: the lookup must not
  // search the entries once per chunk. (This would take hours if it did.)
  Track t;
  const std::size_t n = 1'000'000;
  t.chunk_offsets.resize(n);
  t.sample_sizes.assign(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    t.chunk_offsets[i] = 10 * i;
    t.sample_to_chunk.push_back({static_cast<std::uint32_t>(i + 1), 1, 1});
  }
  const auto offsets = t.sample_offsets();
  ASSERT_TRUE(offsets);
  // One sample per chunk, so the last offset is 10 × 999999.
  EXPECT_EQ(offsets->back(), 10 * (n - 1));
}

// ---- bytes of PCM samples --------------------------------------------------

// Cameras store PCM with a constant size of 1 and one sample per PCM frame;
// other writers record the true bytes per frame. Both must give the same bytes.
TEST(SampleBytes, PcmFramesCountWholeFrames) {
  // Every case uses chunks at 100 and 200 and three samples per chunk: five samples split 3 and 2.
  struct Case {
    const char* name;
    std::string handler;
    std::optional<AudioDescription> audio;
    std::uint32_t constant;  // 0: per-sample sizes below
    std::vector<std::uint32_t> sizes;
    std::uint64_t frame_bytes;  // pcm_frame_bytes
    std::vector<std::uint64_t> chunk_bytes;
    std::vector<std::uint64_t> offsets;
  };
  // In the stereo 16-bit cases a PCM frame is 2 × 2 = 4 bytes. Constant 1 or 2 is smaller, so each
  // sample counts 4 bytes: chunks 12 and 8, offsets 100, 104, 108, 200, 204.
  const std::vector<std::uint32_t> five_ones(5, 1);
  const std::vector<std::uint32_t> five_fours(5, 4);
  // Constant 8 is not smaller than a 2-byte frame and is kept. Constant 0 means per-sample sizes,
  // which are kept too. With zero channels, no description or a non-`soun` handler the frame is 0,
  // and the recorded 1 stays.
  const Case cases[] = {
      {"stereo 16-bit, constant 1",
       "soun",
       AudioDescription{48000, 2, 16},
       1,
       five_ones,
       4,
       {12, 8},
       {100, 104, 108, 200, 204}},
      {"stereo 16-bit, true size 4",
       "soun",
       AudioDescription{48000, 2, 16},
       4,
       five_fours,
       4,
       {12, 8},
       {100, 104, 108, 200, 204}},
      {"mono 24-bit, constant 1",
       "soun",
       AudioDescription{48000, 1, 24},
       1,
       five_ones,
       3,
       {9, 6},
       {100, 103, 106, 200, 203}},
      {"constant 2 of a 4-byte frame",
       "soun",
       AudioDescription{48000, 2, 16},
       2,
       std::vector<std::uint32_t>(5, 2),
       4,
       {12, 8},
       {100, 104, 108, 200, 204}},
      {"a larger constant is kept",
       "soun",
       AudioDescription{48000, 1, 16},
       8,
       std::vector<std::uint32_t>(5, 8),
       2,
       {24, 16},
       {100, 108, 116, 200, 208}},
      {"per-sample sizes are kept",
       "soun",
       AudioDescription{48000, 2, 16},
       0,
       {1, 1, 1, 1, 1},
       4,
       {3, 2},
       {100, 101, 102, 200, 201}},
      {"no audio description", "soun", std::nullopt, 1, five_ones, 0, {3, 2}, {100, 101, 102, 200, 201}},
      {"not a sound track", "vide", AudioDescription{48000, 2, 16}, 1, five_ones, 0, {3, 2}, {100, 101, 102, 200, 201}},
      {"zero channels", "soun", AudioDescription{48000, 0, 16}, 1, five_ones, 0, {3, 2}, {100, 101, 102, 200, 201}},
  };
  for (const auto& c : cases) {
    Track t = table_track_testonly({100, 200}, {{1, 3, 1}}, c.sizes);
    // The handler is the first four characters of the case's handler string.
    t.handler = FourCC{c.handler[0], c.handler[1], c.handler[2], c.handler[3]};
    t.audio = c.audio;
    t.constant_sample_size = c.constant;
    EXPECT_EQ(t.pcm_frame_bytes(), c.frame_bytes) << c.name;
    const auto chunks = t.chunk_byte_sizes();
    ASSERT_TRUE(chunks) << c.name << ": " << chunks.error().message();
    EXPECT_EQ(*chunks, c.chunk_bytes) << c.name;
    const auto offsets = t.sample_offsets();
    ASSERT_TRUE(offsets) << c.name << ": " << offsets.error().message();
    EXPECT_EQ(*offsets, c.offsets) << c.name;
  }
  // The chunk layout errors pass through.
  EXPECT_EQ(table_track_testonly({100}, {}, {}).chunk_byte_sizes().error().message(), "stsc 沒有涵蓋這個 chunk");
}

// Kit clips written both ways give every audio chunk its real bytes.
TEST(SampleBytes, KitAudioChunksMatchWhereTheyWereWritten) {
  // The same clip is written once with constant-1 sizes and once with true sizes; both must give
  // the bytes the kit recorded.
  for (const bool true_sizes : {false, true}) {
    testkit::ClipSpec spec;
    spec.width = 64;
    spec.height = 32;
    spec.frames = 25;
    spec.audio = {1, 2};
    spec.audio_bits = 24;
    spec.audio_true_sizes = true_sizes;
    const auto built = testkit::build_clip(spec);
    ASSERT_TRUE(built) << built.error().message();
    const auto opened = open_bytes_testonly(built->bytes);
    ASSERT_TRUE(opened) << opened.error().message();
    const auto audio = opened->audio_tracks();
    ASSERT_EQ(audio.size(), 2u);
    for (std::size_t a = 0; a < audio.size(); ++a) {
      const auto bytes = audio[a]->chunk_byte_sizes();
      ASSERT_TRUE(bytes) << bytes.error().message();
      std::vector<std::uint64_t> expected;
      // The kit's map records where each audio chunk was written, with its offset and size.
      for (const auto& chunk : built->map.audio_chunks[a]) expected.push_back(chunk.size);
      EXPECT_EQ(*bytes, expected) << "track " << a << (true_sizes ? ", true sizes" : ", constant 1");
      const auto offsets = audio[a]->sample_offsets();
      ASSERT_TRUE(offsets);
      // The last sample's offset plus its byte size must end exactly where the last written chunk
      // ends.
      EXPECT_EQ(offsets->back() + audio[a]->sample_byte_size(offsets->size() - 1),
                built->map.audio_chunks[a].back().offset + built->map.audio_chunks[a].back().size);
    }
  }
}

// ---- positioned reads and the timecode ------------------------------------------

TEST(ReadAt, RangesAndErrors) {
  const Bytes mdat = {1, 2, 3, 4, 5, 6, 7, 8};
  // An empty moov: only the file bytes matter here.
  const Bytes clip = clip_testonly(mdat, {});
  const auto opened = open_bytes_testonly(clip);
  ASSERT_TRUE(opened) << opened.error().message();
  // Bytes 3, 4 and 5 sit at payload offsets 2..5, file offsets 34..37.
  EXPECT_EQ(opened->read_at(kMdatPayload + 2, 3).value(), (Bytes{3, 4, 5}));
  EXPECT_EQ(opened->read_at(0, clip.size()).value(), clip);
  EXPECT_EQ(opened->read_at(~0ull, 0).value(), Bytes{});  // length 0 never touches the file
  const std::string eof = "讀寫失敗：failed to fill whole buffer";
  // Any read that would run past the end fails as end of file, even when some of the bytes exist.
  EXPECT_EQ(opened->read_at(clip.size() - 1, 2).error().message(), eof);
  EXPECT_EQ(opened->read_at(clip.size(), 1).error().message(), eof);
  // An offset plus length that passes 2^64 is also reported as end of file.
  EXPECT_EQ(opened->read_at(~0ull - 1, 4).error().message(), eof);
  // Checked before allocating: an absurd length fails instead of throwing.
  EXPECT_EQ(opened->read_at(0, std::numeric_limits<std::size_t>::max()).error().message(), eof);
}

TEST(ReadAt, ReadExactAtReportsEndOfFileAndBadDescriptors) {
  TempDir_testonly dir;
  const std::string path = dir.write("f", Bytes{9, 8, 7});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::array<std::uint8_t, 2> two{};
  // Offset 1 of the file {9, 8, 7} gives {8, 7}.
  ASSERT_TRUE(read_exact_at(fd, 1, two));
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{8, 7}));
  // From offset 2 only one byte is left, so filling two fails as end of file.
  EXPECT_EQ(read_exact_at(fd, 2, two).error().message(), "讀寫失敗：failed to fill whole buffer");
  EXPECT_EQ(read_exact_at(fd, ~0ull, two).error().message(), "讀寫失敗：failed to fill whole buffer");
  ::close(fd);
  // The descriptor is already closed, so the read fails with EBADF and its message.
  EXPECT_EQ(read_exact_at(fd, 0, two).error().message(), "讀寫失敗：Bad file descriptor (os error 9)");
}

TEST(ReadAt, ConcurrentReadersShareOneContainer) {
  Bytes mdat(1 << 16);
  // Byte i holds i × 7 mod 256, so a read from a wrong offset shows different bytes.
  for (std::size_t i = 0; i < mdat.size(); ++i) mdat[i] = static_cast<std::uint8_t>(i * 7);
  const auto opened = open_bytes_testonly(clip_testonly(mdat, {}));
  ASSERT_TRUE(opened);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      // Thread k reads 100 bytes every 997 bytes from k. All eight threads share one const
      // Container, so their reads must not depend on a shared file position.
      for (std::size_t at = k; at + 100 < mdat.size(); at += 997) {
        const auto got = opened->read_at(kMdatPayload + at, 100);
        if (!got || !std::equal(got->begin(), got->end(), mdat.begin() + static_cast<long>(at))) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Container, MovingKeepsOneOwnerAndDestructionClosesTheFile) {
  auto opened = open_bytes_testonly(clip_testonly({}, {}));
  ASSERT_TRUE(opened);
  // Moving out of the Result leaves it holding -1, so only one object owns the descriptor.
  Container first = std::move(*opened);
  const int fd = first.fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(opened->fd(), -1);
  {
    Container second = std::move(first);
    EXPECT_EQ(second.fd(), fd);
    EXPECT_EQ(first.fd(), -1);
    // F_GETFD succeeds only while the descriptor is open.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  // Destroying `second` closed the descriptor. The moved-from objects hold -1.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TrackSpec_testonly timecode_spec_testonly(std::uint32_t flags, std::uint8_t frames, std::vector<std::uint32_t> sizes) {
  TrackSpec_testonly spec;
  spec.handler = "tmcd";
  // 30000/1001 timing. Only the flags and frames-per-second byte vary between cases.
  spec.sample_entry = tmcd_entry_testonly(flags, 30000, 1001, frames);
  spec.stsc = {{1, 1, 1}};
  // One sample per chunk, and every chunk starts at the payload, so each sample reads the same
  // first bytes of mdat.
  spec.chunks.assign(sizes.size(), kMdatPayload);
  spec.sizes = std::move(sizes);
  return spec;
}

TEST(StartTimecode, Table) {
  struct Case {
    const char* name;
    std::vector<Bytes> traks;
    Bytes mdat;
    std::optional<Timecode> expected;
    std::string error;
  };
  // A big-endian 32-bit frame count, 0x0708 = 1800, read from the first sample.
  const Bytes count_1800 = {0, 0, 0x07, 0x08};
  TrackSpec_testonly no_description = timecode_spec_testonly(0, 30, {4});
  // A 20-byte payload, shorter than the 26 bytes the fields need, so the track gets no timecode
  // description.
  no_description.sample_entry = box_testonly("tmcd", Bytes(20));  // too short for its fields
  TrackSpec_testonly beyond = timecode_spec_testonly(0, 30, {4});
  // The sample starts at offset 1'000'000, far past the clip, so reading it fails and the read
  // error is returned.
  beyond.chunks = {1'000'000};
  TrackSpec_testonly broken = timecode_spec_testonly(0, 30, {4, 4});
  // Two samples but one chunk holding one: the table error from the chunk walk is returned as is.
  broken.chunks = {kMdatPayload};
  // Flag bit 0 sets drop frame, so flags 2 is not drop frame. A frames byte of 0 or 1 gives 1.
  const Case cases[] = {
      {"no tmcd track", {trak_testonly(video_spec_testonly({4}))}, count_1800, std::nullopt, ""},
      {"drop frame at 30",
       {trak_testonly(timecode_spec_testonly(1, 30, {4}))},
       count_1800,
       Timecode{1800, 30, true},
       ""},
      {"0 frames counts as 1 fps",
       {trak_testonly(timecode_spec_testonly(0, 0, {4}))},
       count_1800,
       Timecode{1800, 1, false},
       ""},
      {"1 frame is 1 fps",
       {trak_testonly(timecode_spec_testonly(2, 1, {4}))},
       count_1800,
       Timecode{1800, 1, false},
       ""},
      {"no samples", {trak_testonly(timecode_spec_testonly(0, 30, {}))}, count_1800, std::nullopt, ""},
      {"first sample shorter than 4 bytes",
       {trak_testonly(timecode_spec_testonly(0, 30, {3}))},
       count_1800,
       std::nullopt,
       ""},
      {"an entry without its description is passed over",
       {trak_testonly(no_description), trak_testonly(timecode_spec_testonly(0, 25, {4}))},
       count_1800,
       Timecode{1800, 25, false},
       ""},
      {"only the first tmcd track counts",
       {trak_testonly(timecode_spec_testonly(0, 25, {4})), trak_testonly(timecode_spec_testonly(1, 30, {4}))},
       count_1800,
       Timecode{1800, 25, false},
       ""},
      {"sample past the end of the file",
       {trak_testonly(beyond)},
       count_1800,
       std::nullopt,
       "讀寫失敗：failed to fill whole buffer"},
      {"bad sample tables",
       {trak_testonly(broken)},
       count_1800,
       std::nullopt,
       "樣本表不一致：stsz 有 2 個樣本，chunk 只排得出 1 個"},
  };
  for (const auto& c : cases) {
    Bytes traks;
    // Tracks are joined in listed order, and order decides which `tmcd` track counts as the first.
    for (const auto& t : c.traks) traks = concat_testonly({traks, t});
    const auto opened = open_bytes_testonly(clip_testonly(c.mdat, traks));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
    const auto timecode = opened->start_timecode();
    if (c.error.empty()) {
      ASSERT_TRUE(timecode) << c.name << ": " << timecode.error().message();
      // Success compares the optional itself, so an absent timecode must be expected as
      // std::nullopt.
      EXPECT_EQ(*timecode, c.expected) << c.name;
    } else {
      ASSERT_FALSE(timecode) << c.name;
      EXPECT_EQ(timecode.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace marlet
