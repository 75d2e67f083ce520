// A run whose report cannot be written (its reader gone, a full device, a
// file at its size limit) stops as a SIGTERM stops it: nothing published,
// nothing left beside the output, no ffmpeg left running, exit 1 with the
// cause. Only a last line that fails after the output is in place leaves it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marlet/src/error.hpp"
#include "quenby/src/export_testonly.hpp"
#include "testkit/src/program_testonly.hpp"

extern char** environ;

namespace quenby::report_failure {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir_testonly;

enum class Report { closed_reader, full_device, size_limit };

struct ReportRun {
  int status = -1;  // exit status; -1 when it did not exit
  int signal = 0;
  std::string err;
};

// Files the size-limited run may write stay far below this.
constexpr rlim_t kLimit = 16 << 20;

// `quenby args…` with its standard output failing as `report` says; its
// standard error collected in `err_path`. Under the size limit, standard
// output is a file already within a few bytes of it, appended to.
ReportRun quenby_reporting(const std::vector<std::string>& args, Report report, const std::string& scratch) {
  const std::string exe = testkit::program_testonly("QUENBY", "quenby");
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string err_path = scratch + "/stderr";
  int out_fd = -1;
  if (report == Report::closed_reader) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    ::close(ends[0]);
    out_fd = ends[1];
  } else if (report == Report::full_device) {
    out_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  } else {
    const std::string log = scratch + "/log";
    testkit::write_text_testonly(log, std::string(kLimit - 10, 'x'));
    out_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ReportRun run;
  if (out_fd < 0 || err_fd < 0 || in_fd < 0) return run;
  const bool limited = report == Report::size_limit;
  const rlimit capped{kLimit, kLimit};
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the exec; SIGPIPE and SIGXFSZ at
    // their defaults, as a shell starts the engine.
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
    if (::sigaction(SIGPIPE, &defaults, nullptr) != 0 || ::sigaction(SIGXFSZ, &defaults, nullptr) != 0) ::_exit(127);
    if (limited && ::setrlimit(RLIMIT_FSIZE, &capped) != 0) ::_exit(127);
    ::execve(exe.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  for (const int fd : {in_fd, out_fd, err_fd}) ::close(fd);
  if (pid < 0) return run;
  // A safety net against a hang only.
  const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) ::usleep(10000);
  if (ended == 0) {
    ADD_FAILURE() << "quenby still running: killed";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.err = testkit::read_text_testonly(err_path);
  return run;
}

std::string last_line(const std::string& text) {
  const std::vector<std::string> lines = testkit::lines_testonly(text);
  return lines.empty() ? std::string() : lines.back();
}

TEST(ReportFailure, StopsTheRunAsATerminateDoes) {
  TempDir_testonly dir;
  const std::string clip =
      testkit::crmkit_testonly(dir, "A.CRM", {"--width", "640", "--height", "360", "--frames", "3"});
  const fs::path out = dir.root() / "out";
  const fs::path scratch = dir.root() / "scratch";
  // Reads every frame and then writes a whole MP4 where the output goes: an
  // export that is not stopped publishes it.
  testkit::write_text_testonly(dir / "good.mp4", export_testonly::good_mp4(3));
  const std::string ffmpeg =
      export_testonly::write_script(dir / "ffmpeg", "echo $$ > '" + (scratch / "pid").string() +
                                                        "'\nfor a; do last=$a; done\ncat > /dev/null\ncat '" +
                                                        (dir / "good.mp4") + "' > \"${last#file:}\"\n");

  struct Command {
    std::string name;
    std::vector<std::string> args;
    std::string output;  // its name in `out`
    // Its only report is the line after publishing: the output stays.
    bool published_before_report;
  };
  const Command commands[] = {
      {"compress --json", {"compress", clip, (out / "O.CRM").string(), "--preset", "medium", "--json"}, "O.CRM", false},
      {"compress", {"compress", clip, (out / "O.CRM").string(), "--preset", "medium", "--quiet"}, "O.CRM", true},
      {"export",
       {"export", clip, "--output", (out / "O.mp4").string(), "--width", "320", "--ffmpeg", ffmpeg},
       "O.mp4",
       false},
  };
  struct Failure {
    std::string name;
    Report report;
    int error;
  };
  const Failure failures[] = {
      {"closed reader", Report::closed_reader, EPIPE},
      {"/dev/full", Report::full_device, ENOSPC},
      {"size limit", Report::size_limit, EFBIG},
  };
  for (const Command& command : commands) {
    for (const Failure& failure : failures) {
      SCOPED_TRACE(command.name + ", " + failure.name);
      fs::create_directory(out);
      fs::create_directory(scratch);
      const ReportRun run = quenby_reporting(command.args, failure.report, scratch.string());
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(last_line(run.err), "無法寫出標準輸出：" + marlet::system_error_text(failure.error)) << run.err;
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
      EXPECT_EQ(left, command.published_before_report ? std::vector<std::string>{command.output}
                                                      : std::vector<std::string>{});
      if (fs::exists(scratch / "pid")) {
        const std::string pid = testkit::read_text_testonly((scratch / "pid").string());
        ASSERT_FALSE(pid.empty());
        EXPECT_TRUE(export_testonly::group_gone(std::stoi(pid)));
      } else {
        EXPECT_NE(command.name, "export") << "ffmpeg never started";
      }
      fs::remove_all(out);
      fs::remove_all(scratch);
    }
  }
}

}  // namespace
}  // namespace quenby::report_failure
