#include "quenby/src/export_check.hpp"

#include <gtest/gtest.h>

#include "quenby/src/export_testonly.hpp"

namespace quenby::export_ {
namespace {

using namespace export_testonly;

// The check on files written to disk, as ffmpeg leaves them.
std::string checked(const TempDir& dir, const std::string& bytes, std::uint64_t frames) {
  const std::string path = dir / "out.mp4";
  write_text_testonly(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  const marlet::Status status = check_mp4(fd, frames);
  ::close(fd);
  return status ? "ok" : status.error().message();
}

TEST(CheckMp4, CompleteFilesPassAndDamagedOnesAreNamed) {
  const std::string good = good_mp4(6);
  const std::string ftyp = mp4_box("ftyp", "isom" + be32_text(0x200) + "isom");
  // The same file with one box written in the 64-bit form.
  const std::string wide_mdat = be32_text(1) + "mdat" + std::string(4, '\0') + be32_text(16);
  const std::string moov = good.substr(ftyp.size() + 8);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t frames;
    std::string expected;  // "ok" or the start of the message
  };
  const Case cases[] = {
      {"complete", good, 6, "ok"},
      {"64-bit box size", ftyp + wide_mdat + moov, 6, "ok"},
      {"one frame short", good, 7, "視訊軌有 6 幀，應為 7"},
      {"empty", "", 6, "輸出檔是空的"},
      // A type that no MP4 of ffmpeg's holds is shown as hex, never as text.
      {"garbage", "fake mp4", 6, "0x206D7034 大小 1717660517 不對"},
      {"index cut off", good.substr(0, good.size() - 40), 6, "moov 大小"},
      // ffmpeg on a full disk: the data's box runs to the end, no index.
      {"no moov", ftyp + be32_text(0) + "mdat" + std::string(16000, 'x'), 6, "沒有 moov"},
      {"a byte after the last box", good + "x", 6, "檔尾有 1 bytes 不成 box"},
      {"two indexes", good + moov, 6, "有兩個 moov"},
      // ffmpeg asked for a timecode rate it cannot describe.
      {"empty sample description", mp4_file(mp4_track("vide", 6) + mp4_track("tmcd", 1, 0, "tmcd")), 6,
       "stsd 裡的 tmcd 大小 0 不對"},
      {"description past its table", mp4_file(mp4_track("vide", 6, 40)), 6, "stsd 裡的 hvc1 大小 40 不對"},
      {"no video track", mp4_file(mp4_track("soun", 6, 16, "alac")), 6, "沒有視訊軌"},
      {"no tracks", mp4_file(""), 6, "沒有視訊軌"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string message = checked(dir, c.bytes, c.frames);
    EXPECT_TRUE(message.starts_with(c.expected)) << c.name << ": " << message;
  }
}

// A file that is no MP4 (a user's file copied over ffmpeg's) is refused
// without its bytes in the message: no text of it, no control character,
// at the top level or inside an index.
TEST(CheckMp4, MessagesNeverPrintTheFilesBytes) {
  const std::string diary = "Dear diary,\n\x1b[31mmy secret\x1b[0m\n";
  // The secret as a box type: at the top, inside the index, as a track's
  // handler, and as a sample description.
  const std::string top = be32_text(100) + "my s" + "ecre";
  const std::string inside = mp4_file(be32_text(400) + "\x1b[31");
  const std::string hdlr = mp4_box("hdlr", std::string(8, '\0') + "secr" + std::string(13, '\0'));
  const std::string stsz = mp4_box("stsz", std::string(4, '\0') + be32_text(1) + be32_text(6));
  const std::string handler = mp4_file(mp4_box("trak", mp4_box("mdia", hdlr + mp4_box("minf", mp4_box("stbl", stsz)))));
  const std::string entry = mp4_file(mp4_track("vide", 6, 40, "secr"));
  TempDir dir;
  for (const std::string& bytes : {diary, top, inside, handler, entry}) {
    const std::string message = checked(dir, bytes, 6);
    EXPECT_NE(message, "ok");
    for (const char* part : {"Dear", "dia", "secr", "my s", "ecre", "\x1b", "[31"})
      EXPECT_EQ(message.find(part), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace quenby::export_
