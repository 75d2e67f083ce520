// The steps a child takes between its start and exec, for the application's
// children (which share its memory until they exec) and the engine's ffmpeg
// (forked), each with its own policies. Linux and glibc: clone with a pidfd
// through glibc's __clone, close_range, raw system calls.
//
// From its start to its exec the child makes direct system calls only: no C
// library function, so no sanitizer's interceptor (whose bookkeeping, in a
// child that shares memory, is the parent's: a ThreadSanitizer build lost its
// signal handlers that way), no lock, no allocation. It starts with every
// signal blocked, the C library's own included, and unblocks them only once
// every action is back at its default, so no handler of the parent ever runs
// in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>

namespace kestrune {

// Everything the child needs, made before it starts. Plain values only: the
// child reads them and writes nothing but `error`.
struct ChildStart {
  const char* program = nullptr;  // used as it is: no path search
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The descriptors that become standard input, output and error, each above
  // 2; -1 leaves that stream as the parent has it.
  int streams[3] = {-1, -1, -1};
  // The child gives up (ESRCH) when its parent has already gone by the time
  // its parent-death signal is in place.
  int parent_death_signal = 0;  // 0: none
  bool new_process_group = false;
  bool set_nice = false;
  int nice = 0;
  std::uint64_t exec_mask = 0;  // signals blocked at exec (see signal_bits)
  // A failed step's errno: written here (which the parent sees when the child
  // shares its memory) and into report_fd when there is one.
  int report_fd = -1;
  int error = 0;
};

// A signal set as the kernel takes it: bit n-1 for signal n.
std::uint64_t signal_bits(std::initializer_list<int> signals);

// Either way the child execs with no descriptor above 2: close_range marks
// them all close-on-exec, or where it cannot (kernels before 5.11) the child
// closes each one below the limit on open files (at most 65536), all but
// report_fd, which must be close-on-exec itself.
//
// A child that shares this process's memory until it execs or exits, on
// `stack_top` (the top of a stack of its own); the calling thread is
// suspended until then. The child's id, or -errno when it could not start;
// its own failure is in start.error. `pidfd` gets a process descriptor of it,
// or -1 where the kernel gives none.
pid_t start_sharing_memory(ChildStart& start, void* stack_top, int* pidfd);

// A forked child; its id, or -errno. A failure of the child reaches the
// parent only through start.report_fd.
pid_t start_forked(ChildStart& start);

}  // namespace kestrune
