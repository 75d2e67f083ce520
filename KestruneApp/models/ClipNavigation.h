// Stepping through the queue's clips from a preview: the inline previews,
// the inline player and the preview windows all walk the probed clips (the
// ones that can be previewed) in queue order.
#pragma once

#include <QUrl>
#include <functional>
#include <optional>

#include "KestruneCore/queue/CompressionQueue.h"

namespace kestrune {

// Where the shown clip stands among the clips that can be previewed, and how
// to step to its neighbours. An empty action means there is no neighbour.
struct PreviewNavigation {
  int position = 1;  // 1-based
  int count = 1;
  std::function<void()> previous;
  std::function<void()> next;
};

// The place of `clip` among the queue's probed clips, with steps that hand
// the neighbour's clip, as it is now, to `go`; none when the clip is not
// among them.
std::optional<PreviewNavigation> clipNavigation(const CompressionQueue& queue, const QUrl& clip,
                                                const std::function<void(const QUrl&)>& go);

// Whether a queue operation that made these changes can have moved a clip's
// place or neighbours: rows in, out or moved, clip facts (a probe) or a
// clip replaced.
bool changesNavigation(CompressionQueue::ItemChanges made);

}  // namespace kestrune
