// Before/after previews on kit clips, in process, and the reading of targets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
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
using marlet::Target;
using Counts = std::pair<std::uint64_t, std::uint64_t>;  // source loads, compressions

// Each case sets "target" on an otherwise empty request and checks target_from's result. The
// result is either the expected Target, where nullopt stands for lossless, or the exact error
// text. The cases show that kind and preset names are matched case by case, that extra keys are
// ignored, and that the lossless kind ignores any value.
TEST(ServeTarget, KindsAndValues) {
  struct Case {
    // Null leaves the key out of the request, which gives the same error as a JSON null, an empty
    // object or a bare string.
    const char* target;  // the "target" value; nullptr: absent
    std::optional<Target> expected;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {R"({"kind":"bpp","value":2.5})", Target::Bpp(2.5)},
      {R"({"kind":"bpp","value":3})", Target::Bpp(3)},
      {R"({"kind":"percent","value":75})", Target::Percent(75)},
      {R"({"kind":"sigma","value":0.8})", Target::Sigma(0.8)},
      {R"({"kind":"sigma","value":-1})", Target::Sigma(-1)},  // no range check here
      {R"({"kind":"preset","value":"medium"})", Target::Percent(55)},
      {R"({"kind":"preset","value":"light","extra":1})", Target::Percent(75)},
      {R"({"kind":"preset","value":"lossless"})", std::nullopt},
      {R"({"kind":"lossless"})", std::nullopt},
      {R"({"kind":"lossless","value":"anything"})", std::nullopt},
      {nullptr, std::nullopt, "不明的壓縮量"},
      {"null", std::nullopt, "不明的壓縮量"},
      {"{}", std::nullopt, "不明的壓縮量"},
      {R"("lossless")", std::nullopt, "不明的壓縮量"},
      {R"({"value":2})", std::nullopt, "不明的壓縮量"},
      {R"({"kind":5,"value":2})", std::nullopt, "不明的壓縮量"},
      {R"({"kind":"BPP","value":2})", std::nullopt, "不明的壓縮量"},
      {R"({"kind":"bpp","value":"2.5"})", std::nullopt, "bpp 需要數值"},
      {R"({"kind":"percent"})", std::nullopt, "percent 需要數值"},
      {R"({"kind":"sigma","value":null})", std::nullopt, "sigma 需要數值"},
      {R"({"kind":"preset","value":2})", std::nullopt, "preset 需要名稱"},
      {R"({"kind":"preset","value":"heavy"})", std::nullopt, "不明的預設：heavy"},
      {R"({"kind":"preset","value":"Medium"})", std::nullopt, "不明的預設：Medium"},
  };
  for (const Case& c : cases) {
    Json request = Json::object();
    // Json::parse must accept every target string here, so each failing case tests target_from and
    // not the parser.
    if (c.target != nullptr) request["target"] = Json::parse(c.target);
    const Result<std::optional<Target>> target = target_from(request);
    if (c.error != nullptr) {
      // c.target is null for the absent case, so the failure text falls back to "absent" instead
      // of streaming a null pointer.
      ASSERT_FALSE(target) << (c.target ? c.target : "absent");
      EXPECT_EQ(target.error().message(), c.error);
    } else {
      // gtest builds the streamed text only when the assertion fails, so error() is read only on a
      // result that holds an error.
      ASSERT_TRUE(target) << c.target << ": " << target.error().message();
      EXPECT_EQ(*target, c.expected) << c.target;
    }
  }
}

// Each test gets a fresh temporary folder holding a 128×64, four-frame clip, and one Server whose
// caches last through all of the test's requests, so the counters show how much work is reused.
class ServePreview : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClipSpec spec;
    spec.width = 128;
    spec.height = 64;
    spec.frames = 4;
    spec.mdat_align = 0;
    clip_ = make_clip("a.CRM", spec);
  }

  // Returns the path even when writing fails. The failure is only a non-fatal expectation, so a
  // later request on that path shows its own error.
  std::string make_clip(const std::string& name, const testkit::ClipSpec& spec) {
    const std::string path = (dir_ / name).string();
    const auto written = testkit::write_clip(path, spec);
    EXPECT_TRUE(written) << (written ? "" : written.error().message());
    return path;
  }

  // Builds a lossless preview request for the fixture clip, or for `clip` when given, with images
  // written to the temporary folder. The keys in `extra` replace these defaults through update.
  // The request goes in as one serialized line and the reply line is parsed back; with no reply,
  // the result is a null Json whose fields then fail the test's checks.
  Json preview(Json extra = Json::object(), const std::string& clip = {}) {
    Json request = {{"cmd", "preview"},
                    {"path", clip.empty() ? clip_ : clip},
                    {"out_dir", dir_.string()},
                    {"target", {{"kind", "lossless"}}}};
    request.update(extra);
    const std::optional<std::string> line = server_.reply_to_line(request.dump());
    EXPECT_TRUE(line);
    return line ? Json::parse(*line) : Json();
  }

  // A file the reply names, checked to be width × height × 4 bytes.
  static Bytes file_of(const Json& reply, const char* key) {
    EXPECT_TRUE(reply.contains(key)) << reply.dump();
    if (!reply.contains(key)) return {};
    const Bytes bytes = testkit::read_bytes_testonly(reply[key].get<std::string>());
    // Four bytes per pixel. For example, 100×50 needs 20000 bytes, which also fits the σ map's one
    // float per pixel.
    EXPECT_EQ(bytes.size(), reply["width"].get<std::uint64_t>() * reply["height"].get<std::uint64_t>() * 4) << key;
    return bytes;
  }

  testkit::TempDir_testonly temp_;
  // temp_ is declared first, so its folder exists before dir_ is initialized from it.
  const fs::path dir_ = temp_.root();
  std::string clip_;
  Server server_;
};

// Errors follow the order in which keys are checked: path, out_dir, target, then crop. A bad crop
// is reported only once a valid target is present. The made-up /x.CRM is never the error, so these
// checks run before any clip is read.
TEST_F(ServePreview, KeysAreReadInOrder) {
  struct Case {
    Json request;
    const char* error;
  };
  const Case cases[] = {
      {{{"out_dir", "/tmp"}}, "缺少 path"},
      {{{"path", "/x.CRM"}}, "缺少 out_dir"},
      {{{"path", "/x.CRM"}, {"out_dir", "/tmp"}, {"crop", {0, "a", 0, 0}}}, "不明的壓縮量"},
      {{{"path", "/x.CRM"}, {"out_dir", "/tmp"}, {"target", {{"kind", "lossless"}}}, {"crop", {0, "a", 0, 0}}},
       "crop 需要四個數值"},
  };
  for (const Case& c : cases) {
    Json request = c.request;
    request["cmd"] = "preview";
    const Result<Json> reply = server_.handle(request);
    ASSERT_FALSE(reply) << request.dump();
    EXPECT_EQ(reply.error().message(), c.error);
  }
}

TEST_F(ServePreview, LosslessAfterEqualsBefore) {
  // A lossless target makes the output frame the same size as the source, and the after image the
  // same as the before image, byte for byte.
  const Json reply = preview({{"frame", 2}, {"width", 100}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["width"], 100);
  EXPECT_EQ(reply["frames"], 4);
  EXPECT_EQ(reply["output_frame_bytes"], reply["source_frame_bytes"]);
  EXPECT_EQ(reply["before"], (dir_ / "before.rgba").string());
  EXPECT_EQ(file_of(reply, "after"), file_of(reply, "before"));
  // No σ was asked for, so none of the σ, stats or noise keys appear.
  EXPECT_FALSE(reply.contains("sigma") || reply.contains("sigma_error") || reply.contains("stats") ||
               reply.contains("noise"));
  // The preset spelling of lossless is the same target.
  preview({{"frame", 2}, {"target", {{"kind", "preset"}, {"value", "lossless"}}}});
  // The preset spelling of lossless reuses the first compression rather than making a second one.
  EXPECT_EQ(counters_testonly(server_).compressions, 1u);
}

TEST_F(ServePreview, CompressedPreviewIsSmallerAndDiffers) {
  const Json lossless = preview();
  const Json medium = preview({{"target", {{"kind", "preset"}, {"value", "medium"}}}});
  ASSERT_EQ(medium["ok"], true) << medium.dump();
  EXPECT_EQ(medium["source_frame_bytes"], lossless["source_frame_bytes"]);
  // The medium preset is Percent(55), so the output may be at most 55% of the source frame bytes.
  EXPECT_LE(medium["output_frame_bytes"].get<double>(), 0.55 * medium["source_frame_bytes"].get<double>());
  EXPECT_NE(file_of(medium, "after"), file_of(medium, "before"));
  // Both previews use frame 0, so the source is decoded only once.
  EXPECT_EQ(counters_testonly(server_).source_loads, 1u);
}

TEST_F(ServePreview, CachesTheFrameAndTheCompression) {
  const Json bpp = {{"kind", "bpp"}, {"value", 2.0}};
  // Reads both counters as one pair, so each check compares loads and compressions together.
  auto counts = [&] {
    return Counts{counters_testonly(server_).source_loads, counters_testonly(server_).compressions};
  };
  const Json wide = preview({{"target", bpp}});
  // Another crop and width: nothing decoded or compressed, new images.
  const Json crop = preview({{"target", bpp}, {"crop", {0.5, 0.5, 0.5, 0.25}}, {"width", 50}});
  EXPECT_EQ(counts(), Counts(1, 1));
  EXPECT_EQ(crop["width"], 50);
  EXPECT_NE(crop["height"], wide["height"]);
  file_of(crop, "after");
  // Another target compresses again on the same frame; σ wanted later
  // rebuilds the output; then a crop change with σ reuses everything.
  preview({{"target", {{"kind", "percent"}, {"value", 60}}}});
  EXPECT_EQ(counts(), Counts(1, 2));
  // The cached percent-60 output was built without σ, so asking for σ counts as a third
  // compression.
  preview({{"target", {{"kind", "percent"}, {"value", 60}}}, {"sigma", true}});
  EXPECT_EQ(counts(), Counts(1, 3));
  preview({{"target", {{"kind", "percent"}, {"value", 60}}}, {"sigma", true}, {"crop", {0, 0, 0.5, 0.5}}});
  preview({{"target", {{"kind", "percent"}, {"value", 60}}}});
  EXPECT_EQ(counts(), Counts(1, 3));
  // A frame past the end previews the last frame, and asking for it then reuses it.
  const Json last = preview({{"frame", 100000}});
  ASSERT_EQ(last["ok"], true);
  preview({{"frame", 3}});
  EXPECT_EQ(counts(), Counts(2, 4));
}

TEST_F(ServePreview, SigmaMapHasThePreviewSize) {
  const Json reply = preview(
      {{"target", {{"kind", "bpp"}, {"value", 1.5}}}, {"sigma", true}, {"width", 70}, {"crop", {0.1, 0.2, 0.6, 0.5}}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const Bytes sigma = file_of(reply, "sigma");
  EXPECT_EQ(reply["sigma"], (dir_ / "sigma.f32").string());
  ASSERT_EQ(sigma.size(), file_of(reply, "before").size());
  // Puts each group of 4 bytes together as a little-endian word and reinterprets it as a float.
  // Every σ must be finite and not negative.
  for (std::size_t i = 0; i < sigma.size(); i += 4) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t{sigma[i + b]} << (8 * b);
    const float value = std::bit_cast<float>(bits);
    // ASSERT stops at the first bad value rather than reporting every pixel.
    ASSERT_TRUE(value >= 0 && std::isfinite(value)) << value;
  }
  for (const char* key : {"rms", "max", "p99", "above_1", "above_2", "blocks"})
    EXPECT_TRUE(reply["stats"].contains(key)) << key;
  EXPECT_TRUE(reply["stats"]["blocks"].is_number_unsigned());
  EXPECT_TRUE(reply["stats"]["rms"].is_number_float());
  EXPECT_GT(reply["stats"]["rms"].get<double>(), 0.0);
  for (const char* key : {"gain", "floor", "bins", "blocks"}) EXPECT_TRUE(reply["noise"].contains(key)) << key;
  EXPECT_TRUE(reply["noise"]["kind"] == "linear" || reply["noise"]["kind"] == "constant");

  // Lossless: σ is 0 everywhere.
  const Json lossless = preview({{"sigma", true}});
  EXPECT_EQ(lossless["stats"]["max"], 0.0);
}

// A single 32×16 frame has too few blocks for a noise estimate. The reply is still ok, with
// sigma_error set and no σ outputs, while before and after are written at full size.
TEST_F(ServePreview, FrameTooSmallForANoiseModelStillPreviews) {
  testkit::ClipSpec tiny;
  tiny.width = 32;
  tiny.height = 16;
  tiny.frames = 1;
  tiny.mdat_align = 0;
  const std::string clip = make_clip("tiny.CRM", tiny);
  const Json reply = preview({{"sigma", true}}, clip);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["sigma_error"], "畫面可用的區塊太少，無法估計雜訊");
  EXPECT_FALSE(reply.contains("sigma") || reply.contains("stats") || reply.contains("noise"));
  file_of(reply, "before");
  file_of(reply, "after");
}

// Each failing request below ends in one error reply without dropping the cached frame. The last
// preview succeeds with source_loads still at 1.
TEST_F(ServePreview, FailuresKeepTheCachedFrame) {
  ASSERT_EQ(preview()["ok"], true);
  // A missing clip, a target rate control refuses, a bad crop, an unwritable
  // folder: each is one error reply.
  EXPECT_EQ(preview({{"frame", 0}}, (dir_ / "missing.CRM").string())["ok"], false);
  EXPECT_EQ(preview({{"target", {{"kind", "bpp"}, {"value", 0}}}})["ok"], false);
  EXPECT_EQ(preview({{"crop", {0, 0, 1e-9, 1}}})["ok"], false);
  // A relative out_dir cannot be written, and the error names the image path it tried first.
  const Json unwritable = preview({{"out_dir", "relative"}});
  EXPECT_TRUE(unwritable["error"].get<std::string>().starts_with("無法寫入 relative/before.rgba：")) << unwritable;
  EXPECT_EQ(preview()["ok"], true);
  EXPECT_EQ(counters_testonly(server_).source_loads, 1u);
}

}  // namespace
}  // namespace serve
