// How the process's allocator treats the codec's frame-sized buffers. Each
// frame allocates buffers of several megabytes and frees them again; handed
// back to the system each time, they come back as fresh pages whose faults
// cost as much as the decode and serialise the workers on the kernel's
// address-space lock. Kept in the heap, they are reused.
#pragma once

namespace marlet::heap {

enum class Use {
  // Command runs over whole clips: the heap keeps at most 64 MB free, so
  // memory stays close to what the workers hold at once.
  batch,
  // Long-lived processes that reuse the same few buffers request after
  // request (the preview server, the export): free memory is kept.
  steady,
};

// Sets the allocator up for `use`; a no-op outside glibc.
void keep_frame_buffers(Use use);

}  // namespace marlet::heap
