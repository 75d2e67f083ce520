// Giving freed memory back to the system. glibc's allocator keeps the pages
// of freed blocks for reuse, so after a large queue or many thumbnails are
// dropped the process would stay at its peak size with nothing in it.
#pragma once

#include <QtGlobal>

namespace kestrune {

class CompressionQueue;

namespace MemoryTrim {

// Returns the free pages at the top of every heap and the unused pages inside
// them to the system now. False where the allocator offers no such call.
bool releaseFreed();

// One releaseFreed() after the current event has been handled (when whatever
// dropped the memory has also freed what hangs off it), however often asked.
void releaseSoon();

// Asks for a release whenever the queue shrinks by `minimumDrop` items or
// more at once (a Clear Finished of a large batch).
void followQueue(const CompressionQueue& queue, qsizetype minimumDrop = 64);

// Off: releaseFreed() does nothing (benchmarks measure the difference).
void setEnabled(bool enabled);

// The process's resident size in KiB (-1 when unknown), for measurements.
long residentKiB();

}  // namespace MemoryTrim
}  // namespace kestrune
