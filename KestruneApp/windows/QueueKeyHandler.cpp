#include "KestruneApp/windows/QueueKeyHandler.h"

#include <algorithm>

namespace kestrune {
namespace {

qsizetype indexOf(const QList<QUuid>& items, const std::optional<QUuid>& id) {
  return id ? items.indexOf(*id) : -1;
}

qsizetype firstSelected(const QList<QUuid>& items, const QSet<QUuid>& selection) {
  for (qsizetype i = 0; i < items.size(); ++i)
    if (selection.contains(items.at(i))) return i;
  return -1;
}

int step(QueueKey key, const QueueKeyState& state) {
  const int rows = state.layout == QueueLayout::grid ? std::max(1, state.gridColumns) : 1;
  switch (key) {
    case QueueKey::up:
    case QueueKey::extendUp: return -rows;
    case QueueKey::down:
    case QueueKey::extendDown: return rows;
    case QueueKey::left:
    case QueueKey::extendLeft: return -1;
    default: return 1;
  }
}

qsizetype clampIndex(qsizetype i, qsizetype n) { return std::clamp<qsizetype>(i, 0, n - 1); }

void move(QueueKey key, QueueKeyState& state, const QList<QUuid>& items) {
  const qsizetype n = items.size();
  const int delta = step(key, state);
  qsizetype reference = indexOf(items, state.cursor);
  if (reference < 0) reference = indexOf(items, state.anchor);
  if (reference < 0) reference = firstSelected(items, state.selection);
  const qsizetype next =
      reference >= 0 ? clampIndex(reference + delta, n) : (delta < 0 ? n - 1 : 0);
  const QUuid id = items.at(next);
  state.selection = {id};
  state.anchor = id;
  state.cursor = id;
}

bool extend(QueueKey key, QueueKeyState& state, const QList<QUuid>& items) {
  qsizetype a = indexOf(items, state.anchor);
  if (a < 0) a = firstSelected(items, state.selection);
  if (a < 0) return false;
  qsizetype c = indexOf(items, state.cursor);
  if (c < 0) c = a;
  const qsizetype m = clampIndex(c + step(key, state), items.size());
  state.anchor = items.at(a);
  state.cursor = items.at(m);
  state.selection.clear();
  for (qsizetype i = std::min(a, m); i <= std::max(a, m); ++i) state.selection.insert(items.at(i));
  return true;
}

std::optional<QUuid> singleSelected(const QueueKeyState& state, const QList<QUuid>& items) {
  if (state.selection.size() != 1) return std::nullopt;
  const QUuid id = *state.selection.begin();
  if (!items.contains(id)) return std::nullopt;
  return id;
}

}  // namespace

bool handleQueueKey(QueueKey key, QueueKeyState& state, const QueueKeyContext& context) {
  if (context.previewOpen) return false;
  const QList<QUuid>& items = context.items;
  const bool empty = items.isEmpty();
  auto switchTo = [&](OutputFormat format) {
    return context.switchFormat && context.switchFormat(format);
  };
  auto preview = [&](const QUuid& id) {
    if (context.hasPreviewEngine && context.preview && context.previewable.contains(id))
      context.preview(id);
  };

  switch (key) {
    case QueueKey::formatHEVC: return switchTo(OutputFormat::hevc);
    case QueueKey::formatRAW: return switchTo(OutputFormat::raw);
    case QueueKey::layoutGrid:
      if (empty || state.layout == QueueLayout::grid) return false;
      state.layout = QueueLayout::grid;
      return true;
    case QueueKey::layoutList:
      if (empty || state.layout == QueueLayout::list) return false;
      state.layout = QueueLayout::list;
      return true;
    default: break;
  }
  if (empty) return false;

  switch (key) {
    case QueueKey::delete_:
      if (state.selection.isEmpty()) return false;
      if (context.remove) context.remove(state.selection);
      state.selection.clear();
      state.anchor.reset();
      return true;
    case QueueKey::enter: {
      const auto id = singleSelected(state, items);
      if (!id) return false;
      preview(*id);
      return true;
    }
    case QueueKey::player: {
      if (!switchTo(OutputFormat::hevc)) return false;
      if (const auto id = singleSelected(state, items)) preview(*id);
      return true;
    }
    default: break;
  }

  const bool horizontal = key == QueueKey::left || key == QueueKey::right ||
                          key == QueueKey::extendLeft || key == QueueKey::extendRight;
  if (horizontal && state.layout == QueueLayout::list) return false;

  switch (key) {
    case QueueKey::up:
    case QueueKey::down:
    case QueueKey::left:
    case QueueKey::right: move(key, state, items); return true;
    case QueueKey::extendUp:
    case QueueKey::extendDown:
    case QueueKey::extendLeft:
    case QueueKey::extendRight: return extend(key, state, items);
    default: return false;
  }
}

}  // namespace kestrune
