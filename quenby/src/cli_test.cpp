#include "quenby/src/cli.hpp"

#include <gtest/gtest.h>

namespace quenby {
namespace {

TEST(Cli, PositionalsDropFlagsAndOptionValues) {
  struct Case {
    Args options;
    Args expected;
  };
  const Case cases[] = {
      {{"a.CRM", "--output", "b.CRM", "--preset", "light", "--json"}, {"a.CRM"}},
      {{"--frame", "3"}, {}},
      {{"--", "x.CRM"}, {}},
      {{"x.CRM", "--qp", "--cbr", "--quiet", "--show-qp", "--lossless", "y"}, {"x.CRM", "y"}},
      {{"--resolution", "4k", "src", "", "-v"}, {"src", "", "-v"}},
      {{"--width"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(positionals(c.options), c.expected);
}

TEST(Cli, OptionTakesTheFirstMatchOnly) {
  const Args args{"--frame", "2", "--frame", "5"};
  EXPECT_EQ(option(args, "--frame"), "2");
  EXPECT_EQ(option(Args{"x", "--frame"}, "--frame"), std::nullopt);
  EXPECT_EQ(option(Args{"--frame", "--frame", "5"}, "--frame"), "--frame");
  EXPECT_EQ(option(Args{"--out", "a"}, "--frame"), std::nullopt);
  EXPECT_TRUE(flag(Args{"a", "--json"}, "--json"));
  EXPECT_FALSE(flag(Args{"a", "--jsonx"}, "--json"));
}

}  // namespace
}  // namespace quenby
