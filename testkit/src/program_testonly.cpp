/*
 * Runs the build's programs as child processes for tests and keeps their files in a private
 * temporary folder. run_testonly spawns a program with its standard streams tied to files in a
 * TempDir_testonly, and reads those files back after the child is reaped. run_as_shell_testonly
 * forks and sets descriptors, signals and a file-size cap by hand, and reports only how the child
 * ended. quenby_testonly and crmkit_testonly find their program through program_testonly and go
 * through run_testonly.
 */
#include "testkit/src/program_testonly.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

// Passed to each child, so programs inherit the test's environment.
extern char** environ;

namespace testkit {

namespace fs = std::filesystem;

TempDir_testonly::TempDir_testonly() {
  // mkdtemp fills in the trailing XXXXXX in place, so pattern then names the created folder.
  std::string pattern = (fs::temp_directory_path() / "kestrune_test.XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  path_ = pattern;
}

TempDir_testonly::~TempDir_testonly() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir_testonly::names() const {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(path_)) found.push_back(entry.path().filename().string());
  // Entries come in no set order. After a run_testonly in this folder, .stdin and usually .stdout
  // and .stderr are listed too.
  std::sort(found.begin(), found.end());
  return found;
}

std::string TempDir_testonly::write(const std::string& name, const Bytes& bytes) const {
  const std::string file = path(name);
  write_bytes_testonly(file, bytes);
  return file;
}

std::string program_testonly(const char* variable, const char* name) {
  // An empty variable counts as unset and falls back to the bin folder.
  if (const char* set = std::getenv(variable); set != nullptr && *set != '\0') return set;
  return std::string(KESTRUNE_BIN_DIR) + "/" + name;
}

Outcome run_testonly(const TempDir_testonly& dir, const std::string& exe, const std::vector<std::string>& args,
                     const std::string& input) {
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string in = dir.path(".stdin"), out = dir.path(".stdout"), err = dir.path(".stderr");
  // Each run overwrites the three files in dir. An empty input is still written, but the child
  // then reads /dev/null.
  write_bytes_testonly(in, Bytes(input.begin(), input.end()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome run;
  // On a spawn failure the outcome is status -1, no signal and empty output.
  if (rc != 0) return run;
  int status = 0;
  // Output is read only once the child has ended, so the files are complete.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = read_text_testonly(out);
  run.err = read_text_testonly(err);
  return run;
}

Outcome run_as_shell_testonly(const std::string& exe, const std::vector<std::string>& args, StandardStreams streams,
                              std::uint64_t file_limit) {
  // argv and the signal settings are built before fork because allocating is not async-signal-safe
  // in the child.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The soft and hard limits are set alike, so the program cannot raise its cap.
  const rlimit capped{file_limit, file_limit};
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  Outcome run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the exec.
    const int given[] = {streams.in, streams.out, streams.err};
    // Each descriptor from 0 to 2 becomes a copy of the given one or is closed. Any setup failure
    // exits with 127, as a failed execve does.
    for (int fd = 0; fd <= 2; ++fd) {
      if (given[fd] < 0)
        ::close(fd);
      else if (::dup2(given[fd], fd) < 0)
        ::_exit(127);
    }
    if (::sigaction(SIGPIPE, &defaults, nullptr) != 0 || ::sigaction(SIGXFSZ, &defaults, nullptr) != 0) ::_exit(127);
    if (file_limit != 0 && ::setrlimit(RLIMIT_FSIZE, &capped) != 0) ::_exit(127);
    ::execve(exe.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  if (pid < 0) return run;
  // A safety net against a hang only.
  const auto until = std::chrono::steady_clock::now() + kWaitLimit_testonly;
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) ::usleep(10000);
  if (ended == 0) {
    // The kill is followed by a blocking wait, so no zombie is left behind.
    ADD_FAILURE() << exe << " still running: killed";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

Outcome quenby_testonly(const TempDir_testonly& dir, const std::vector<std::string>& args, const std::string& input) {
  return run_testonly(dir, program_testonly("QUENBY", "quenby"), args, input);
}

std::string crmkit_testonly(const TempDir_testonly& dir, const std::string& name, std::vector<std::string> options) {
  const std::string path = dir.path(name);
  // The clip path becomes crmkit's first argument. options is a copy, so the caller's vector is
  // untouched.
  options.insert(options.begin(), path);
  const Outcome made = run_testonly(dir, program_testonly("CRMKIT", "crmkit"), options);
  // This is EXPECT, not ASSERT: the path is returned even when crmkit failed.
  EXPECT_EQ(made.status, 0) << made.err;
  return path;
}

std::vector<std::string> lines_testonly(const std::string& text) {
  std::vector<std::string> lines;
  // "a\nb\n" gives {"a", "b"} and "a\n\nb" gives {"a", "", "b"}. A final newline opens no empty
  // line, and an empty text gives no lines.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

Bytes read_bytes_testonly(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text_testonly(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes_testonly(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text_testonly(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void age_testonly(const std::string& path, std::chrono::seconds back) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Only whole seconds move back, and the access and modification times get the same value.
  now.tv_sec -= static_cast<time_t>(back.count());
  const struct timespec times[2] = {now, now};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace testkit
