// Test helpers of the compress and developer-command tests: quenby run as a
// child process with extra environment, watched while it runs, and its JSON
// event lines. Header-only; included by test files only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "marlet/src/container.hpp"
#include "testkit/src/program_testonly.hpp"

// Read in Child to pass the test's own environment on to the child.
extern char** environ;

namespace quenby::testonly {

namespace fs = std::filesystem;
using testkit::Bytes;

using TempDir = testkit::TempDir_testonly;
using testkit::age_testonly;
using testkit::crmkit_testonly;
using testkit::lines_testonly;
using testkit::read_bytes_testonly;
using testkit::read_text_testonly;
using testkit::write_bytes_testonly;

inline std::string quenby_path() { return testkit::program_testonly("QUENBY", "quenby"); }

// The video samples of the clip at `path`, in order; none (and a test
// failure) when it does not open.
inline std::vector<Bytes> video_samples(const std::string& path) {
  auto clip = marlet::Container::open(path);
  EXPECT_TRUE(clip) << path;
  if (!clip) return {};
  const marlet::Track& video = **clip->video_track();
  const auto offsets = *video.sample_offsets();
  std::vector<Bytes> samples;
  for (std::size_t i = 0; i < offsets.size(); ++i) samples.push_back(*clip->read_at(offsets[i], video.sample_sizes[i]));
  return samples;
}

// A status of −1 means the child neither exited nor was ended by a signal.
struct Outcome {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;

  // Every standard-output line parsed as JSON.
  std::vector<nlohmann::json> events() const {
    // Only newline-terminated lines are parsed, so a partial last line is dropped. A line that
    // isn't JSON makes nlohmann::json::parse throw.
    std::vector<nlohmann::json> parsed;
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = out.find('\n', start);
      if (end == std::string::npos) break;
      parsed.push_back(nlohmann::json::parse(out.substr(start, end - start)));
      start = end + 1;
    }
    return parsed;
  }
};

// A running child whose standard output and error go to files.
class Child {
 public:
  // argv is the exe followed by args. The child's environment is extra_env followed by every
  // inherited entry. Standard input reads /dev/null, and output and error are truncated into
  // "<tag>.stdout" and "<tag>.stderr" in `dir`.
  Child(const TempDir& dir, const std::string& exe, const std::vector<std::string>& args,
        const std::vector<std::string>& extra_env = {}, const std::string& tag = "child",
        const std::vector<int>& blocked_signals = {})
      : out_(dir.path(tag + ".stdout")), err_(dir.path(tag + ".stderr")) {
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // envp points into env_text, so env_text must live until posix_spawn returns.
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Signals blocked from the start stay pending until the program unblocks them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : blocked_signals) sigaddset(&blocked, signal);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    // The mask in the attributes is applied only when this flag is set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // On spawn failure pid_ stays −1, so signal, wait and the destructor skip the child.
    if (rc != 0) pid_ = -1;
    EXPECT_EQ(rc, 0) << exe;
  }
  // Kills and reaps a child still running, so a failed test leaves no process behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return read_text_testonly(out_); }

  // Waits until standard output holds `text` or the child ends; true when found.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (out().find(text) != std::string::npos) return true;
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        finished_ = status;
        pid_ = -1;
        return out().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }

  // Uses the status already collected by wait_for_output when the child was reaped there. The
  // result is the exit code, or the negated signal number.
  Outcome wait() {
    int status = finished_;
    if (pid_ > 0) {
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    Outcome run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    run.out = read_text_testonly(out_);
    run.err = read_text_testonly(err_);
    return run;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int finished_ = 0;
};

// Spawns the child and blocks until it ends, returning its status and both outputs.
inline Outcome run(const TempDir& dir, const std::string& exe, const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env = {}) {
  Child child(dir, exe, args, extra_env);
  return child.wait();
}

inline Outcome quenby(const TempDir& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {}) {
  return run(dir, quenby_path(), args, extra_env);
}

}  // namespace quenby::testonly
