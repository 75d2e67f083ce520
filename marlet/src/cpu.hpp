// What the processor offers the engine's kernels, asked in this one place.
// A build with MARLET_PORTABLE_KERNELS defined (the thread-checked one) has
// only the portable forms: no run-time selectors, no AVX2 code.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(MARLET_PORTABLE_KERNELS)
// Kernels with a wide form for processors with AVX2 and FMA.
#define MARLET_WIDE_KERNELS 1
#endif

namespace marlet::cpu {

// Which form of a kernel runs.
enum class Kernel { portable, wide };

// The widest form this processor runs: wide with AVX2 and FMA (asked once),
// portable elsewhere and in a portable-only build.
Kernel best();

// The form the requantizer's rows take: best() unless chosen otherwise.
Kernel requantizer();

// Makes the requantizer's rows take `kernel` from now on, so that tests can
// run both. The wide form is taken only where best() is wide; returns
// whether the choice holds.
bool choose_requantizer(Kernel kernel);

}  // namespace marlet::cpu
