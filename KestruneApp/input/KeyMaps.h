// The keyboard command vocabularies: QueueKey for the main window's queue,
// PreviewKey for the preview views. Both translate one key stroke and have no
// side effects. Ctrl stands where the commands' original design has Command,
// Alt where it has Option; the Meta (Super) key counts as a modifier that
// blocks every translation, like Control did there. The keypad flag and
// Caps Lock are ignored.
#pragma once

#include <QString>
#include <Qt>
#include <optional>

class QKeyEvent;

namespace kestrune {

enum class QueueKey {
  up,
  down,
  left,
  right,
  delete_,
  enter,
  layoutList,
  layoutGrid,
  formatHEVC,
  formatRAW,
  extendUp,
  extendDown,
  extendLeft,
  extendRight,
  player,
};

enum class PreviewKey {
  zoomIn,
  zoomOut,
  fit,
  previousClip,
  nextClip,
  playBackward,
  pause,
  playForward,
  togglePlay,
  showPlayer,
  showCompressor,
  stepBackward,
  stepForward,
  toggleTimecode,
  spaceDown,
  spaceUp,
  apply,  // the window's default action (Apply, Use Compression)
  close,  // Back: the inline preview goes back to the list
};

struct QueueKeyEvent {
  QueueKey key;
  bool isRepeat = false;  // an auto-repeated press (a key held down)
  friend bool operator==(const QueueKeyEvent&, const QueueKeyEvent&) = default;
};

struct PreviewKeyEvent {
  PreviewKey key;
  bool isRepeat = false;  // an auto-repeated press (arrows held down)
  friend bool operator==(const PreviewKeyEvent&, const PreviewKeyEvent&) = default;
};

// One key event as the translations see it.
struct KeyStroke {
  enum class Type { down, up };
  Type type = Type::down;
  int key = 0;                           // Qt::Key
  Qt::KeyboardModifiers modifiers = {};  // as delivered; masked by the translations
  QString text;                          // the event's text; a fallback for letters
  bool isRepeat = false;
  // KeyPress and ShortcutOverride give down, KeyRelease up; other events none.
  static std::optional<KeyStroke> from(const QKeyEvent& event);
};

// The modifiers the translations look at: Shift, Ctrl, Alt, Meta.
Qt::KeyboardModifiers relevantModifiers(Qt::KeyboardModifiers modifiers);

std::optional<QueueKey> queueKeyFrom(const KeyStroke& stroke);
// Whether a held key repeats the command: the arrows move on every repeat;
// Return, Delete and the letters act once per press.
bool repeatsWhenHeld(QueueKey key);
std::optional<PreviewKey> previewKeyFrom(const KeyStroke& stroke);

// The command's name, for test messages.
const char* name(PreviewKey key);

}  // namespace kestrune
