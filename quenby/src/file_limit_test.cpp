// The engine under a file-size limit (ulimit -f), started with SIGXFSZ at
// its default, as a shell starts it: a write past the limit is a write error
// like a full disk's, never a kill, and leaves nothing behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/src/program_testonly.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir_testonly;

// `quenby args…` with its files capped at `limit` bytes, standard input from
// `input`, and output and error collected in files of `dir` (small enough to
// stay under the limit).
testkit::Outcome quenby_limited(const TempDir_testonly& dir, const std::vector<std::string>& args, rlim_t limit,
                                const std::string& input = {}) {
  const std::string in = dir.path(".stdin"), out = dir.path(".stdout"), err = dir.path(".stderr");
  testkit::write_text_testonly(in, input);
  const testkit::StandardStreams streams{::open(in.c_str(), O_RDONLY | O_CLOEXEC),
                                         ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                                         ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  testkit::Outcome run;
  if (streams.in >= 0 && streams.out >= 0 && streams.err >= 0)
    run = testkit::run_as_shell_testonly(testkit::program_testonly("QUENBY", "quenby"), args, streams, limit);
  for (const int fd : {streams.in, streams.out, streams.err})
    if (fd >= 0) ::close(fd);
  run.out = testkit::read_text_testonly(out);
  run.err = testkit::read_text_testonly(err);
  return run;
}

// The names in `dir` apart from the run's own output files.
std::vector<std::string> left_in(const TempDir_testonly& dir) {
  std::vector<std::string> names;
  for (const std::string& name : dir.names())
    if (!name.starts_with(".std")) names.push_back(name);
  return names;
}

TEST(FileSizeLimit, EveryCommandFailsCleanlyPastIt) {
  TempDir_testonly dir;
  const std::string clip =
      testkit::crmkit_testonly(dir, "A.CRM", {"--width", "640", "--height", "360", "--frames", "3"});
  ASSERT_GT(fs::file_size(clip), 200u << 10);
  const fs::path work = dir.root() / "work";
  fs::create_directory(work);
  const std::string thumbnail =
      nlohmann::json{{"cmd", "thumbnail"}, {"path", clip}, {"out_dir", work.string()}, {"width", 640}, {"id", 1}}
          .dump() +
      "\n";
  const std::string too_large = "File too large (os error 27)";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string said;  // on standard error, else in serve's reply
    rlim_t limit = 200 << 10;
  };
  const Case cases[] = {
      {"compress", {"compress", clip, dir.path("O.CRM"), "--lossless"}, "", 1, "讀寫失敗：" + too_large},
      {"compress --json", {"compress", clip, dir.path("O.CRM"), "--preset", "light", "--json"}, "", 1, ""},
      {"rewrite", {"rewrite", clip, dir.path("R.CRM")}, "", 1, "讀寫失敗：" + too_large},
      {"decode", {"decode", clip, "--frame", "0", "--out", dir.path("X.pgm")}, "", 1, "讀寫失敗：" + too_large},
      // serve answers the request and goes on to the end of its input.
      {"serve", {"serve"}, thumbnail, 0, ""},
      // A report whose file (here standard output) reaches the limit.
      {"probe", {"probe", clip, "--qp"}, "", 1, "無法寫出標準輸出：" + too_large, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::Outcome run = quenby_limited(dir, c.args, c.limit, c.input);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.said.empty()) {
      EXPECT_EQ(run.err, c.said + "\n");
    }
    if (c.name == "compress --json") {
      const auto last = testkit::lines_testonly(run.out).back();
      EXPECT_EQ(nlohmann::json::parse(last)["event"], "error") << run.out;
    }
    if (c.name == "serve") {
      const nlohmann::json reply = nlohmann::json::parse(run.out);
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["error"], "無法寫入 " + (work / "thumbnail.rgba").string() + "：" + too_large);
    }
    EXPECT_EQ(left_in(dir), (std::vector<std::string>{"A.CRM", "work"}));
    EXPECT_TRUE(fs::is_empty(work));
    // The next case starts from the clip alone, whatever this one left.
    for (const std::string& name : left_in(dir))
      if (name != "A.CRM" && name != "work") fs::remove(dir.path(name));
    for (const auto& entry : fs::directory_iterator(work)) fs::remove(entry.path());
  }
}

}  // namespace
