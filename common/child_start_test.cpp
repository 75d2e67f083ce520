#include "common/child_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace kestrune {
namespace {

constexpr const char* kReportVariable = "KESTRUNE_CHILD_START_REPORT";

// Run as its own child by the tests below: says its parent-death signal,
// whether it leads its own process group, its nice value and its blocked and
// ignored signals, then exits.
[[maybe_unused]] const bool kRunningAsReporter = [] {
  if (std::getenv(kReportVariable) == nullptr) return false;
  int death = -1;
  ::prctl(PR_GET_PDEATHSIG, &death);
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  std::string blocked = "?";
  std::string ignored = "?";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:\t")) blocked = line.substr(8);
    if (line.starts_with("SigIgn:\t")) ignored = line.substr(8);
  }
  std::printf("%d %d %d %s %s\n", death, ::getpgrp() == ::getpid() ? 1 : 0, nice, blocked.c_str(), ignored.c_str());
  std::fflush(stdout);
  ::_exit(0);
}();

// Starts `start` one way or the other; the child's id, or -errno.
class Starter {
 public:
  explicit Starter(bool share_memory) : share_memory_(share_memory) {}
  ~Starter() {
    if (stack_ != nullptr) ::munmap(stack_, kStackBytes);
  }
  Starter(const Starter&) = delete;
  Starter& operator=(const Starter&) = delete;

  pid_t start(ChildStart& start) {
    if (!share_memory_) return start_forked(start);
    if (stack_ == nullptr) {
      stack_ = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (stack_ == MAP_FAILED) return -errno;
    }
    int pidfd = -1;
    const pid_t pid = start_sharing_memory(start, static_cast<char*>(stack_) + kStackBytes, &pidfd);
    if (pidfd >= 0) ::close(pidfd);
    return pid;
  }

 private:
  static constexpr std::size_t kStackBytes = 256 * 1024;
  bool share_memory_;
  void* stack_ = nullptr;
};

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  std::string readAll() {
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(read, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
};

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

// This test program with the reporter's variable added to its environment.
struct ReporterCommand {
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ReporterCommand() {
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kReportVariable) + "=1");
    argv = {program.data(), nullptr};
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
};

// Sets these signals to be ignored for the scope, then puts back what was.
class Ignored {
 public:
  explicit Ignored(std::initializer_list<int> signals) {
    for (const int signo : signals) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      struct sigaction before {};
      if (::sigaction(signo, &ignore, &before) == 0) previous_.emplace_back(signo, before);
    }
  }
  ~Ignored() {
    for (const auto& [signo, action] : previous_) ::sigaction(signo, &action, nullptr);
  }
  Ignored(const Ignored&) = delete;
  Ignored& operator=(const Ignored&) = delete;

 private:
  std::vector<std::pair<int, struct sigaction>> previous_;
};

std::string bits(std::uint64_t set) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(set));
  return text;
}

// Each way of starting, with each caller's policies: the child starts with
// exactly those, and with no signal ignored that this process ignores. The
// start routine finds its parent itself: a death signal asked for on an
// otherwise default ChildStart works.
TEST(ChildStart, ChildStartsWithItsPolicies) {
  struct Case {
    const char* name;
    bool new_process_group;
    int parent_death_signal;
    bool set_nice;
    std::uint64_t exec_mask;
  };
  const Case cases[] = {
      {"nothing asked", false, 0, false, 0},
      {"the engine's ffmpeg", true, SIGKILL, false, 0},
      {"a low-priority application child that holds its cancel signals", false, SIGTERM, true,
       signal_bits({SIGINT, SIGTERM, SIGHUP})},
  };
  const Ignored ignored({SIGPIPE, SIGXFSZ, SIGUSR1, SIGRTMAX});
  ReporterCommand command;
  const int parent_nice = ::getpriority(PRIO_PROCESS, 0);
  for (const bool share_memory : {false, true}) {
    Starter starter(share_memory);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (share_memory ? ", sharing memory" : ", forked"));
      Pipe output;
      ASSERT_GT(output.write, 2);
      ChildStart start;
      start.program = command.program.c_str();
      start.argv = command.argv.data();
      start.envp = command.envp.data();
      start.streams[1] = output.write;
      start.parent_death_signal = c.parent_death_signal;
      start.new_process_group = c.new_process_group;
      start.set_nice = c.set_nice;
      // As ChildProcess asks: never above this process.
      start.nice = std::max(parent_nice, 10);
      start.exec_mask = c.exec_mask;
      const pid_t pid = starter.start(start);
      ASSERT_GT(pid, 0) << -pid;
      if (c.new_process_group) ::setpgid(pid, pid);  // either side may get there first
      output.closeWrite();
      const std::string said = output.readAll();
      EXPECT_EQ(waitFor(pid), 0);
      EXPECT_EQ(start.error, 0);
      const int nice = c.set_nice ? std::max(parent_nice, 10) : parent_nice;
      EXPECT_EQ(said, std::to_string(c.parent_death_signal) + ' ' + (c.new_process_group ? '1' : '0') + ' ' +
                          std::to_string(nice) + ' ' + bits(c.exec_mask) + ' ' + bits(0) + '\n');
    }
  }
}

// A step that fails, before exec or at it, ends the child with 127 and
// reports its errno: through the report descriptor when there is one, and
// in the start itself when the child shares this process's memory.
TEST(ChildStart, FailedStepsAreReported) {
  struct Case {
    const char* name;
    const char* program;
    int stream;  // standard input
    int error;
  };
  const Case cases[] = {
      {"a program that is not there", "/nonexistent/program", -1, ENOENT},
      {"a stream that is not open", "/bin/true", 1 << 20, EBADF},
  };
  char true_name[] = "true";
  char* argv[] = {true_name, nullptr};
  char* envp[] = {nullptr};
  for (const bool share_memory : {false, true}) {
    Starter starter(share_memory);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (share_memory ? ", sharing memory" : ", forked"));
      Pipe report;
      ChildStart start;
      start.program = c.program;
      start.argv = argv;
      start.envp = envp;
      start.streams[0] = c.stream;
      start.report_fd = report.write;
      const pid_t pid = starter.start(start);
      ASSERT_GT(pid, 0) << -pid;
      report.closeWrite();
      const std::string reported = report.readAll();
      const int status = waitFor(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
      ASSERT_EQ(reported.size(), sizeof(int));
      int error = 0;
      std::copy(reported.begin(), reported.end(), reinterpret_cast<char*>(&error));
      EXPECT_EQ(error, c.error);
      if (share_memory) {
        EXPECT_EQ(start.error, c.error);
      }
    }
  }
}

// Makes close_range fail with ENOSYS in this process and its children, as on
// a kernel before 5.11; false where seccomp filters cannot be set.
bool refuseCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         ::syscall(SYS_close_range, 3, ~0u, 0) == -1 && errno == ENOSYS;
}

// Where close_range cannot mark descriptors close-on-exec, the child closes
// them one by one: every one below the limit on open files (taken down to
// the most the fallback covers), with nothing asked of the caller. Run in a
// process of its own, which takes the filter and the limit with it; `ls`
// lists what the child execs with.
TEST(ChildStart, WithoutCloseRangeEveryDescriptorIsClosed) {
  constexpr int kRefused = 90;
  constexpr rlim_t kMostCovered = 65536;
  for (const bool share_memory : {false, true}) {
    SCOPED_TRACE(share_memory ? "sharing memory" : "forked");
    Pipe output;
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(kRefused);
      limit.rlim_cur = std::min(limit.rlim_cur, kMostCovered);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || !refuseCloseRange()) ::_exit(kRefused);
      // Neither close-on-exec: the lowest free number and the highest allowed.
      const int low = ::open("/dev/null", O_RDONLY);
      const int high = static_cast<int>(limit.rlim_cur) - 1;
      if (low < 0 || ::dup2(low, high) != high) ::_exit(kRefused + 1);
      char ls[] = "ls";
      char folder[] = "/proc/self/fd";
      char* argv[] = {ls, folder, nullptr};
      char* envp[] = {nullptr};
      ChildStart start;
      start.program = "/bin/ls";
      start.argv = argv;
      start.envp = envp;
      start.streams[1] = output.write;
      Starter starter(share_memory);
      const pid_t pid = starter.start(start);
      if (pid < 0) ::_exit(kRefused + 2);
      const int status = waitFor(pid);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : kRefused + 3);
    }
    output.closeWrite();
    std::string listed = output.readAll();
    const int status = waitFor(helper);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kRefused) GTEST_SKIP() << "no seccomp filter or lower limit here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::replace(listed.begin(), listed.end(), '\n', ' ');
    // The standard streams and the listing's own descriptor.
    EXPECT_EQ(listed, "0 1 2 3 ");
  }
}

}  // namespace
}  // namespace kestrune
