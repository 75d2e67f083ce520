#include "KestruneApp/input/KeyMaps.h"

#include <QKeyEvent>

namespace kestrune {
namespace {

constexpr Qt::KeyboardModifiers kRelevant =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// The letter a stroke stands for, lower case, whatever Caps Lock or Shift
// did to it; 0 when it is no Latin letter.
QChar letterOf(const KeyStroke& stroke) {
  if (stroke.key >= Qt::Key_A && stroke.key <= Qt::Key_Z) {
    return QChar(u'a' + (stroke.key - Qt::Key_A));
  }
  const QString lower = stroke.text.toLower();
  if (lower.size() == 1 && lower[0] >= u'a' && lower[0] <= u'z') return lower[0];
  return QChar();
}

}  // namespace

Qt::KeyboardModifiers relevantModifiers(Qt::KeyboardModifiers modifiers) {
  return modifiers & kRelevant;
}

std::optional<KeyStroke> KeyStroke::from(const QKeyEvent& event) {
  KeyStroke stroke;
  switch (event.type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride: stroke.type = Type::down; break;
    case QEvent::KeyRelease: stroke.type = Type::up; break;
    default: return std::nullopt;
  }
  stroke.key = event.key();
  stroke.modifiers = event.modifiers();
  stroke.text = event.text();
  stroke.isRepeat = event.isAutoRepeat();
  return stroke;
}

std::optional<QueueKey> queueKeyFrom(const KeyStroke& stroke) {
  if (stroke.type != KeyStroke::Type::down) return std::nullopt;
  const Qt::KeyboardModifiers mods = relevantModifiers(stroke.modifiers);
  if (mods == Qt::ShiftModifier) {
    switch (stroke.key) {
      case Qt::Key_Left: return QueueKey::extendLeft;
      case Qt::Key_Right: return QueueKey::extendRight;
      case Qt::Key_Down: return QueueKey::extendDown;
      case Qt::Key_Up: return QueueKey::extendUp;
      default: return std::nullopt;
    }
  }
  if (mods != Qt::NoModifier) return std::nullopt;
  switch (stroke.key) {
    case Qt::Key_Up: return QueueKey::up;
    case Qt::Key_Down: return QueueKey::down;
    case Qt::Key_Left: return QueueKey::left;
    case Qt::Key_Right: return QueueKey::right;
    case Qt::Key_Backspace:
    case Qt::Key_Delete: return QueueKey::delete_;
    case Qt::Key_Return:
    case Qt::Key_Enter: return QueueKey::enter;
    default: break;
  }
  switch (letterOf(stroke).unicode()) {
    case u'l': return QueueKey::layoutList;
    case u'g': return QueueKey::layoutGrid;
    case u'd':
    case u'h': return QueueKey::formatHEVC;
    case u'c':
    case u'r': return QueueKey::formatRAW;
    case u'p': return QueueKey::player;
    default: return std::nullopt;
  }
}

bool repeatsWhenHeld(QueueKey key) {
  switch (key) {
    case QueueKey::up:
    case QueueKey::down:
    case QueueKey::left:
    case QueueKey::right:
    case QueueKey::extendUp:
    case QueueKey::extendDown:
    case QueueKey::extendLeft:
    case QueueKey::extendRight: return true;
    default: return false;
  }
}

std::optional<PreviewKey> previewKeyFrom(const KeyStroke& stroke) {
  const Qt::KeyboardModifiers mods = relevantModifiers(stroke.modifiers);
  const bool down = stroke.type == KeyStroke::Type::down;
  if (mods == Qt::ControlModifier) {
    if (!down) return std::nullopt;
    switch (stroke.key) {
      case Qt::Key_Plus:
      case Qt::Key_Equal: return PreviewKey::zoomIn;
      case Qt::Key_Minus: return PreviewKey::zoomOut;
      case Qt::Key_0: return PreviewKey::fit;
      case Qt::Key_BracketLeft: return PreviewKey::previousClip;
      case Qt::Key_BracketRight: return PreviewKey::nextClip;
      default: return std::nullopt;
    }
  }
  if (mods != Qt::NoModifier) return std::nullopt;
  if (stroke.key == Qt::Key_Space) {
    // Only the first press and the real release: holding Space compares.
    if (stroke.isRepeat) return std::nullopt;
    return down ? PreviewKey::spaceDown : PreviewKey::spaceUp;
  }
  if (!down) return std::nullopt;
  switch (stroke.key) {
    // Once per press, like a dialog's default button.
    case Qt::Key_Return:
    case Qt::Key_Enter: return stroke.isRepeat ? std::nullopt : std::optional(PreviewKey::apply);
    case Qt::Key_Escape: return stroke.isRepeat ? std::nullopt : std::optional(PreviewKey::close);
    case Qt::Key_Left: return PreviewKey::stepBackward;
    case Qt::Key_Right: return PreviewKey::stepForward;
    case Qt::Key_Up: return PreviewKey::previousClip;
    case Qt::Key_Down: return PreviewKey::nextClip;
    default: break;
  }
  switch (letterOf(stroke).unicode()) {
    case u'j': return PreviewKey::playBackward;
    case u'k': return PreviewKey::pause;
    case u'l': return PreviewKey::playForward;
    case u'p': return PreviewKey::showPlayer;
    case u'c': return PreviewKey::showCompressor;
    case u't': return PreviewKey::toggleTimecode;
    default: return std::nullopt;
  }
}

const char* name(PreviewKey key) {
  static constexpr const char* names[] = {
      "zoomIn",         "zoomOut",      "fit",         "previousClip",   "nextClip",
      "playBackward",   "pause",        "playForward", "togglePlay",     "showPlayer",
      "showCompressor", "stepBackward", "stepForward", "toggleTimecode", "spaceDown",
      "spaceUp",        "apply",        "close"};
  return names[static_cast<int>(key)];
}

}  // namespace kestrune
