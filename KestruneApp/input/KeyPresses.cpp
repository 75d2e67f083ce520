#include "KestruneApp/input/KeyPresses.h"

#include <QApplication>
#include <QKeyEvent>

#include "KestruneApp/input/FocusRules.h"

namespace kestrune {
namespace {

std::optional<KeyPresses::Press>& held() {
  static std::optional<KeyPresses::Press> press;
  return press;
}

// The event last recorded, seen again: passed on to a parent, or the
// KeyPress after its ShortcutOverride.
bool seenAgain(const KeyPresses::Press& press, const QWidget* receiver, const QKeyEvent& event) {
  if (press.key != event.key() || press.time != event.timestamp() || press.releasedAt) return false;
  if (event.type() == QEvent::KeyPress && press.lastType == QEvent::ShortcutOverride) return true;
  return event.type() == press.lastType && press.lastReceiver && receiver &&
         receiver != press.lastReceiver && receiver->isAncestorOf(press.lastReceiver);
}

}  // namespace

KeyPresses::Press* KeyPresses::observe(QWidget* receiver, QKeyEvent* event) {
  std::optional<Press>& press = held();
  const int key = event->key();
  const quint64 time = event->timestamp();
  if (event->type() == QEvent::KeyRelease) {
    if (!press || press->key != key) return nullptr;
    if (!event->isAutoRepeat()) press->releasedAt = time;
    return &*press;
  }
  if (press && seenAgain(*press, receiver, *event)) {
    press->lastType = event->type();
    press->lastReceiver = receiver;
    return &*press;
  }
  // Events a program makes carry no scan code: only their flag counts.
  const bool pair =
      press && press->key == key && press->releasedAt == time && event->nativeScanCode() != 0;
  if (press && press->key == key && (event->isAutoRepeat() || pair)) {
    press->time = time;
    press->repeat = true;
    press->offered = press->consumed = false;
    press->releasedAt.reset();
  } else {
    press = Press{};
    press->key = key;
    press->time = time;
    press->repeat = event->isAutoRepeat();
    QWidget* editor = FocusRules::editorOf(QApplication::focusWidget());
    if (editor && receiver && (receiver == editor || editor->isAncestorOf(receiver))) {
      press->inField = true;
      press->field = editor;
    }
  }
  press->lastType = event->type();
  press->lastReceiver = receiver;
  return &*press;
}

KeyPresses::Press* KeyPresses::pressOf(const QKeyEvent& event) {
  std::optional<Press>& press = held();
  return press && press->key == event.key() ? &*press : nullptr;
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
  const Press* press = observe(receiver, static_cast<QKeyEvent*>(event));
  // An accepted override keeps every shortcut from the repeat.
  if (type == QEvent::ShortcutOverride && press && press->repeat && !event->isAccepted()) {
    event->accept();
    return true;
  }
  return false;
}

}  // namespace kestrune
