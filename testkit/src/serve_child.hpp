// A request-line server (`quenby serve`) run as a child process over pipes,
// as the application runs it: one request line out, one reply line back.
// Used by the serve tests and the serve benchmark.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace testkit {

class ServeChild {
 public:
  // `program serve`. `keep_output` false closes our end of its standard
  // output at once.
  explicit ServeChild(const std::string& program, bool keep_output = true);
  ServeChild(const ServeChild&) = delete;
  ServeChild& operator=(const ServeChild&) = delete;
  // Kills a child that is still running.
  ~ServeChild();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to its standard input; false when it cannot.
  bool send(std::string_view bytes);

  // The next reply line without its newline; none at the end of output or
  // after a minute without one.
  std::optional<std::string> read_line();

  // `line` and a newline sent, and the reply line.
  std::optional<std::string> request(const std::string& line);

  void close_input();

  // Exit status after the input was closed; -1 when it did not exit normally
  // within a minute.
  int wait_exit();

  // Everything read after the last reply line.
  const std::string& leftover() const { return buffer_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace testkit
