/*
 * Checks CLIEvent::parse against a line that sets every known key, a table of lines it must accept
 * or refuse, a negative signed count, and invalid UTF-8. Acceptance depends on the event key and
 * on each value's JSON kind and range, not on which other keys appear.
 */
#include "KestruneCore/engine/CLIEvent.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// The keys appear in alphabetical order rather than struct order, so each field is matched by its
// key name. The numbers check that integers land in unsigned fields and fractions in doubles.
TEST(CLIEvent, DecodesEveryKnownKey) {
  const auto e = CLIEvent::parse(
      R"({"audio_tracks":4,"backend":"CPU","codec":"CRM","codestream_bytes":30,"encoder":"x",)"
      R"("error":"e","event":"clip","file_bytes":10,"fps":23.976,"fraction":0.5,"frames":270,)"
      R"("height":2160,"input":"/a.CRM","input_bytes":11,"output":"/b.CRM","output_bytes":12,)"
      R"("renderer":"marlet","seconds":1.5,"version":"quenby 0.1.0","video_bytes":20,"width":4096})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event, u"clip");
  EXPECT_EQ(e->audioTracks, 4);
  EXPECT_EQ(e->backend, u"CPU");
  EXPECT_EQ(e->codec, u"CRM");
  EXPECT_EQ(e->codestreamBytes, 30u);
  EXPECT_EQ(e->encoder, u"x");
  EXPECT_EQ(e->error, u"e");
  EXPECT_EQ(e->fileBytes, 10u);
  EXPECT_EQ(e->fps, 23.976);
  EXPECT_EQ(e->fraction, 0.5);
  EXPECT_EQ(e->frames, 270u);
  EXPECT_EQ(e->height, 2160u);
  EXPECT_EQ(e->input, u"/a.CRM");
  EXPECT_EQ(e->inputBytes, 11u);
  EXPECT_EQ(e->output, u"/b.CRM");
  EXPECT_EQ(e->outputBytes, 12u);
  EXPECT_EQ(e->renderer, u"marlet");
  EXPECT_EQ(e->seconds, 1.5);
  EXPECT_EQ(e->version, u"quenby 0.1.0");
  EXPECT_EQ(e->videoBytes, 20u);
  EXPECT_EQ(e->width, 4096u);
}

// Each line is judged only by whether it decodes. A missing, null or non-text event, a count out
// of range, a mismatched kind, or JSON that is not a complete object all refuse the line.
TEST(CLIEvent, AcceptsAndRefusesLines) {
  struct Case {
    const char* line;
    bool decodes;
  };
  // 18446744073709551615 is the largest quint64 and decodes, while one more cannot be held as an
  // unsigned JSON integer and fails.
  const Case cases[] = {
      {R"({"event":"progress"})", true},
      {R"({"event":"progress","fraction":null,"fps":null})", true},    // null is absent
      {R"({"event":"done","frames":3,"unknown":[1,{"x":2}]})", true},  // unknown keys skipped
      {R"({"event":"progress","fps":25})", true},  // an integer is a fine double
      {R"({"event":"done","output_bytes":18446744073709551615})", true},
      {"{}", false},  // no event
      {R"({"event":5})", false},
      {R"({"event":null})", false},
      {R"({"event":"clip","width":-1})", false},          // negative count
      {R"({"event":"clip","width":4294967296})", false},  // too large for 32 bits
      {R"({"event":"clip","width":2.5})", false},         // a fraction for a count
      {R"({"event":"clip","width":"5"})", false},         // text for a number
      {R"({"event":"progress","fraction":"half"})", false},
      {R"({"event":"error","error":7})", false},
      {R"({"event":"done","output_bytes":18446744073709551616})", false},
      {R"(["event","done"])", false},
      {R"("event")", false},
      {"not json at all", false},
      {R"({"event":"done")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CLIEvent::parse(QByteArray(c.line)).has_value(), c.decodes) << c.line;
  }
}

// audio_tracks is the one signed count, so -2 is kept, whereas -1 for width fails.
TEST(CLIEvent, NegativeAudioTrackCountIsASignedValue) {
  const auto e = CLIEvent::parse(R"({"event":"clip","audio_tracks":-2})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->audioTracks, -2);
}

// The byte 0xff is not valid UTF-8. It becomes U+FFFD in the error text instead of failing the
// whole line.
TEST(CLIEvent, InvalidUtf8IsReplacedNotFatal) {
  const QByteArray line = "{\"event\":\"error\",\"error\":\"bad \xff name\"}";
  const auto e = CLIEvent::parse(line);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error, QStringLiteral("bad \uFFFD name"));
}

}  // namespace
}  // namespace kestrune
