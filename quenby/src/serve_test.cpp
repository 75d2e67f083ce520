#include "quenby/src/serve.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "testkit/src/clip.hpp"
#include "testkit/src/program_testonly.hpp"

namespace serve {
namespace {

namespace fs = std::filesystem;

std::string reply(Server& server, std::string_view line) {
  const std::optional<std::string> text = server.reply_to_line(line);
  return text ? *text : "<no reply>";
}

TEST(ServeReplies, DeterministicRequestsGetExactReplies) {
  struct Case {
    std::string line;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"cmd":"version","id":7})", R"({"id":7,"ok":true,"version":"quenby 0.1.0"})"},
      {R"({"cmd":"version"})", R"({"id":null,"ok":true,"version":"quenby 0.1.0"})"},
      {R"(  {"id":"a","cmd":"version"}  )", R"({"id":"a","ok":true,"version":"quenby 0.1.0"})"},
      {R"({"cmd":"version","id":{"b":[1,2.5,null]}})",
       R"({"id":{"b":[1,2.5,null]},"ok":true,"version":"quenby 0.1.0"})"},
      {R"({"cmd":"version","id":[true]})", R"({"id":[true],"ok":true,"version":"quenby 0.1.0"})"},
      // A client's "ok", "error" or "version" keys change nothing.
      {R"({"cmd":"version","ok":false,"error":"x"})", R"({"id":null,"ok":true,"version":"quenby 0.1.0"})"},
      // Unknown commands, in debug form.
      {"[1,2]", R"({"error":"不明的指令：None","id":null,"ok":false})"},
      {"3", R"({"error":"不明的指令：None","id":null,"ok":false})"},
      {R"({"id":4})", R"({"error":"不明的指令：None","id":4,"ok":false})"},
      {R"({"cmd":5,"id":4})", R"({"error":"不明的指令：None","id":4,"ok":false})"},
      {R"({"cmd":"Version"})", R"j({"error":"不明的指令：Some(\"Version\")","id":null,"ok":false})j"},
      {R"({"cmd":"a\"b\\c"})", R"j({"error":"不明的指令：Some(\"a\\\"b\\\\c\")","id":null,"ok":false})j"},
      {R"({"cmd":"預覽"})", R"j({"error":"不明的指令：Some(\"預覽\")","id":null,"ok":false})j"},
      // Missing and malformed keys, in reading order.
      {R"({"cmd":"develop_info","id":1})", R"({"error":"缺少 path","id":1,"ok":false})"},
      {R"({"cmd":"develop_info","path":5})", R"({"error":"缺少 path","id":null,"ok":false})"},
      {R"({"cmd":"thumbnail","out_dir":"/tmp"})", R"({"error":"缺少 path","id":null,"ok":false})"},
      {R"({"cmd":"thumbnail","path":"/x.CRM"})", R"({"error":"缺少 out_dir","id":null,"ok":false})"},
      {R"({"cmd":"thumbnail","path":"/x.CRM","out_dir":null})", R"({"error":"缺少 out_dir","id":null,"ok":false})"},
      {R"({"cmd":"develop","path":"/x.CRM"})", R"({"error":"缺少 out_dir","id":null,"ok":false})"},
      {R"({"cmd":"develop","path":"/x.CRM","out_dir":"/tmp","crop":[0,0,"1",1]})",
       R"({"error":"crop 需要四個數值","id":null,"ok":false})"},
      {R"({"cmd":"develop","path":"/x.CRM","out_dir":"/tmp","crop":[0,0,null,1]})",
       R"({"error":"crop 需要四個數值","id":null,"ok":false})"},
      {R"({"cmd":"preview","path":"/x.CRM"})", R"({"error":"缺少 out_dir","id":null,"ok":false})"},
      {R"({"cmd":"white_balance","x":0.5,"y":0.5})", R"({"error":"缺少 path","id":null,"ok":false})"},
      {R"({"cmd":"white_balance","path":"/x.CRM","y":0.5})", R"({"error":"缺少 x","id":null,"ok":false})"},
      {R"({"cmd":"white_balance","path":"/x.CRM","x":"0.5","y":0.5})", R"({"error":"缺少 x","id":null,"ok":false})"},
      {R"({"cmd":"white_balance","path":"/x.CRM","x":1})", R"({"error":"缺少 y","id":null,"ok":false})"},
      // Clip errors pass through with the container's words.
      {R"({"cmd":"develop_info","path":"/nonexistent/x.CRM","id":2})",
       R"j({"error":"打不開 /nonexistent/x.CRM：No such file or directory (os error 2)","id":2,"ok":false})j"},
      {R"({"cmd":"develop_info","path":"/x\u0000.CRM"})",
       R"({"error":"打不開 /x\u0000.CRM：路徑含有 NUL 字元","id":null,"ok":false})"},
  };
  Server server;
  for (const Case& c : cases) EXPECT_EQ(reply(server, c.line), c.expected) << c.line;
}

TEST(ServeReplies, BadJsonGetsAnErrorWithNullId) {
  struct Case {
    std::string line;
  };
  const Case cases[] = {{R"({"cmd":)"},        {R"({"cmd":"version","id":7} x)"},
                        {"{'cmd':'version'}"}, {"\xff\xfe{}"},
                        {R"({"cmd":"\xc3"})"}, {std::string(65, '[') + std::string(65, ']')}};
  Server server;
  for (const Case& c : cases) {
    const std::string text = reply(server, c.line);
    EXPECT_TRUE(text.starts_with(R"({"error":"請求不是合法的 JSON：)")) << text;
    EXPECT_TRUE(text.ends_with(R"(","id":null,"ok":false})")) << text;
    // The reply stays valid UTF-8 JSON whatever the input held.
    Json parsed;
    EXPECT_NO_THROW(parsed = Json::parse(text)) << text;
  }
  // Nesting up to the bound is fine.
  const std::string deep = R"({"cmd":"version","id":)" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_TRUE(reply(server, deep).ends_with(R"("ok":true,"version":"quenby 0.1.0"})"));
}

TEST(ServeReplies, BlankLinesGetNoReply) {
  Server server;
  for (const char* line : {"", " ", "\t  ", "\r"}) EXPECT_EQ(server.reply_to_line(line), std::nullopt);
}

// ---------------------------------------------------------------------------
// Key-reading rules

Json request_with(const char* key, const char* value_json) {
  Json request = Json::object();
  request[key] = Json::parse(value_json);
  return request;
}

TEST(ServeKeys, CountsAreNonNegativeIntegersOnly) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"480", 480},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"480.0", {}},
      {"4.8e2", {}},
      {"-5", {}},
      {"\"7\"", {}},
      {"true", {}},
      {"null", {}},
      {"[1]", {}},
      {"18446744073709551616", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(count_key(request_with("width", c.value), "width"), c.expected) << c.value;
  EXPECT_EQ(count_key(Json::object(), "width"), std::nullopt);
  EXPECT_EQ(count_key(Json::array({1}), "width"), std::nullopt);
}

TEST(ServeKeys, NumbersStringsAndFlags) {
  EXPECT_EQ(number_key(request_with("x", "1"), "x"), 1.0);
  EXPECT_EQ(number_key(request_with("x", "-2.5e-1"), "x"), -0.25);
  EXPECT_EQ(number_key(request_with("x", "18446744073709551615"), "x"), 18446744073709551615.0);
  EXPECT_EQ(number_key(request_with("x", "\"1\""), "x"), std::nullopt);
  EXPECT_EQ(number_key(request_with("x", "null"), "x"), std::nullopt);

  EXPECT_EQ(string_key(request_with("path", "\"/a b\""), "path"), "/a b");
  EXPECT_EQ(string_key(request_with("path", "[\"/a\"]"), "path"), std::nullopt);

  EXPECT_TRUE(flag_key(request_with("sigma", "true"), "sigma"));
  for (const char* value : {"false", "1", "\"true\"", "null"})
    EXPECT_FALSE(flag_key(request_with("sigma", value), "sigma")) << value;
  EXPECT_FALSE(flag_key(Json::object(), "sigma"));
}

TEST(ServeKeys, CropIsFourNumbersOrTheWholeFrame) {
  struct Case {
    const char* value;
    std::optional<marlet::Crop> expected;  // none: the crop error
  };
  const marlet::Crop whole{0, 0, 1, 1};
  const Case cases[] = {
      {"[0.1, 0.2, 0.3, 0.4]", marlet::Crop{0.1, 0.2, 0.3, 0.4}},
      {"[0, 1, -2, 3]", marlet::Crop{0, 1, -2, 3}},
      {"[0.5, 0.5]", whole},
      {"[0, 0, 1, 1, 1]", whole},
      {"[]", whole},
      {"\"0 0 1 1\"", whole},
      {"{\"x\": 1}", whole},
      {"null", whole},
      {"[0, 0, \"1\", 1]", std::nullopt},
      {"[0, 0, [1], 1]", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<marlet::Crop> crop = crop_from(request_with("crop", c.value));
    if (c.expected) {
      ASSERT_TRUE(crop) << c.value;
      EXPECT_EQ(*crop, *c.expected) << c.value;
    } else {
      ASSERT_FALSE(crop) << c.value;
      EXPECT_EQ(crop.error().message(), "crop 需要四個數值");
    }
  }
  EXPECT_EQ(crop_from(Json::object()), whole);
}

TEST(ServeKeys, PathsCompareByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b.CRM", "/a/b.CRM", true},
      {"/a//b.CRM", "/a/b.CRM", true},
      {"/a/b/", "/a/b", true},
      {"/a/./b", "/a/b", true},
      {"//a/b", "/a/b", true},
      {"/./a", "/a", true},
      {"a/b", "a//b/", true},
      {"./a", "./a", true},
      {"./a", "a", false},
      {"/a/../b", "/b", false},
      {"/a/b", "a/b", false},
      {"/a/B", "/a/b", false},
      {"a/./b", "a/b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path_key(c.a) == path_key(c.b), c.same) << c.a << " vs " << c.b;
}

// ---------------------------------------------------------------------------
// The request loop over file descriptors

std::string run_loop(const std::string& input) {
  FILE* in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);
  FILE* out = std::tmpfile();
  const marlet::Status ended = run(fileno(in), fileno(out));
  EXPECT_TRUE(ended) << ended.error().message();
  std::fclose(in);
  std::rewind(out);
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, got);
  std::fclose(out);
  return text;
}

TEST(ServeLoop, LinesAndEndsOfInput) {
  const std::string v7 = R"({"cmd":"version","id":7})";
  const std::string r7 = R"({"id":7,"ok":true,"version":"quenby 0.1.0"})";
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {v7 + "\n", r7 + "\n"},
      {v7, r7 + "\n"},  // no newline at the end of input
      {v7 + "\r\n" + v7 + "\r\n", r7 + "\n" + r7 + "\n"},
      {"\n  \n\r\n" + v7 + "\n\n", r7 + "\n"},
      {"", ""},
      // One "\r" is removed before the newline; the rest is JSON white space.
      {v7 + "\r\r\n", r7 + "\n"},
      // A line that is not UTF-8 is a bad request, and the next one is served.
      {"\xff\n" + v7 + "\n", "*" + r7 + "\n"},
      {"[1,2]\n{\"cmd\":\n" + v7, R"({"error":"不明的指令：None","id":null,"ok":false})"
                                  "\n*" +
                                      r7 + "\n"},
  };
  for (const Case& c : cases) {
    const std::string got = run_loop(c.input);
    if (c.expected.starts_with("*") || c.expected.find("\n*") != std::string::npos) {
      // "*" stands for one error line whose JSON reader text is not fixed.
      const std::size_t star = c.expected.find('*');
      const std::string head = c.expected.substr(0, star), tail = c.expected.substr(star + 1);
      ASSERT_TRUE(got.starts_with(head)) << got;
      ASSERT_TRUE(got.ends_with(tail)) << got;
      const std::string middle = got.substr(head.size(), got.size() - head.size() - tail.size());
      EXPECT_TRUE(middle.starts_with(R"({"error":"請求不是合法的 JSON：)")) << middle;
      EXPECT_EQ(std::count(middle.begin(), middle.end(), '\n'), 1) << middle;
    } else {
      EXPECT_EQ(got, c.expected) << c.input;
    }
  }
}

TEST(ServeLoop, OverlongLineIsRefusedAndSkipped) {
  const std::string v7 = R"({"cmd":"version","id":7})";
  const std::string r7 = R"({"id":7,"ok":true,"version":"quenby 0.1.0"})";
  const std::string refused = R"({"error":"請求太長：一行最多 1048576 位元組","id":null,"ok":false})";
  // A line just within the bound is parsed; one byte more is refused without
  // being parsed, and the next line is still served.
  const std::string prefix = R"({"cmd":"version","id":7,"pad":")";
  const std::string fits = prefix + std::string(kMaxLineBytes - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxLineBytes);
  EXPECT_EQ(run_loop(fits + "\n" + v7), r7 + "\n" + r7 + "\n");
  const std::string over = fits + " ";
  EXPECT_EQ(run_loop(over + "\n" + v7 + "\n"), refused + "\n" + r7 + "\n");
  // Far over the bound, and at the end of input without a newline.
  EXPECT_EQ(run_loop(v7 + "\n" + std::string(5 * kMaxLineBytes, '{')), r7 + "\n" + refused + "\n");
}

// A reply nobody can take ends the loop with the reason, and the images of
// its request go: the client never learnt of them.
TEST(ServeLoop, AReplyThatCannotBeWrittenFailsAndTakesItsImages) {
  testkit::TempDir_testonly temp;
  testkit::ClipSpec spec;
  spec.width = 128;
  spec.height = 64;
  spec.frames = 1;
  spec.mdat_align = 0;
  const std::string clip = temp / "clip.CRM";
  ASSERT_TRUE(testkit::write_clip(clip, spec));
  const fs::path out_dir = temp.root() / "work";
  fs::create_directory(out_dir);
  const std::string request =
      Json{{"cmd", "thumbnail"}, {"path", clip}, {"out_dir", out_dir.string()}, {"width", 64}}.dump() + "\n";
  // Ignored for the test, as the program does, so that a closed reader is an
  // error rather than the end of the test process.
  struct IgnorePipe {
    void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
    ~IgnorePipe() { std::signal(SIGPIPE, before); }
  } ignore_pipe;

  struct Case {
    std::string name;
    bool closed_reader;  // else /dev/full
    std::string reason;
  };
  const Case cases[] = {
      {"closed reader", true, "無法寫出回覆：" + marlet::system_error_text(EPIPE)},
      {"/dev/full", false, "無法寫出回覆：" + marlet::system_error_text(ENOSPC)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out = -1;
    if (c.closed_reader) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[0]);
      out = fds[1];
    } else {
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(out, 0);
    }
    FILE* in = std::tmpfile();
    std::fwrite(request.data(), 1, request.size(), in);
    std::fwrite(request.data(), 1, request.size(), in);
    std::fflush(in);
    std::rewind(in);
    const marlet::Status ended = run(fileno(in), out);  // returns instead of dying or spinning
    std::fclose(in);
    ::close(out);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), c.reason);
    EXPECT_TRUE(fs::is_empty(out_dir));
  }
}

}  // namespace
}  // namespace serve
