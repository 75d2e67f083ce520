/*
 * Runs a program with the argument "serve" as a child whose standard input and output are pipes,
 * then trades newline-ended lines with it. The constructor leaves pid_ at -1 when a pipe or the
 * spawn fails. send writes to input_, and read_line reads output_ through buffer_, which keeps
 * bytes past the last newline between calls. Closing input before wait_exit lets the child see end
 * of input and exit. The destructor kills and reaps a child that is still recorded.
 */
#include "testkit/src/serve_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

extern char** environ;

namespace testkit {

ServeChild::ServeChild(const std::string& program, bool keep_output) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the child from inheriting the raw pipe ends; the dup2 copies on 0 and 1
  // drop that flag. A child holding the write end of its own input would never see end of input.
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"), nullptr};
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // After a failed spawn pid_ is reset so started() is false; the pipe ends are still stored and
  // the destructor closes them.
  if (spawned != 0) pid_ = -1;
  input_ = to_child[1];
  output_ = from_child[0];
  if (!keep_output) {
    ::close(output_);
    output_ = -1;
  }
}

ServeChild::~ServeChild() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

bool ServeChild::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(input_, bytes.data(), bytes.size());
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

std::optional<std::string> ServeChild::read_line() {
  for (;;) {
    // A complete line may already be in buffer_ from an earlier read, so it is checked before
    // polling.
    if (const std::size_t newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    pollfd ready{output_, POLLIN, 0};
    // Waits up to 60 seconds; on timeout or error any partial line stays in buffer_ for
    // leftover().
    if (::poll(&ready, 1, 60'000) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<std::string> ServeChild::request(const std::string& line) {
  if (!send(line + "\n")) return std::nullopt;
  return read_line();
}

void ServeChild::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

int ServeChild::wait_exit() {
  if (pid_ <= 0) return -1;
  // 600 checks 100 ms apart give the one-minute limit; a signal-ended child also gives -1.
  for (int i = 0; i < 600; ++i) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::usleep(100'000);
  }
  return -1;
}

}  // namespace testkit
