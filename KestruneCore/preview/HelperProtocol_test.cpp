/*
 * Tests of the preview helper's line protocol, in three groups. The first compares each request
 * object, key by key, with the JSON it must produce. The second feeds reply lines to the decoder
 * and checks which ones parse. The third converts decoded replies against files written into a
 * temporary work directory. The conversion fixture installs an in-memory settings store and the
 * English language, so failure texts compare as fixed English strings. Each conversion test writes
 * its files first, then builds a reply line that names them, parses it, and converts it with a
 * ReplyFiles rooted at the work directory.
 */
#include "KestruneCore/preview/HelperProtocol.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <gtest/gtest.h>

#include "KestruneCore/TestSupport_testonly.h"

#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune::helper {
namespace {

using nlohmann::json;

// The unit picks only the kind string; the number is the same tenths value either way, so 25
// tenths gives 2.5 under "bpp" and 8 tenths gives 0.8 under "sigma". A lossless preset has no
// "value" key at all.
TEST(HelperRequests, PreviewTargets) {
  struct Case {
    CompressionAmount amount;
    AmountUnit unit;
    json expected;
  } cases[] = {
      {CompressionAmount::manual(BppTarget::fromTenths(25)),
       AmountUnit::bitsPerPixel,
       {{"kind", "bpp"}, {"value", 2.5}}},
      {CompressionAmount::manual(BppTarget::fromTenths(8)),
       AmountUnit::sigma,
       {{"kind", "sigma"}, {"value", 0.8}}},
      {CompressionAmount::preset(Preset::lossless),
       AmountUnit::bitsPerPixel,
       {{"kind", "lossless"}}},
      {CompressionAmount::preset(Preset::medium),
       AmountUnit::bitsPerPixel,
       {{"kind", "preset"}, {"value", "medium"}}},
      {CompressionAmount::preset(Preset::strong),
       AmountUnit::sigma,
       {{"kind", "preset"}, {"value", "strong"}}},
  };
  for (const auto& c : cases) {
    // Dumping the expected object names the failing case, since the cases carry no labels.
    EXPECT_EQ(target(c.amount, c.unit), c.expected) << c.expected.dump();
    // A manual value must be a JSON float even when it is whole. Presets carry no "value", so they
    // pass through the second operand.
    EXPECT_TRUE(target(c.amount, c.unit)["value"].is_number_float() || !c.amount.isManual());
  }
}

TEST(HelperRequests, PreviewObject) {
  PreviewRequest r;
  // The spaces check that the request carries the plain local path, not a percent-encoded URL.
  r.clip = QUrl::fromLocalFile("/Volumes/Card A/clip 1.CRM");
  r.frame = 12;
  r.amount = CompressionAmount::preset(Preset::light);
  r.resolution = OutputResolution::uhd4K;
  r.crop = {0.25, 0.5, 0.5, 0.25};
  r.pixelWidth = 1200;
  r.wantsSigma = true;
  // The work directory goes out verbatim as "out_dir". The id and the command name lead the
  // object.
  const json o =
      previewRequest(3, r, "/run/user/1000/kestrune-preview-X", AmountUnit::bitsPerPixel);
  const json expected = {{"id", 3},
                         {"cmd", "preview"},
                         {"path", "/Volumes/Card A/clip 1.CRM"},
                         {"frame", 12},
                         {"target", {{"kind", "preset"}, {"value", "light"}}},
                         {"resolution", "4k"},
                         {"crop", {0.25, 0.5, 0.5, 0.25}},
                         {"width", 1200},
                         {"sigma", true},
                         {"out_dir", "/run/user/1000/kestrune-preview-X"}};
  EXPECT_EQ(o, expected);
  // Equality alone would accept 12.0, so the frame is also checked to be a JSON integer.
  EXPECT_TRUE(o["frame"].is_number_integer());

  r.resolution = OutputResolution::original;
  // Only the resolution's wire name changes here; the other keys were already checked above.
  EXPECT_EQ(previewRequest(3, r, "/w", AmountUnit::bitsPerPixel)["resolution"], "original");
}

TEST(HelperRequests, DevelopObjectAndNextFrameHint) {
  DevelopPreviewRequest r;
  r.clip = QUrl::fromLocalFile("/v/a.crm");
  r.codec = ClipCodec::crm;
  r.frame = 40;
  r.adjustments.kelvin = 3200.0;
  r.pixelWidth = 800;
  r.view709 = true;
  // With nextFrame unset, the request must carry no "next_frame" key at all, not a null one.
  json o = developRequest(9, r, "/w");
  EXPECT_FALSE(o.contains("next_frame"));
  EXPECT_EQ(o["cmd"], "develop");
  // The request object does not spell out "params"; it holds whatever the adjustments serialize to
  // for the clip's codec.
  EXPECT_EQ(o["params"], r.adjustments.json(ClipCodec::crm));
  // The crop was never set here, so this is the default full frame: left 0, top 0, width 1, height
  // 1.
  EXPECT_EQ(o["crop"], json({0.0, 0.0, 1.0, 1.0}));
  EXPECT_EQ(o["view709"], true);
  EXPECT_EQ(o["width"], 800);
  EXPECT_EQ(o["out_dir"], "/w");

  // Setting the hint adds the key. The fresh id 10 shows the id comes from the argument, not from
  // the request.
  r.nextFrame = 41;
  o = developRequest(10, r, "/w");
  EXPECT_EQ(o["next_frame"], 41);
  EXPECT_EQ(o["id"], 10);
}

TEST(HelperRequests, OtherCommands) {
  // The literal "%20" and "#" in the file name check that the path is sent as written: neither
  // decoded nor cut at a fragment.
  const QUrl clip = QUrl::fromLocalFile("/v/%20odd#name.crm");
  EXPECT_EQ(developInfoRequest(1, clip),
            json({{"id", 1}, {"cmd", "develop_info"}, {"path", "/v/%20odd#name.crm"}}));
  EXPECT_EQ(thumbnailRequest(2, clip, 5, 640, "/w"), json({{"id", 2},
                                                           {"cmd", "thumbnail"},
                                                           {"path", "/v/%20odd#name.crm"},
                                                           {"frame", 5},
                                                           {"width", 640},
                                                           {"out_dir", "/w"}}));
  WhiteBalanceRequest wb;
  wb.clip = clip;
  wb.frame = 3;
  wb.x = 0.5;
  wb.y = 0.25;
  const json o = whiteBalanceRequest(4, wb);
  // White balance makes no image files, so it gets no work directory.
  EXPECT_FALSE(o.contains("out_dir"));
  EXPECT_EQ(o["x"], 0.5);
  EXPECT_EQ(o["y"], 0.25);
  // The params' output is "rec709" even though this request never set it.
  EXPECT_EQ(o["params"]["output"], "rec709");
}

// The cases show the decoding rules. A trailing carriage return is accepted, and "ok" must be a
// true boolean, not a string or a number. A whole float such as 2.0 passes as an integer, but 2.5,
// a string or 2^63 does not. Byte counts reject -1 yet take 2^64-1, and null reads as absent. A
// nested object needs every required key, non-null, while extra keys such as "output" are ignored.
TEST(HelperReplies, Decoding) {
  struct Case {
    const char* line;
    bool decodes;
  } cases[] = {
      {R"({"ok":true})", true},
      {"{\"ok\":true}\r", true},
      {R"({"ok":false,"error":"缺少 path","id":7})", true},
      {R"({"id":1})", false},
      {R"({"ok":"true"})", false},
      {R"({"ok":1})", false},
      {R"([{"ok":true}])", false},
      {"not json", false},
      {R"({"ok":true} trailing)", false},
      {"", false},
      {R"({"ok":true,"width":2.0,"height":null})", true},
      {R"({"ok":true,"width":2.5})", false},
      {R"({"ok":true,"width":"2"})", false},
      {R"({"ok":true,"width":9223372036854775808})", false},
      {R"({"ok":true,"source_frame_bytes":-1})", false},
      {R"({"ok":true,"source_frame_bytes":18446744073709551615})", true},
      {R"({"ok":true,"output_frame_bytes":10.5})", false},
      {R"({"ok":true,"image":5})", false},
      {R"({"ok":true,"r3d":0})", false},
      {R"({"ok":true,"fps":null,"timecode":null})", true},
      {R"({"ok":true,"stats":{"rms":1,"max":2,"p99":1.5,"above_1":0.1,"above_2":0,"blocks":9}})",
       true},
      {R"({"ok":true,"stats":{"rms":1,"max":2,"above_1":0.1,"above_2":0,"blocks":9}})", false},
      {R"({"ok":true,"stats":{"rms":null,"max":2,"p99":1.5,"above_1":0.1,"above_2":0,"blocks":9}})",
       false},
      {R"({"ok":true,"stats":{"rms":1,"max":2,"p99":1.5,"above_1":0.1,"above_2":0,"blocks":9.5}})",
       false},
      {R"({"ok":true,"stats":[1,2]})", false},
      {R"({"ok":true,"stats":null})", true},
      {R"({"ok":true,"noise":{"gain":1,"floor":2,"kind":"linear","bins":4}})", true},
      {R"({"ok":true,"noise":{"gain":1,"floor":2}})", false},
      {R"({"ok":true,"as_shot":{"kelvin":5600.0,"tint":0.0,"exposure":0.0,"iso":0,"output":"rec709"}})",
       true},
      {R"({"ok":true,"as_shot":{"kelvin":5600.0,"tint":0.0,"exposure":0.0}})", false},
      {R"({"ok":true,"as_shot":"x"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HelperResponse::parse(c.line).has_value(), c.decodes) << c.line;
  }
}

// The keys are in alphabetical order and include an unused "id", showing that key order and
// unknown keys do not matter.
TEST(HelperReplies, DecodedFields) {
  const auto r = HelperResponse::parse(
      R"({"after":"/w/after.rgba","before":"/w/before.rgba","frames":3,"height":1,"id":4,)"
      R"("noise":{"bins":4,"blocks":20,"floor":2.5,"gain":0.5,"kind":"linear"},"ok":true,)"
      R"("output_frame_bytes":100,"sigma":"/w/sigma.f32","source_frame_bytes":400,)"
      R"("stats":{"above_1":0.25,"above_2":0.0,"blocks":8,"max":3.0,"p99":2.0,"rms":1.0},"width":2})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->width, 2);
  EXPECT_EQ(r->height, 1);
  EXPECT_EQ(r->before, "/w/before.rgba");
  EXPECT_EQ(r->sigma, "/w/sigma.f32");
  EXPECT_EQ(r->sourceFrameBytes, 400u);
  EXPECT_EQ(r->outputFrameBytes, 100u);
  EXPECT_EQ(r->frames, 3);
  // The braces follow the struct's order: rms 1, max 3, p99 2, above_1 0.25, above_2 0, blocks 8.
  EXPECT_EQ(r->stats, (SigmaStatistics{1.0, 3.0, 2.0, 0.25, 0.0, 8}));
  // The comparison covers gain, floor and kind; the reply's bins and blocks are not part of it.
  EXPECT_EQ(r->noise, (NoiseModel{0.5, 2.5, "linear"}));
  EXPECT_FALSE(r->error);
  EXPECT_FALSE(r->sigmaError);
}

// 2×1 pixels at 4 bytes each is 8. 16384² × 4 is exactly 2^30, the bound, and passes; 65536² × 4
// is 2^34 and fails. The maximum × 2 would overflow, and -2 × -1 would otherwise come out
// positive.
TEST(HelperReplies, ImageByteCountBounds) {
  EXPECT_EQ(imageByteCount(2, 1), 8);
  EXPECT_EQ(imageByteCount(0, 5), 0);
  EXPECT_FALSE(imageByteCount(-2, -1)) << "a negative pair must not pass as 8 bytes";
  EXPECT_FALSE(imageByteCount(-2, 1));
  EXPECT_FALSE(imageByteCount(65537, 1));
  EXPECT_FALSE(imageByteCount(std::numeric_limits<qint64>::max(), 2));
  EXPECT_FALSE(imageByteCount(65536, 65536)) << "16 GiB is past the bound";
  EXPECT_EQ(imageByteCount(16384, 16384), qint64(1) << 30);
}

// Replies converted against files in a temporary work directory.
class HelperConversions : public ::testing::Test {
 protected:
  // Put back as found when the test ends.
  const testing::ScopedStandardStore store_{std::make_shared<MemoryStore>()};
  // Failure messages are looked up through localization, so English is fixed for the exact string
  // comparisons below.
  const testing::ScopedLanguage language_{AppLanguage::Choice::english};
  void SetUp() override {
    // A temporary directory can fail to be created; the tests would then write to empty paths.
    ASSERT_TRUE(work.isValid());
    ASSERT_TRUE(outside.isValid());
  }

  // Writes into the work directory unless another directory is given. The path is returned even
  // when opening fails; the failed expectation records the problem.
  QString write(const QString& name, const QByteArray& bytes, QTemporaryDir* in = nullptr) {
    const QString path = (in ? in : &work)->filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path;
  }

  // A line that fails to parse is recorded as a failure and returns a default reply with ok false,
  // so the test goes on instead of crashing.
  HelperResponse reply(const std::string& line) {
    auto r = HelperResponse::parse(line);
    EXPECT_TRUE(r) << line;
    return r.value_or(HelperResponse{});
  }

  // The smallest image reply: only ok, the size and the image path.
  std::string imageReply(const QString& path, int w, int h) {
    return json({{"ok", true}, {"width", w}, {"height", h}, {"image", path.toStdString()}}).dump();
  }

  QTemporaryDir work;
  QTemporaryDir outside;
  // Declared after `work` because it reads work.path() during member initialization.
  ReplyFiles files{work.path()};
};

// A 2×1 image needs exactly 8 bytes; 7, 9 and 0 must all fail with the same message.
TEST_F(HelperConversions, ThumbnailSizeMustMatch) {
  const char* incomplete = "The preview helper returned an incomplete thumbnail";
  struct Case {
    int bytes;
    bool ok;
  } cases[] = {{8, true}, {7, false}, {9, false}, {0, false}};
  for (const auto& c : cases) {
    // The same name is reused each round; Truncate replaces the previous round's bytes.
    const QString path = write("thumbnail.rgba", QByteArray(c.bytes, '\x7f'));
    const auto got = thumbnailResult(reply(imageReply(path, 2, 1)), files);
    ASSERT_EQ(got.has_value(), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(*got, (ThumbnailImage{2, 1, QByteArray(8, '\x7f')}));
    } else {
      EXPECT_EQ(got.error().message, incomplete);
    }
  }
}

TEST_F(HelperConversions, OnlyFilesInsideTheWorkDirectoryAreRead) {
  const QByteArray bytes(8, 'x');
  const QString inside = write("developed.rgba", bytes);
  const QString elsewhere = write("developed.rgba", bytes, &outside);
  ASSERT_TRUE(QDir(work.path()).mkdir("sub"));
  write("sub/developed.rgba", bytes);
  // The link sits inside the work directory but points outside, so it must be refused even though
  // the target has the right size.
  ASSERT_TRUE(QFile::link(elsewhere, work.filePath("link.rgba")));
  // A directory link inside the work directory makes a path look local while it resolves
  // elsewhere.
  ASSERT_TRUE(QFile::link(outside.path(), work.filePath("dirlink")));

  struct Case {
    QString path;
    bool ok;
  } cases[] = {
      {inside, true},
      {work.path() + "//developed.rgba", true},
      {elsewhere, false},
      {work.filePath("sub/developed.rgba"), false},
      {work.filePath("sub/../developed.rgba"), true},  // still the work directory's own file
      {work.filePath("../" + QDir(outside.path()).dirName() + "/developed.rgba"), false},
      {work.filePath("link.rgba"), false},
      {work.filePath("dirlink/developed.rgba"), false},
      {work.path(), false},
      {"developed.rgba", false},
      {work.filePath("missing.rgba"), false},
  };
  for (const auto& c : cases) {
    // Whatever the reason for a refusal (outside, nested, linked, missing or relative), the reply
    // fails with the single "incomplete frame" text.
    const auto got = developFrameResult(reply(imageReply(c.path, 2, 1)), files);
    EXPECT_EQ(got.has_value(), c.ok) << c.path.toStdString();
    if (!got) {
      EXPECT_EQ(got.error().message, "The preview helper returned an incomplete frame");
    }
  }
}

// The file has 8 bytes in every round. The sizes are negative, overflowing (2^32 squared), missing
// a height, or over the side limit; each must fail as incomplete.
TEST_F(HelperConversions, ImpossibleSizesFailWithoutReading) {
  const QString path = write("thumbnail.rgba", QByteArray(8, 'x'));
  for (const char* size : {R"("width":-2,"height":-1)", R"("width":4294967296,"height":4294967296)",
                           R"("width":2)", R"("width":70000,"height":1)"}) {
    const std::string line =
        std::string(R"({"ok":true,"image":")") + path.toStdString() + "\"," + size + "}";
    const auto got = thumbnailResult(reply(line), files);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().message, "The preview helper returned an incomplete thumbnail");
  }
}

// A false reply uses its own "error" text when present. Otherwise each operation fails with its
// own fallback.
TEST_F(HelperConversions, FailedRepliesUseTheirTextOrTheFallback) {
  const auto withError = reply(R"({"ok":false,"error":"點到畫面外"})");
  const auto bare = reply(R"({"ok":false})");
  EXPECT_EQ(whiteBalanceResult(withError).error(), EngineError::failed("點到畫面外"));
  EXPECT_EQ(whiteBalanceResult(bare).error().message, "Cannot measure the white balance");
  EXPECT_EQ(previewResult(bare, files).error().message, "Preview failed");
  EXPECT_EQ(thumbnailResult(bare, files).error().message, "Cannot create the thumbnail");
  EXPECT_EQ(developFrameResult(bare, files).error().message, "Cannot render the developed frame");
  EXPECT_EQ(developInfoResult(bare).error().message, "Cannot read the clip's as-shot values");
  EXPECT_EQ(developInfoResult(withError).error().message, "點到畫面外");
}

TEST_F(HelperConversions, Preview) {
  const QString before = write("before.rgba", QByteArray(8, 'b'));
  const QString after = write("after.rgba", QByteArray(8, 'a'));
  QByteArray sigmaBytes(8, '\0');
  // σ values are little-endian float32, one per pixel; 2×1 pixels means 8 bytes.
  qToLittleEndian<float>(1.5f, sigmaBytes.data());
  qToLittleEndian<float>(-0.25f, sigmaBytes.data() + 4);
  const QString sigma = write("sigma.f32", sigmaBytes);
  const QString shortSigma = write("short.f32", sigmaBytes.left(4));
  const QString shortAfter = write("short.rgba", QByteArray(4, 'a'));
  const json stats = {{"rms", 1.0},     {"max", 3.0},     {"p99", 2.0},
                      {"above_1", 0.5}, {"above_2", 0.0}, {"blocks", 2}};
  const json noise = {{"gain", 0.5}, {"floor", 2.0}, {"kind", "constant"}, {"bins", 3}};
  // Builds a full preview reply; `extra` overrides or adds keys through update.
  auto line = [&](json extra) {
    json o = {{"ok", true},
              {"width", 2},
              {"height", 1},
              {"before", before.toStdString()},
              {"after", after.toStdString()},
              {"frames", 10},
              {"source_frame_bytes", 400},
              {"output_frame_bytes", 300}};
    o.update(extra);
    return o.dump();
  };

  {
    SCOPED_TRACE("whole σ file");
    const auto got = previewResult(
        reply(line({{"sigma", sigma.toStdString()}, {"stats", stats}, {"noise", noise}})), files);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->before, QByteArray(8, 'b'));
    EXPECT_EQ(got->after, QByteArray(8, 'a'));
    EXPECT_EQ(got->sigma, (std::vector<float>{1.5f, -0.25f}));
    EXPECT_FALSE(got->sigmaUnavailableReason);
    EXPECT_EQ(got->statistics, (SigmaStatistics{1, 3, 2, 0.5, 0, 2}));
    EXPECT_EQ(got->noise, (NoiseModel{0.5, 2.0, "constant"}));
    EXPECT_EQ(got->sourceFrameBytes, 400u);
    EXPECT_EQ(got->outputFrameBytes, 300u);
    EXPECT_EQ(got->frames, 10);
  }
  {
    // A short σ file does not fail the preview. Only σ is dropped, with a reason, and the
    // statistics and noise survive.
    SCOPED_TRACE("σ file of the wrong size");
    const auto got = previewResult(
        reply(line({{"sigma", shortSigma.toStdString()}, {"stats", stats}, {"noise", noise}})),
        files);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->sigma);
    EXPECT_EQ(got->sigmaUnavailableReason, "The σ difference data is incomplete");
    EXPECT_TRUE(got->statistics);
    EXPECT_TRUE(got->noise);
  }
  {
    // The helper's own σ error text becomes the reason unchanged.
    SCOPED_TRACE("σ error from the helper");
    const auto got =
        previewResult(reply(line({{"sigma_error", "畫面可用的區塊太少，無法估計雜訊"}})), files);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->sigma);
    EXPECT_EQ(got->sigmaUnavailableReason, "畫面可用的區塊太少，無法估計雜訊");
  }
  {
    // Without "sigma", no reason is given. Missing byte counts and frame counts read as 0.
    SCOPED_TRACE("no σ asked for; sizes absent");
    const auto got = previewResult(reply(json({{"ok", true},
                                               {"width", 2},
                                               {"height", 1},
                                               {"before", before.toStdString()},
                                               {"after", after.toStdString()}})
                                             .dump()),
                                   files);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->sigmaUnavailableReason);
    EXPECT_EQ(got->sourceFrameBytes, 0u);
    EXPECT_EQ(got->frames, 0);
  }
  // Each bad case fails the whole preview. A short or null "after" fails, width 3 needs 12 bytes
  // against 8-byte files, and a path outside the work directory is refused.
  for (const auto& bad : {json({{"after", shortAfter.toStdString()}}), json({{"after", nullptr}}),
                          json({{"width", 3}}), json({{"before", "/etc/passwd"}})}) {
    const auto got = previewResult(reply(line(bad)), files);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_EQ(got.error().message, "The preview helper returned an incomplete image");
  }
}

TEST_F(HelperConversions, DevelopInfo) {
  const json asShot = {
      {"kelvin", 5600.0}, {"tint", 1.5}, {"exposure", -0.5}, {"iso", 800.9}, {"output", "rec709"}};
  auto info = [&](json extra) {
    json o = {{"ok", true}, {"r3d", false}, {"as_shot", asShot}};
    o.update(extra);
    return developInfoResult(reply(o.dump()));
  };

  const auto plain = info(json::object());
  ASSERT_TRUE(plain);
  // The ISO 800.9 comes out as 800, cut toward zero.
  EXPECT_EQ(plain->iso, 800);
  EXPECT_EQ(plain->kelvin, 5600.0);
  EXPECT_EQ(plain->tint, 1.5);
  EXPECT_EQ(plain->exposure, -0.5);
  // Missing camera, audio and lens keys read as an empty string, false and 0.
  EXPECT_EQ(plain->camera, "");
  EXPECT_FALSE(plain->hasAudio);
  EXPECT_EQ(plain->lensCorrection, 0);
  EXPECT_FALSE(plain->timecode);

  const auto full = info({{"camera", "EOS C70"},
                          {"has_audio", true},
                          {"lens_correction", 2},
                          {"timecode", "01:00:00:00"},
                          {"fps", 25.0}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->camera, "EOS C70");
  EXPECT_TRUE(full->hasAudio);
  EXPECT_EQ(full->lensCorrection, 2);
  // 01:00:00:00 at 25 fps is 3600 × 25 = 90000 frames.
  EXPECT_EQ(full->timecode, Timecode(90000, 25, false));

  // Without fps, or with a null fps, the rate is 24, so one hour is 86400 frames.
  EXPECT_EQ(info({{"timecode", "01:00:00:00"}})->timecode, Timecode(86400, 24, false))
      << "no fps reads as 24";
  EXPECT_EQ(info({{"timecode", "01:00:00:00"}, {"fps", nullptr}})->timecode,
            Timecode(86400, 24, false));
  // An unreadable timecode leaves the timecode empty but still succeeds.
  EXPECT_FALSE(info({{"timecode", "garbage"}})->timecode);

  json huge = asShot;
  huge["iso"] = 1e300;
  // An ISO too large for qint64 is clamped to its maximum instead of overflowing.
  EXPECT_EQ(info({{"as_shot", huge}})->iso, std::numeric_limits<qint64>::max());

  // Both "r3d" and "as_shot" are required; null counts as missing.
  for (const auto& missing : {json({{"r3d", nullptr}}), json({{"as_shot", nullptr}})}) {
    const auto got = info(missing);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "The preview helper returned incomplete as-shot values");
  }
}

TEST_F(HelperConversions, WhiteBalance) {
  const auto got =
      whiteBalanceResult(reply(R"({"ok":true,"kelvin":4300.0,"tint":-3.0,"residual_bg":0.01})"));
  // The missing residual_rg reads as 0.
  EXPECT_EQ(got.value(), (WhiteBalanceResult{4300, -3, 0, 0.01}));
  // Without a tint, the white-balance reply fails as incomplete.
  const auto missing = whiteBalanceResult(reply(R"({"ok":true,"kelvin":4300.0})"));
  EXPECT_EQ(missing.error().message, "The preview helper returned an incomplete white balance");
}

}  // namespace
}  // namespace kestrune::helper
