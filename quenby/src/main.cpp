#include <malloc.h>

#include "cli.hpp"

int main(int argc, char** argv) {
  // Frame buffers of several MB are freed and allocated again for every
  // frame and candidate. Kept in the heap rather than mapped and unmapped
  // each time, they are reused without fresh page faults, which cost a third
  // of the CPU time of a compress otherwise. Fewer arenas, and heaps trimmed
  // past 64 MB of free space, keep the memory held on to close to what the
  // workers need at once, however long the clip.
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_ARENA_MAX, 8);
  return quenby::run(argc, argv);
}
