// The command line as a caller sees it: exit statuses, the usage text, and
// where each kind of line goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "marlet/src/parallel.hpp"

#include "quenby/src/cli.hpp"
#include "testkit/src/program_testonly.hpp"

extern char** environ;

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

TEST(Dispatch, UnknownOptionsAndUselessValuesAreRefusedAndNamed) {
  TempDir_testonly dir;
  const std::string clip = dir.path("A001.CRM");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"compress", clip, dir.path("B.CRM"), "--preset", "light", "--josn"}, "compress 不認得選項 --josn"},
      {{"export", clip, "--output", dir.path("o.mp4"), "--kbsp", "5000"}, "export 不認得選項 --kbsp"},
      {{"probe", clip, "--frames", "1..2"}, "probe 不認得選項 --frames"},
      {{"probe", clip, "--cbr"}, "probe 不認得選項 --cbr"},
      {{"decode", clip, "--frame", "0", "--out", "x.pgm", "--qp"}, "decode 不認得選項 --qp"},
      {{"roundtrip", clip, "--every", "2"}, "roundtrip 不認得選項 --every"},
      {{"rewrite", clip, dir.path("B.CRM"), "--coarsen", "2"}, "rewrite 不認得選項 --coarsen"},
      {{"compare", clip, clip, "--frame", "1"}, "compare 不認得選項 --frame"},
      {{"reduced-check", clip, "--every", "1"}, "reduced-check 不認得選項 --every"},
      {{"serve", "--port", "80"}, "serve 不認得選項 --port"},
      {{"probe", clip, "--", "x"}, "probe 不認得選項 --"},
      // Values that leave nothing to do are refused as surely as unknown names.
      {{"export", clip, "--output", dir.path("o.mp4"), "--width", "1"},
       "export 的選項 --width 太小：要是 0（原尺寸）或至少 16（H.265 的畫面至少 16 × 16）"},
      {{"roundtrip", clip, "--frames", "2..1"}, "roundtrip 的選項 --frames 2..1 沒有任何幀：終點要大於起點"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto plain = quenby_testonly(dir, c.args);
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.out, "");
    EXPECT_EQ(plain.err, c.message + "\n");
    std::vector<std::string> json_args = c.args;
    json_args.push_back("--json");
    const auto json = quenby_testonly(dir, json_args);
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(json.out, nlohmann::json({{"error", c.message}, {"event", "error"}}).dump() + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("B.CRM")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("o.mp4")));

  // What the application writes is known; the run gets as far as the clip.
  const auto app = quenby_testonly(dir, {"compress", "--json", "--quiet", "--preset", "light", "--resolution", "4k",
                                         clip, "--output", dir.path("B.CRM")});
  EXPECT_EQ(app.status, 1);
  EXPECT_TRUE(nlohmann::json::parse(app.out)["error"].get<std::string>().starts_with("打不開 ")) << app.out;
}

TEST(Dispatch, OptionsMissingTheirValueAreRefusedAndNamed) {
  TempDir_testonly dir;
  const std::string clip = dir.path("A001.CRM");
  struct Case {
    std::vector<std::string> args;
    std::string name;
  };
  const Case cases[] = {
      {{"export", clip, "--output", dir.path("o.mp4"), "--kbps"}, "--kbps"},
      {{"compress", clip, "--preset", "medium", "--output", "--json"}, "--output"},
      {{"compress", clip, dir.path("B.CRM"), "--sigma", "--quiet"}, "--sigma"},
      {{"probe", clip, "--frame"}, "--frame"},
      {{"decode", clip, "--out", "--frame", "0"}, "--out"},
      {{"export", clip, "--output"}, "--output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::string command = c.args.front();
    const std::string message = command + " 的選項 " + c.name + " 少了值（以 -- 開頭的值寫成 " + c.name + "=值）";
    const auto plain = quenby_testonly(dir, c.args);
    EXPECT_EQ(plain.status, 2);
    // Any "--json" of the line still means JSON mode for the message.
    if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
      EXPECT_EQ(plain.out, nlohmann::json({{"error", message}, {"event", "error"}}).dump() + "\n");
      EXPECT_EQ(plain.err, "");
    } else {
      EXPECT_EQ(plain.out, "");
      EXPECT_EQ(plain.err, message + "\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("o.mp4")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("B.CRM")));

  // A value that starts with "--" in the option's own word: the run gets as
  // far as the clip, and "--json" is the output's name, not JSON mode.
  const auto named = quenby_testonly(dir, {"compress", clip, "--preset", "medium", "--output=--json"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, "");
  EXPECT_TRUE(named.err.starts_with("打不開 ")) << named.err;
}

TEST(Dispatch, TerminateEndsServeButAnInterruptDoesNot) {
  TempDir_testonly dir;
  int input[2], output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const std::string exe = testkit::program_testonly("QUENBY", "quenby");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("serve"), nullptr};
  // Started with the signals blocked, as the application starts it: one that
  // comes before the handler is in place (a slow start on a loaded machine)
  // waits for it instead of ending the process.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t cancels;
  sigemptyset(&cancels);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cancels, signal);
  posix_spawnattr_setsigmask(&attributes, &cancels);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, &attributes, argv, environ), 0);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);

  const auto exited_within = [&](std::chrono::milliseconds limit, int& status) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  int status = 0;
  // Its answer to a request shows it serving, its signal handlers in place.
  const std::string request = "{\"cmd\":\"version\",\"id\":1}\n";
  EXPECT_EQ(::write(input[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  pollfd answered{output[0], POLLIN, 0};
  const auto limit = std::chrono::milliseconds(testkit::kWaitLimit_testonly);
  EXPECT_EQ(::poll(&answered, 1, static_cast<int>(limit.count())), 1);
  ::kill(pid, SIGINT);
  EXPECT_FALSE(exited_within(std::chrono::milliseconds(400), status));
  ::kill(pid, SIGTERM);
  const bool ended = exited_within(testkit::kWaitLimit_testonly, status);
  EXPECT_TRUE(ended);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(input[1]);
  ::close(output[0]);
}

// What the program changes of its process, put back as it was found: the
// pool setting in the environment, the signal dispositions and mask
// install_signal_handlers() sets, and the pool (which no test leaves
// limited).
class ProcessAsFound {
 public:
  ProcessAsFound() {
    if (const char* value = std::getenv(kPoolVariable)) pool_setting_ = value;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], nullptr, &actions_[i]);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
  }
  ~ProcessAsFound() {
    if (pool_setting_)
      ::setenv(kPoolVariable, pool_setting_->c_str(), 1);
    else
      ::unsetenv(kPoolVariable);
    marlet::set_pool_threads(0);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &actions_[i], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  ProcessAsFound(const ProcessAsFound&) = delete;
  ProcessAsFound& operator=(const ProcessAsFound&) = delete;

 private:
  static constexpr const char* kPoolVariable = "KESTRUNE_POOL_THREADS";
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};
  std::optional<std::string> pool_setting_;
  struct sigaction actions_[std::size(kSignals)]{};
  sigset_t mask_{};
};

TEST(Dispatch, EveryCommandSizesThePoolFromTheSetting) {
  // In process: each command, failing fast on a missing clip, has set the
  // pool to a size of its own before it ran.
  const ProcessAsFound as_found;
  const std::string missing = "/nonexistent-folder/A001.CRM";
  const std::vector<std::vector<std::string>> commands = {
      {"probe", missing},
      {"decode", missing, "--frame", "0", "--out", "/nonexistent-folder/x.pgm"},
      {"roundtrip", missing},
      {"rewrite", missing, "/nonexistent-folder/B.CRM"},
      {"compress", missing, "/nonexistent-folder/B.CRM", "--lossless"},
      {"compare", missing, missing},
      {"reduced-check", missing},
      {"export", missing},  // the option error comes after the sizing
      {"version"},
  };
  const int saved_stdin = ::dup(0);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(null, 0);  // serve reads its requests from here
  std::vector<std::vector<std::string>> all = commands;
  all.push_back({"serve"});
  std::size_t threads = 2;
  for (const auto& command : all) {
    SCOPED_TRACE(testing::PrintToString(command));
    ++threads;
    ::setenv("KESTRUNE_POOL_THREADS", std::to_string(threads).c_str(), 1);
    std::vector<std::string> args = {"quenby"};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    (void)run(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(marlet::pool_threads(), threads);
  }
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(null);
}

}  // namespace
}  // namespace quenby
