#include "common/child_start.hpp"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

// glibc's own name for clone, the same code: no sanitizer intercepts it, while
// ThreadSanitizer's clone runs its fork bookkeeping in the child, on the
// parent's memory when the child shares it.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

// The child's code: no sanitizer's checks or bookkeeping, nor the fuzzers'
// coverage counters, all of which call into their run-time or write into
// memory the child may share with its parent.
#if defined(__clang__)
#define KESTRUNE_UNINSTRUMENTED \
  __attribute__((disable_sanitizer_instrumentation, no_sanitize("address", "undefined", "thread", "coverage")))
#else
#define KESTRUNE_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "thread")))
#endif

namespace kestrune {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1u << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif
#ifndef CLONE_PIDFD
constexpr int kClonePidfd = 0x1000;
#else
constexpr int kClonePidfd = CLONE_PIDFD;
#endif

constexpr int kSignals = 64;  // the kernel's, the C library's own included
constexpr long kSignalSetBytes = sizeof(std::uint64_t);
constexpr int kChildFailed = 127;
// The kernel's sigaction with the default action: all zero, as long as the
// largest layout (handler, flags, restorer, mask).
constexpr unsigned long kDefaultAction[4] = {};

// A system call made right here, without the C library (nothing to intercept,
// no errno): the result, or -errno.
#if defined(__x86_64__)
[[gnu::always_inline]] KESTRUNE_UNINSTRUMENTED inline long direct(long number, long a = 0, long b = 0, long c = 0,
                                                                  long d = 0) {
  register long r10 __asm__("r10") = d;
  long result;
  __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
[[gnu::always_inline]] KESTRUNE_UNINSTRUMENTED inline long direct(long number, long a = 0, long b = 0, long c = 0,
                                                                  long d = 0) {
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
#else
// Elsewhere the C library's syscall(), which no sanitizer intercepts; its
// errno is the starting thread's, which is suspended meanwhile.
[[gnu::always_inline]] KESTRUNE_UNINSTRUMENTED inline long direct(long number, long a = 0, long b = 0, long c = 0,
                                                                  long d = 0) {
  const long result = ::syscall(number, a, b, c, d);
  return result < 0 ? -errno : result;
}
#endif

// What the start routine adds to the caller's ChildStart, taken in the parent
// before the child starts.
struct Launch {
  ChildStart* start;
  pid_t parent;          // this process
  int descriptor_bound;  // the fallback closes descriptors below this
};

template <typename T>
[[gnu::always_inline]] KESTRUNE_UNINSTRUMENTED inline long word(T* pointer) {
  return reinterpret_cast<long>(pointer);
}

// The child's report: the one write into memory it may share with its parent.
[[noreturn]] KESTRUNE_UNINSTRUMENTED void failInChild(ChildStart& start, long result) {
  const int error = static_cast<int>(-result);
  start.error = error;
  if (start.report_fd >= 0) direct(SYS_write, start.report_fd, word(&error), sizeof error);
  for (;;) direct(SYS_exit_group, kChildFailed);
}

// Not instrumented by any sanitizer, and only direct system calls: see the
// header. Every signal is blocked on entry.
[[noreturn]] KESTRUNE_UNINSTRUMENTED void runChild(const Launch& launch) {
  ChildStart& start = *launch.start;
  long result = 0;
  // Before anything can signal its group.
  if (start.new_process_group && (result = direct(SYS_setpgid, 0, 0)) < 0) failInChild(start, result);
  if (start.parent_death_signal != 0) {
    direct(SYS_prctl, PR_SET_PDEATHSIG, start.parent_death_signal);
    // The parent may have gone before the line above took effect.
    if (direct(SYS_getppid) != launch.parent) failInChild(start, -ESRCH);
  }
  // An ignored signal would stay ignored across exec; a caught one must not
  // reach the parent's handler here. SIGKILL and SIGSTOP refuse, harmlessly.
  for (long signo = 1; signo <= kSignals; ++signo)
    direct(SYS_rt_sigaction, signo, word(kDefaultAction), 0, kSignalSetBytes);
  if (start.set_nice) direct(SYS_setpriority, PRIO_PROCESS, 0, start.nice);
  for (int target = 0; target < 3; ++target) {
    const int source = start.streams[target];
    if (source >= 0 && (result = direct(SYS_dup3, source, target, 0)) < 0) failInChild(start, result);
  }
  // Whatever another thread opened without close-on-exec stays the parent's.
  if (direct(SYS_close_range, 3, static_cast<long>(~0u), kCloseRangeCloexec) != 0)
    for (int fd = 3; fd < launch.descriptor_bound; ++fd)
      if (fd != start.report_fd) direct(SYS_close, fd);
  direct(SYS_rt_sigprocmask, SIG_SETMASK, word(&start.exec_mask), 0, kSignalSetBytes);
  result = direct(SYS_execve, word(start.program), word(start.argv), word(start.envp));
  failInChild(start, result);
}

KESTRUNE_UNINSTRUMENTED int cloneEntry(void* launch) { runChild(*static_cast<const Launch*>(launch)); }

// Blocks every signal of the calling thread, the C library's own included
// (sigfillset leaves those out), and puts its mask back at the end.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const std::uint64_t all = ~std::uint64_t{0};
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous_, kSignalSetBytes);
  }
  ~AllSignalsBlocked() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, kSignalSetBytes); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  std::uint64_t previous_ = 0;
};

// Where the fallback stops closing: the limit on open files, which every
// descriptor lies below unless it was opened under a higher limit; at most
// 65536, one system call each.
int descriptorBound() {
  constexpr rlim_t kMost = 1 << 16;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return static_cast<int>(kMost);
  return static_cast<int>(std::min(limit.rlim_cur, kMost));
}

Launch prepare(ChildStart& start) {
  start.error = 0;
  return {&start, ::getpid(), descriptorBound()};
}

}  // namespace

std::uint64_t signal_bits(std::initializer_list<int> signals) {
  std::uint64_t bits = 0;
  for (const int signo : signals)
    if (signo >= 1 && signo <= kSignals) bits |= std::uint64_t{1} << (signo - 1);
  return bits;
}

pid_t start_sharing_memory(ChildStart& start, void* stack_top, int* pidfd) {
  *pidfd = -1;
  // The child reads it here, on this stack: this thread is suspended until
  // the child has exec'd or exited.
  Launch launch = prepare(start);
  AllSignalsBlocked blocked;
  // A kernel before 5.2 ignores CLONE_PIDFD and leaves *pidfd alone.
  const int pid = __clone(cloneEntry, stack_top, CLONE_VM | CLONE_VFORK | kClonePidfd | SIGCHLD, &launch, pidfd);
  return pid < 0 ? -errno : pid;
}

pid_t start_forked(ChildStart& start) {
  const Launch launch = prepare(start);
  AllSignalsBlocked blocked;
  const pid_t pid = ::fork();
  if (pid == 0) runChild(launch);
  return pid < 0 ? -errno : pid;
}

}  // namespace kestrune
