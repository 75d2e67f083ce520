/*
 * Checks the temporary-name functions against the shared sample table, then against names that
 * must be refused, then checks UTF-8 validation. For each sample output, the partial and export
 * names built for it must equal the table's entries, and parsing each one must give back its kind
 * and tag. Further cases parse lookalike names against the output "out.mp4". The last case passes
 * names that are not file names, so no name can parse against them.
 */
#include "common/temporary_names.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/temporary_names_testonly.hpp"

namespace kestrune::temporary_names {
namespace {

// Copies the view into an owning string for SCOPED_TRACE, since some sample outputs hold bytes
// that are not UTF-8, such as 0xFF.
std::string text(std::string_view view) { return std::string(view); }

// The names the engine builds are the table's, and each reads back as what
// it is.
TEST(TemporaryNames, SampleOutputsBuildAndParse) {
  for (const SampleOutput_testonly& s : kSampleOutputs_testonly) {
    SCOPED_TRACE(text(s.output));
    EXPECT_EQ(partial_name(s.output), s.partial);
    EXPECT_EQ(export_name(s.output, Kind::export_video, kSampleTag_testonly), s.export_video);
    EXPECT_EQ(export_name(s.output, Kind::export_audio, kSampleTag_testonly), s.export_audio);

    // A partial name carries no tag, so tagged() must be false; both export names must give back
    // kSampleTag_testonly.
    const auto as_partial = parse(s.partial, s.output);
    ASSERT_TRUE(as_partial);
    EXPECT_EQ(as_partial->kind, Kind::partial);
    EXPECT_FALSE(as_partial->tagged());
    for (const auto& [name, kind] :
         {std::pair{s.export_video, Kind::export_video}, std::pair{s.export_audio, Kind::export_audio}}) {
      const auto parsed = parse(name, s.output);
      ASSERT_TRUE(parsed) << name;
      EXPECT_EQ(parsed->kind, kind);
      EXPECT_EQ(parsed->tag, kSampleTag_testonly);
    }
  }
}

TEST(TemporaryNames, OnlyTheOutputsOwnNamesParse) {
  struct Case {
    std::string_view candidate;
    std::optional<Kind> kind;
  };
  // Every candidate is parsed against "out.mp4". The rows show which tags are accepted: a tag of
  // six lowercase letters or digits, or no tag at all. Upper case, five characters or seven
  // characters are refused, as is a tag on a partial name.
  const Case cases[] = {
      {"out.mp4.tolvane.tmp", Kind::export_video},  // untagged, of earlier versions
      {"out.mp4.audio.tmp", Kind::export_audio},
      {"out.mp4.zz9y8x.audio.tmp", Kind::export_audio},
      {"out.mp4.partial", Kind::partial},
      {"out.mp4", std::nullopt},
      {"out.mp4.A1B2C3.tolvane.tmp", std::nullopt},  // not the tag's letters
      {"out.mp4.a1b2c.tolvane.tmp", std::nullopt},   // too short
      {"out.mp4.a1b2c3d.tolvane.tmp", std::nullopt},
      {"out.mp4-a1b2c3.tolvane.tmp", std::nullopt},
      {"out.mp4x.a1b2c3.tolvane.tmp", std::nullopt},  // another output's
      {"out.mp4.a1b2c3.tolvane.tmp.x", std::nullopt},
      {"out.mp4.a1b2c3.partial", std::nullopt},
      {"out.CRM.partial", std::nullopt},
      {"xout.mp4.partial", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.candidate, "out.mp4");
    // Reduces the parse result to its kind or nullopt, so one comparison covers both accepted and
    // refused rows.
    EXPECT_EQ(parsed ? std::optional(parsed->kind) : std::nullopt, c.kind) << c.candidate;
  }
  // A name that is no file name has no temporaries.
  for (const std::string_view bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(parse(".partial", bad)) << bad;
}

TEST(TemporaryNames, Utf8) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  // The refused rows follow the rules of sequence_at: a byte that leads no sequence, a sequence
  // cut short, overlong forms, a surrogate, a code point past U+10FFFF, and a continuation byte
  // with no lead.
  const Case cases[] = {
      {"CRM", true},           {"\xc3\xbf", true},
      {"\xe5\x8e\x9f", true},  {"\xf0\x9f\x8e\xac", true},
      {"\xff", false},         {"\xc3", false},
      {"\xc0\xaf", false},     {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"a\x80", false},
  };
  // PrintToString escapes the bytes, so a failing row stays readable.
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace kestrune::temporary_names
