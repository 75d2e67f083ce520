#include "KestruneApp/input/KeyMonitor.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTimer>

namespace kestrune {

KeyMonitor::KeyMonitor(QWidget* view, Handler handler, bool clearsInitialFocus)
    : QObject(view),
      view_(view),
      handler_(std::move(handler)),
      clearsInitialFocus_(clearsInitialFocus) {
  qApp->installEventFilter(this);
  if (clearsInitialFocus_) {
    // Once the view sits in its window (a rebuilt view arrives in a window
    // that is already active), then again at every activation.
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

namespace {

bool takesText(const QWidget* w) {
  if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) return true;
  const auto* combo = qobject_cast<const QComboBox*>(w);
  return combo && combo->isEditable();
}

// The whole control being edited: the spin box or combo box around the line
// edit that holds the focus; null when the focus takes no typing.
template <class Widget>
Widget* editorOf(Widget* focus) {
  Widget* editor = nullptr;
  for (Widget* w = focus; w; w = w->parentWidget()) {
    if (takesText(w)) editor = w;
    if (w->isWindow()) break;
  }
  return editor;
}

bool within(const QWidget* w, const QWidget* editor) {
  return w == editor || editor->isAncestorOf(w);
}

// Whether Tab from `editor` has another control of its window to go to.
bool tabLeadsElsewhere(QWidget* editor) {
  for (QWidget* w = editor->nextInFocusChain(); w && w != editor; w = w->nextInFocusChain()) {
    if (w->window() == editor->window() && !within(w, editor) && !w->isAncestorOf(editor) &&
        w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool KeyMonitor::editsText(const QWidget* focus) { return editorOf(focus) != nullptr; }

bool KeyMonitor::endsEditElsewhere(QWidget* receiver, QEvent* event) {
  QWidget* window = view_->window();
  if (receiver->window() != window) return false;  // a popup, another window
  QWidget* editor = editorOf(window->focusWidget());
  if (!editor) return false;
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if (!tab || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) ||
        !within(receiver, editor) || tabLeadsElsewhere(editor)) {
      return false;
    }
    editor->clearFocus();
    event->accept();
    return true;
  }
  // The press reaches the parents too when a child ignores it: judge it by
  // the control under the pointer. One that takes the focus moves it there
  // by itself.
  const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
  QWidget* hit = receiver->childAt(at);
  if (!hit) hit = receiver;
  if (!within(hit, editor) && !(hit->isEnabled() && (hit->focusPolicy() & Qt::ClickFocus))) {
    editor->clearFocus();
  }
  return false;
}

void KeyMonitor::settleActivation() {
  if (!activating_) return;
  activating_ = false;
  const QPointer<QWidget> before = focusBeforeActivation_;
  focusBeforeActivation_.clear();
  if (!view_) return;
  QWidget* focus = view_->window()->focusWidget();
  if (!focus) return;
  // Only a field the user was typing in before the window was left keeps the
  // focus; whatever Qt handed the first tab widget goes back to the queue.
  if (focus != before || !editsText(focus)) focus->clearFocus();
}

bool KeyMonitor::endsInField(QWidget* receiver, QKeyEvent* event) {
  const QEvent::Type type = event->type();
  if (fieldKey_ && fieldKey_->event == event && fieldKey_->type == type &&
      fieldKey_->key == event->key() && fieldKey_->timestamp == event->timestamp()) {
    // The same event passed on by the field (or after the field let go of the
    // focus): it stops here, so a Return that commits a field is not Start.
    return type != QEvent::ShortcutOverride;
  }
  fieldKey_.reset();
  if (editsText(receiver) && receiver == QApplication::focusWidget()) {
    fieldKey_ = FieldKey{event, type, event->key(), event->timestamp()};
  }
  return false;
}

bool KeyMonitor::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  const bool isKey =
      type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride;
  const bool isPress = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
  if (!isKey && !isPress && type != QEvent::WindowActivate && type != QEvent::FocusIn) {
    return false;
  }
  if (!view_ || !watched->isWidgetType()) return false;
  auto* receiver = static_cast<QWidget*>(watched);
  QWidget* window = view_->window();

  // Where nothing else takes the focus, Tab or a click elsewhere ends a
  // field's edit, so the value is stored and the keys are the queue's again.
  if (clearsInitialFocus_ && (isPress || type == QEvent::KeyPress) && view_->isVisible() &&
      endsEditElsewhere(receiver, event)) {
    return true;
  }
  if (isPress) return false;

  if (type == QEvent::WindowActivate) {
    if (clearsInitialFocus_ && receiver == window) {
      // Qt sets the focus after this event: remember what the user had.
      activating_ = true;
      focusBeforeActivation_ = window->focusWidget();
      QTimer::singleShot(0, this, [this] { settleActivation(); });
    }
    return false;
  }
  if (type == QEvent::FocusIn) {
    // A click or Tab right after the activation is the user's choice.
    if (activating_ && receiver->window() == window &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason) {
      activating_ = false;
      focusBeforeActivation_.clear();
    }
    return false;
  }
  // A press has ended: its offer can no longer be confused with a later key.
  if (type == QEvent::KeyRelease) offered_.reset();
  if (receiver->window() != window || !view_->isVisible()) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (activating_) {
    // A key can come before the deferred settling: settle first.
    QWidget* handed = window->focusWidget();
    settleActivation();
    if (handed && receiver == handed && window->focusWidget() != handed) strayTarget_ = handed;
  }
  if (strayTarget_ && receiver == strayTarget_ && window->focusWidget() != receiver) {
    // A key already on its way to a control that only had the focus from the
    // activation is the queue's, never that control's.
    if (type == QEvent::KeyRelease) strayTarget_.clear();
    handleKey(window, key);
    event->accept();
    return true;
  }
  if (endsInField(receiver, key)) {
    event->accept();
    return true;
  }
  // Key events walk up the parents; take each once, at the focus object.
  QWidget* focus = window->focusWidget();
  if (receiver != (focus ? focus : window)) return false;
  return handleKey(receiver, key);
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
      offered_ = std::make_shared<Mark>(
          Mark{event->key(), event->modifiers(), event->isAutoRepeat(), event->timestamp(), false});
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
  return key == event.key() && modifiers == event.modifiers() && repeat == event.isAutoRepeat() &&
         timestamp == event.timestamp();
}

}  // namespace kestrune
