#include "KestruneApp/input/KeyPresses.h"

#include <QApplication>
#include <QKeyEvent>
#include <deque>

#include "KestruneApp/input/FocusRules.h"

namespace kestrune {
namespace {

// One record per key ever pressed, a few dozen at most: a record is reused
// by its key's next press and never moves, so a handler may keep it while
// it runs, even across a nested event loop.
std::deque<KeyPresses::Press>& held() {
  static std::deque<KeyPresses::Press> presses;
  return presses;
}

bool sameKey(const KeyPresses::Press& press, const QKeyEvent& event) {
  if (press.scanCode != 0 && event.nativeScanCode() != 0)
    return press.scanCode == event.nativeScanCode();
  return press.key == event.key();
}

KeyPresses::Press* recordOf(const QKeyEvent& event) {
  for (KeyPresses::Press& press : held())
    if (sameKey(press, event)) return &press;
  return nullptr;
}

// The event last recorded, seen again: passed on to a parent, or the
// KeyPress after its ShortcutOverride.
bool seenAgain(const KeyPresses::Press& press, const QWidget* receiver, const QKeyEvent& event) {
  if (press.time != event.timestamp() || press.releasedAt) return false;
  if (event.type() == QEvent::KeyPress && press.lastType == QEvent::ShortcutOverride) return true;
  return event.type() == press.lastType && press.lastReceiver && receiver &&
         receiver != press.lastReceiver && receiver->isAncestorOf(press.lastReceiver);
}

// The X server stamps the two halves of a repeat pair one after the other:
// under load they may fall a few milliseconds apart. No finger lifts a key
// and presses it again that fast.
constexpr quint64 kPairSlackMs = 5;

bool pairsWith(const KeyPresses::Press& press, const QKeyEvent& event) {
  // Events a program makes carry no scan code: only their flag counts.
  if (!press.releasedAt || event.nativeScanCode() == 0) return false;
  return event.timestamp() >= *press.releasedAt &&
         event.timestamp() - *press.releasedAt <= kPairSlackMs;
}

// The window a key event reaching `receiver` belongs to. A popup that hands
// its keys to a field (a completer's list) is part of that field's window:
// a key held while it comes and goes keeps typing.
QWidget* placeOf(const QWidget* receiver) {
  QWidget* window = receiver ? receiver->window() : nullptr;
  QWidget* proxy = window ? window->focusProxy() : nullptr;
  return proxy ? proxy->window() : window;
}

}  // namespace

KeyPresses::Press* KeyPresses::observe(QWidget* receiver, QKeyEvent* event) {
  Press* press = recordOf(*event);
  const quint64 time = event->timestamp();
  if (event->type() == QEvent::KeyRelease) {
    if (press && !event->isAutoRepeat()) press->releasedAt = time;
    return press;
  }
  if (press && seenAgain(*press, receiver, *event)) {
    // The window a first press goes to is where its KeyPress lands (a
    // popup's, when one is open), not where its override was asked.
    if (event->type() == QEvent::KeyPress && press->lastType == QEvent::ShortcutOverride &&
        !press->repeat) {
      press->place = placeOf(receiver);
    }
    press->lastType = event->type();
    press->lastReceiver = receiver;
    return press;
  }
  if (press && (event->isAutoRepeat() || pairsWith(*press, *event))) {
    press->time = time;
    press->repeat = true;
    press->offered = press->consumed = false;
    press->releasedAt.reset();
  } else {
    if (!press) press = &held().emplace_back();
    *press = Press{};
    press->key = event->key();
    press->scanCode = event->nativeScanCode();
    press->time = time;
    press->repeat = event->isAutoRepeat();
    press->place = placeOf(receiver);
    // The focus widget of the window the key reached: the application's
    // while that window is active, and still the one that takes the key
    // when X hands it to a window not active (no window manager re-activates
    // a chooser after its sheet closes).
    QWidget* focus = receiver ? receiver->window()->focusWidget() : QApplication::focusWidget();
    QWidget* editor = FocusRules::editorOf(focus);
    if (editor && receiver && (receiver == editor || editor->isAncestorOf(receiver))) {
      press->inField = true;
      press->field = editor;
    }
  }
  press->lastType = event->type();
  press->lastReceiver = receiver;
  return press;
}

KeyPresses::Press* KeyPresses::pressOf(const QKeyEvent& event) { return recordOf(event); }

bool KeyPresses::strays(const Press& press, const QWidget* receiver, const QKeyEvent& event) {
  if (event.type() != QEvent::KeyRelease && !press.repeat) return false;
  const QWidget* place = press.place;
  return !place || !place->isVisible() || placeOf(receiver) != place;
}

bool KeyPresses::inItsField(const Press& press, const QWidget* receiver) {
  const QWidget* field = press.field;
  return press.inField && field && receiver && (receiver == field || field->isAncestorOf(receiver));
}

bool KeyPresses::leftItsField(const Press& press, const QWidget* receiver, const QKeyEvent& event) {
  if (!press.inField || (event.type() != QEvent::KeyRelease && !press.repeat)) return false;
  return !inItsField(press, receiver);
}

void KeyPresses::install() {
  static QPointer<KeyPresses> installed;
  if (!qApp) return;
  if (!installed) installed = new KeyPresses(qApp);
  qApp->installEventFilter(installed);  // again: to the front of the filters
}

bool KeyPresses::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
    return false;
  if (!watched->isWidgetType()) return false;
  auto* receiver = static_cast<QWidget*>(watched);
  // A control Qt focused at an activation is no field being edited.
  FocusRules::settleActivation(receiver->window());
  auto* key = static_cast<QKeyEvent*>(event);
  const Press* press = observe(receiver, key);
  // An accepted override keeps every shortcut from the repeat, and from
  // the key that lost its window.
  if (press && strays(*press, receiver, *key)) {
    event->accept();
    return true;
  }
  if (type == QEvent::ShortcutOverride && press && press->repeat && !event->isAccepted()) {
    event->accept();
    return true;
  }
  return false;
}

}  // namespace kestrune
