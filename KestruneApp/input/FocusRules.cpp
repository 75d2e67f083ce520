#include "KestruneApp/input/FocusRules.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include "KestruneApp/input/KeyPresses.h"
#include "KestruneApp/input/WheelGuard.h"

namespace kestrune {
namespace {

bool takesText(const QWidget* w) {
  if (qobject_cast<const QLineEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w)) return true;
  const auto* combo = qobject_cast<const QComboBox*>(w);
  return combo && combo->isEditable();
}

bool within(const QWidget* w, const QWidget* holder) {
  return w == holder || holder->isAncestorOf(w);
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

QWidget* FocusRules::editorOf(QWidget* focus) {
  QWidget* editor = nullptr;
  for (QWidget* w = focus; w; w = w->parentWidget()) {
    if (takesText(w)) editor = w;
    if (w->isWindow()) break;
  }
  return editor;
}

bool FocusRules::switchesValue(const QWidget* w) {
  if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QTabBar*>(w) ||
      qobject_cast<const QTabWidget*>(w)) {
    return true;
  }
  if (const auto* combo = qobject_cast<const QComboBox*>(w)) return !combo->isEditable();
  return qobject_cast<const QAbstractSlider*>(w) && !qobject_cast<const QScrollBar*>(w);
}

void FocusRules::endEdit(QWidget* window) {
  if (!window) return;
  if (QWidget* editor = editorOf(window->focusWidget())) editor->clearFocus();
}

void FocusRules::apply(QWidget* window) {
  if (!window || appliesTo(window)) return;
  WheelGuard::install();
  new FocusRules(window);
  KeyPresses::install();
}

bool FocusRules::appliesTo(const QWidget* window) {
  return window && window->findChild<FocusRules*>(QString(), Qt::FindDirectChildrenOnly);
}

void FocusRules::settleActivation(const QWidget* window) {
  if (!window) return;
  if (auto* rules = window->findChild<FocusRules*>(QString(), Qt::FindDirectChildrenOnly))
    rules->settle();
}

FocusRules::FocusRules(QWidget* window) : QObject(window), window_(window) {
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (w->window() == window && switchesValue(w)) w->setFocusPolicy(Qt::NoFocus);
  }
  qApp->installEventFilter(this);
}

void FocusRules::settle() {
  if (!activation_) return;
  const QPointer<QWidget> before = *activation_;
  activation_.reset();
  if (!window_) return;
  QWidget* focus = window_->focusWidget();
  if (focus && (focus != before || switchesValue(focus))) focus->clearFocus();
}

bool FocusRules::endsEdit(QWidget* receiver, QEvent* event) {
  QWidget* focus = window_->focusWidget();
  QWidget* editor = editorOf(focus);
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
    if (!editor || !tab || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) ||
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
  QWidget* holder = editor ? editor : qobject_cast<QMenuBar*>(focus);
  if (!holder) return false;
  const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
  QWidget* hit = receiver->childAt(at);
  if (!hit) hit = receiver;
  if (!within(hit, holder) && !(hit->isEnabled() && (hit->focusPolicy() & Qt::ClickFocus))) {
    holder->clearFocus();
  }
  return false;
}

bool FocusRules::eventFilter(QObject* watched, QEvent* event) {
  // A view given the rules before it was put into its window has none.
  if (!window_ || !window_->isWindow() || !watched->isWidgetType()) return false;
  auto* widget = static_cast<QWidget*>(watched);
  switch (event->type()) {
    case QEvent::Show:  // a widget made later, a row added to a list
      if (widget->window() == window_ && switchesValue(widget)) widget->setFocusPolicy(Qt::NoFocus);
      return false;
    case QEvent::WindowActivate:
      // Qt sets the focus after this event: remember what the user had (a
      // second activation before the first settled changes nothing).
      if (widget == window_ && !activation_) {
        activation_ = QPointer<QWidget>(window_->focusWidget());
        QTimer::singleShot(0, this, &FocusRules::settle);
      }
      return false;
    case QEvent::FocusIn:
      if (activation_ && widget->window() == window_ &&
          static_cast<QFocusEvent*>(event)->reason() != Qt::ActiveWindowFocusReason) {
        activation_.reset();
      }
      return false;
    case QEvent::KeyPress:
      // (A key that comes before the activation settles has settled it:
      // KeyPresses sees every key first.)
      return widget->window() == window_ && endsEdit(widget, event);
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      if (widget->window() != window_) return false;
      // The click decides where the focus goes (Qt has moved it already
      // when the control under the pointer takes it).
      activation_.reset();
      endsEdit(widget, event);
      return false;
    default: return false;
  }
}

}  // namespace kestrune
