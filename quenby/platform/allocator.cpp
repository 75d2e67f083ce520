// Linked into the engine and the benchmarks together with oneTBB's allocator
// (see the top-level CMakeLists.txt).
#include <oneapi/tbb/scalable_allocator.h>

namespace {

// oneTBB's allocator hands buffers above its "huge" size back to the system
// when they are freed, and the next frame pays for them again in page
// faults: the preview server's first develop of a frame took 150 ms instead
// of 25, a σ compress 50 % longer. Kept from 1 MiB up, the frame-sized
// buffers are reused; what is held stays what the workers use at once.
const int kKeepFrameBuffers = scalable_allocation_mode(TBBMALLOC_SET_HUGE_SIZE_THRESHOLD, 1 << 20);

}  // namespace
