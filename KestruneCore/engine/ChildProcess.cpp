#include "KestruneCore/engine/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <vector>

#include "KestruneCore/platform/SystemError.h"

extern char** environ;

namespace kestrune {
namespace {

constexpr int kLowPriorityNice = 10;
constexpr int kParentDeathSignal = SIGTERM;
// Descriptors closed one by one where close_range cannot mark them (kernels
// before 5.11).
constexpr int kFallbackMaxFd = 4096;
constexpr qsizetype kReadChunk = 64 * 1024;
// How often a wait looks at the child again when nothing else wakes it.
constexpr std::chrono::milliseconds kWaitTick{20};
#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1u << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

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

// The descriptors the child gets as its standard streams; -1 means the null
// device (for a stream asked to be null) or nothing to do (inherit).
struct ChildStreams {
  int fd[3] = {-1, -1, -1};
  ChildProcess::Stream mode[3];
};

// The signal mask the child starts with: empty, or the cancel signals held
// until a child that catches them has installed its handler.
sigset_t startMask(bool blockCancelSignals) {
  sigset_t mask;
  sigemptyset(&mask);
  if (blockCancelSignals)
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&mask, signo);
  return mask;
}

// Everything a child needs between its start and exec, prepared before it
// starts. The child shares this process's memory until exec (no copy of the
// address space, whose cost a large application would pay in page faults on
// every thread afterwards), so it only makes raw, async-signal-safe calls,
// allocates nothing and touches no memory but this plan and its own stack.
struct StartPlan {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  ChildStreams streams;
  sigset_t mask;
  struct sigaction defaultAction;
  bool lowPriority = false;
  pid_t parent = -1;  // this process, as the child must find it
  // The child's errno when it fails before or at exec. Read once the child
  // has exec'd or exited: until then the launcher is suspended.
  int error = 0;
};

// The child's code is not instrumented: a sanitizer's bookkeeping in it would
// write into the parent's memory.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void failInChild(StartPlan& plan,
                                                                                   int error) {
  plan.error = error;
  ::_exit(127);
}

// Runs in the child on its own stack, with the launcher thread's signal mask
// (every signal blocked): no handler of ours can run before the defaults are
// back. errno here is the launcher thread's, which is suspended meanwhile.
__attribute__((no_sanitize("address", "undefined"))) int execChild(void* argument) {
  StartPlan& plan = *static_cast<StartPlan*>(argument);
  // Ends with this process however it ends (kill -9 included). The signal
  // is one the engine answers by stopping and removing its partial file.
  ::prctl(PR_SET_PDEATHSIG, kParentDeathSignal);
  // The parent may have gone before the line above took effect.
  if (::getppid() != plan.parent) failInChild(plan, ESRCH);
  for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &plan.defaultAction, nullptr);
  if (plan.lowPriority) ::setpriority(PRIO_PROCESS, 0, kLowPriorityNice);
  for (int target = 0; target < 3; ++target) {
    int source = plan.streams.fd[target];
    if (plan.streams.mode[target] == ChildProcess::Stream::null) {
      source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    }
    if (source >= 0 && ::dup2(source, target) < 0) failInChild(plan, errno);
  }
  // Whatever another thread opened without close-on-exec stays ours.
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) != 0) {
    for (int fd = 3; fd < kFallbackMaxFd; ++fd) ::close(fd);
  }
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  failInChild(plan, errno);
}

// Starts every child from one thread that lives as long as this process. The
// parent-death signal follows the thread that started the child, not the
// process: a helper started from a pool thread would die when that thread
// retires (an idle pool thread ends after half a minute), and a job's engine
// with it. The thread blocks every signal, so the children start with them
// blocked.
class Launcher {
 public:
  static Launcher& instance() {
    // Never destroyed: it must serve until the process ends.
    static Launcher* const launcher = new Launcher;
    return *launcher;
  }

  // Starts the child on the launcher thread and returns once it has exec'd
  // or exited; the child's id, or the start's errno. The child's own errno,
  // when it failed, is in plan.error.
  std::expected<pid_t, int> start(StartPlan& plan) {
    Request request{&plan, {}};
    std::future<std::expected<pid_t, int>> result = request.result.get_future();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(&request);
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  struct Request {
    StartPlan* plan;
    std::promise<std::expected<pid_t, int>> result;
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
      StartPlan* plan = nullptr;
      std::promise<std::expected<pid_t, int>> result;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !requests_.empty(); });
        // Taken out: the caller's request may be gone once it has its answer.
        plan = requests_.front()->plan;
        result = std::move(requests_.front()->result);
        requests_.pop_front();
      }
      result.set_value(startOne(*plan));
    }
  }

  std::expected<pid_t, int> startOne(StartPlan& plan) {
    if (!stackTop_) return std::unexpected(stackError_);
    plan.error = 0;
    // Shares our memory and suspends this thread until the child has exec'd
    // or exited; the child's id is ours to wait for, as with fork.
    const pid_t pid = ::clone(execChild, stackTop_, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    // Only a failed clone leaves errno to us: a child that ran wrote its own
    // into this thread's errno.
    if (pid < 0) return std::unexpected(errno);
    return pid;
  }

  char* stackTop_ = nullptr;
  int stackError_ = ENOMEM;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request*> requests_;
};

// Starts the child and waits until it has exec'd the program or failed to.
std::expected<pid_t, int> startChild(const char* program, char** argv, char** envp,
                                     const ChildStreams& streams, const sigset_t& mask,
                                     bool lowPriority) {
  StartPlan plan;
  plan.program = program;
  plan.argv = argv;
  plan.envp = envp;
  plan.streams = streams;
  plan.mask = mask;
  std::memset(&plan.defaultAction, 0, sizeof plan.defaultAction);
  plan.defaultAction.sa_handler = SIG_DFL;
  plan.lowPriority = lowPriority;
  plan.parent = ::getpid();
  const auto pid = Launcher::instance().start(plan);
  if (!pid) return pid;
  if (plan.error != 0) {
    // The child exited without exec: reap it and tell why.
    int ignored;
    while (::waitpid(*pid, &ignored, 0) < 0 && errno == EINTR) {}
    return std::unexpected(plan.error);
  }
  return pid;
}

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

  ChildStreams streams;
  streams.mode[0] = options.input;
  streams.mode[1] = options.output;
  streams.mode[2] = options.error;
  int childEnds[3] = {-1, -1, -1};
  auto fail = [&](int error) {
    for (int& fd : childEnds) closeFd(fd);
    closeAll();
    return std::unexpected(systemError(error));
  };
  if (options.input == Stream::pipe && !makePipe(childEnds[0], inFd_)) return fail(errno);
  if (options.output == Stream::pipe && !makePipe(outFd_, childEnds[1])) return fail(errno);
  if (options.error == Stream::pipe && !makePipe(errFd_, childEnds[2])) return fail(errno);
  for (int i = 0; i < 3; ++i) streams.fd[i] = childEnds[i];

  const sigset_t mask = startMask(options.blockCancelSignals);
  const auto pid =
      startChild(program.constData(), argv.data(), envp.data(), streams, mask, options.lowPriority);
  for (int& fd : childEnds) closeFd(fd);
  if (!pid) return fail(pid.error());

  pid_ = *pid;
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
    const int timeout = millisecondsUntil(deadline, kWaitTick);
    if (timeout == 0 && Clock::now() >= deadline) return std::nullopt;
    // Keep standard error flowing, so a child that writes much of it while
    // ending cannot stall on a full pipe.
    if (errFd_ >= 0) {
      pollfd pfd{errFd_, POLLIN, 0};
      if (::poll(&pfd, 1, timeout) > 0) drainError();
    } else {
      ::poll(nullptr, 0, timeout);
    }
  }
}

void ChildProcess::reapWhenEnded() {
  if (!started() || reaper_.joinable()) return;
  int pidfd = -1;
  {
    // Only while the child is unreaped does its id still name it.
    std::lock_guard lock(reapMutex_);
    if (status_) return;
    // Without a process descriptor (an old kernel) the watcher looks now and then.
    pidfd = int(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid_), 0));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    if (pidfd >= 0) ::close(pidfd);
    return;
  }
  reaperWake_ = wake;
  reaper_ = std::thread([this, wake, pidfd] {
    for (;;) {
      pollfd fds[2] = {{wake, POLLIN, 0}, {pidfd, POLLIN, 0}};
      const int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[0].revents & POLLIN)) break;
      // Under reapMutex_: a signal sent meanwhile never reaches a recycled id.
      if (tryWait()) break;
    }
    if (pidfd >= 0) ::close(pidfd);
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
