/*
 * Checks parse_options against its flags: the defaults when a flag is absent, the values it
 * accepts, the upper bounds on --jobs and --kbps, and which problem is reported when several are
 * present. The last test checks that export_command returns an option error as an ordinary failure
 * with status 1.
 */
#include <gtest/gtest.h>

#include "quenby/src/export.hpp"

namespace quenby::export_ {
namespace {

TEST(ExportOptions, DefaultsAndValues) {
  // The positional input path is not read by parse_options, so only --output is needed and every
  // other field keeps its default.
  const auto plain = parse_options({"in.CRM", "--output", "out.mp4"});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->output, "out.mp4");
  EXPECT_EQ(plain->params, Json::object());
  EXPECT_EQ(plain->width, 3840u);
  EXPECT_EQ(plain->kbps, 0u);
  EXPECT_EQ(plain->jobs, default_jobs());
  EXPECT_FALSE(plain->cbr);
  EXPECT_FALSE(plain->no_replace);
  EXPECT_EQ(plain->ffmpeg, std::nullopt);
  EXPECT_EQ(plain->limit, std::nullopt);

  // The number parser accepts a leading plus sign. parse_options sets no lower bound on --jobs, so
  // 0 passes through unchanged.
  const auto full =
      parse_options({"--output", "o.mp4", "--params", R"({"kelvin":3200})", "--width", "+1920", "--kbps", "5000",
                     "--cbr", "--jobs", "0", "--ffmpeg", "/x/ffmpeg", "--limit", "10", "--no-replace", "in.CRM"});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->params, Json({{"kelvin", 3200}}));
  EXPECT_EQ(full->width, 1920u);
  EXPECT_EQ(full->kbps, 5000u);
  EXPECT_TRUE(full->cbr);
  EXPECT_TRUE(full->no_replace);
  EXPECT_EQ(full->jobs, 0u);
  EXPECT_EQ(full->ffmpeg, "/x/ffmpeg");
  EXPECT_EQ(full->limit, 10u);

  // Options given last without a value take their defaults.
  const auto dangling = parse_options({"--output", "o", "--width"});
  ASSERT_TRUE(dangling);
  EXPECT_EQ(dangling->width, 3840u);
  // Any JSON value is accepted as params.
  for (const char* params : {"[]", "5", "null", "\"x\""})
    EXPECT_TRUE(parse_options({"--output", "o", "--params", params}));
}

TEST(ExportOptions, JobsAreBoundedAsCompressBoundsThem) {
  // The frame window is 2 × jobs: an unbounded value wrapped it to 0.
  for (const char* huge : {"65", "9223372036854775808", "18446744073709551615"}) {
    // Both 2^63 and 2^64 − 1 parse as integers and so reach the bound check. With a window of 2 ×
    // jobs, 2^63 would give 2^64, which is 0 in 64 bits.
    const auto parsed = parse_options({"--output", "o.mp4", "--jobs", huge});
    ASSERT_FALSE(parsed) << huge;
    EXPECT_EQ(parsed.error().message(), "--jobs 最多 64");
  }
  EXPECT_EQ(parse_options({"--output", "o.mp4", "--jobs", "64"})->jobs, 64u);
  EXPECT_EQ(parse_options({"--output", "o.mp4", "--jobs", "0"})->jobs, 0u);
}

TEST(ExportOptions, DefaultJobsIsHalfTheProcessorsUpToFour) {
  // Half the processors, at least 1 and at most 4: one processor gives 0, raised to 1; six give 3;
  // sixteen give 4. So these bounds hold on any machine.
  EXPECT_GE(default_jobs(), 1u);
  EXPECT_LE(default_jobs(), 4u);
}

TEST(ExportOptions, ProblemsInOrder) {
  struct Case {
    Args args;
    std::string message;
  };
  // Each case expects the first check that fails, in the order parse_options runs them: --output,
  // --params, --width, --kbps and its bound, --jobs, then --limit. That is why the --kbps x
  // --width y case reports --width.
  const Case cases[] = {
      {{"in.CRM"}, "export 要給 --output"},
      {{"in.CRM", "--output"}, "export 要給 --output"},
      {{"--width", "x"}, "export 要給 --output"},  // --output is looked at first
      {{"--output", "o", "--width", "-1"}, "--width 要是整數"},
      {{"--output", "o", "--width", ""}, "--width 要是整數"},
      {{"--output", "o", "--width", "+"}, "--width 要是整數"},
      {{"--output", "o", "--width", "1e3"}, "--width 要是整數"},
      {{"--output", "o", "--width", " 12"}, "--width 要是整數"},
      {{"--output", "o", "--width", "18446744073709551616"}, "--width 要是整數"},
      {{"--output", "o", "--kbps", "1.5"}, "--kbps 要是整數"},
      {{"--output", "o", "--jobs", "++2"}, "--jobs 要是整數"},
      {{"--output", "o", "--limit", "-0"}, "--limit 要是整數"},
      {{"--output", "o", "--kbps", "x", "--width", "y"}, "--width 要是整數"},
      // ffmpeg takes no more than 2^31 - 1; found before any frame.
      {{"--output", "o", "--kbps", "2147483648"}, "--kbps 最多 2147483647"},
      {{"--output", "o", "--kbps", "18446744073709551615"}, "--kbps 最多 2147483647"},
      {{"--output", "o", "--limit", "0"}, "--limit 要至少 1"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_options(c.args);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  const auto big = parse_options({"--output", "o", "--kbps", "2147483647", "--limit", "1"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->kbps, 2147483647u);
  EXPECT_EQ(big->limit, 1u);
}

TEST(ExportOptions, ParamsMustBeJson) {
  // --params is parsed before --width, so the bad width is never reached.
  for (const char* text : {"{", "", "{'a':1}", "[1,]"}) {
    const auto parsed = parse_options({"--output", "o", "--params", text, "--width", "bad"});
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().message().starts_with("--params 不是合法的 JSON：")) << parsed.error().message();
  }
}

TEST(ExportOptions, OptionErrorsTakeTheOrdinaryPath) {
  // Without --output the command fails before any export starts, so during_export stays false.
  const auto result = export_command("in.CRM", {"in.CRM"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "export 要給 --output");
  EXPECT_FALSE(result.error().during_export);
  EXPECT_EQ(result.error().status, 1);
}

}  // namespace
}  // namespace quenby::export_
