#include "KestruneApp/windows/QueueKeyHandler.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kestrune {
namespace {

using K = QueueKey;
constexpr int kNone = -1;
constexpr QueueLayout kList = QueueLayout::list;
constexpr QueueLayout kGrid = QueueLayout::grid;

// Queue positions stand for ids in the table.
struct KeyCase {
  const char* name;
  int count;                       // items in the queue
  QueueLayout layout;
  int columns;
  std::initializer_list<int> selection;
  int anchor, cursor;
  std::initializer_list<K> keys;   // pressed in order; the last one's result is checked
  bool consumed;
  std::initializer_list<int> wantSelection;
  int wantAnchor, wantCursor;
  QueueLayout wantLayout = kList;
  bool running = false;            // switchFormat refuses
  bool hasEngine = true;
  bool previewOpen = false;
  const char* wantCalls = "";      // what reached the queue and the window
};

const KeyCase kCases[] = {
    // Moving in the list.
    {"down from the last item stays", 4, kList, 1, {3}, 3, 3, {K::down}, true, {3}, 3, 3},
    {"nothing set: down takes the first", 4, kList, 1, {}, kNone, kNone, {K::down}, true, {0}, 0, 0},
    {"nothing set: up takes the last", 4, kList, 1, {}, kNone, kNone, {K::up}, true, {3}, 3, 3},
    {"click then down moves from the anchor", 8, kList, 1, {5}, 5, kNone, {K::down}, true, {6}, 6, 6},
    {"a later click leaves the cursor: down moves from it", 8, kList, 1, {5}, 5, 2, {K::down}, true, {3}, 3, 3},
    {"a cursor that left the queue falls back to the anchor", 8, kList, 1, {4}, 4, 99, {K::up}, true, {3}, 3, 3},
    {"no cursor, no anchor: the first selected", 8, kList, 1, {6, 2}, kNone, kNone, {K::down}, true, {3}, 3, 3},
    {"up at the top stays", 3, kList, 1, {0}, 0, 0, {K::up}, true, {0}, 0, 0},
    {"right in the list is not taken", 4, kList, 1, {1}, 1, 1, {K::right}, false, {1}, 1, 1},
    {"shift-right in the list is not taken", 4, kList, 1, {1}, 1, 1, {K::extendRight}, false, {1}, 1, 1},
    {"arrows on an empty queue", 0, kList, 1, {}, kNone, kNone, {K::down}, false, {}, kNone, kNone},
    // Moving in the grid: clamping does not keep the column.
    {"grid down to the last item", 8, kGrid, 3, {6}, 6, 6, {K::down}, true, {7}, 7, 7, kGrid},
    {"grid down again stays", 8, kGrid, 3, {6}, 6, 6, {K::down, K::down}, true, {7}, 7, 7, kGrid},
    {"grid up from the first row goes to 0", 8, kGrid, 4, {2}, 2, 2, {K::up}, true, {0}, 0, 0, kGrid},
    {"grid right", 8, kGrid, 4, {2}, 2, 2, {K::right}, true, {3}, 3, 3, kGrid},
    {"grid left", 8, kGrid, 4, {2}, 2, 2, {K::left}, true, {1}, 1, 1, kGrid},
    // Extending.
    {"shift-down three times from 2", 8, kList, 1, {1}, 1, 1,
     {K::down, K::extendDown, K::extendDown, K::extendDown}, true, {2, 3, 4, 5}, 2, 5},
    {"then shift-up shrinks", 8, kList, 1, {1}, 1, 1,
     {K::down, K::extendDown, K::extendDown, K::extendDown, K::extendUp}, true, {2, 3, 4}, 2, 4},
    {"extend across the anchor", 8, kList, 1, {4}, 4, 5, {K::extendUp, K::extendUp}, true, {3, 4}, 4, 3},
    {"extend clamps at the end", 4, kList, 1, {2}, 2, 3, {K::extendDown}, true, {2, 3}, 2, 3},
    {"extend without anchor or selection", 4, kList, 1, {}, kNone, kNone, {K::extendDown}, false, {}, kNone, kNone},
    {"extend from the first selected", 6, kList, 1, {4, 2}, kNone, kNone, {K::extendDown}, true, {2, 3}, 2, 3},
    {"grid extend by a row", 8, kGrid, 3, {1}, 1, 1, {K::extendDown}, true, {1, 2, 3, 4}, 1, 4, kGrid},
    // Delete.
    {"delete with nothing selected", 4, kList, 1, {}, 1, 1, {K::delete_}, false, {}, 1, 1},
    {"delete clears selection and anchor, keeps the cursor", 4, kList, 1, {1, 2}, 1, 2, {K::delete_}, true,
     {}, kNone, 2, kList, false, true, false, "remove 1 2"},
    {"after delete, down falls back to the first item", 4, kList, 1, {}, kNone, 9, {K::down}, true, {0}, 0, 0},
    // Return and P.
    {"return with one selected previews it", 4, kList, 1, {2}, 2, kNone, {K::enter}, true, {2}, 2, kNone,
     kList, false, true, false, "preview 2"},
    {"return with two selected", 4, kList, 1, {1, 2}, 1, kNone, {K::enter}, false, {1, 2}, 1, kNone},
    {"return with one selected id not in the queue", 4, kList, 1, {9}, kNone, kNone, {K::enter}, false, {9}, kNone, kNone},
    {"return without a preview engine is still taken", 4, kList, 1, {2}, 2, kNone, {K::enter}, true, {2}, 2, kNone,
     kList, false, false},
    {"return on a clip still probing is taken, shows nothing", 4, kList, 1, {3}, 3, kNone, {K::enter}, true, {3}, 3, kNone},
    {"p switches to H.265 and previews", 4, kList, 1, {1}, 1, kNone, {K::player}, true, {1}, 1, kNone,
     kList, false, true, false, "hevc preview 1"},
    {"p with nothing selected still switches", 4, kList, 1, {}, kNone, kNone, {K::player}, true, {}, kNone, kNone,
     kList, false, true, false, "hevc"},
    {"p during a run", 4, kList, 1, {1}, 1, kNone, {K::player}, false, {1}, 1, kNone, kList, true, true, false, "hevc"},
    {"p on an empty queue", 0, kList, 1, {}, kNone, kNone, {K::player}, false, {}, kNone, kNone},
    // Format letters work on an empty queue, not during a run.
    {"d on an empty queue", 0, kList, 1, {}, kNone, kNone, {K::formatHEVC}, true, {}, kNone, kNone,
     kList, false, true, false, "hevc"},
    {"c", 2, kList, 1, {}, kNone, kNone, {K::formatRAW}, true, {}, kNone, kNone, kList, false, true, false, "raw"},
    {"d during a run", 2, kList, 1, {}, kNone, kNone, {K::formatHEVC}, false, {}, kNone, kNone,
     kList, true, true, false, "hevc"},
    // Layout letters.
    {"g is not taken while there is no grid", 4, kList, 1, {}, kNone, kNone, {K::layoutGrid}, false, {}, kNone, kNone},
    {"l when already a list", 4, kList, 1, {}, kNone, kNone, {K::layoutList}, false, {}, kNone, kNone},
    {"l from the grid", 4, kGrid, 3, {}, kNone, kNone, {K::layoutList}, true, {}, kNone, kNone, kList},
    {"l on an empty queue", 0, kGrid, 3, {}, kNone, kNone, {K::layoutList}, false, {}, kNone, kNone, kGrid},
    // An open preview takes every key.
    {"preview open", 4, kList, 1, {1}, 1, 1, {K::down}, false, {1}, 1, 1, kList, false, true, true},
    {"preview open, format key", 4, kList, 1, {1}, 1, 1, {K::formatHEVC}, false, {1}, 1, 1, kList, false, true, true},
};

TEST(QueueKeyHandler, Table) {
  for (const KeyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    QList<QUuid> ids;
    for (int i = 0; i < 10; ++i) ids.append(QUuid::createUuid());
    auto id = [&](int i) { return i == kNone ? std::optional<QUuid>() : std::optional<QUuid>(ids.at(i)); };
    auto idSet = [&](std::initializer_list<int> positions) {
      QSet<QUuid> out;
      for (int p : positions) out.insert(ids.at(p));
      return out;
    };
    QStringList calls;
    auto positionOf = [&](const QUuid& u) { return QString::number(ids.indexOf(u)); };

    QueueKeyContext context;
    context.items = ids.first(c.count);
    for (int i = 0; i < c.count; ++i)
      if (i != 3) context.previewable.insert(ids.at(i));  // item 3 is still probing
    context.previewOpen = c.previewOpen;
    context.hasPreviewEngine = c.hasEngine;
    context.switchFormat = [&](OutputFormat f) {
      calls.append(f == OutputFormat::hevc ? "hevc" : "raw");
      return !c.running;
    };
    context.remove = [&](const QSet<QUuid>& removed) {
      QStringList positions;
      for (const QUuid& u : removed) positions.append(positionOf(u));
      positions.sort();
      calls.append("remove " + positions.join(' '));
    };
    context.preview = [&](const QUuid& u) { calls.append("preview " + positionOf(u)); };

    QueueKeyState state{idSet(c.selection), id(c.anchor), id(c.cursor), c.layout, c.columns};
    bool consumed = false;
    for (K key : c.keys) consumed = handleQueueKey(key, state, context);

    EXPECT_EQ(consumed, c.consumed);
    const QueueKeyState want{idSet(c.wantSelection), id(c.wantAnchor), id(c.wantCursor), c.wantLayout, c.columns};
    EXPECT_EQ(state.selection, want.selection);
    EXPECT_EQ(state.anchor, want.anchor);
    EXPECT_EQ(state.cursor, want.cursor);
    EXPECT_EQ(state.layout, want.layout);
    EXPECT_EQ(calls.join(' ').toStdString(), std::string(c.wantCalls));
  }
}

}  // namespace
}  // namespace kestrune
