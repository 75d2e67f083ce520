// The command line as a caller sees it: exit statuses, the usage text, and
// where each kind of line goes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quenby/src/cli.hpp"
#include "testkit/src/program_testonly.hpp"

namespace quenby {
namespace {

using testkit::quenby_testonly;
using testkit::TempDir_testonly;

const std::string kUsageLine = std::string(kUsage) + "\n";
const std::string kUsageEvent = nlohmann::json{{"error", kUsage}, {"event", "error"}}.dump() + "\n";

TEST(Dispatch, UsageErrorsAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 2, "", kUsageLine},
      {{"--json"}, 2, kUsageEvent, ""},
      {{"version", "--json"}, 0, "{\"event\":\"version\",\"version\":\"quenby 0.1.0\"}\n", ""},
      {{"version", "extra", "--quiet"}, 0, "quenby 0.1.0\n", ""},
      {{"--json", "version"}, 2, kUsageEvent, ""},
      {{"Version"}, 2, "", kUsageLine},
      {{"probe", "--frame", "3"}, 2, "", kUsageLine},
      {{"roundtrip", "--", "x.CRM"}, 2, "", kUsageLine},
      {{"compare", "a.CRM"}, 2, "", kUsageLine},
      {{"rewrite", "a.CRM", "--json"}, 2, kUsageEvent, ""},
      {{"export"}, 2, "", kUsageLine},
  };
  TempDir_testonly dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = quenby_testonly(dir, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(Dispatch, FailuresGoToStandardErrorOrOneErrorEvent) {
  TempDir_testonly dir;
  const std::string missing = dir.path("missing.CRM");
  const auto plain = quenby_testonly(dir, {"probe", missing});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_TRUE(plain.err.starts_with("打不開 " + missing + "：")) << plain.err;
  EXPECT_TRUE(plain.err.ends_with("(os error 2)\n")) << plain.err;

  const auto json = quenby_testonly(dir, {"probe", "--json", missing});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  const auto event = nlohmann::json::parse(json.out);
  EXPECT_EQ(event["event"], "error");
  EXPECT_EQ(event["error"], plain.err.substr(0, plain.err.size() - 1));
  // Keys in ascending order, one line.
  EXPECT_TRUE(json.out.starts_with("{\"error\":")) << json.out;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
}

TEST(Dispatch, PathsThatAreNotUtf8AreReplacedInEvents) {
  TempDir_testonly dir;
  const std::string odd = dir.path("clip\xff\xfe.CRM");
  const auto run = quenby_testonly(dir, {"probe", "--json", odd});
  EXPECT_EQ(run.status, 1);
  const auto event = nlohmann::json::parse(run.out);
  EXPECT_NE(event["error"].get<std::string>().find("clip\xEF\xBF\xBD\xEF\xBF\xBD.CRM"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace quenby
