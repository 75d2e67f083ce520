#include "KestruneApp/models/ClipNavigation.h"

#include <QList>

namespace kestrune {

std::optional<PreviewNavigation> clipNavigation(const CompressionQueue& queue, const QUrl& clip,
                                                const std::function<void(const QUrl&)>& go) {
  QList<QUrl> clips;
  for (const QueueItem& item : queue.items()) {
    if (item.info) clips.append(item.source);
  }
  const qsizetype index = clips.indexOf(clip);
  if (index < 0) return std::nullopt;
  PreviewNavigation navigation;
  navigation.position = static_cast<int>(index + 1);
  navigation.count = static_cast<int>(clips.size());
  if (index >= 1) navigation.previous = [go, to = clips.at(index - 1)] { go(to); };
  if (index + 1 < clips.size()) navigation.next = [go, to = clips.at(index + 1)] { go(to); };
  return navigation;
}

bool changesNavigation(CompressionQueue::ItemChanges made) {
  using C = CompressionQueue::ItemChange;
  return made.testAnyFlags(C::inserted | C::removed | C::moved | C::info | C::other);
}

}  // namespace kestrune
