#include <benchmark/benchmark.h>

#include "heap.hpp"

// The engine's allocator settings, so the figures are the engine's.
int main(int argc, char** argv) {
  marlet::heap::keep_frame_buffers(marlet::heap::Use::batch);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
