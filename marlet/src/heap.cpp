#include "heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace marlet::heap {

void keep_frame_buffers(Use use) {
#if defined(__GLIBC__)
  switch (use) {
    case Use::batch:
      mallopt(M_MMAP_THRESHOLD, 512 << 20);
      mallopt(M_TRIM_THRESHOLD, 64 << 20);
      mallopt(M_ARENA_MAX, 8);
      break;
    case Use::steady:
      // The export's rgb48 frames (tens of MB) are reused by the pipeline
      // itself; only the codec's buffers need keeping.
      mallopt(M_MMAP_THRESHOLD, 32 << 20);
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
      mallopt(M_TOP_PAD, 64 << 20);
      break;
  }
#else
  (void)use;
#endif
}

}  // namespace marlet::heap
