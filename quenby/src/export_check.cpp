#include "quenby/src/export_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "marlet/src/byte_order.hpp"
#include "marlet/src/container.hpp"

namespace quenby::export_ {

namespace {

using marlet::Box;
using marlet::fail;
using marlet::FourCC;
using marlet::fourcc;
using marlet::Result;
using marlet::Status;

// A type as messages show it: by name when it is one that MP4 files as
// ffmpeg writes them hold, else as hex. A file that is no MP4 (a user's file
// copied over the temporary) never has its bytes printed as text.
std::string name_of(const FourCC& type) {
  static constexpr std::string_view kKnown[] = {"ftyp", "free", "skip", "wide", "mdat", "moov", "mvhd", "trak", "tkhd",
                                                "edts", "elst", "tref", "mdia", "mdhd", "hdlr", "minf", "vmhd", "smhd",
                                                "gmhd", "nmhd", "dinf", "dref", "stbl", "stsd", "stts", "stss", "ctts",
                                                "stsc", "stsz", "stco", "co64", "sgpd", "sbgp", "udta", "meta", "ilst",
                                                "uuid", "hvc1", "hev1", "alac", "tmcd", "vide", "soun", "text"};
  const std::string_view text(type.data(), 4);
  if (std::ranges::find(kKnown, text) != std::end(kKnown)) return std::string(text);
  return fmt::format("0x{:08X}", marlet::load_be32(reinterpret_cast<const std::uint8_t*>(type.data())));
}

// The boxes filling bytes[start, end) exactly. Unlike the reader of clips,
// which skips what it cannot use, every header must be sound here: a size
// of 0 (which only a top-level box may use) or one past `end` is damage.
Result<std::vector<Box>> children(std::span<const std::uint8_t> bytes, std::uint64_t start, std::uint64_t end,
                                  std::string_view parent) {
  std::vector<Box> boxes;
  std::uint64_t at = start;
  while (at < end) {
    if (end - at < 8) return fail("{} 的結尾有 {} bytes 不成 box", parent, end - at);
    Box box;
    box.offset = at;
    box.header_length = 8;
    box.size = marlet::load_be32(bytes.data() + at);
    std::copy_n(bytes.data() + at + 4, 4, box.type.begin());
    if (box.size == 1) {
      if (end - at < 16) return fail("{} 裡的 {} 檔頭不完整", parent, name_of(box.type));
      box.header_length = 16;
      box.size = marlet::load_be64(bytes.data() + at + 8);
    }
    if (box.size < box.header_length || box.size > end - at)
      return fail("{} 裡的 {} 大小 {} 不對", parent, name_of(box.type), box.size);
    boxes.push_back(box);
    at += box.size;
  }
  return boxes;
}

std::optional<Box> first(const std::vector<Box>& boxes, const FourCC& type) {
  for (const Box& box : boxes)
    if (box.type == type) return box;
  return std::nullopt;
}

Result<std::vector<Box>> inside(std::span<const std::uint8_t> bytes, const Box& box) {
  return children(bytes, box.payload_offset(), box.end(), name_of(box.type));
}

// The child of `box` with this type, which must be there.
Result<Box> required(std::span<const std::uint8_t> bytes, const Box& box, const FourCC& type) {
  const std::vector<Box> boxes = MARLET_TRY(inside(bytes, box));
  const std::optional<Box> found = first(boxes, type);
  if (!found) return fail("{} 裡沒有 {}", name_of(box.type), name_of(type));
  return *found;
}

struct TrackFacts {
  FourCC handler{};
  std::uint64_t samples = 0;
};

// A track's handler and sample count, with its sample descriptions checked:
// each entry a whole box, as many as the table says.
Result<TrackFacts> track_facts(std::span<const std::uint8_t> bytes, const Box& trak) {
  TrackFacts facts;
  const Box mdia = MARLET_TRY(required(bytes, trak, fourcc("mdia")));
  const Box hdlr = MARLET_TRY(required(bytes, mdia, fourcc("hdlr")));
  if (hdlr.size - hdlr.header_length < 12) return fail("hdlr 太短");
  std::copy_n(bytes.data() + hdlr.payload_offset() + 8, 4, facts.handler.begin());
  const Box minf = MARLET_TRY(required(bytes, mdia, fourcc("minf")));
  const Box stbl = MARLET_TRY(required(bytes, minf, fourcc("stbl")));
  const std::vector<Box> tables = MARLET_TRY(inside(bytes, stbl));

  const std::optional<Box> stsd = first(tables, fourcc("stsd"));
  if (!stsd) return fail("{} 軌沒有 stsd", name_of(facts.handler));
  if (stsd->size - stsd->header_length < 8) return fail("stsd 太短");
  const std::uint32_t entries = marlet::load_be32(bytes.data() + stsd->payload_offset() + 4);
  const std::vector<Box> described = MARLET_TRY(children(bytes, stsd->payload_offset() + 8, stsd->end(), "stsd"));
  if (entries == 0 || described.size() != entries)
    return fail("{} 軌的 stsd 說有 {} 個描述，實有 {} 個", name_of(facts.handler), entries, described.size());

  const std::optional<Box> stsz = first(tables, fourcc("stsz"));
  if (!stsz) return fail("{} 軌沒有 stsz", name_of(facts.handler));
  if (stsz->size - stsz->header_length < 12) return fail("stsz 太短");
  facts.samples = marlet::load_be32(bytes.data() + stsz->payload_offset() + 8);
  return facts;
}

}  // namespace

Status check_mp4(int fd, std::uint64_t frames) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("讀不到輸出檔大小：{}", marlet::system_error_text(errno));
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  if (file_size == 0) return fail("輸出檔是空的");

  // The top level, read header by header.
  std::optional<Box> moov;
  for (std::uint64_t at = 0; at < file_size;) {
    std::uint8_t head[16] = {};
    if (file_size - at < 8) return fail("檔尾有 {} bytes 不成 box", file_size - at);
    const std::size_t wanted = file_size - at >= 16 ? 16 : 8;
    MARLET_TRY(marlet::read_exact_at(fd, at, std::span(head, wanted)));
    Box box;
    box.offset = at;
    box.header_length = 8;
    box.size = marlet::load_be32(head);
    std::copy_n(head + 4, 4, box.type.begin());
    if (box.size == 1) {
      if (wanted < 16) return fail("{} 檔頭不完整", name_of(box.type));
      box.header_length = 16;
      box.size = marlet::load_be64(head + 8);
    } else if (box.size == 0) {
      box.size = file_size - at;  // to the end of the file
    }
    if (box.size < box.header_length || box.size > file_size - at)
      return fail("{} 大小 {} 不對（在 {}，檔案 {} bytes）", name_of(box.type), box.size, at, file_size);
    if (box.type == fourcc("moov")) {
      if (moov) return fail("有兩個 moov");
      moov = box;
    }
    at += box.size;
  }
  if (!moov) return fail("沒有 moov");
  if (moov->size > kMaxCheckedMoov) return fail("moov 有 {} bytes，太大", moov->size);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(moov->size));
  MARLET_TRY(marlet::read_exact_at(fd, moov->offset, bytes));
  Box root = *moov;
  root.offset = 0;
  const std::vector<Box> boxes = MARLET_TRY(inside(bytes, root));
  std::optional<std::uint64_t> video_samples;
  for (const Box& box : boxes) {
    if (box.type != fourcc("trak")) continue;
    const TrackFacts facts = MARLET_TRY(track_facts(bytes, box));
    if (facts.handler == fourcc("vide") && !video_samples) video_samples = facts.samples;
  }
  if (!video_samples) return fail("沒有視訊軌");
  if (*video_samples != frames) return fail("視訊軌有 {} 幀，應為 {}", *video_samples, frames);
  return {};
}

}  // namespace quenby::export_
