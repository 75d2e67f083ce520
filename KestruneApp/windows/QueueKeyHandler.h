// What the main window's queue keys do: arrows move a cursor and select,
// Shift+arrows extend a range from the anchor, Delete removes the selection,
// Return previews the one selected clip, letters switch layout and format.
// One function over the window's selection state, which it rewrites; what it
// does to the queue and the window (switch the format, remove, preview) goes
// through the callbacks the window supplies, so a table of cases can test it
// with callbacks that only record.
#pragma once

#include <QList>
#include <QSet>
#include <QUuid>
#include <functional>
#include <optional>

#include "KestruneApp/input/KeyMaps.h"
#include "KestruneApp/models/ViewSettings.h"
#include "KestruneCore/settings/DevelopSetting.h"

namespace kestrune {

// The main window's interaction state that the keys read and write. Clicks
// change selection and anchor; only the keys write the cursor.
struct QueueKeyState {
  QSet<QUuid> selection;
  std::optional<QUuid> anchor;
  std::optional<QUuid> cursor;
  QueueLayout layout = QueueLayout::list;
  int gridColumns = 1;

  friend bool operator==(const QueueKeyState&, const QueueKeyState&) = default;
};

struct QueueKeyContext {
  QList<QUuid> items;        // the queue's item ids in queue order
  QSet<QUuid> previewable;   // ids whose clip info is known
  bool previewOpen = false;  // an inline preview handles its own keys
  bool hasPreviewEngine = false;
  std::function<bool(OutputFormat)> switchFormat;  // false during a run
  std::function<void(const QSet<QUuid>&)> remove;  // keeps a running item
  std::function<void(const QUuid&)> preview;       // the window's preview action
};

// Applies one command; true when it was consumed (the event then stops).
bool handleQueueKey(QueueKey key, QueueKeyState& state, const QueueKeyContext& context);

}  // namespace kestrune
