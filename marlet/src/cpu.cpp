/*
 * Picks which form of a kernel runs: best() asks once whether AVX2 and FMA are present and keeps
 * the answer, while the requantizer's form lives in an atomic that starts at best() and
 * choose_requantizer may switch.
 */
#include "marlet/src/cpu.hpp"

#include <atomic>

namespace marlet::cpu {

namespace {

Kernel detect() {
#if defined(MARLET_WIDE_KERNELS)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Kernel::wide;
#endif
  return Kernel::portable;
}

std::atomic<Kernel>& requantizer_choice() {
  static std::atomic<Kernel> choice{best()};
  return choice;
}

}  // namespace

Kernel best() {
  static const Kernel kernel = detect();
  return kernel;
}

Kernel requantizer() { return requantizer_choice().load(std::memory_order_relaxed); }

bool choose_requantizer(Kernel kernel) {
  if (kernel == Kernel::wide && best() != Kernel::wide) return false;
  requantizer_choice().store(kernel, std::memory_order_relaxed);
  return true;
}

}  // namespace marlet::cpu
