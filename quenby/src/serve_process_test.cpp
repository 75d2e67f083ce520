// Drives `quenby serve` as a child process over pipes, as the application
// does: one request line out, one reply line back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/preview_image_names.hpp"
#include "testkit/src/clip.hpp"
#include "testkit/src/program_testonly.hpp"
#include "testkit/src/serve_child.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// `quenby serve` of this build.
class ServeProcess : public testkit::ServeChild {
 public:
  // `keep_output` false closes our end of its standard output at once.
  explicit ServeProcess(bool keep_output = true)
      : ServeChild(testkit::program_testonly("QUENBY", "quenby"), keep_output) {}
};

TEST(ServeProcess, KeepsServingThroughBadRequests) {
  ServeProcess serve;
  ASSERT_TRUE(serve.started());
  const std::string r7 = R"({"id":7,"ok":true,"version":"quenby 0.1.0"})";
  struct Case {
    std::string sent;      // written as is, newline included
    std::string expected;  // exact reply, or a prefix ending in "…"
  };
  const Case cases[] = {
      {"{\"cmd\":\"version\",\"id\":7}\n", r7},
      {"\n \n{\"cmd\":\"version\",\"id\":7}\r\n", r7},
      {"{\"cmd\":\n", R"({"error":"請求不是合法的 JSON：…)"},
      {"\xc3\x28\n", R"({"error":"請求不是合法的 JSON：…)"},
      {"{\"cmd\":\"nope\",\"id\":1}\n", R"j({"error":"不明的指令：Some(\"nope\")","id":1,"ok":false})j"},
      {"{\"cmd\":\"thumbnail\",\"path\":\"/x.CRM\",\"id\":2}\n", R"({"error":"缺少 out_dir","id":2,"ok":false})"},
      {"{\"cmd\":\"version\",\"id\":7}\n", r7},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(serve.send(c.sent));
    const std::optional<std::string> line = serve.read_line();
    ASSERT_TRUE(line) << c.sent;
    if (c.expected.ends_with("…"))
      EXPECT_TRUE(line->starts_with(c.expected.substr(0, c.expected.size() - 3))) << *line;
    else
      EXPECT_EQ(*line, c.expected);
  }

  // An interrupt does not end it.
  ASSERT_EQ(::kill(serve.pid(), SIGINT), 0);
  EXPECT_EQ(serve.request(R"({"cmd":"version","id":7})"), r7);

  // The last line has no newline: it is still answered, then the process ends.
  ASSERT_TRUE(serve.send(R"({"cmd":"version","id":8})"));
  serve.close_input();
  EXPECT_EQ(serve.read_line(), R"({"id":8,"ok":true,"version":"quenby 0.1.0"})");
  EXPECT_EQ(serve.read_line(), std::nullopt);
  EXPECT_EQ(serve.wait_exit(), 0);
}

// A reply that cannot be written is a failure: the client missed it.
TEST(ServeProcess, FailsWhenNobodyReadsTheReplies) {
  ServeProcess serve(/*keep_output=*/false);
  ASSERT_TRUE(serve.started());
  ASSERT_TRUE(serve.send("{\"cmd\":\"version\"}\n"));
  EXPECT_EQ(serve.wait_exit(), 1);
}

class ServeProcessClips : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::ClipSpec spec;
    spec.width = 128;
    spec.height = 64;
    spec.frames = 4;
    spec.mdat_align = 0;
    clip_ = (dir_ / "clip.CRM").string();
    ASSERT_TRUE(testkit::write_clip(clip_, spec));
  }

  // The reply to `request` sent to `serve`, and the bytes of the image it names.
  std::pair<Json, std::string> image_reply(ServeProcess& serve, Json request, const fs::path& out_dir) {
    request["path"] = clip_;
    request["out_dir"] = out_dir.string();
    const std::optional<std::string> line = serve.request(request.dump());
    if (!line) return {};
    const Json reply = Json::parse(*line);
    if (!reply.contains("image")) return {reply, ""};
    return {reply, testkit::read_text_testonly(reply["image"].get<std::string>())};
  }

  testkit::TempDir_testonly temp_;
  const fs::path dir_ = temp_.root();
  std::string clip_;
};

TEST_F(ServeProcessClips, ImagesAreExactlyWidthTimesHeightTimesFour) {
  ServeProcess serve;
  ASSERT_TRUE(serve.started());
  for (const Json& request : {Json{{"cmd", "thumbnail"}, {"width", 100}}, Json{{"cmd", "develop"}, {"width", 300}},
                              Json{{"cmd", "develop"}, {"crop", {0.25, 0.25, 0.5, 0.5}}, {"width", 77}}}) {
    const auto [reply, bytes] = image_reply(serve, request, dir_);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(bytes.size(), reply["width"].get<std::size_t>() * reply["height"].get<std::size_t>() * 4);
  }
}

TEST_F(ServeProcessClips, OddCropsAndWidthsAreRepliesNotCrashes) {
  ServeProcess serve;
  ASSERT_TRUE(serve.started());
  const std::string head = R"({"path":")" + clip_ + R"(","out_dir":")" + dir_.string() + R"(",)";
  struct Case {
    std::string fields;  // the rest of the request
    bool ok;
  };
  const Case cases[] = {
      {R"("cmd":"develop","crop":[0.9999,0.9999,1,1]})", true},
      {R"("cmd":"develop","crop":[1,1,0,0],"width":0})", true},
      {R"("cmd":"develop","crop":[-1,-1,5,0.01],"width":18446744073709551615})", true},
      {R"("cmd":"develop","crop":[0,0,1e-9,1]})", false},                // would be millions of rows tall
      {R"("cmd":"develop","crop":[1e999,-1e999,1e999,1e999]})", false},  // not a JSON number we read
      {R"("cmd":"develop","crop":[1e308,-1e308,1e308,1e308]})", false},
      {R"("cmd":"develop","crop":[0,0,1,0.01],"width":100000})", true},
      {R"("cmd":"thumbnail","width":0})", true},
      {R"("cmd":"preview","target":{"kind":"lossless"},"crop":[0.5,0.5,0.0001,0.0001],"width":0})", true},
      {R"("cmd":"preview","target":{"kind":"lossless"},"crop":[0.5,0,0.00001,1]})", false},
      {R"("cmd":"white_balance","x":-1e308,"y":7})", true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> line = serve.request(head + c.fields);
    ASSERT_TRUE(line) << c.fields;
    const Json reply = Json::parse(*line);
    EXPECT_EQ(reply["ok"], c.ok) << c.fields << " -> " << *line;
    if (!c.ok) {
      EXPECT_FALSE(reply["error"].get<std::string>().empty());
    }
    if (c.ok && reply.contains("width")) {
      EXPECT_GE(reply["width"].get<int>(), 16);
      EXPECT_LE(reply["width"].get<int>(), 8192);
    }
  }
  EXPECT_EQ(serve.request(R"({"cmd":"version","id":1})"), R"({"id":1,"ok":true,"version":"quenby 0.1.0"})");
}

TEST_F(ServeProcessClips, PrefetchedDevelopMatchesAFreshProcess) {
  const Json view = {{"cmd", "develop"}, {"width", 64}, {"params", {{"kelvin", 4000}}}};
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");

  ServeProcess player;
  Json request = view;
  request["frame"] = 0;
  request["next_frame"] = 1;
  ASSERT_EQ(image_reply(player, request, dir_ / "a").first["ok"], true);
  request["frame"] = 1;
  request.erase("next_frame");
  const auto [reply, prefetched] = image_reply(player, request, dir_ / "a");
  ASSERT_EQ(reply["ok"], true) << reply.dump();

  ServeProcess fresh;
  const auto [fresh_reply, decoded] = image_reply(fresh, request, dir_ / "b");
  ASSERT_EQ(fresh_reply["ok"], true) << fresh_reply.dump();
  EXPECT_FALSE(decoded.empty());
  EXPECT_EQ(prefetched, decoded);

  // A prefetch still running when the input ends does not hold up the exit.
  request["frame"] = 2;
  request["next_frame"] = 3;
  ASSERT_EQ(image_reply(player, request, dir_ / "a").first["ok"], true);
  player.close_input();
  EXPECT_EQ(player.wait_exit(), 0);
}

// The exit status of child `pid` (then -1), 128 + the signal that ended it,
// or -1 when it did not end within a minute (it is killed in the end by its
// owner).
int wait_for_exit(pid_t& pid) {
  const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// The file the flagless shim notes its refusals in, when a child runs with
// it: its work folder then has neither flagged renames nor hard links, as
// on exFAT through FUSE.
using FlaglessLog = std::optional<std::string>;

// This process's environment for a child, with the flagless shim preloaded
// when `log` is given.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const FlaglessLog& log) {
    std::map<std::string, std::string> set;
    if (log) {
      const char* shim = std::getenv("FLAGLESS_FS");
      set["LD_PRELOAD"] = shim != nullptr && *shim != '\0' ? shim : KESTRUNE_BIN_DIR "/../lib/flagless_fs_testonly.so";
      set["FLAGLESS_FS_LOG"] = *log;
      // A sanitizer build's runtime would otherwise insist on coming first.
      const char* asan = std::getenv("ASAN_OPTIONS");
      set["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!set.contains(std::string(text.substr(0, text.find('='))))) entries_.emplace_back(text);
    }
    for (const auto& [name, value] : set) entries_.push_back(name + "=" + value);
    for (std::string& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// `quenby serve` on pipes this test holds both ends of, so it can tell when
// a request has been read and can keep the reply from being written.
struct RawServe {
  pid_t pid = -1;
  int input = -1;   // our end of its standard input
  int output = -1;  // our end of its standard output, one page
  int error = -1;   // our end of its standard error
  int filler = -1;  // a write end of its standard output, until block_replies()

  // `json`: `serve --json`, which says a cancel on its standard output.
  explicit RawServe(bool json = false, const FlaglessLog& flagless = std::nullopt) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    ::fcntl(out[0], F_SETPIPE_SZ, 4096);
    const std::string exe = testkit::program_testonly("QUENBY", "quenby");
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("serve"),
                    json ? const_cast<char*>("--json") : nullptr, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    ChildEnvironment environment(flagless);
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environment.get()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    filler = out[1];
    input = in[1];
    output = out[0];
    error = err[0];
  }
  ~RawServe() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const int fd : {input, output, error, filler})
      if (fd >= 0) ::close(fd);
  }

  // Fills its standard output, so that a reply cannot be written until we read.
  bool block_replies() {
    const int size = ::fcntl(output, F_GETPIPE_SZ);
    if (size <= 0 || filler < 0) return false;
    const std::string bytes(static_cast<std::size_t>(size), '#');
    const bool full = ::write(filler, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(std::exchange(filler, -1));
    return full;
  }

  // Sends one request line and waits until serve has taken it from the pipe.
  bool send_and_wait_taken(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      int queued = 0;
      if (::ioctl(input, FIONREAD, &queued) != 0) return false;
      if (queued == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Waits until `reached` holds while serve's main thread is asleep in a poll
  // or in a write to its standard output; false once it has ended, or after
  // a minute.
  template <typename Reached>
  bool wait_asleep_when(Reached reached) const {
    const std::string proc = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall";
    const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
    while (std::chrono::steady_clock::now() < until && !ended()) {
      if (reached()) {
        // "NUMBER ARG0 …" while it sleeps in a call, "running" otherwise.
        std::ifstream file(proc);
        long number = -1;
        std::string first;
        if (file >> number >> first) {
#ifdef SYS_poll
          if (number == SYS_poll) return true;
#endif
          if (number == SYS_ppoll || (number == SYS_write && first == "0x1")) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // It has ended (its status not yet taken): it will never sleep again.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  // Bytes waiting in its standard output.
  int queued_output() const {
    int queued = 0;
    return ::ioctl(output, FIONREAD, &queued) == 0 ? queued : -1;
  }

  // Exit status, or -1 when it did not end within a minute (then killed).
  int wait_exit() { return wait_for_exit(pid); }

  static std::string drain(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }
};

// SIGTERM or SIGHUP in the middle of a request abandons it: status 3 without
// a reply, and no half-written image. The reply is held back, so the request
// is still in hand when the signal comes, however fast it renders.
TEST_F(ServeProcessClips, TerminateAbandonsTheRequestInHand) {
  const Json request = {{"cmd", "thumbnail"}, {"path", clip_}, {"out_dir", dir_.string()}, {"width", 4096}, {"id", 1}};
  std::uint64_t whole = 0;
  {
    ServeProcess reference;
    const std::optional<std::string> line = reference.request(request.dump());
    ASSERT_TRUE(line);
    const Json reply = Json::parse(*line);
    ASSERT_EQ(reply["ok"], true) << *line;
    whole = reply["width"].get<std::uint64_t>() * reply["height"].get<std::uint64_t>() * 4;
    fs::remove(dir_ / "thumbnail.rgba");
  }
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    RawServe serve;
    ASSERT_GT(serve.pid, 0);
    ASSERT_TRUE(serve.block_replies());
    ASSERT_TRUE(serve.send_and_wait_taken(request.dump()));
    ASSERT_EQ(::kill(serve.pid, signal), 0);
    EXPECT_EQ(serve.wait_exit(), 3);
    EXPECT_EQ(RawServe::drain(serve.error), "已取消\n");
    // Nothing but the filler: no reply was written.
    const std::string out = RawServe::drain(serve.output);
    EXPECT_EQ(out.find_first_not_of('#'), std::string::npos) << out.substr(out.find_first_not_of('#'));
    // The image is there whole (the render had finished) or not at all.
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      if (name == "clip.CRM") continue;
      EXPECT_EQ(name, "thumbnail.rgba");
      EXPECT_EQ(fs::file_size(entry.path()), whole) << name;
    }
    fs::remove(dir_ / "thumbnail.rgba");
  }
}

// A reader that stops reading cannot keep serve alive: SIGTERM or SIGHUP
// while its reply is blocked ends it with status 3, the request's image
// removed and the earlier one it replaced put back (also where the work
// folder cannot swap two names), and nothing written after what went out of
// the reply. Each case waits until serve sleeps in the reply's write,
// however long it rendered.
TEST_F(ServeProcessClips, TerminateEndsAReplyTheReaderDoesNotTake) {
  const std::string thumbnail =
      Json{{"cmd", "thumbnail"}, {"path", clip_}, {"out_dir", dir_.string()}, {"width", 64}, {"id", 1}}.dump();
  std::uint64_t whole = 0;
  {
    ServeProcess reference;
    const std::optional<std::string> line = reference.request(thumbnail);
    ASSERT_TRUE(line);
    const Json reply = Json::parse(*line);
    ASSERT_EQ(reply["ok"], true) << *line;
    whole = reply["width"].get<std::uint64_t>() * reply["height"].get<std::uint64_t>() * 4;
    fs::remove(dir_ / "thumbnail.rgba");
  }
  // A reply twice the pipe: half of it goes out before the write blocks.
  const std::string long_id = Json{{"cmd", "version"}, {"id", std::string(8192, 'x')}}.dump();
  const fs::path image = dir_ / "thumbnail.rgba";

  testkit::TempDir_testonly logs;
  struct Case {
    std::string name;
    bool json;
    bool cut;       // a long reply cut after its first pipeful; else none of it goes out
    bool flagless;  // the work folder without flagged renames
  };
  const Case cases[] = {
      {"image written, nothing of the reply", false, false, false},
      {"image written, nothing of the reply, --json", true, false, false},
      {"image written, nothing of the reply, without flagged renames", false, false, true},
      {"reply cut", false, true, false},
      {"reply cut, --json", true, true, false},
  };
  for (const Case& c : cases)
    for (const int signal : {SIGTERM, SIGHUP}) {
      SCOPED_TRACE(c.name + ", signal " + std::to_string(signal));
      testkit::write_text_testonly(image.string(), "earlier");
      const std::string log = logs / ("refused." + std::to_string(signal));
      RawServe serve(c.json, c.flagless ? FlaglessLog(log) : std::nullopt);
      ASSERT_GT(serve.pid, 0);
      const int pipe_size = ::fcntl(serve.output, F_GETPIPE_SZ);
      if (c.cut) {
        ::close(std::exchange(serve.filler, -1));
        ASSERT_TRUE(serve.send_and_wait_taken(long_id));
        // The pipe full and the reply longer than it: serve is in its write.
        ASSERT_TRUE(serve.wait_asleep_when([&] { return serve.queued_output() == pipe_size; }));
      } else {
        ASSERT_TRUE(serve.block_replies());
        ASSERT_TRUE(serve.send_and_wait_taken(thumbnail));
        // The image whole: what serve waits in next is the reply's write.
        ASSERT_TRUE(serve.wait_asleep_when([&] {
          std::error_code error;
          return fs::file_size(image, error) == whole;
        }));
      }
      ASSERT_EQ(::kill(serve.pid, signal), 0);
      EXPECT_EQ(serve.wait_exit(), 3);
      // A cancel is said only where there is room and no cut line before it.
      EXPECT_EQ(RawServe::drain(serve.error), c.json ? "" : "已取消\n");
      const std::string out = RawServe::drain(serve.output);
      const std::string expected = c.cut ? R"({"id":")" + std::string(static_cast<std::size_t>(pipe_size) - 7, 'x')
                                         : std::string(static_cast<std::size_t>(pipe_size), '#');
      EXPECT_EQ(out, expected);
      EXPECT_EQ(temp_.names(), (std::vector<std::string>{"clip.CRM", "thumbnail.rgba"}));
      EXPECT_EQ(testkit::read_text_testonly(image.string()), "earlier");
      if (c.flagless) {
        EXPECT_NE(testkit::read_text_testonly(log).find("renameat2 with flags"), std::string::npos)
            << "the swap was never refused";
      }
    }
}

// Waiting for the next request, serve ends at once on SIGTERM or SIGHUP,
// with status 0.
TEST(ServeProcess, TerminateBetweenRequestsEndsWithZero) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    RawServe serve;
    ASSERT_GT(serve.pid, 0);
    ::close(std::exchange(serve.filler, -1));
    ASSERT_TRUE(serve.send_and_wait_taken(R"({"cmd":"version","id":1})"));
    // Its reply out, it sleeps in the wait for the next one.
    ASSERT_TRUE(serve.wait_asleep_when([&] { return serve.queued_output() > 0; }));
    ASSERT_EQ(::kill(serve.pid, signal), 0);
    EXPECT_EQ(serve.wait_exit(), 0);
    EXPECT_EQ(RawServe::drain(serve.output), "{\"id\":1,\"ok\":true,\"version\":\"quenby 0.1.0\"}\n");
    EXPECT_EQ(RawServe::drain(serve.error), "");
  }
}

// An interrupt in the middle of a request changes nothing: it is answered.
TEST_F(ServeProcessClips, InterruptDuringARequestIsIgnored) {
  RawServe serve;
  ASSERT_GT(serve.pid, 0);
  const Json request = {{"cmd", "thumbnail"}, {"path", clip_}, {"out_dir", dir_.string()}, {"width", 2048}, {"id", 1}};
  ASSERT_TRUE(serve.send_and_wait_taken(request.dump()));
  ASSERT_EQ(::kill(serve.pid, SIGINT), 0);
  ::close(std::exchange(serve.input, -1));
  EXPECT_EQ(serve.wait_exit(), 0);
  const std::string out = RawServe::drain(serve.output);
  EXPECT_TRUE(out.starts_with(R"({"height":)")) << out;
  EXPECT_NE(out.find(R"("ok":true)"), std::string::npos) << out;
}

// `quenby serve` with its standard output on `out`, which may be anything (a
// pipe nobody reads, /dev/full), and its standard error on a pipe.
// `file_limit` caps the files it writes; SIGXFSZ is at its default, as a
// shell leaves it, so that a write past the limit fails half way (as on a
// full disk) only because serve ignores the signal itself.
struct ServeOnto {
  pid_t pid = -1;
  int input = -1;
  int error = -1;

  ServeOnto(int out, bool json, std::optional<rlim_t> file_limit = std::nullopt,
            const FlaglessLog& flagless = std::nullopt) {
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    const std::string exe = testkit::program_testonly("QUENBY", "quenby");
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("serve"),
                    json ? const_cast<char*>("--json") : nullptr, nullptr};
    const rlimit limit{file_limit.value_or(RLIM_INFINITY), file_limit.value_or(RLIM_INFINITY)};
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ChildEnvironment environment(flagless);
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until the exec.
      if (::dup2(in[0], 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
      if (file_limit && (::sigaction(SIGXFSZ, &defaults, nullptr) != 0 || ::setrlimit(RLIMIT_FSIZE, &limit) != 0))
        ::_exit(127);
      ::execve(exe.c_str(), argv, environment.get());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    input = in[1];
    error = err[0];
  }
  ~ServeOnto() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const int fd : {input, error})
      if (fd >= 0) ::close(fd);
  }

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Exit status after the input is closed; -1 when it did not end within a
  // minute (then killed).
  int close_and_wait() {
    ::close(std::exchange(input, -1));
    return wait_for_exit(pid);
  }
};

// The next line from `fd` without its newline; none at its end or after a
// minute.
std::optional<std::string> read_line_from(int fd) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// A write the file system stops half way leaves no image under any name;
// the request fails with the path and serve goes on.
TEST_F(ServeProcessClips, AnImageWriteThatFailsLeavesNoImage) {
  const fs::path work = dir_ / "work";
  fs::create_directory(work);
  struct Case {
    Json request;
    std::string name;  // the image whose write fails
  };
  const Case cases[] = {
      {{{"cmd", "thumbnail"}, {"width", 1024}}, "thumbnail.rgba"},
      {{{"cmd", "develop"}, {"width", 1024}}, "developed.rgba"},
      {{{"cmd", "preview"}, {"width", 1024}, {"target", {{"kind", "lossless"}}}}, "before.rgba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ServeOnto serve(out[1], /*json=*/false, rlim_t{64 << 10});
    ::close(out[1]);
    ASSERT_GT(serve.pid, 0);
    Json request = c.request;
    request["path"] = clip_;
    request["out_dir"] = work.string();
    request["id"] = 1;
    ASSERT_TRUE(serve.send(request.dump()));
    const std::optional<std::string> line = read_line_from(out[0]);
    ASSERT_TRUE(line);
    const Json reply = Json::parse(*line);
    EXPECT_EQ(reply["ok"], false) << *line;
    EXPECT_TRUE(reply.value("error", "").starts_with("無法寫入 " + (work / c.name).string() + "：")) << *line;
    EXPECT_TRUE(fs::is_empty(work)) << *line;
    // Still serving.
    ASSERT_TRUE(serve.send(R"({"cmd":"version","id":2})"));
    EXPECT_EQ(read_line_from(out[0]), R"({"id":2,"ok":true,"version":"quenby 0.1.0"})");
    EXPECT_EQ(serve.close_and_wait(), 0);
    ::close(out[0]);
  }
}

// A preview or σ request whose images do not fit (here past the file-size
// limit) fails and leaves none of them: the pair of the request before it
// stays as it was.
TEST_F(ServeProcessClips, AFailedPreviewKeepsTheEarlierImages) {
  const fs::path work = dir_ / "work";
  fs::create_directory(work);
  const Json percent = {{"kind", "percent"}, {"value", 55}};
  for (const bool sigma : {false, true}) {
    SCOPED_TRACE(sigma ? "with σ" : "without σ");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Room for the 64-pixel images, not for the 1024-pixel ones.
    ServeOnto serve(out[1], /*json=*/false, rlim_t{64 << 10});
    ::close(out[1]);
    ASSERT_GT(serve.pid, 0);
    auto ask = [&](int width) {
      const Json request = {{"cmd", "preview"},  {"path", clip_},  {"out_dir", work.string()},
                            {"target", percent}, {"sigma", sigma}, {"width", width}};
      EXPECT_TRUE(serve.send(request.dump()));
      return Json::parse(read_line_from(out[0]).value_or("{}"));
    };
    auto contents = [&] {
      std::map<std::string, std::string> files;
      for (const auto& entry : fs::directory_iterator(work))
        files[entry.path().filename()] = testkit::read_text_testonly(entry.path());
      return files;
    };
    const Json first = ask(64);
    ASSERT_EQ(first["ok"], true) << first.dump();
    const std::map<std::string, std::string> earlier = contents();
    EXPECT_EQ(earlier.size(), sigma ? 3u : 2u);
    const Json failed = ask(1024);
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    EXPECT_TRUE(failed.value("error", "").starts_with("無法寫入 " + (work / "before.rgba").string() + "："))
        << failed.dump();
    EXPECT_EQ(contents(), earlier);
    EXPECT_EQ(serve.close_and_wait(), 0);
    ::close(out[0]);
    for (const auto& entry : fs::directory_iterator(work)) fs::remove(entry.path());
  }
}

// A reply that cannot be written (its reader gone, or a full device) takes
// the request's images with it and ends serve with a failure, saying why on
// standard error in either output mode. The image it replaced comes back.
TEST_F(ServeProcessClips, AReplyThatCannotBeWrittenRemovesItsImagesAndFails) {
  const fs::path work = dir_ / "work";
  fs::create_directory(work);
  const std::string thumbnail =
      Json{{"cmd", "thumbnail"}, {"path", clip_}, {"out_dir", work.string()}, {"width", 64}, {"id", 1}}.dump();
  testkit::TempDir_testonly logs;
  struct Case {
    std::string name;
    bool closed_reader;  // else /dev/full
    bool json;
    bool flagless = false;  // the work folder without flagged renames
  };
  const Case cases[] = {
      {"closed reader", true, false},
      {"closed reader, --json", true, true},
      {"closed reader, without flagged renames", true, false, true},
      {"/dev/full", false, false},
      {"/dev/full, --json", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out = -1;
    if (c.closed_reader) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ::close(fds[0]);
      out = fds[1];
    } else {
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(out, 0);
    }
    testkit::write_text_testonly((work / "thumbnail.rgba").string(), "earlier");
    ServeOnto serve(out, c.json, std::nullopt, c.flagless ? FlaglessLog(logs / "refused") : std::nullopt);
    ::close(out);
    ASSERT_GT(serve.pid, 0);
    ASSERT_TRUE(serve.send(thumbnail));
    EXPECT_EQ(serve.close_and_wait(), 1);
    const std::string said = RawServe::drain(serve.error);
    EXPECT_TRUE(said.starts_with("無法寫出回覆：")) << said;
    EXPECT_TRUE(said.ends_with("\n")) << said;
    EXPECT_EQ(testkit::read_text_testonly((work / "thumbnail.rgba").string()), "earlier");
    fs::remove(work / "thumbnail.rgba");
    EXPECT_TRUE(fs::is_empty(work));
  }
}

// Once a reply is out, the request's images are under their names, whole;
// the images they replaced may still wait under temporary names, and are
// gone once the next reply is out. So with or without flagged renames.
TEST_F(ServeProcessClips, OnceTheNextReplyIsOutOnlyTheImagesAreLeft) {
  const fs::path work = dir_ / "work";
  fs::create_directory(work);
  testkit::TempDir_testonly logs;
  const std::vector<std::string> images = {"after.rgba", "before.rgba", "sigma.f32"};
  auto listing = [&](bool with_temporaries) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(work)) {
      std::string name = entry.path().filename();
      if (with_temporaries || !kestrune::preview_image_names::is_temporary(name)) names.push_back(std::move(name));
    }
    std::ranges::sort(names);
    return names;
  };
  for (const bool flagless : {false, true}) {
    SCOPED_TRACE(flagless ? "without flagged renames" : "with flagged renames");
    const std::string log = logs / (flagless ? "refused" : "unused");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ServeOnto serve(out[1], /*json=*/false, std::nullopt, flagless ? FlaglessLog(log) : std::nullopt);
    ::close(out[1]);
    ASSERT_GT(serve.pid, 0);
    auto ask = [&](const Json& request) {
      EXPECT_TRUE(serve.send(request.dump()));
      return Json::parse(read_line_from(out[0]).value_or("{}"));
    };
    for (const int width : {48, 64}) {
      const Json reply = ask({{"cmd", "preview"},
                              {"path", clip_},
                              {"out_dir", work.string()},
                              {"target", {{"kind", "percent"}, {"value", 55}}},
                              {"sigma", true},
                              {"width", width}});
      ASSERT_EQ(reply["ok"], true) << reply.dump();
      EXPECT_EQ(listing(false), images);
      const std::uintmax_t whole = reply["width"].get<std::uintmax_t>() * reply["height"].get<std::uintmax_t>() * 4;
      for (const char* key : {"before", "after", "sigma"})
        EXPECT_EQ(fs::file_size(reply[key].get<std::string>()), whole) << key;
    }
    ASSERT_EQ(ask({{"cmd", "version"}})["ok"], true);
    EXPECT_EQ(listing(true), images);
    EXPECT_EQ(serve.close_and_wait(), 0);
    ::close(out[0]);
    if (flagless) {
      EXPECT_TRUE(fs::exists(log)) << "the swap was never refused";
    }
    for (const auto& entry : fs::directory_iterator(work)) fs::remove(entry.path());
  }
}

// After SIGTERM or SIGHUP a reply the reader keeps taking, piece by piece, is
// written whole, and serve then ends with status 0. Each piece is read only
// once serve is asleep again with the pipe full.
TEST(ServeProcess, AReaderThatKeepsTakingGetsTheWholeReplyAfterTheEnd) {
  // A few pipefuls: each later one must be taken within serve's grace, so
  // a loaded machine's slow reader is still a reader.
  const std::string id(12 << 10, 'x');
  const std::string expected = Json{{"id", id}, {"ok", true}, {"version", "quenby 0.1.0"}}.dump() + "\n";
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    RawServe serve;
    ASSERT_GT(serve.pid, 0);
    ::close(std::exchange(serve.filler, -1));
    const int pipe_size = ::fcntl(serve.output, F_GETPIPE_SZ);
    ASSERT_TRUE(serve.send_and_wait_taken(Json{{"cmd", "version"}, {"id", id}}.dump()));
    ASSERT_TRUE(serve.wait_asleep_when([&] { return serve.queued_output() == pipe_size; }));
    ASSERT_EQ(::kill(serve.pid, signal), 0);
    std::string got;
    for (;;) {
      got += RawServe::drain(serve.output);
      if (got.size() >= expected.size()) break;
      // Asleep with the pipe full again; false once serve has ended.
      if (!serve.wait_asleep_when([&] { return serve.queued_output() == pipe_size; })) break;
    }
    got += RawServe::drain(serve.output);
    EXPECT_EQ(serve.wait_exit(), 0);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(RawServe::drain(serve.error), "");
  }
}

}  // namespace
