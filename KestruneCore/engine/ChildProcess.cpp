#include "KestruneCore/engine/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <vector>

#include "KestruneCore/platform/SystemError.h"
#include "common/child_start.hpp"

extern char** environ;

namespace kestrune {
namespace {

constexpr int kLowPriorityNice = 10;

// Low priority never raises a child above this process: an application
// started with nice 19 keeps its engines at 19 (root could set them to 10).
int lowPriorityNice() {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? std::max(own, kLowPriorityNice) : kLowPriorityNice;
}
// One the engine answers by stopping and removing its partial file.
constexpr int kParentDeathSignal = SIGTERM;
constexpr qsizetype kReadChunk = 64 * 1024;
// How often a wait looks at the child again where the kernel gives no process
// descriptor to wake it (before 5.3).
constexpr std::chrono::milliseconds kWaitTickWithoutPidfd{20};

#ifndef SYS_pidfd_open
constexpr long SYS_pidfd_open = 434;  // the same on every architecture
#endif

std::optional<ChildProcess::KernelAnswers>& standInKernel() {
  static std::optional<ChildProcess::KernelAnswers> answers;
  return answers;
}

ChildProcess::KernelAnswers askKernel() {
  ChildProcess::KernelAnswers answers;
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  answers.pidfdOpen = fd >= 0;
  if (fd >= 0) ::close(static_cast<int>(fd));
  utsname names{};
  if (::uname(&names) == 0) answers.release = names.release;
  return answers;
}

// A process descriptor wakes a poll as its process ends from Linux 5.3 on.
// 5.2 already gives one (CLONE_PIDFD), but a poll sees it readable at once,
// so a wait on it would spin until the child ends. pidfd_open came with the
// pollable ones; a kernel that refuses it (a seccomp filter may) still counts
// by its release.
bool waitsOnPidfd() {
  static const bool pollable = [] {
    const ChildProcess::KernelAnswers answers = standInKernel() ? *standInKernel() : askKernel();
    if (answers.pidfdOpen) return true;
    int major = 0;
    int minor = 0;
    if (std::sscanf(answers.release.c_str(), "%d.%d", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 3);
  }();
  return pollable;
}

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Keeps our descriptors away from 0, 1 and 2, so that moving them onto the
// standard streams in the child never overwrites one with another.
bool liftAboveStandard(int& fd) {
  if (fd > 2) return true;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  ::close(fd);
  fd = lifted;
  return true;
}

bool makePipe(int& readEnd, int& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = fds[0];
  writeEnd = fds[1];
  return liftAboveStandard(readEnd) && liftAboveStandard(writeEnd);
}

// The null device as a standard stream of the child.
bool openNull(int& fd, int flags) {
  fd = ::open("/dev/null", flags | O_CLOEXEC);
  return fd >= 0 && liftAboveStandard(fd);
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int millisecondsUntil(ChildProcess::Deadline deadline, std::chrono::milliseconds cap) {
  if (deadline == ChildProcess::forever()) return static_cast<int>(cap.count());
  const auto now = ChildProcess::Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::min(left, cap).count());
}

ChildProcess::ExitStatus decodeStatus(int raw) {
  if (WIFSIGNALED(raw)) return ChildProcess::ExitStatus::signaled(WTERMSIG(raw));
  return ChildProcess::ExitStatus::exited(WEXITSTATUS(raw));
}

// Null-terminated argument or environment vectors that live as long as this.
struct CStringVector {
  std::vector<QByteArray> storage;
  std::vector<char*> pointers;

  void add(QByteArray bytes) { storage.push_back(std::move(bytes)); }
  char** data() {
    pointers.clear();
    for (QByteArray& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

// Starts every child from one thread that lives as long as this process. The
// parent-death signal follows the thread that started the child, not the
// process: a helper started from a pool thread would die when that thread
// retires (an idle pool thread ends after half a minute), and a job's engine
// with it. The thread blocks every signal it can, and every one while it
// starts a child (common/child_start.hpp).
//
// A child shares this process's memory until it execs instead of copying its
// address space, whose cost a large application would pay in page faults on
// every thread afterwards.
class Launcher {
 public:
  static Launcher& instance() {
    // Never destroyed: it must serve until the process ends.
    static Launcher* const launcher = new Launcher;
    return *launcher;
  }

  struct Started {
    pid_t pid = -1;
    int pidfd = -1;  // -1 where the kernel gives none
  };

  // Starts the child on the launcher thread and returns once it has exec'd
  // or exited; the child, or the start's errno. The child's own errno, when
  // it failed, is in start.error.
  std::expected<Started, int> start(ChildStart& start) {
    Request request{&start, {}};
    std::future<std::expected<Started, int>> result = request.result.get_future();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(&request);
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  struct Request {
    ChildStart* start;
    std::promise<std::expected<Started, int>> result;
  };

  // The child's stack, one for all: the launcher starts one child at a time
  // and is suspended until it has exec'd or exited. Its lowest page is a guard.
  static constexpr std::size_t kStackBytes = 256 * 1024;

  Launcher() {
    void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) {
      stackError_ = errno;
    } else {
      ::mprotect(stack, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE);
      stackTop_ = static_cast<char*>(stack) + kStackBytes;
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] { serve(); }).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  [[noreturn]] void serve() {
    for (;;) {
      ChildStart* start = nullptr;
      std::promise<std::expected<Started, int>> result;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !requests_.empty(); });
        // Taken out: the caller's request may be gone once it has its answer.
        start = requests_.front()->start;
        result = std::move(requests_.front()->result);
        requests_.pop_front();
      }
      result.set_value(startOne(*start));
    }
  }

  std::expected<Started, int> startOne(ChildStart& start) {
    if (!stackTop_) return std::unexpected(stackError_);
    Started started;
    started.pid = start_sharing_memory(start, stackTop_, &started.pidfd);
    if (started.pid < 0) return std::unexpected(-started.pid);
    return started;
  }

  char* stackTop_ = nullptr;
  int stackError_ = ENOMEM;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request*> requests_;
};

// Blocks SIGPIPE for the calling thread while it writes into a pipe, and
// swallows a SIGPIPE the write caused, so a vanished reader is an error code.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_);
  }
  ~SigpipeGuard() {
    if (raised_ && !wasPending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void noteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipeSet_;
  sigset_t previous_;
  bool wasPending_ = false;
  bool raised_ = false;
};

}  // namespace

ChildProcess::~ChildProcess() {
  stopReaper();
  if (started()) {
    bool reaped;
    {
      std::lock_guard lock(reapMutex_);
      reaped = status_.has_value();
    }
    if (!reaped) {
      kill();
      int raw;
      while (::waitpid(static_cast<pid_t>(pid_), &raw, 0) < 0 && errno == EINTR) {}
    }
  }
  closeAll();
  closeFd(pidfd_);
}

std::expected<void, QString> ChildProcess::start(const Options& options) {
  if (started()) return std::unexpected(QStringLiteral("the process was already started"));
  if (options.input == Stream::inherit) {
    return std::unexpected(QStringLiteral("standard input is a pipe or the null device"));
  }
  maxLineBytes_ = std::max<qsizetype>(options.maxLineBytes, 1);
  maxErrorBytes_ = std::max<qsizetype>(options.maxErrorBytes, 0);

  const QByteArray program = QFile::encodeName(options.program);
  CStringVector argv;
  argv.add(program);
  for (const QString& argument : options.arguments) argv.add(QFile::encodeName(argument));
  CStringVector envp;
  const Environment environment = options.environment.value_or(currentEnvironment());
  for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
    envp.add(it.key() + '=' + it.value());
  }

  int childEnds[3] = {-1, -1, -1};
  auto fail = [&](int error) {
    for (int& fd : childEnds) closeFd(fd);
    closeAll();
    return std::unexpected(systemError(error));
  };
  if (options.input == Stream::pipe && !makePipe(childEnds[0], inFd_)) return fail(errno);
  if (options.output == Stream::pipe && !makePipe(outFd_, childEnds[1])) return fail(errno);
  if (options.error == Stream::pipe && !makePipe(errFd_, childEnds[2])) return fail(errno);
  const Stream modes[3] = {options.input, options.output, options.error};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stream::null &&
        !openNull(childEnds[target], target == 0 ? O_RDONLY : O_WRONLY))
      return fail(errno);
  }

  ChildStart child;
  child.program = program.constData();
  child.argv = argv.data();
  child.envp = envp.data();
  for (int target = 0; target < 3; ++target) child.streams[target] = childEnds[target];
  child.parent_death_signal = kParentDeathSignal;
  child.set_nice = options.lowPriority;
  if (options.lowPriority) child.nice = lowPriorityNice();
  // A child that catches the cancel signals unblocks them once its handler is in place.
  child.exec_mask = options.blockCancelSignals ? signal_bits({SIGINT, SIGTERM, SIGHUP}) : 0;
  const auto started = Launcher::instance().start(child);
  for (int& fd : childEnds) closeFd(fd);
  if (!started) return fail(started.error());
  if (child.error != 0) {
    // The child exited without exec: reap it and tell why.
    int ignored;
    while (::waitpid(started->pid, &ignored, 0) < 0 && errno == EINTR) {}
    if (started->pidfd >= 0) ::close(started->pidfd);
    return fail(child.error);
  }

  pid_ = started->pid;
  pidfd_ = started->pidfd;
  if (!waitsOnPidfd()) closeFd(pidfd_);
  for (int fd : {inFd_, outFd_, errFd_}) {
    if (fd >= 0) setNonBlocking(fd);
  }
  return {};
}

std::expected<void, QString> ChildProcess::writeAll(QByteArrayView data, Deadline deadline) {
  if (inFd_ < 0) return std::unexpected(systemError(EBADF));
  SigpipeGuard guard;
  qsizetype offset = 0;
  while (offset < data.size()) {
    const ssize_t n =
        ::write(inFd_, data.data() + offset, static_cast<size_t>(data.size() - offset));
    if (n > 0) {
      offset += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{inFd_, POLLOUT, 0};
      const int timeout = millisecondsUntil(deadline, std::chrono::milliseconds(INT_MAX));
      const int ready = ::poll(&pfd, 1, deadline == forever() ? -1 : timeout);
      if (ready == 0) return std::unexpected(systemError(ETIMEDOUT));
      if (ready < 0 && errno != EINTR) return std::unexpected(systemError(errno));
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EPIPE) guard.noteBrokenPipe();
    return std::unexpected(systemError(error));
  }
  return {};
}

void ChildProcess::closeInput() { closeFd(inFd_); }

ChildProcess::LineRead ChildProcess::readLine(Deadline deadline) {
  for (;;) {
    // A complete line may already be waiting.
    const qsizetype newline = lineBuffer_.indexOf('\n');
    if (skippingLongLine_) {
      if (newline >= 0) {
        lineBuffer_.remove(0, newline + 1);
        skippingLongLine_ = false;
        continue;
      }
      lineBuffer_.clear();
    } else if (newline >= 0) {
      if (newline > maxLineBytes_) {
        lineBuffer_.remove(0, newline + 1);
        return {LineRead::Status::tooLong, {}, {}};
      }
      LineRead read{LineRead::Status::line, lineBuffer_.left(newline), {}};
      lineBuffer_.remove(0, newline + 1);
      return read;
    } else if (lineBuffer_.size() > maxLineBytes_) {
      lineBuffer_.clear();
      skippingLongLine_ = true;
      return {LineRead::Status::tooLong, {}, {}};
    }

    if (outFd_ < 0) {
      if (skippingLongLine_) lineBuffer_.clear();
      return {LineRead::Status::endOfFile, {}, {}};
    }

    pollfd pfds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const nfds_t count = errFd_ >= 0 ? 2 : 1;
    const int timeout = deadline == forever()
                            ? -1
                            : millisecondsUntil(deadline, std::chrono::milliseconds(INT_MAX));
    const int ready = ::poll(pfds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {LineRead::Status::failed, {}, systemError(errno)};
    }
    if (ready == 0) {
      if (Clock::now() >= deadline) return {LineRead::Status::timedOut, {}, {}};
      continue;
    }
    if (count == 2 && pfds[1].revents != 0) drainError();
    if (pfds[0].revents == 0) continue;

    char chunk[kReadChunk];
    const ssize_t n = ::read(outFd_, chunk, sizeof chunk);
    if (n > 0) {
      lineBuffer_.append(chunk, n);
    } else if (n == 0) {
      closeFd(outFd_);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int error = errno;
      closeFd(outFd_);
      return {LineRead::Status::failed, {}, systemError(error)};
    }
  }
}

bool ChildProcess::drainError() {
  if (errFd_ < 0) return false;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(errFd_, chunk, sizeof chunk);
    if (n > 0) {
      appendError(chunk, n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    closeFd(errFd_);  // end of stream, or an error that ends it
    return false;
  }
}

void ChildProcess::appendError(const char* data, qsizetype size) {
  errorBuffer_.append(data, size);
  if (errorBuffer_.size() > maxErrorBytes_) {
    errorBuffer_.remove(0, errorBuffer_.size() - maxErrorBytes_);
  }
}

void ChildProcess::signal(int signo) {
  std::lock_guard lock(reapMutex_);
  if (pid_ > 0 && !status_) ::kill(static_cast<pid_t>(pid_), signo);
}

void ChildProcess::interrupt() { signal(SIGINT); }
void ChildProcess::kill() { signal(SIGKILL); }

std::optional<ChildProcess::ExitStatus> ChildProcess::tryWait() {
  std::lock_guard lock(reapMutex_);
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t result;
  do {
    result = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return std::nullopt;
  // A child that someone else reaped (SIGCHLD ignored) has no status left.
  status_ = result > 0 ? decodeStatus(raw) : ExitStatus::exited(-1);
  return status_;
}

std::optional<ChildProcess::ExitStatus> ChildProcess::waitUntil(Deadline deadline) {
  if (!started()) return std::nullopt;
  for (;;) {
    if (auto status = tryWait()) {
      drainError();
      return status;
    }
    if (deadline != forever() && Clock::now() >= deadline) return std::nullopt;
    // Wakes when the child ends, and keeps standard error flowing meanwhile,
    // so that a child that writes much of it while ending cannot stall on a
    // full pipe.
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
    const int errorIndex = static_cast<int>(count);
    if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
    int timeout = millisecondsUntil(deadline, kWaitTickWithoutPidfd);
    if (pidfd_ >= 0) {
      timeout = deadline == forever()
                    ? -1
                    : millisecondsUntil(deadline, std::chrono::milliseconds(INT_MAX));
    }
    const int ready = ::poll(count > 0 ? fds : nullptr, count, timeout);
    if (ready > 0 && errFd_ >= 0 && fds[errorIndex].revents != 0) drainError();
  }
}

void ChildProcess::reapWhenEnded() {
  if (!started() || reaper_.joinable()) return;
  {
    std::lock_guard lock(reapMutex_);
    if (status_) return;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return;
  reaperWake_ = wake;
  // Without a process descriptor (a kernel before 5.3) the watcher looks now
  // and then.
  reaper_ = std::thread([this, wake, pidfd = pidfd_] {
    for (;;) {
      pollfd fds[2] = {{wake, POLLIN, 0}, {pidfd, POLLIN, 0}};
      const int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[0].revents & POLLIN)) break;
      // Under reapMutex_: a signal sent meanwhile never reaches a recycled id.
      if (tryWait()) break;
    }
  });
}

void ChildProcess::stopReaper() {
  if (!reaper_.joinable()) return;
  const uint64_t one = 1;
  while (::write(reaperWake_, &one, sizeof one) < 0 && errno == EINTR) {}
  reaper_.join();
  closeFd(reaperWake_);
}

ChildProcess::ExitStatus ChildProcess::wait() {
  if (!started()) return ExitStatus::exited(-1);
  return *waitUntil(forever());
}

void ChildProcess::closeAll() {
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

void ChildProcess::standInKernel_testonly(KernelAnswers answers) {
  standInKernel() = std::move(answers);
}

ChildProcess::Environment ChildProcess::currentEnvironment() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const QByteArray text(*entry);
    const qsizetype equals = text.indexOf('=');
    if (equals <= 0) continue;
    environment.insert(text.left(equals), text.mid(equals + 1));
  }
  return environment;
}

}  // namespace kestrune
