#include "cli.hpp"
#include "heap.hpp"

int main(int argc, char** argv) {
  marlet::heap::keep_frame_buffers(marlet::heap::Use::batch);
  return quenby::run(argc, argv);
}
