#include "KestruneApp/input/KeyMonitor.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QTimer>

#include "KestruneApp/input/FocusRules.h"

namespace kestrune {

KeyMonitor::KeyMonitor(QWidget* view, Handler handler, bool clearsInitialFocus)
    : QObject(view), view_(view), handler_(std::move(handler)) {
  qApp->installEventFilter(this);
  KeyPresses::install();
  if (clearsInitialFocus) {
    FocusRules::apply(view->window());
    // Again once the view sits in its window; a rebuilt view arrives in a
    // window that is already active, so its focus is cleared here too.
    QTimer::singleShot(0, this, [this] {
      if (!view_) return;
      QWidget* window = view_->window();
      FocusRules::apply(window);
      if (QWidget* focus = window->focusWidget()) focus->clearFocus();
    });
  }
}

KeyMonitor::~KeyMonitor() {
  if (qApp) qApp->removeEventFilter(this);
}

KeyMonitor* KeyMonitor::installQueueKeys(QWidget* view,
                                         std::function<bool(const QueueKeyEvent&)> handler) {
  return new KeyMonitor(
      view,
      [handler = std::move(handler)](const KeyStroke& stroke) {
        const auto key = queueKeyFrom(stroke);
        return key && handler && handler(QueueKeyEvent{*key, stroke.isRepeat});
      },
      true);
}

KeyMonitor* KeyMonitor::installPreviewKeys(QWidget* view,
                                           std::function<bool(const PreviewKeyEvent&)> handler) {
  return new KeyMonitor(
      view,
      [handler = std::move(handler)](const KeyStroke& stroke) {
        const auto key = previewKeyFrom(stroke);
        return key && handler && handler(PreviewKeyEvent{*key, stroke.isRepeat});
      },
      false);
}

bool KeyMonitor::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
    return false;
  if (!view_ || !watched->isWidgetType()) return false;
  auto* receiver = static_cast<QWidget*>(watched);
  QWidget* window = view_->window();
  if (receiver->window() != window || !view_->isVisible()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  KeyPresses::Press* press = KeyPresses::pressOf(*key);
  if (press && press->inField) {
    if (KeyPresses::inItsField(*press, receiver)) return false;  // typing
    // What the field passes on goes nowhere either; a menu shortcut typed in
    // the field (its override passed on) still works.
    if (!KeyPresses::leftItsField(*press, receiver, *key) && type != QEvent::KeyPress) return false;
    event->accept();
    return true;
  }
  QWidget* focus = window->focusWidget();
  if (receiver != (focus ? focus : window)) return false;
  return offer(receiver, key, press);
}

bool KeyMonitor::offer(QWidget* receiver, QKeyEvent* event, KeyPresses::Press* press) {
  if (QApplication::activePopupWidget() || FocusRules::editorOf(QApplication::focusWidget()))
    return false;
  const QEvent::Type type = event->type();
  if (type == QEvent::KeyRelease && event->isAutoRepeat()) return false;
  auto stroke = KeyStroke::from(*event);
  if (!stroke || !handler_) return false;
  const bool down = type != QEvent::KeyRelease;
  if (down && press) {
    stroke->isRepeat = press->repeat;
    // Already offered at its ShortcutOverride, perhaps by a monitor since gone.
    if (type == QEvent::KeyPress && press->offered) {
      if (press->consumed) event->accept();
      return press->consumed;
    }
    press->offered = true;
  }
  auto* bar = qobject_cast<QMenuBar*>(receiver);
  // Escape in the menu bar's keyboard mode is the bar's: it ends that mode.
  if (bar && down && event->key() == Qt::Key_Escape) return false;
  bool consumed = handler_(*stroke);
  if (bar && down) {
    const int key = event->key();
    const bool opensMenu = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
    if (consumed || opensMenu) {
      bar->clearFocus();  // ends its keyboard mode; the keys are the window's again
      consumed = true;
    }
  }
  if (consumed) {
    if (down && press) press->consumed = true;
    event->accept();
  }
  return consumed;
}

}  // namespace kestrune
