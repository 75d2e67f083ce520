// Clip information, thumbnails and develop frames on kit clips, in process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testkit/src/clip.hpp"
#include "testkit/src/program_testonly.hpp"
#include "quenby/src/serve.hpp"
#include "quenby/src/serve_testonly.hpp"

namespace serve {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Each test gets its own temporary directory, with an out folder in it for the images the server
// writes.
class ServeClips : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = dir_ / "out";
    fs::create_directory(out_);
  }

  // The tests below that clamp frame numbers rely on these four frames.
  static testkit::ClipSpec small_spec() {
    testkit::ClipSpec spec;
    spec.width = 128;
    spec.height = 64;
    spec.frames = 4;
    spec.mdat_align = 0;
    return spec;
  }

  // A write failure is reported but the path is still returned, so the test goes on and fails at
  // its requests.
  std::string make_clip(const std::string& name, const testkit::ClipSpec& spec) {
    const std::string path = (dir_ / name).string();
    const auto written = testkit::write_clip(path, spec);
    EXPECT_TRUE(written) << (written ? "" : written.error().message());
    return path;
  }

  // Sends one request; returns the parsed reply.
  Json ask(Server& server, Json request) {
    // The request goes through the same one-line path as a client's, and the reply line is parsed
    // back.
    const std::optional<std::string> line = server.reply_to_line(request.dump());
    EXPECT_TRUE(line);
    return line ? Json::parse(*line) : Json();
  }

  Json develop(Server& server, const std::string& path, Json extra = Json::object()) {
    Json request = {{"cmd", "develop"}, {"path", path}, {"out_dir", out_.string()}};
    // Keys in `extra` override or add to the base request.
    request.update(extra);
    return ask(server, request);
  }

  // The image a reply names, checked to be exactly width × height × 4 bytes.
  static Bytes image_of(const Json& reply, const char* key = "image") {
    EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
    // A failed reply gives no image, so any comparison of its bytes fails too.
    if (!reply.value("ok", false)) return {};
    const Bytes bytes = testkit::read_bytes_testonly(reply[key].get<std::string>());
    EXPECT_EQ(bytes.size(), reply["width"].get<std::uint64_t>() * reply["height"].get<std::uint64_t>() * 4);
    return bytes;
  }

  testkit::TempDir_testonly temp_;
  const fs::path dir_ = temp_.root();
  fs::path out_;
};

// The whole reply line is compared, so key order, number formatting and the echoed id are all part
// of the check.
TEST_F(ServeClips, DevelopInfoDescribesTheClip) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  const std::optional<std::string> line =
      server.reply_to_line(R"({"cmd":"develop_info","id":3,"path":")" + path + R"("})");
  EXPECT_EQ(line,
            R"({"as_shot":{"exposure":0.0,"iso":0,"kelvin":5600.0,"output":"rec709","tint":0.0},)"
            R"("camera":"Canon Cinema RAW Light","fps":23.976023976023978,"frames":4,"has_audio":true,)"
            R"("height":64,"id":3,"lens_correction":0,"ok":true,"r3d":false,"timecode":"01:02:03:04","width":128})");
}

TEST_F(ServeClips, ClipInformationVariantsAndFailures) {
  testkit::ClipSpec bare = small_spec();
  bare.timecode.reset();
  bare.audio.clear();
  bare.fps = testkit::FrameRate{25, 1, 25};
  testkit::ClipSpec empty = small_spec();
  empty.frames = 0;
  testkit::ClipSpec old = small_spec();
  old.crx_version = 0x100;
  const std::string bare_path = make_clip("bare.CRM", bare);
  const std::string empty_path = make_clip("empty.CRM", empty);
  const std::string old_path = make_clip("old.CRM", old);
  // A file with the clip's extension but plain text inside.
  std::ofstream(dir_ / "text.CRM") << "not a clip at all";

  Server server;
  Json reply = ask(server, {{"cmd", "develop_info"}, {"path", bare_path}});
  EXPECT_EQ(reply["timecode"], nullptr);
  EXPECT_EQ(reply["has_audio"], false);
  EXPECT_EQ(reply["fps"].dump(), "25.0");

  // A clip without frames fails every command that needs its information.
  for (const char* command : {"develop_info", "thumbnail", "develop", "white_balance"}) {
    // Only white_balance uses x and y; the other commands receive them too.
    reply = ask(server, {{"cmd", command}, {"path", empty_path}, {"out_dir", out_.string()}, {"x", 0.5}, {"y", 0.5}});
    EXPECT_EQ(reply["error"], "片段沒有視訊幀") << command;
  }
  reply = ask(server, {{"cmd", "develop_info"}, {"path", old_path}});
  EXPECT_EQ(reply["ok"], false);
  reply = ask(server, {{"cmd", "develop_info"}, {"path", (dir_ / "text.CRM").string()}});
  EXPECT_EQ(reply["ok"], false);
  // Nothing was cached for the failures: the server still answers for them.
  EXPECT_EQ(counters_testonly(server).clip_loads, 1u);
}

TEST_F(ServeClips, ClipInformationIsLoadedOncePerPath) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  // Three spellings of one path share one path key, so a single load serves them and the thumbnail
  // after them.
  const std::string variants[] = {path, dir_.string() + "//a.CRM", dir_.string() + "/./a.CRM"};
  for (const std::string& variant : variants)
    EXPECT_EQ(ask(server, {{"cmd", "develop_info"}, {"path", variant}})["ok"], true) << variant;
  EXPECT_EQ(ask(server, {{"cmd", "thumbnail"}, {"path", path}, {"out_dir", out_.string()}})["ok"], true);
  EXPECT_EQ(counters_testonly(server).clip_loads, 1u);
  // A clip changed on disk keeps the information first read for it.
  fs::remove(path);
  // Removing the file changes nothing here, because the cached information still gives 4 frames.
  EXPECT_EQ(ask(server, {{"cmd", "develop_info"}, {"path", path}})["frames"], 4);
}

TEST_F(ServeClips, ThumbnailsAreSizedByTheirWidth) {
  const std::string path = make_clip("a.CRM", small_spec());  // frame 160 × 96
  Server server;
  struct Case {
    Json width;  // null: not sent
    std::uint64_t expected_width;
  };
  // No width or 480.0 gives 480, and -5 is not a count, so it falls back to 480. A width of 40 is
  // honoured, while both 10 and 0 come out 16 wide.
  const Case cases[] = {{nullptr, 480}, {480.0, 480}, {-5, 480}, {10, 16}, {40, 40}, {0, 16}};
  for (const Case& c : cases) {
    // Frame 99 is past the end and becomes the last frame.
    Json request = {{"cmd", "thumbnail"}, {"path", path}, {"out_dir", out_.string()}, {"frame", 99}};
    if (!c.width.is_null()) request["width"] = c.width;
    const Json reply = ask(server, request);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["width"], c.expected_width) << c.width;
    // Every thumbnail goes to the one thumbnail.rgba name in out, so each request replaces the one
    // before.
    EXPECT_EQ(reply["image"], (out_ / "thumbnail.rgba").string());
    image_of(reply);
  }
  // Thumbnails leave the develop cache and the prefetch alone.
  EXPECT_EQ(counters_testonly(server).develop_decodes, 0u);
  EXPECT_EQ(counters_testonly(server).prefetch_starts, 0u);
}

TEST_F(ServeClips, FramesPastTheEndAreTheLastFrame) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  auto thumbnail = [&](int frame) {
    return image_of(ask(server, {{"cmd", "thumbnail"}, {"path", path}, {"out_dir", out_.string()}, {"frame", frame}}));
  };
  const Bytes last = thumbnail(3);
  EXPECT_EQ(thumbnail(99), last);
  // Frame 0 must differ from frame 3, or the past-the-end checks would pass for any frame.
  EXPECT_NE(thumbnail(0), last);  // the scene moves
  // Develop clamps the same way, so frame 99 renders as frame 3.
  EXPECT_EQ(image_of(develop(server, path, {{"frame", 99}})), image_of(develop(server, path, {{"frame", 3}})));
}

TEST_F(ServeClips, DevelopAppliesTheParamsToTheAsShotLook) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  auto frame_with = [&](Json params) { return image_of(develop(server, path, {{"params", params}})); };
  const Bytes as_shot = frame_with(nullptr);
  // Kelvin 5600 is the default, and tint "warm" is not a number, so it falls back to 0. Develop
  // does not read output, so the frame matches the as-shot one.
  EXPECT_EQ(frame_with({{"kelvin", 5600}, {"tint", "warm"}, {"output", "rec709"}}), as_shot);
  EXPECT_NE(frame_with({{"kelvin", 3000}}), as_shot);
  // Kelvin is clamped to 50000, so 100000 renders the same.
  EXPECT_EQ(frame_with({{"kelvin", 100000}}), frame_with({{"kelvin", 50000}}));
  const Bytes grey = frame_with({{"saturation", 0}});
  ASSERT_FALSE(grey.empty());
  // Saturation 0 leaves no colour: red, green and blue are equal in every pixel, and alpha is
  // opaque.
  for (std::size_t i = 0; i < grey.size(); i += 4) {
    ASSERT_EQ(grey[i], grey[i + 1]) << i;
    ASSERT_EQ(grey[i], grey[i + 2]) << i;
    ASSERT_EQ(grey[i + 3], 255) << i;
  }
  // The widest rendering, kept short by a thin crop.
  const Json wide = develop(server, path, {{"width", 100000}, {"crop", {0, 0, 1, 0.02}}});
  // A request for width 100000 comes back 8192 wide, and the 0.02 crop height keeps that image
  // small.
  EXPECT_EQ(wide["width"], 8192);
  image_of(wide);
}

TEST_F(ServeClips, WhiteBalanceSharesTheDevelopCache) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  const std::optional<std::string> line = server.reply_to_line(
      R"({"cmd":"white_balance","path":")" + path + R"(","x":0.5,"y":0.5,"frame":9,"params":{"kelvin":3000}})");
  ASSERT_TRUE(line);
  const Json reply = Json::parse(*line);
  ASSERT_EQ(reply["ok"], true) << *line;
  // Checked on the raw line so that the exact 0.0 formatting of the residuals counts.
  EXPECT_TRUE(line->find(R"("residual_bg":0.0,"residual_rg":0.0,)") != std::string::npos) << *line;
  EXPECT_TRUE(reply["kelvin"].is_number_float() && reply["tint"].is_number_float()) << *line;
  EXPECT_EQ(counters_testonly(server).develop_decodes, 1u);
  // The same frame again decodes nothing; a develop at another level does.
  ask(server, {{"cmd", "white_balance"}, {"path", path}, {"x", -3}, {"y", 7}, {"frame", 3}});
  EXPECT_EQ(counters_testonly(server).develop_decodes, 1u);
  develop(server, path, {{"frame", 3}});
  EXPECT_EQ(counters_testonly(server).develop_decodes, 2u);
}

TEST_F(ServeClips, DevelopReusesItsDecodedFrame) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  auto decodes = [&] { return counters_testonly(server).develop_decodes; };

  // Width 64 over the full crop, with every row of frame 1 decoded.
  const Json first = develop(server, path, {{"frame", 1}, {"width", 64}});
  image_of(first);
  EXPECT_EQ(decodes(), 1u);
  // Another look for the same frame and level decodes nothing.
  develop(server, path, {{"frame", 1}, {"width", 64}, {"params", {{"kelvin", 3000}, {"saturation", 0}}}});
  EXPECT_EQ(decodes(), 1u);
  // A crop whose bottom edge moves up stays within the decoded rows; one that
  // grows downwards past them decodes again.
  develop(server, path, {{"frame", 1}, {"width", 64}, {"crop", {0, 0, 1, 0.25}}});
  EXPECT_EQ(decodes(), 1u);
  // Another frame, so frame 3 is decoded to fraction 0.25.
  develop(server, path, {{"frame", 3}, {"width", 64}, {"crop", {0, 0, 1, 0.25}}});
  EXPECT_EQ(decodes(), 2u);
  // 0.2 is at most 0.25, so this is a hit.
  develop(server, path, {{"frame", 3}, {"width", 64}, {"crop", {0, 0, 1, 0.2}}});
  EXPECT_EQ(decodes(), 2u);
  // y 0.5 + h 0.5 asks for every row, past the 0.25 already decoded, so frame 3 decodes again.
  develop(server, path, {{"frame", 3}, {"width", 64}, {"crop", {0, 0.5, 1, 0.5}}});
  EXPECT_EQ(decodes(), 3u);
  // "frame" past the end is the last frame, which is cached now.
  develop(server, path, {{"frame", 100000}, {"width", 64}, {"crop", {0, 0.5, 1, 0.5}}});
  EXPECT_EQ(decodes(), 3u);
}

TEST_F(ServeClips, DevelopRejectsBadCropsWithoutDying) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  struct Case {
    Json crop;
    bool ok;
  };
  // {0, 0, 1, 1e300} passes because y + h is capped at 1 for the rows. {0, 0, 0, 0} asks for no
  // rows and still renders.
  const Case cases[] = {
      {{0, 0, 1, 1}, true},       {{1, 1, 1, 1}, true},     {{0.99999, 0.99999, 1, 1}, true},
      {{-5, -5, 100, 100}, true}, {{0, 0, 0, 0}, true},     {{0.5, 0, 1e-300, 1}, false},
      {{0, 0, 1e-4, 1}, false},   {{0, 0, 1, 1e300}, true}, {{1e300, -1e300, 1e300, 1e300}, false},
  };
  for (const Case& c : cases) {
    // Width 16 keeps every render small. Each failure must come back as a reply.
    const Json reply = develop(server, path, {{"crop", c.crop}, {"width", 16}});
    EXPECT_EQ(reply["ok"], c.ok) << c.crop << " " << reply.dump();
    if (c.ok) image_of(reply);
  }
  // The server still answers after all the cases.
  EXPECT_EQ(ask(server, {{"cmd", "version"}})["ok"], true);
}

TEST_F(ServeClips, PrefetchedFramesMatchFreshDecodes) {
  const std::string path = make_clip("a.CRM", small_spec());
  // Both servers share one view: width 64, the top half and one stop more exposure.
  const Json view = {{"width", 64}, {"crop", {0, 0, 1, 0.5}}, {"params", {{"exposure", 1}}}};
  auto with = [&](Json extra) {
    Json all = view;
    all.update(extra);
    return all;
  };

  Server player;
  // Frame 0 decodes, and the prefetch of frame 1 starts at the same level and fraction 0.5.
  image_of(develop(player, path, with({{"frame", 0}, {"next_frame", 1}})));
  EXPECT_EQ(counters_testonly(player).prefetch_starts, 1u);
  // The same view for frame 1 means the prefetch is joined and used, so no second develop decode
  // is counted.
  const Bytes prefetched = image_of(develop(player, path, with({{"frame", 1}, {"next_frame", 2}})));
  EXPECT_EQ(counters_testonly(player).prefetch_hits, 1u);
  EXPECT_EQ(counters_testonly(player).develop_decodes, 1u);

  Server fresh;
  const Bytes decoded = image_of(develop(fresh, path, with({{"frame", 1}})));
  EXPECT_EQ(counters_testonly(fresh).develop_decodes, 1u);
  // The prefetched frame must match a fresh decode byte for byte.
  EXPECT_EQ(prefetched, decoded);

  // Another width means another drop level: the prefetch of frame 2 is let go.
  develop(player, path, {{"frame", 2}, {"width", 16}});
  EXPECT_EQ(counters_testonly(player).prefetch_hits, 1u);
  EXPECT_EQ(counters_testonly(player).develop_decodes, 2u);
}

TEST_F(ServeClips, PrefetchStartsOnlyForAnotherFrameOfTheClip) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  struct Case {
    Json extra;
    std::uint64_t starts;  // prefetches started so far
  };
  // starts counts cumulatively. In the two frame 0, next 2 cases, the second develop of frame 0 is
  // a cache hit, which returns before the prefetch is touched. start_prefetch then finds frame 2
  // already on its way. Next 3 lets that prefetch go and starts another.
  const Case cases[] = {
      {{{"frame", 1}, {"next_frame", 1}}, 0},                                            // the frame itself
      {{{"frame", 9}, {"next_frame", 3}}, 0},                                            // 9 is clamped to 3
      {{{"frame", 0}, {"next_frame", 4}}, 0},                                            // past the end
      {{{"frame", 0}, {"next_frame", -1}}, 0},                                           // not a count
      {{{"frame", 0}, {"next_frame", 1.0}}, 0},                                          // not a count
      {{{"frame", 0}, {"next_frame", 2}}, 1},   {{{"frame", 0}, {"next_frame", 2}}, 1},  // already on its way
      {{{"frame", 0}, {"next_frame", 3}}, 2},
  };
  for (const Case& c : cases) {
    image_of(develop(server, path, c.extra));
    EXPECT_EQ(counters_testonly(server).prefetch_starts, c.starts) << c.extra;
  }
}

TEST_F(ServeClips, AtMostOnePrefetchRunsUntracked) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  for (int i = 0; i < 12; ++i) {
    // Frames, next frames and widths of 16, 32 and 64 all vary, so prefetches keep being let go
    // while others run.
    image_of(develop(server, path, {{"frame", i % 4}, {"next_frame", (i * 3 + 1) % 4}, {"width", 16 << (i % 3)}}));
    // Checked after each develop: only let_go_ may hold a thread that is no longer tracked.
    EXPECT_LE(untracked_prefetches_testonly(server), 1u);
  }
  // The server's end waits for its threads (the sanitizers would see a leak).
}

TEST_F(ServeClips, WriteFailuresAreRepliesAndStartNoPrefetch) {
  const std::string path = make_clip("a.CRM", small_spec());
  Server server;
  // A relative path and a missing directory both fail in the write.
  for (const std::string& out_dir : {std::string("relative"), (dir_ / "missing").string()}) {
    const Json reply = ask(server, {{"cmd", "develop"}, {"path", path}, {"out_dir", out_dir}, {"next_frame", 1}});
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("無法寫入 ")) << reply.dump();
    EXPECT_EQ(reply["ok"], false);
  }
  // A prefetch starts only after a successful write, so none began.
  EXPECT_EQ(counters_testonly(server).prefetch_starts, 0u);
  // The thumbnail handler reports the same failure.
  const Json reply = ask(server, {{"cmd", "thumbnail"}, {"path", path}, {"out_dir", "relative"}});
  EXPECT_EQ(reply["ok"], false);
}

}  // namespace
}  // namespace serve
