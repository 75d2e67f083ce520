// Helpers shared by the export tests: fake ffmpeg scripts, and programs run
// as child processes over pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/src/program_testonly.hpp"

extern char** environ;

namespace quenby::export_testonly {

namespace fs = std::filesystem;

using TempDir = testkit::TempDir_testonly;
using testkit::age_testonly;
using testkit::lines_testonly;
using testkit::read_text_testonly;
using testkit::write_text_testonly;

// A shell script with execute permission.
inline std::string write_script(const std::string& path, const std::string& body) {
  write_text_testonly(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

using testkit::program_testonly;

struct Outcome {
  int status = -1;         // exit status, or 128 + signal
  bool timed_out = false;  // killed at the run's time limit
  std::string out;
  std::string err;
  pid_t pid = -1;
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env{};  // set, or unset with nullopt
  // Called with standard output read so far; returning true sends `signal` once.
  std::function<bool(const std::string&)> interrupt_when{};
  int signal = SIGINT;
  // A run still going after this is killed and fails the test: a hang must
  // not hold up the whole suite.
  std::chrono::milliseconds limit{std::chrono::minutes(2)};
};

// Runs argv (argv[0] a path) to its end, collecting both outputs.
inline Outcome run(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  Outcome outcome;
  const int rc = posix_spawn(&outcome.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return outcome;
  }
  bool interrupted = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_count = 2;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  while (open_count > 0) {
    if (!outcome.timed_out && std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " still running after "
                    << options.limit.count() << " ms: killed";
      ::kill(outcome.pid, SIGKILL);
      outcome.timed_out = true;
    }
    if (outcome.timed_out && std::chrono::steady_clock::now() >= deadline + std::chrono::seconds(5)) break;
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(got));
    }
    if (!interrupted && options.interrupt_when && options.interrupt_when(outcome.out)) {
      ::kill(outcome.pid, options.signal);
      interrupted = true;
    }
  }
  for (const pollfd& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  ::waitpid(outcome.pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// ---------------------------------------------------------------------------
// Small MP4 files for the check of ffmpeg's output and for stand-ins that
// must write one.

inline std::string be32_text(std::uint64_t value) {
  std::string text(4, '\0');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>(value >> (24 - 8 * i));
  return text;
}

// A box of `type` around `payload`.
inline std::string mp4_box(const std::string& type, const std::string& payload) {
  return be32_text(8 + payload.size()) + type + payload;
}

// One track: its handler and its sample count, with one sample description
// whose size field says `entry_size` (16 is its true size; 0 is what ffmpeg
// leaves when it cannot write the description).
inline std::string mp4_track(const std::string& handler, std::uint32_t samples, std::uint32_t entry_size = 16,
                             const std::string& format = "hvc1") {
  const std::string hdlr = mp4_box(
      "hdlr", std::string(4, '\0') + std::string(4, '\0') + handler + std::string(12, '\0') + std::string(1, '\0'));
  const std::string entry = be32_text(entry_size) + format + std::string(8, '\0');
  const std::string stsd = mp4_box("stsd", std::string(4, '\0') + be32_text(1) + entry);
  const std::string stsz = mp4_box("stsz", std::string(4, '\0') + be32_text(1) + be32_text(samples));
  const std::string stbl = mp4_box("stbl", stsd + stsz);
  return mp4_box("trak", mp4_box("mdia", hdlr + mp4_box("minf", stbl)));
}

// ftyp, an empty mdat, and a moov around `tracks`.
inline std::string mp4_file(const std::string& tracks) {
  return mp4_box("ftyp", "isom" + be32_text(0x200) + "isom") + mp4_box("mdat", "") +
         mp4_box("moov", mp4_box("mvhd", std::string(100, '\0')) + tracks);
}

// A complete MP4 of `frames` video frames with a timecode track.
inline std::string good_mp4(std::uint32_t frames) {
  return mp4_file(mp4_track("vide", frames) + mp4_track("tmcd", 1, 16, "tmcd"));
}

// True when process `pid` has ended: gone, or a zombie nobody reaped yet.
inline bool process_gone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return true;
    ::usleep(10000);
  }
  return false;
}

// True when no process of group `pgid` is left (orphans killed with it may
// take a moment to be reaped by init).
inline bool group_gone(pid_t pgid) {
  const auto until = std::chrono::steady_clock::now() + testkit::kWaitLimit_testonly;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    ::usleep(10000);
  }
  return false;
}

}  // namespace quenby::export_testonly
