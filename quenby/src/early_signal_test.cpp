// Signals in the first milliseconds of a run, as the application sends them
// when a job is stopped at once: the engine is started with the cancel
// signals blocked (as the application starts it), so a signal that comes
// before its handler is in place waits for it. Every one must end the run
// with status 3 and leave nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testkit/src/clip.hpp"
#include "quenby/src/export_testonly.hpp"

namespace quenby {
namespace {

using namespace export_testonly;

// Waits for `pid` (a minute at most, then kills it) and returns its exit
// status (128 + signal when one ended it; -1 when it had to be killed).
int wait_status(pid_t pid) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts argv with SIGINT, SIGTERM and SIGHUP blocked and every signal at its
// default, and sends `signal` after `delay`. A zero delay makes the signal
// pending before the exec itself: sent from here, a loaded machine could let
// a short command finish before it. Returns as wait_status.
int signalled_run(const std::vector<std::string>& argv, int signal, std::chrono::milliseconds delay) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  sigset_t cancels;
  sigemptyset(&cancels);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cancels, s);
  if (delay.count() == 0) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::sigprocmask(SIG_SETMASK, &cancels, nullptr);
      struct sigaction defaults {};
      defaults.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &defaults, nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      ::kill(::getpid(), signal);
      ::execve(args[0], args.data(), environ);
      ::_exit(127);
    }
    if (pid < 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return -1;
    }
    return wait_status(pid);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &cancels);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int started = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return -1;
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, signal);
  return wait_status(pid);
}

TEST(EarlySignals, EndCompressAndExportWithStatus3) {
  TempDir dir;
  testkit::ClipSpec spec;
  spec.width = 512;
  spec.height = 256;
  // Long enough that no run can finish before its signal, however loaded
  // the machine; each stops at its first frame.
  spec.frames = 60;
  spec.mdat_align = 0;
  const std::string clip = dir / "clip.CRM";
  const auto written = testkit::write_clip(clip, spec);
  ASSERT_TRUE(written) << written.error().message();
  const std::string quenby = program_testonly("QUENBY", "quenby");
  // Reads slowly: the export is still feeding it when the signal comes.
  const std::string ffmpeg = write_script(dir / "ffmpeg", "while head -c 4096 > /dev/null; do sleep 0.05; done\n");

  const std::vector<std::vector<std::string>> commands = {
      {quenby, "compress", clip, "--output", dir / "out.CRM", "--preset", "medium", "--json", "--quiet"},
      {quenby, "export", clip, "--output", dir / "out.mp4", "--ffmpeg", ffmpeg},
  };
  for (const auto& command : commands)
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
      for (const int ms : {0, 1, 5}) {
        SCOPED_TRACE(command[1] + " signal " + std::to_string(signal) + " after " + std::to_string(ms) + " ms");
        EXPECT_EQ(signalled_run(command, signal, std::chrono::milliseconds(ms)), 3);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.root()))
          names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"clip.CRM", "ffmpeg"}));
      }
}

// The developer commands stop too, at their first frame, and leave no file:
// neither the decoded picture nor the rewritten clip nor its partial file.
// The signal waits, blocked, from before the program starts: no command can
// finish before it, however fast.
TEST(EarlySignals, EndTheDeveloperCommandsWithStatus3) {
  TempDir dir;
  testkit::ClipSpec spec;
  spec.width = 256;
  spec.height = 128;
  spec.frames = 4;
  spec.mdat_align = 0;
  const std::string clip = dir / "clip.CRM";
  const auto written = testkit::write_clip(clip, spec);
  ASSERT_TRUE(written) << written.error().message();
  const std::string quenby = program_testonly("QUENBY", "quenby");

  const std::vector<std::vector<std::string>> commands = {
      {quenby, "decode", clip, "--frame", "1", "--out", dir / "frame.pgm"},
      {quenby, "roundtrip", clip, "--frames", "0.."},
      {quenby, "rewrite", clip, dir / "out.CRM", "--coarsen-fine", "2"},
      {quenby, "compare", clip, clip, "--every", "1"},
      {quenby, "reduced-check", clip},
  };
  for (const auto& command : commands)
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(command[1] + " signal " + std::to_string(signal));
      EXPECT_EQ(signalled_run(command, signal, std::chrono::milliseconds(0)), 3);
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir.root()))
        names.push_back(entry.path().filename());
      EXPECT_EQ(names, (std::vector<std::string>{"clip.CRM"}));
    }
}

}  // namespace
}  // namespace quenby
