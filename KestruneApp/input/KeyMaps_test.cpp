#include "KestruneApp/input/KeyMaps.h"

#include <QKeyEvent>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

using Type = KeyStroke::Type;
constexpr auto None = Qt::NoModifier;
constexpr auto Shift = Qt::ShiftModifier;
constexpr auto Ctrl = Qt::ControlModifier;
constexpr auto Alt = Qt::AltModifier;
constexpr auto Meta = Qt::MetaModifier;
constexpr auto Keypad = Qt::KeypadModifier;

KeyStroke down(int key, Qt::KeyboardModifiers mods = None, QString text = {}, bool repeat = false) {
  return KeyStroke{Type::down, key, mods, std::move(text), repeat};
}
KeyStroke up(int key, Qt::KeyboardModifiers mods = None, QString text = {}, bool repeat = false) {
  return KeyStroke{Type::up, key, mods, std::move(text), repeat};
}

std::string show(const std::optional<QueueKey>& k) {
  static constexpr const char* names[] = {"up",         "down",        "left",       "right",
                                          "delete",     "enter",       "layoutList", "layoutGrid",
                                          "formatHEVC", "formatRAW",   "extendUp",   "extendDown",
                                          "extendLeft", "extendRight", "player"};
  return k ? names[static_cast<int>(*k)] : "none";
}
std::string show(const std::optional<PreviewKey>& k) { return k ? name(*k) : "none"; }

TEST(QueueKey, Table) {
  const struct {
    KeyStroke stroke;
    std::optional<QueueKey> key;
  } cases[] = {
      {down(Qt::Key_Up), QueueKey::up},
      {down(Qt::Key_Down), QueueKey::down},
      {down(Qt::Key_Left), QueueKey::left},
      {down(Qt::Key_Right), QueueKey::right},
      {down(Qt::Key_Up, Keypad), QueueKey::up},  // the keypad flag is ignored
      {down(Qt::Key_Backspace), QueueKey::delete_},
      {down(Qt::Key_Delete), QueueKey::delete_},
      {down(Qt::Key_Return), QueueKey::enter},
      {down(Qt::Key_Enter, Keypad), QueueKey::enter},
      {down(Qt::Key_L, None, "l"), QueueKey::layoutList},
      {down(Qt::Key_L, None, "L"), QueueKey::layoutList},  // Caps Lock
      {down(Qt::Key_G, None, "g"), QueueKey::layoutGrid},
      {down(Qt::Key_D, None, "d"), QueueKey::formatHEVC},
      {down(Qt::Key_H, None, "h"), QueueKey::formatHEVC},
      {down(Qt::Key_C, None, "c"), QueueKey::formatRAW},
      {down(Qt::Key_R, None, "r"), QueueKey::formatRAW},
      {down(Qt::Key_P, None, "p"), QueueKey::player},
      {down(Qt::Key_X, None, "x"), std::nullopt},
      {down(Qt::Key_Space, None, " "), std::nullopt},
      // Shift alone: only the arrows, as extensions.
      {down(Qt::Key_Up, Shift), QueueKey::extendUp},
      {down(Qt::Key_Down, Shift), QueueKey::extendDown},
      {down(Qt::Key_Left, Shift), QueueKey::extendLeft},
      {down(Qt::Key_Right, Shift), QueueKey::extendRight},
      {down(Qt::Key_Right, Shift | Keypad), QueueKey::extendRight},
      {down(Qt::Key_L, Shift, "L"), std::nullopt},
      {down(Qt::Key_Backspace, Shift), std::nullopt},
      {down(Qt::Key_Return, Shift), std::nullopt},
      // Any other modifier: nothing.
      {down(Qt::Key_Up, Ctrl), std::nullopt},
      {down(Qt::Key_Up, Alt), std::nullopt},
      {down(Qt::Key_Up, Meta), std::nullopt},
      {down(Qt::Key_Up, Shift | Ctrl), std::nullopt},
      {down(Qt::Key_L, Ctrl, "\x0c"), std::nullopt},
      {down(Qt::Key_Backspace, Alt), std::nullopt},
      // Repeats translate like the first press; releases never.
      {down(Qt::Key_Down, None, {}, true), QueueKey::down},
      {up(Qt::Key_Down), std::nullopt},
      {up(Qt::Key_Return), std::nullopt},
      {up(Qt::Key_L, None, "l"), std::nullopt},
      // A letter known only from its text (a key Qt gives no letter code).
      {down(0, None, "G"), QueueKey::layoutGrid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(queueKeyFrom(c.stroke)), show(c.key))
        << "key " << c.stroke.key << " mods " << c.stroke.modifiers.toInt() << " text "
        << c.stroke.text.toStdString();
  }
}

TEST(PreviewKey, Table) {
  const struct {
    KeyStroke stroke;
    std::optional<PreviewKey> key;
  } cases[] = {
      // Ctrl alone, presses only, exact keys.
      {down(Qt::Key_Plus, Ctrl, "+"), PreviewKey::zoomIn},
      {down(Qt::Key_Equal, Ctrl, "="), PreviewKey::zoomIn},
      {down(Qt::Key_Plus, Ctrl | Keypad, "+"), PreviewKey::zoomIn},
      {down(Qt::Key_Minus, Ctrl, "-"), PreviewKey::zoomOut},
      {down(Qt::Key_0, Ctrl, "0"), PreviewKey::fit},
      {down(Qt::Key_BracketLeft, Ctrl), PreviewKey::previousClip},
      {down(Qt::Key_BracketRight, Ctrl), PreviewKey::nextClip},
      {down(Qt::Key_Plus, Ctrl | Shift, "+"), std::nullopt},  // Ctrl must be alone
      {down(Qt::Key_L, Ctrl, "l"), std::nullopt},
      {up(Qt::Key_Equal, Ctrl, "="), std::nullopt},
      {down(Qt::Key_Equal, Alt, "="), std::nullopt},
      {down(Qt::Key_J, Shift, "J"), std::nullopt},
      // Space: the first press and the real release.
      {down(Qt::Key_Space, None, " "), PreviewKey::spaceDown},
      {down(Qt::Key_Space, None, " ", true), std::nullopt},
      {up(Qt::Key_Space, None, " "), PreviewKey::spaceUp},
      {up(Qt::Key_Space, None, " ", true), std::nullopt},
      {down(Qt::Key_Space, Shift, " "), std::nullopt},
      // Plain keys, presses only; repeats too.
      {down(Qt::Key_Left), PreviewKey::stepBackward},
      {down(Qt::Key_Right), PreviewKey::stepForward},
      {down(Qt::Key_Right, None, {}, true), PreviewKey::stepForward},
      {down(Qt::Key_Up), PreviewKey::previousClip},
      {down(Qt::Key_Down), PreviewKey::nextClip},
      {down(Qt::Key_J, None, "j"), PreviewKey::playBackward},
      {down(Qt::Key_J, None, "J"), PreviewKey::playBackward},  // Caps Lock
      {down(Qt::Key_K, None, "k"), PreviewKey::pause},
      {down(Qt::Key_L, None, "l"), PreviewKey::playForward},
      {down(Qt::Key_P, None, "p"), PreviewKey::showPlayer},
      {down(Qt::Key_C, None, "c"), PreviewKey::showCompressor},
      {down(Qt::Key_T, None, "t"), PreviewKey::toggleTimecode},
      {down(Qt::Key_X, None, "x"), std::nullopt},
      // Return and Enter: the default action, once however long held.
      {down(Qt::Key_Return), PreviewKey::apply},
      {down(Qt::Key_Enter, Keypad), PreviewKey::apply},
      {down(Qt::Key_Return, None, {}, true), std::nullopt},
      {down(Qt::Key_Return, Shift), std::nullopt},
      {up(Qt::Key_Return), std::nullopt},
      // Escape: Back, once however long held.
      {down(Qt::Key_Escape), PreviewKey::close},
      {down(Qt::Key_Escape, None, {}, true), std::nullopt},
      {down(Qt::Key_Escape, Shift), std::nullopt},
      {up(Qt::Key_Escape), std::nullopt},
      {up(Qt::Key_Left), std::nullopt},
      {up(Qt::Key_J, None, "j"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(previewKeyFrom(c.stroke)), show(c.key))
        << "key " << c.stroke.key << " mods " << c.stroke.modifiers.toInt() << " text "
        << c.stroke.text.toStdString() << " repeat " << c.stroke.isRepeat;
  }
}

TEST(KeyStroke, FromQtEvents) {
  const QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, "A", true);
  const auto stroke = KeyStroke::from(press);
  ASSERT_TRUE(stroke);
  EXPECT_EQ(stroke->type, Type::down);
  EXPECT_EQ(stroke->key, Qt::Key_A);
  EXPECT_EQ(stroke->modifiers, Qt::ShiftModifier);
  EXPECT_EQ(stroke->text, "A");
  EXPECT_TRUE(stroke->isRepeat);

  const QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_A, Qt::NoModifier);
  EXPECT_EQ(KeyStroke::from(override)->type, Type::down);
  const QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier);
  EXPECT_EQ(KeyStroke::from(release)->type, Type::up);
}

}  // namespace
}  // namespace kestrune
