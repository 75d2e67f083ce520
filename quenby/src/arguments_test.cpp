// The argument reader shared by the commands: numbers, the pool setting and
// the names each command knows.
#include "quenby/src/arguments.hpp"

#include <sched.h>

#include <limits>

#include <gtest/gtest.h>

namespace quenby {
namespace {

// Each case pairs a text with the value parse_number must give, or none for a refusal. "1e-400" is
// out of range for from_chars, so strtod reads it as 0. "1e400" becomes infinity and fails the
// isfinite check.
TEST(Arguments, DecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // "+-1" and "++1" are refused by without_plus, which strips one plus and rejects any sign after
  // it. "-0" compares equal to 0.0, so that case only shows it is accepted.
  const Case cases[] = {
      {"0.8", 0.8}, {"+2", 2.0}, {"-3.5", -3.5}, {"1e3", 1000.0},  {"1E-2", 0.01}, {".5", 0.5},
      {"5.", 5.0},  {"0", 0.0},  {"-0", -0.0},   {"1e-400", 0.0},  {"", {}},       {"+", {}},
      {"-", {}},    {" 1", {}},  {"1 ", {}},     {"1,5", {}},      {"0x10", {}},   {"nan", {}},
      {"NaN", {}},  {"inf", {}}, {"-inf", {}},   {"infinity", {}}, {"1e400", {}},  {"+-1", {}},
      {"++1", {}},  {"1e", {}},  {"e5", {}},     {".", {}},        {"abc", {}},    {"1.2.3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // All cases share this one check, so the trace above names the failing text.
    EXPECT_EQ(parse_number(c.text), c.value);
  }
}

TEST(Arguments, Integers) {
  EXPECT_EQ(parse_int32("60"), 60);
  EXPECT_EQ(parse_int32("+7"), 7);
  EXPECT_EQ(parse_int32("-2"), -2);
  // At the int32 bounds, from_chars reports 2147483648 as out of range, so the parse is refused
  // rather than wrapped.
  EXPECT_EQ(parse_int32("2147483647"), 2147483647);
  EXPECT_EQ(parse_int32("-2147483648"), std::numeric_limits<std::int32_t>::min());
  // "1.0" and "1e2" fail because from_chars stops at the dot or the e, short of the text's end.
  for (const char* bad : {"2147483648", "-2147483649", "", "+", "1.0", "1e2", " 1", "+-1", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_int32(bad), std::nullopt);
  }

  // parse_unsigned strips one plus and then takes digits only. So "-0" is refused although its
  // value is zero, and "++1" fails on its second plus.
  EXPECT_EQ(parse_unsigned("0"), 0u);
  EXPECT_EQ(parse_unsigned("+12"), 12u);
  // The largest uint64 is accepted; one more overflows from_chars and is refused.
  EXPECT_EQ(parse_unsigned("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"18446744073709551616", "-1", "", "+", "++1", "1.0", " 1", "0x1", "-0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_unsigned(bad), std::nullopt);
  }
}

// The limit is applied after parsing. 4294967296 fits a uint64 but exceeds UINT32_MAX, so it is
// refused.
TEST(Arguments, UnsignedWithLimit) {
  EXPECT_EQ(parse_unsigned("4294967295", UINT32_MAX), 4294967295u);
  EXPECT_EQ(parse_unsigned("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(parse_unsigned("+2", UINT32_MAX), 2u);
  EXPECT_EQ(parse_unsigned("", UINT32_MAX), std::nullopt);
  EXPECT_EQ(parse_unsigned("-0", UINT32_MAX), std::nullopt);
}

// A null variable falls back to the CPU count, and 0 CPUs falls back to 2. A variable of "0" is
// passed on as 0, not replaced.
TEST(Arguments, PoolSize) {
  EXPECT_EQ(pool_size(nullptr, 8), 8u);
  EXPECT_EQ(pool_size(nullptr, 0), 2u);
  EXPECT_EQ(pool_size("3", 8), 3u);
  EXPECT_EQ(pool_size("+5", 8), 5u);
  EXPECT_EQ(pool_size("0", 8), 0u);
  // "\xff" is not valid UTF-8, so lossy_utf8 changes it and the CPU count of 6 is used. "4 " and
  // "2.0" fail the digits-only check.
  for (const char* ignored : {"", "abc", "-2", "4 ", "2.0", "\xff"}) {
    SCOPED_TRACE(ignored);
    EXPECT_EQ(pool_size(ignored, 6), 6u);
  }
}

// Pinned to one core, the engine counts one: a pool per online CPU would
// crowd it.
TEST(Arguments, UsableCpusFollowTheAffinity) {
  // Saves the current affinity so it can be restored; usable_cpus must first agree with its count.
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(usable_cpus(), static_cast<std::uint64_t>(CPU_COUNT(&before)));
  // Takes the lowest CPU the process may use and pins the process to it alone.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // The count is read while pinned but checked only after the old affinity is back. A failed
  // expectation therefore does not leave the process on one core.
  const std::uint64_t pinned = usable_cpus();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
}

TEST(Arguments, UnknownOptionsPerCommand) {
  struct Case {
    const char* command;
    Args options;
    std::optional<std::string> unknown;
  };
  // Options start after the command word, so "a" and "b" are positionals. The word after
  // "--output" is skipped as its value, so "--josn" is not checked there. "version" and "nonsense"
  // are not in kKnown, so nothing is refused for them. A bare "--" is a name no command knows.
  const Case cases[] = {
      {"compress", {"a", "--output", "b", "--preset", "light", "--json", "--quiet", "--resolution", "4k"}, {}},
      {"compress", {"a", "b", "--preset", "light", "--josn"}, "--josn"},
      // An option's value is never taken for an option.
      {"compress", {"a", "b", "--output", "--josn", "--lossless"}, {}},
      {"export", {"a", "--output", "o", "--kbsp", "5000"}, "--kbsp"},
      {"export", {"a", "--output", "o", "--width", "1920", "--kbps", "1", "--params", "{}", "--cbr", "--json"}, {}},
      {"export", {"a", "--output", "o", "--no-replace"}, {}},
      {"compress", {"a", "b", "--preset", "light", "--no-replace"}, "--no-replace"},
      {"probe", {"a", "--qp", "--frame", "2", "--json"}, {}},
      {"probe", {"a", "--show-qp"}, "--show-qp"},
      {"roundtrip", {"a", "--show-qp", "--frames", "1..2"}, {}},
      {"serve", {"--json"}, {}},
      {"serve", {"x", "-v"}, {}},  // positionals are not options
      {"version", {"--anything"}, {}},
      {"nonsense", {"--anything"}, {}},
      {"probe", {"a", "--"}, "--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    EXPECT_EQ(unknown_option(c.command, c.options), c.unknown) << c.command;
  }
}

// An option whose value is missing (the line ends, or the next word is an
// option) is named rather than dropped or fed the next option.
TEST(Arguments, OptionsMissingTheirValue) {
  struct Case {
    const char* command;
    Args options;
    std::optional<std::string> missing;
  };
  // An option is missing its value when it is last or when the next word starts with "--". That is
  // why "--width --" is named, while "-1" and an empty value are accepted.
  const Case cases[] = {
      {"export", {"a", "--output", "o.mp4", "--kbps"}, "--kbps"},
      {"compress", {"a", "--preset", "medium", "--output", "--json"}, "--output"},
      {"compress", {"a", "b", "--preset", "--lossless"}, "--preset"},
      {"probe", {"a", "--frame", "--qp"}, "--frame"},
      {"decode", {"a", "--out", "x.pgm", "--frame"}, "--frame"},
      {"roundtrip", {"a", "--frames", "--show-qp"}, "--frames"},
      {"rewrite", {"a", "b", "--coarsen-fine"}, "--coarsen-fine"},
      {"compare", {"a", "b", "--every", "--json"}, "--every"},
      {"export", {"a", "--output", "o.mp4", "--params", "--width", "10"}, "--params"},
      // A value may look like anything but an option; one that must start
      // with "--" is given in the option's own word.
      {"compress", {"a", "--output=--json", "--sigma", "-1", "--weights", ""}, {}},
      {"export", {"a", "--output", "o", "--width", "--", "--kbps", "1"}, "--width"},
      {"export", {"a", "--output", "o", "--cbr", "--json"}, {}},
      {"export", {"a", "--output", "o", "--no-replace", "--json"}, {}},
      {"version", {"--frame"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    EXPECT_EQ(missing_value(c.command, c.options), c.missing) << c.command;
  }
}

// Values that leave a command nothing useful to do are refused before it
// starts; malformed ones are left to the command, which names them.
TEST(Arguments, ValuesThatCanDoNothing) {
  // The expected text is the message built with kMinEncodedSide of 16.
  const std::string width = "export 的選項 --width 太小：要是 0（原尺寸）或至少 16（H.265 的畫面至少 16 × 16）";
  struct Case {
    const char* command;
    Args options;
    std::optional<std::string> refused;
  };
  // "+15" parses to 15 and is refused. "x" fails parse_unsigned and is left for the command to
  // name. "2.." has an empty end and "..1" an unparsable start, so neither is compared. "3..3" is
  // refused because its end is not greater than its start.
  const Case cases[] = {
      {"export", {"a", "--output", "o", "--width", "1"}, width},
      {"export", {"a", "--output", "o", "--width=2"}, width},
      {"export", {"a", "--output", "o", "--width", "+15"}, width},
      {"export", {"a", "--output", "o", "--width", "0"}, {}},
      {"export", {"a", "--output", "o", "--width", "16"}, {}},
      {"export", {"a", "--output", "o", "--width", "x"}, {}},
      {"export", {"a", "--output", "o"}, {}},
      {"roundtrip", {"a", "--frames", "2..1"}, "roundtrip 的選項 --frames 2..1 沒有任何幀：終點要大於起點"},
      {"roundtrip", {"a", "--frames", "3..3"}, "roundtrip 的選項 --frames 3..3 沒有任何幀：終點要大於起點"},
      {"roundtrip", {"a", "--frames", "0..0"}, "roundtrip 的選項 --frames 0..0 沒有任何幀：終點要大於起點"},
      {"roundtrip", {"a", "--frames", "2..3"}, {}},
      {"roundtrip", {"a", "--frames", "2.."}, {}},
      {"roundtrip", {"a", "--frames", "..1"}, {}},
      {"roundtrip", {"a", "--frames", "2..x"}, {}},
      {"roundtrip", {"a", "--frame", "0"}, {}},
      // The same words in another command's options mean nothing here.
      {"compress", {"a", "b", "--width", "1", "--frames", "2..1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    EXPECT_EQ(refused_value(c.command, c.options), c.refused) << c.command;
  }
}

TEST(Arguments, ValuesInTheOptionsOwnWord) {
  // option takes the first match, so "--frame=" gives an empty value before "--frame 3" is
  // reached. "--kbps=5=6" splits at its first '='. "--output=--json" is not the flag, and
  // positionals drops the inline-valued words together with "--frame" and its "3".
  const Args args{"a", "--output=--json", "b", "--frame=", "--frame", "3", "--kbps=5=6"};
  EXPECT_EQ(option(args, "--output"), "--json");
  EXPECT_EQ(option(args, "--frame"), "");  // the first one counts
  EXPECT_EQ(option(args, "--kbps"), "5=6");
  EXPECT_EQ(option(args, "--out"), std::nullopt);
  EXPECT_FALSE(flag(args, "--json"));
  EXPECT_EQ(positionals(args), (Args{"a", "b"}));
  EXPECT_EQ(unknown_option("compress", {"a", "--output=x", "--preset=light"}), std::nullopt);
  EXPECT_EQ(unknown_option("compress", {"a", "--outptu=x"}), "--outptu=x");
  // A flag written with "=" is refused even though its name is known.
  EXPECT_EQ(unknown_option("compress", {"a", "--json=1"}), "--json=1");
}

}  // namespace
}  // namespace quenby
