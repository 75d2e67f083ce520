#include "KestruneApp/input/KeyMonitor.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

namespace kestrune {

KeyMonitor::KeyMonitor(QWidget* view, Handler handler, bool clearsInitialFocus)
    : QObject(view), view_(view), handler_(std::move(handler)),
      clearsInitialFocus_(clearsInitialFocus) {
  qApp->installEventFilter(this);
  if (clearsInitialFocus_) {
    // Once the view sits in its window (a rebuilt view arrives in a window
    // that is already active), then again at the window's first activation.
    QTimer::singleShot(0, this, [this] {
      if (view_) {
        if (QWidget* focus = view_->window()->focusWidget()) focus->clearFocus();
      }
    });
  }
}

KeyMonitor::~KeyMonitor() {
  if (qApp) qApp->removeEventFilter(this);
}

KeyMonitor* KeyMonitor::installQueueKeys(QWidget* view, std::function<bool(QueueKey)> handler) {
  return new KeyMonitor(
      view,
      [handler = std::move(handler)](const KeyStroke& stroke) {
        const auto key = queueKeyFrom(stroke);
        return key && handler && handler(*key);
      },
      true);
}

KeyMonitor* KeyMonitor::installPreviewKeys(
    QWidget* view, std::function<bool(const PreviewKeyEvent&)> handler) {
  return new KeyMonitor(
      view,
      [handler = std::move(handler)](const KeyStroke& stroke) {
        const auto key = previewKeyFrom(stroke);
        return key && handler && handler(PreviewKeyEvent{*key, stroke.isRepeat});
      },
      false);
}

bool KeyMonitor::editsText(const QWidget* focus) {
  for (const QWidget* w = focus; w; w = w->parentWidget()) {
    if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) {
      return true;
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(w); combo && combo->isEditable()) {
      return true;
    }
    if (w->isWindow()) break;
  }
  return false;
}

void KeyMonitor::clearInitialFocus(QWidget* window) {
  if (focusCleared_) return;
  focusCleared_ = true;
  if (QWidget* focus = window->focusWidget()) focus->clearFocus();
}

bool KeyMonitor::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  const bool isKey = type == QEvent::KeyPress || type == QEvent::KeyRelease ||
                     type == QEvent::ShortcutOverride;
  if (!isKey && type != QEvent::WindowActivate) return false;
  if (!view_ || !watched->isWidgetType()) return false;
  auto* receiver = static_cast<QWidget*>(watched);
  QWidget* window = view_->window();

  if (type == QEvent::WindowActivate) {
    if (clearsInitialFocus_ && !focusCleared_ && receiver == window) {
      // After the activation has settled the focus chain.
      QTimer::singleShot(0, this, [this] {
        if (view_) clearInitialFocus(view_->window());
      });
    }
    return false;
  }
  // A press has ended: its offer can no longer be confused with a later key.
  if (type == QEvent::KeyRelease) offered_.reset();
  if (receiver->window() != window || !view_->isVisible()) return false;
  // Key events walk up the parents; take each once, at the focus object.
  QWidget* focus = window->focusWidget();
  if (receiver != (focus ? focus : window)) return false;
  return handleKey(receiver, static_cast<QKeyEvent*>(event));
}

bool KeyMonitor::handleKey(QWidget* receiver, QKeyEvent* event) {
  Q_UNUSED(receiver);
  if (QApplication::activePopupWidget() || editsText(QApplication::focusWidget())) return false;
  if (event->type() == QEvent::KeyRelease && event->isAutoRepeat()) return false;
  const auto stroke = KeyStroke::from(*event);
  if (!stroke || !handler_) return false;

  if (event->type() == QEvent::KeyPress && offered_ && offered_->matches(*event)) {
    // Already offered at its ShortcutOverride, perhaps by a monitor since gone.
    if (offered_->consumed) event->accept();
    return offered_->consumed;
  }
  std::shared_ptr<Mark> mark;
  if (event->type() == QEvent::ShortcutOverride) {
    // Every monitor of the window sees the override; they share one record.
    if (!offered_ || !offered_->matches(*event)) {
      offered_ = std::make_shared<Mark>(Mark{event->key(), event->modifiers(),
                                             event->isAutoRepeat(), event->timestamp(), false});
    }
    mark = offered_;
  }
  const bool consumed = handler_(*stroke);
  // An accepted override keeps menu shortcuts from taking the key, and the
  // KeyPress that follows is swallowed by the mark.
  if (mark && consumed) mark->consumed = true;
  if (consumed) event->accept();
  return consumed;
}

bool KeyMonitor::Mark::matches(const QKeyEvent& event) const {
  return key == event.key() && modifiers == event.modifiers() &&
         repeat == event.isAutoRepeat() && timestamp == event.timestamp();
}

}  // namespace kestrune
