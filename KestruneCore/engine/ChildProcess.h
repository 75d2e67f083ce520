// One child process with optional pipes on its standard streams.
//
// Two kinds of users share it:
// - short commands and engine jobs: start, read standard output line by line
//   until it ends (standard error is collected on the side), interrupt on
//   Stop, then wait for the exit status;
// - a long-lived helper: write one request line to standard input, read one
//   reply line with a deadline, and kill, reap and start a new process when
//   the old one died or hangs.
//
// The child is started from an argument vector only (no shell, no PATH
// search), with the given or the parent's environment. Every descriptor the
// parent makes is close-on-exec, and the child gets only its three standard
// streams; its signal mask is empty and every signal has its default action,
// so an application that ignores SIGPIPE or SIGINT does not hand that on.
// A low-priority child runs at nice 10, or at this process's own nice value
// when that is higher, from its first instruction.
//
// Every child ends with this process, however it ends (kill -9 included): it
// gets SIGTERM, which the engine answers by stopping and removing its
// partial file. The signal follows the thread that started the child, so
// children are started by one thread that lives as long as the process, never
// by the caller's (a pool thread may retire while its child still serves).
// A child shares this process's memory until it execs instead of copying its
// address space: the copy would cost every thread of a large application a
// page fault for each page it writes afterwards. Until it execs it makes
// direct system calls only (common/child_start.hpp), so it starts alike in a
// sanitizer's build.
//
// Threads: interrupt(), kill() and pid() may be called from any thread, also
// while another thread is inside readLine() or wait(). Every other member is
// meant for one thread at a time (the one that owns the object).
//
// The destructor kills (SIGKILL) and reaps a child that was not reaped yet.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kestrune {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;
  // Name to value, as bytes (environment entries need not be UTF-8).
  using Environment = QMap<QByteArray, QByteArray>;

  // Where a standard stream goes. Standard input may only be a pipe or null.
  enum class Stream { pipe, null, inherit };

  struct Options {
    QString program;                         // the executable's path, used as it is
    QStringList arguments;                   // after the program name
    std::optional<Environment> environment;  // absent: the parent's
    Stream input = Stream::null;
    Stream output = Stream::pipe;
    Stream error = Stream::pipe;
    bool lowPriority = false;  // nice 10, or the parent's nice value if higher
    // SIGINT, SIGTERM and SIGHUP start blocked, for a child that unblocks
    // them once its handler is in place: one sent in its first milliseconds
    // then waits for the handler instead of killing it.
    bool blockCancelSignals = false;
    // A standard-output line longer than this is reported as tooLong and
    // skipped up to its line feed, so a runaway child cannot fill memory.
    qsizetype maxLineBytes = 1 << 20;
    // Standard error keeps its last this many bytes.
    qsizetype maxErrorBytes = 1 << 20;
  };

  struct ExitStatus {
    enum class Kind { exited, signaled };
    Kind kind = Kind::exited;
    int code = 0;  // the exit code, or the signal number

    static ExitStatus exited(int c) { return {Kind::exited, c}; }
    static ExitStatus signaled(int s) { return {Kind::signaled, s}; }
    bool exitedWith(int c) const { return kind == Kind::exited && code == c; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
  };

  struct LineRead {
    enum class Status { line, endOfFile, timedOut, tooLong, failed };
    Status status = Status::failed;
    QByteArray line;  // without its line feed; only for `line`
    QString error;    // only for `failed`
  };

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child; once per object. Fails with the system's description
  // (for example a missing or non-executable program).
  std::expected<void, QString> start(const Options& options);

  bool started() const { return pid_ > 0; }
  qint64 pid() const { return pid_; }

  // Writes all of `data` to standard input, waiting at most until the
  // deadline. A child that has gone away gives an error (never SIGPIPE).
  std::expected<void, QString> writeAll(QByteArrayView data, Deadline deadline = forever());
  // Closes standard input, so the child sees its end.
  void closeInput();

  // The next complete standard-output line. While it waits it also collects
  // standard error. At the end of the stream, bytes after the last line feed
  // are not a line: they stay in unterminatedOutput().
  LineRead readLine(Deadline deadline = forever());
  // Bytes after the last line feed once standard output has ended.
  QByteArray unterminatedOutput() const { return lineBuffer_; }

  // Standard error collected so far (its last maxErrorBytes bytes).
  QByteArray errorOutput() const { return errorBuffer_; }

  // SIGINT / SIGKILL, only while the child has not been reaped. Any thread.
  void interrupt();
  void kill();

  // Reaps the child if it has ended; never blocks.
  std::optional<ExitStatus> tryWait();
  // Waits until the child has ended, collecting standard error meanwhile;
  // wakes as it ends.
  ExitStatus wait();
  // The same with a deadline; nothing when the child is still running then.
  std::optional<ExitStatus> waitUntil(Deadline deadline);

  // Reaps the child from a watcher thread as soon as it ends, so a child
  // that dies while nobody waits for it leaves no zombie behind. Its status
  // is kept for tryWait() and wait(). Once, after start().
  void reapWhenEnded();

  // What decides, once per process, whether a wait sleeps on the child's
  // process descriptor or looks at the child now and then: whether
  // pidfd_open answers, and the kernel's release. A test stands in for
  // another kernel with its own answers, before the first start.
  struct KernelAnswers {
    bool pidfdOpen = false;
    std::string release;
  };
  static void standInKernel_testonly(KernelAnswers answers);

  static Deadline forever() { return Deadline::max(); }
  static Deadline after(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

  // The environment of this process.
  static Environment currentEnvironment();

 private:
  void signal(int signo);
  // Reads what standard error holds now; false once it has ended.
  bool drainError();
  void appendError(const char* data, qsizetype size);
  void closeAll();
  void stopReaper();

  qint64 pid_ = -1;
  // Readable once the child has ended: what a wait sleeps on. -1 where the
  // kernel gives none that a poll can wait on (before 5.3).
  int pidfd_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  qsizetype maxLineBytes_ = 0;
  qsizetype maxErrorBytes_ = 0;
  QByteArray lineBuffer_;
  bool skippingLongLine_ = false;
  QByteArray errorBuffer_;

  // Guards reaping against signals sent from other threads, so that a
  // signal never reaches a recycled process id.
  mutable std::mutex reapMutex_;
  std::optional<ExitStatus> status_;

  std::thread reaper_;
  int reaperWake_ = -1;  // an eventfd that stops the watcher thread
};

}  // namespace kestrune
