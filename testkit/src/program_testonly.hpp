// Test-only helpers for running the engine's programs as child processes:
// a private temporary folder, one run with its exit status and output, and
// whole-file reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// How long a test waits for something that must happen: only a safety net
// against a hang, far past what a loaded two-core machine under the
// sanitizers needs. Never a measure of speed.
inline constexpr std::chrono::seconds kWaitLimit_testonly{60};

using Bytes = std::vector<std::uint8_t>;

class TempDir_testonly {
 public:
  TempDir_testonly();
  ~TempDir_testonly();
  TempDir_testonly(const TempDir_testonly&) = delete;
  TempDir_testonly& operator=(const TempDir_testonly&) = delete;

  std::string path(const std::string& name) const { return (path_ / name).string(); }
  std::string operator/(const std::string& name) const { return path(name); }
  const std::filesystem::path& root() const { return path_; }
  // Names in the folder, sorted.
  std::vector<std::string> names() const;
  // Writes dir/name and returns its path.
  std::string write(const std::string& name, const Bytes& bytes) const;

 private:
  std::filesystem::path path_;
};

struct Outcome {
  int status = -1;  // exit status; -1 when it could not start or died by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
};

// The program `name` of the build: the environment variable `variable` when
// set and not empty (the test's ENVIRONMENT property), else the build's bin
// folder.
std::string program_testonly(const char* variable, const char* name);

// Runs `exe` with an argument vector (never a shell). Standard input is
// `input` (or /dev/null when empty); output and error are collected through
// files in `dir`.
Outcome run_testonly(const TempDir_testonly& dir, const std::string& exe, const std::vector<std::string>& args,
                     const std::string& input = {});

// Standard streams for run_as_shell_testonly: descriptors the caller keeps
// and closes; -1 starts the program with that stream closed.
struct StandardStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Runs `exe` as a shell starts it (SIGPIPE and SIGXFSZ at their defaults)
// on `streams`, its files capped at `file_limit` bytes as `ulimit -f` caps
// them (0: no cap). Fills the status or signal only. A run still going after
// kWaitLimit_testonly fails the test and is killed.
Outcome run_as_shell_testonly(const std::string& exe, const std::vector<std::string>& args, StandardStreams streams,
                              std::uint64_t file_limit = 0);

// `quenby` with the given arguments.
Outcome quenby_testonly(const TempDir_testonly& dir, const std::vector<std::string>& args,
                        const std::string& input = {});

// A clip made by the crmkit program at dir/name; fails the test when crmkit does.
std::string crmkit_testonly(const TempDir_testonly& dir, const std::string& name, std::vector<std::string> options);

// Lines of a text without their newlines; a last line may lack one.
std::vector<std::string> lines_testonly(const std::string& text);

Bytes read_bytes_testonly(const std::string& path);
std::string read_text_testonly(const std::string& path);
void write_bytes_testonly(const std::string& path, const Bytes& bytes);
void write_text_testonly(const std::string& path, const std::string& text);

// Dates the file at `path` (a link itself, not what it leads to) `back`
// before now. Ten minutes: as a writer killed long ago left it, which a
// sweep of leftovers takes at once instead of watching it for a writer it
// cannot see locked.
void age_testonly(const std::string& path, std::chrono::seconds back = std::chrono::minutes(10));

}  // namespace testkit
