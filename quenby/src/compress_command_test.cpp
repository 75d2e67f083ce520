// The compress command's options and checks, in-process and through the
// program; end-to-end runs on kit clips are in compress_clip_test.cpp.
#include "quenby/src/compress_command.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "quenby/src/compress_testonly.hpp"

namespace quenby::compression {
namespace {

using namespace quenby::testonly;

TEST(CompressSizing, DefaultJobs) {
  EXPECT_EQ(default_jobs(12), 4u);
  EXPECT_EQ(default_jobs(8), 4u);
  EXPECT_EQ(default_jobs(6), 3u);
  EXPECT_EQ(default_jobs(2), 1u);
  EXPECT_EQ(default_jobs(1), 1u);
  EXPECT_EQ(default_jobs(0), 1u);
}

TEST(CompressSizing, FramesInFlight) {
  // σ targets keep one frame fewer in flight from 3 jobs up; size targets one per job.
  struct Case {
    marlet::Target target;
    std::size_t jobs, frames;
  };
  const Case cases[] = {
      {marlet::Target::Sigma(0.8), 4, 3}, {marlet::Target::Sigma(1.5), 3, 2},  {marlet::Target::Sigma(3), 2, 2},
      {marlet::Target::Sigma(3), 1, 1},   {marlet::Target::Percent(55), 4, 4}, {marlet::Target::Bpp(1.2), 16, 16},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frames_in_flight(c.target, c.jobs), c.frames) << c.target.debug_text() << " jobs " << c.jobs;
}

Options with(std::function<void(Options&)> change) {
  Options options;
  options.output = "/nonexistent-folder/out.CRM";
  options.jobs = 3;  // the default for 6 CPUs
  change(options);
  return options;
}

TEST(CompressOptions, ValuesAndDefaults) {
  const std::string out = "/nonexistent-folder/out.CRM";
  struct Case {
    const char* name;
    Args args;
    Options expected;
  };
  const Case cases[] = {
      {"lossless flag", {"--lossless"}, with([](Options& o) {
         o.rate.target = marlet::Target::Percent(100.0);
         o.lossless = true;
       })},
      {"lossless wins over a preset", {"--preset", "strong", "--lossless"}, with([](Options& o) {
         o.rate.target = marlet::Target::Percent(100.0);
         o.lossless = true;
       })},
      {"preset lossless", {"--preset", "lossless"}, with([](Options& o) {
         o.rate.target = marlet::Target::Percent(100.0);
       })},
      {"preset light", {"--preset", "light"}, with([](Options& o) { o.rate.target = marlet::Target::Percent(75.0); })},
      {"preset medium", {"--preset", "medium"}, with([](Options& o) {
         o.rate.target = marlet::Target::Percent(55.0);
       })},
      {"preset strong", {"--preset", "strong"}, with([](Options& o) {
         o.rate.target = marlet::Target::Percent(35.0);
       })},
      {"preset wins over sigma", {"--sigma", "x", "--preset", "light"}, with([](Options& o) {
         o.rate.target = marlet::Target::Percent(75.0);
       })},
      {"sigma wins over bpp", {"--bpp", "x", "--sigma", "0.8"}, with([](Options& o) {
         o.rate.target = marlet::Target::Sigma(0.8);
       })},
      {"bpp wins over percent", {"--percent", "x", "--bpp", "1.5"}, with([](Options& o) {
         o.rate.target = marlet::Target::Bpp(1.5);
       })},
      {"percent, small passed on", {"--percent", "0.5"}, with([](Options& o) {
         o.rate.target = marlet::Target::Percent(0.5);
       })},
      {"a preset without value counts as absent", {"--bpp", "2", "--preset"}, with([](Options& o) {
         o.rate.target = marlet::Target::Bpp(2.0);
       })},
      {"flags", {"--bpp", "2", "--json", "--quiet"}, with([](Options& o) {
         o.rate.target = marlet::Target::Bpp(2.0);
         o.json = o.quiet = true;
       })},
      {"every option",
       {"--bpp", "2", "--black", "512.5", "--max-shift", "+30", "--cap-margin", "-3", "--weights", " 1 ,2.5,\t0 ",
        "--jobs", "+7"},
       with([](Options& o) {
         o.rate.target = marlet::Target::Bpp(2.0);
         o.rate.black_level = 512.5;
         o.rate.max_shift = 30;
         o.rate.cap_margin = -3;
         o.rate.weights = {1.0, 2.5, 0.0};
         o.jobs = 7;
       })},
      {"no cap", {"--bpp", "2", "--cap-margin", "none"}, with([](Options& o) {
         o.rate.target = marlet::Target::Bpp(2.0);
         o.rate.cap_margin.reset();
       })},
      {"the first occurrence counts", {"--bpp", "2", "--jobs", "2", "--jobs", "x"}, with([](Options& o) {
         o.rate.target = marlet::Target::Bpp(2.0);
         o.jobs = 2;
       })},
      {"most jobs", {"--bpp", "2", "--jobs", "64"}, with([](Options& o) {
         o.rate.target = marlet::Target::Bpp(2.0);
         o.jobs = 64;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_options(out, c.args, 6);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(CompressOptions, OutputPath) {
  const auto positional = parse_options(std::string("/nonexistent-folder/a.CRM"), {"--bpp", "1"}, 6);
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->output, "/nonexistent-folder/a.CRM");
  const auto named = parse_options(std::string("/nonexistent-folder/a.CRM"),
                                   {"--output", "/nonexistent-folder/b.CRM", "--bpp", "1"}, 6);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->output, "/nonexistent-folder/b.CRM");
  // "--output" as the last argument counts as absent.
  const auto last = parse_options(std::string("/nonexistent-folder/a.CRM"), {"--bpp", "1", "--output"}, 6);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->output, "/nonexistent-folder/a.CRM");
  const auto none = parse_options(std::nullopt, {"--bpp", "1", "--output"}, 6);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "缺輸出路徑");
}

// Which message wins when several options are wrong: the checks run in a
// fixed order and the first failing one is reported.
TEST(CompressOptions, ErrorsInCheckOrder) {
  TempDir dir;
  const std::string taken = dir.path("taken.CRM");
  write_bytes_testonly(taken, {1, 2, 3});
  const std::string free_path = dir.path("free.CRM");
  struct Case {
    const char* name;
    std::optional<std::string> output;
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {"no output beats everything", std::nullopt, {"--preset", "LIGHT", "--jobs", "0"}, "缺輸出路徑"},
      {"existing output beats a bad amount", taken, {"--preset", "LIGHT"}, taken + " 已經存在，不覆寫"},
      {"existing output named by --output",
       std::nullopt,
       {"--output", taken, "--lossless"},
       taken + " 已經存在，不覆寫"},
      {"no amount", free_path, {"--black", "x"}, "要給 --lossless、--preset、--sigma、--bpp 或 --percent"},
      {"amount option without value", free_path, {"--sigma"}, "要給 --lossless、--preset、--sigma、--bpp 或 --percent"},
      {"preset is case-sensitive", free_path, {"--preset", "Light"}, "--preset 只有 lossless、light、medium、strong"},
      {"sigma not a number", free_path, {"--sigma", "abc", "--black", "x"}, "--sigma 要是數字"},
      {"sigma nan", free_path, {"--sigma", "nan"}, "--sigma 要是數字"},
      {"bpp inf", free_path, {"--bpp", "inf"}, "--bpp 要是數字"},
      {"percent too large for a double", free_path, {"--percent", "1e999"}, "--percent 要是數字"},
      {"bpp zero", free_path, {"--bpp", "0"}, "--bpp 要大於 0"},
      {"bpp negative", free_path, {"--bpp", "-1"}, "--bpp 要大於 0"},
      {"percent zero", free_path, {"--percent", "0"}, "--percent 要大於 0"},
      {"percent negative", free_path, {"--percent", "-5"}, "--percent 要大於 0"},
      {"sigma zero passed on", free_path, {"--sigma", "-0", "--jobs", "0"}, "--jobs 要是正整數"},
      {"black before max-shift", free_path, {"--bpp", "1", "--black", "nan", "--max-shift", "x"}, "--black 要是數字"},
      {"max-shift before cap-margin",
       free_path,
       {"--bpp", "1", "--max-shift", "1.5", "--cap-margin", "x"},
       "--max-shift 要是整數"},
      {"max-shift beyond 32 bits", free_path, {"--bpp", "1", "--max-shift", "4294967296"}, "--max-shift 要是整數"},
      {"cap-margin before weights",
       free_path,
       {"--bpp", "1", "--cap-margin", "None", "--weights", "x"},
       "--cap-margin 要是整數或 none"},
      {"weights piece not a number",
       free_path,
       {"--bpp", "1", "--weights", "1,x,2", "--jobs", "0"},
       "--weights 要是三個數字，逗號分隔"},
      {"weights empty piece", free_path, {"--bpp", "1", "--weights", "1,,2"}, "--weights 要是三個數字，逗號分隔"},
      {"weights nan piece", free_path, {"--bpp", "1", "--weights", "1,nan,2"}, "--weights 要是三個數字，逗號分隔"},
      {"weights two numbers", free_path, {"--bpp", "1", "--weights", "1,2"}, "--weights 要是三個 ≥ 0 的數字：粗,中,細"},
      {"weights four numbers",
       free_path,
       {"--bpp", "1", "--weights", "1,2,3,4"},
       "--weights 要是三個 ≥ 0 的數字：粗,中,細"},
      {"weights negative", free_path, {"--bpp", "1", "--weights", "1,-2,3"}, "--weights 要是三個 ≥ 0 的數字：粗,中,細"},
      {"jobs zero", free_path, {"--bpp", "1", "--jobs", "0"}, "--jobs 要是正整數"},
      {"jobs negative", free_path, {"--bpp", "1", "--jobs", "-3"}, "--jobs 要是正整數"},
      {"jobs not a number", free_path, {"--bpp", "1", "--jobs", "four"}, "--jobs 要是正整數"},
      {"jobs above the bound", free_path, {"--bpp", "1", "--jobs", "65"}, "--jobs 最多 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_options(c.output, c.args, 6);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// ---- Through the program ----------------------------------------------------

std::vector<std::string> small_clip() {
  return {"--width", "256", "--height", "128", "--frames", "12", "--mdat-align", "0"};
}

TEST(CompressCommand, ClipChecksComeAfterOptionsAndBeforeLimit) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const std::string no_video = dir.path("NOVIDEO.CRM");
  {
    // The CRAW entry renamed: no video track any more.
    Bytes bytes = read_bytes_testonly(clip);
    const std::string craw = "CRAW";
    auto at = std::search(bytes.begin(), bytes.end(), craw.begin(), craw.end());
    ASSERT_NE(at, bytes.end());
    *at = 'X';
    write_bytes_testonly(no_video, bytes);
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string out = dir.path("out.CRM");
  const Case cases[] = {
      {"option error before the clip", {no_video, out, "--bpp", "1", "--jobs", "0"}, "--jobs 要是正整數"},
      {"missing video track", {no_video, out, "--bpp", "1", "--limit", "x"}, "找不到 CRAW 視訊軌"},
      {"bad limit after the clip checks", {clip, out, "--bpp", "1", "--limit", "-1"}, "--limit 要是整數"},
      {"missing source",
       {dir.path("nothing.CRM"), out, "--lossless"},
       "打不開 " + dir.path("nothing.CRM") + "：No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"compress"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome plain = quenby(dir, args);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, c.message + "\n");
    args.push_back("--json");
    const Outcome json = quenby(dir, args);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out, nlohmann::json({{"error", c.message}, {"event", "error"}}).dump() + "\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".partial"));
  }
}

TEST(CompressCommand, ExistingOutputIsNeverTouched) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const std::string out = dir.path("B.CRM");
  write_bytes_testonly(out, {9, 8, 7});
  const Outcome run = quenby(dir, {"compress", clip, "--output", out, "--lossless", "--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, nlohmann::json({{"error", out + " 已經存在，不覆寫"}, {"event", "error"}}).dump() + "\n");
  EXPECT_EQ(read_bytes_testonly(out), (Bytes{9, 8, 7}));
  EXPECT_FALSE(fs::exists(out + ".partial"));

  // A dangling link at the output counts as existing too.
  const std::string link = dir.path("C.CRM");
  fs::create_symlink(dir.path("nowhere"), link);
  const Outcome linked = quenby(dir, {"compress", clip, link, "--lossless"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.err, link + " 已經存在，不覆寫\n");
  EXPECT_FALSE(fs::exists(dir.path("nowhere")));
}

// The temporary file is never shared with another live writer: one that is
// locked (another compress writing it) is refused and left as it is; one
// left behind by a killed run is taken over.
TEST(CompressCommand, TemporaryFileOfAnotherWriter) {
  TempDir dir;
  const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
  const std::string out = dir.path("B.CRM");
  const std::string partial = out + ".partial";
  write_bytes_testonly(partial, {1, 2, 3, 4});
  age_testonly(partial);
  {
    const int fd = ::open(partial.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const Outcome locked = quenby(dir, {"compress", clip, out, "--lossless"});
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.err, partial + " 正由另一個程序寫入中，不能共用\n");
    EXPECT_EQ(read_bytes_testonly(partial), (Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(fs::exists(out));
    ::close(fd);
  }
  const Outcome stale = quenby(dir, {"compress", clip, out, "--lossless"});
  EXPECT_EQ(stale.status, 0) << stale.err;
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(read_bytes_testonly(out), read_bytes_testonly(clip));
}

// What a killed run or a user left under the temporary's name, through the
// program: only the name goes, the data behind it stays; a folder refuses
// the run; a second name of the output (a run killed between publishing by a
// link and removing the old name) goes even though the output then refuses
// the run. A refusal never waits: a temporary touched lately stays for a
// later run.
TEST(CompressCommand, LeftoversUnderTheTemporaryName) {
  struct Case {
    const char* name;
    const char* linked;  // the file a hard link or a link names; empty: a folder
    bool symbolic;
    std::string error;   // after the output's path; empty: exit 0
    bool fresh = false;  // a file of its own, touched lately, beside the output
  };
  const Case cases[] = {
      {"a second name of another file", "other.CRM", false, ""},
      {"a link to another file", "other.CRM", true, ""},
      {"a folder", "", false, ".partial：那裡是一個資料夾，不移除"},
      {"a second name of the output", "B.CRM", false, " 已經存在，不覆寫"},
      {"a fresh temporary beside the output", "B.CRM", false, " 已經存在，不覆寫", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
    const std::string out = dir.path("B.CRM"), partial = out + ".partial";
    const Bytes other{1, 2, 3}, earlier{4, 5};
    write_bytes_testonly(dir.path("other.CRM"), other);
    if (std::string_view(c.linked) == "B.CRM") write_bytes_testonly(out, earlier);
    if (c.fresh)
      write_bytes_testonly(partial, other);
    else if (std::string_view(c.linked).empty())
      fs::create_directory(partial);
    else if (c.symbolic)
      fs::create_symlink(dir.path(c.linked), partial);
    else
      fs::create_hard_link(dir.path(c.linked), partial);
    if (!std::string_view(c.linked).empty() && !c.fresh) age_testonly(partial);
    const Outcome run = quenby(dir, {"compress", clip, out, "--lossless"});
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(read_bytes_testonly(out), read_bytes_testonly(clip));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, (c.error.starts_with(".") ? "建不了 " : "") + out + c.error + "\n");
    }
    EXPECT_EQ(fs::is_directory(partial), std::string_view(c.linked).empty());
    EXPECT_EQ(fs::exists(fs::symlink_status(partial)), std::string_view(c.linked).empty() || c.fresh);
    EXPECT_EQ(read_bytes_testonly(dir.path("other.CRM")), other);
    if (std::string_view(c.linked) == "B.CRM") {
      EXPECT_EQ(read_bytes_testonly(out), earlier);
    }
  }
}

// Another process that holds a lock on `path`: until the file is next opened
// (by the compress that then wants the lock), or throughout.
class LockHolder {
 public:
  LockHolder(const std::string& path, int operation, bool until_opened) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing but system calls in the child of a threaded process.
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      const int watch = ::inotify_init1(IN_CLOEXEC);
      const bool locked = fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0 && watch >= 0 &&
                          ::inotify_add_watch(watch, path.c_str(), IN_OPEN) >= 0;
      const char answer = locked ? 1 : 0;
      if (::write(ready[1], &answer, 1) != 1 || !locked) ::_exit(1);
      char event[4096];
      if (until_opened) (void)!::read(watch, event, sizeof event);
      while (!until_opened) ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    held_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 1;
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// A lock on the temporary that another process holds for a moment (as the
// application does when it looks for a live writer) is waited for; one held
// on is another writer's.
TEST(CompressCommand, BusyTemporaryIsTriedAgainForAMoment) {
  struct Case {
    const char* name;
    int operation;
    bool let_go_when_opened;
  };
  const Case cases[] = {
      {"a look, let go once compress opens the file", LOCK_SH, true},
      {"a writer, let go once compress opens the file", LOCK_EX, true},
      {"a look held on", LOCK_SH, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
    const std::string out = dir.path("B.CRM");
    const std::string partial = out + ".partial";
    write_bytes_testonly(partial, {1, 2, 3, 4});
    age_testonly(partial);
    const LockHolder holder(partial, c.operation, c.let_go_when_opened);
    ASSERT_TRUE(holder.held());
    const Outcome outcome = quenby(dir, {"compress", clip, out, "--lossless"});
    if (c.let_go_when_opened) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_FALSE(fs::exists(partial));
      EXPECT_EQ(read_bytes_testonly(out), read_bytes_testonly(clip));
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.err, partial + " 正由另一個程序寫入中，不能共用\n");
      EXPECT_EQ(read_bytes_testonly(partial), (Bytes{1, 2, 3, 4}));
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// The state letter of process `pid` ('R', 'S', 'T', 'Z'…); 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 0;
}

// Whether the main thread of `pid` is in a sleep: between two tries of a
// busy lock, in compress.
bool main_thread_sleeps(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return file >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

// Waits until the main thread of `pid` sleeps, and stops the process there
// (SIGSTOP): a signal sent then is handled inside the sleep however loaded
// the machine is. False when it ended first or a minute passed.
bool stop_while_asleep(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
  while (std::chrono::steady_clock::now() < until) {
    if (main_thread_sleeps(pid)) {
      ::kill(pid, SIGSTOP);
      while (process_state(pid) != 'T' && process_state(pid) != 'Z' && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (process_state(pid) == 'T' && main_thread_sleeps(pid)) return true;
      ::kill(pid, SIGCONT);
    }
    const char state = process_state(pid);
    if (state == 0 || state == 'Z') return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A stop that comes while compress waits for a busy temporary is a cancel
// like any other: status 3 at once, and the other writer's file as it was.
TEST(CompressCommand, SignalDuringTheWaitForABusyTemporaryCancels) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    const std::string clip = crmkit_testonly(dir, "A001.CRM", small_clip());
    const std::string out = dir.path("B.CRM");
    const std::string partial = out + ".partial";
    write_bytes_testonly(partial, {1, 2, 3, 4});
    const LockHolder holder(partial, LOCK_EX, false);
    ASSERT_TRUE(holder.held());
    Child compress(dir, quenby_path(), {"compress", clip, out, "--lossless"});
    ASSERT_TRUE(stop_while_asleep(compress.pid()));
    compress.signal(signal);
    compress.signal(SIGCONT);
    const Outcome outcome = compress.wait();
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.err, "已取消\n");
    EXPECT_EQ(read_bytes_testonly(partial), (Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace quenby::compression
