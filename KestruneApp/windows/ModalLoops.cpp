#include "KestruneApp/windows/ModalLoops.h"

#include <QAbstractButton>
#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QApplication>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <chrono>
#include <climits>
#include <memory>
#include <vector>

namespace kestrune::ModalLoops {
namespace {

constexpr char kShownAtLevelProperty[] = "kestruneShownAtLoopLevel";
// A dialog that refuses to end is asked again at this pace, not in a spin.
constexpr auto kRetryInterval = std::chrono::milliseconds(20);
// Passes of the event loop after which a loop deeper than the dialogs' is
// taken for one of somebody else's (a test's, a drag's): every loop told to
// leave has left after two, since a loop leaves at the end of its pass and a
// pass never delivers what was posted during it.
constexpr int kPassesForForeignLoops = 16;

int loopLevel() { return QThread::currentThread()->loopLevel(); }

// The innermost open popup or modal window, if any.
QWidget* nextOpen() {
  if (QWidget* popup = QApplication::activePopupWidget()) return popup;
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && window->isModal()) return window;
  }
  return nullptr;
}

// Ends `box` with the answer Escape gives: the box clicks the button it
// takes for its escape (the one set, else Cancel, No or the only one). A box
// that Escape leaves open still ends as a refusal: a button that rejects or
// says no, else no button at all, never its default.
void refuse(QMessageBox* box) {
  QPointer<QMessageBox> alive(box);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(box, &escape);
  if (!alive || !box->isVisible() || box->clickedButton()) return;
  for (QAbstractButton* button : box->buttons()) {
    const QMessageBox::ButtonRole role = box->buttonRole(button);
    if (role == QMessageBox::RejectRole || role == QMessageBox::NoRole) {
      button->click();
      return;
    }
  }
  box->reject();
}

// Ends `window` as Escape or Cancel would. A message box ended with reject()
// has no clicked button, which callers (Qt's file chooser asking "Delete?")
// may read as Yes.
void endAsEscape(QWidget* window) {
  if (auto* box = qobject_cast<QMessageBox*>(window)) {
    refuse(box);
  } else if (auto* dialog = qobject_cast<QDialog*>(window)) {
    dialog->reject();
  } else {
    window->close();
  }
}

// The name editor `focused` is part of, if it is one (an editor open for a
// name being typed holds its window's focus: losing it commits and closes it)
// closes as Escape closes it, reverted. True when it was one.
bool revertEditor(QWidget* focused) {
  for (QWidget* w = focused; w && !w->isWindow(); w = w->parentWidget()) {
    QWidget* viewport = w->parentWidget();
    auto* view = viewport ? qobject_cast<QAbstractItemView*>(viewport->parentWidget()) : nullptr;
    if (!view || view->viewport() != viewport) continue;
    QMetaObject::invokeMethod(
        view, "closeEditor", Qt::DirectConnection, Q_ARG(QWidget*, w),
        Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::RevertModelCache));
    return true;
  }
  return false;
}

// A value being typed into a spin box without keyboard tracking (ours store
// when the edit ends) is dropped: the field shows its value again, so losing
// the focus commits nothing. A box with keyboard tracking has already taken
// every keystroke that made a valid value; that stays as it is.
void revertSpinBox(QWidget* focused) {
  // The box, or its own text field.
  QWidget* field = qobject_cast<QAbstractSpinBox*>(focused) ? focused : focused->parentWidget();
  if (auto* box = qobject_cast<QSpinBox*>(field)) box->setValue(box->value());
  if (auto* box = qobject_cast<QDoubleSpinBox*>(field)) box->setValue(box->value());
}

struct EditsEndHook {
  QPointer<QObject> context;
  std::function<void()> revert;
};

// Main thread only, as the windows are. Hooks whose context is gone are
// dropped at each look, so that windows rebuilt again and again leave none.
std::vector<EditsEndHook>& editsEndHooks() {
  static std::vector<EditsEndHook> hooks;
  std::erase_if(hooks, [](const EditsEndHook& hook) { return hook.context.isNull(); });
  return hooks;
}

// Ends every edit in progress as Escape would, reverted, before its window
// goes: the window's end would take the focus from it, which commits.
void revertEdits() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (!window->isVisible()) continue;
    if (QWidget* focused = window->focusWidget()) {
      if (!revertEditor(focused)) revertSpinBox(focused);
    }
  }
  // A copy: a revert may add or drop hooks.
  for (const EditsEndHook& hook : std::vector<EditsEndHook>(editsEndHooks())) {
    if (hook.context) hook.revert();
  }
}

struct Pending {
  QPointer<QObject> context;
  std::function<void()> step;
  // Dialogs that would have deleted themselves on close.
  QList<QPointer<QWidget>> kept;
  // The lowest level an ended window was shown at: at or above it none of
  // their loops is on the stack.
  int shownAt = INT_MAX;
  int passes = 0;
  bool refused = false;  // one stayed open
};

// Ends what is open; true when there was anything.
bool endOpen(Pending& pending) {
  pending.refused = false;
  revertEdits();
  QList<QWidget*> tried;
  while (QWidget* window = nextOpen()) {
    if (tried.contains(window)) {
      pending.refused = true;
      break;
    }
    tried.append(window);
    const QVariant shownAt = window->property(kShownAtLevelProperty);
    // Shown before anybody noted it: it may run a loop anywhere below.
    pending.shownAt = std::min(pending.shownAt, shownAt.isValid() ? shownAt.toInt() : -1);
    if (window->testAttribute(Qt::WA_DeleteOnClose)) {
      window->setAttribute(Qt::WA_DeleteOnClose, false);
      pending.kept.append(window);
    }
    endAsEscape(window);
  }
  return !tried.isEmpty();
}

void finish(Pending& pending) {
  for (const QPointer<QWidget>& window : pending.kept) {
    if (window) window->deleteLater();
  }
  pending.step();
}

void check(std::shared_ptr<Pending> pending);

void schedule(std::shared_ptr<Pending> pending) {
  QObject* context = pending->context;
  if (!context) return;
  if (pending->refused) {
    QTimer::singleShot(kRetryInterval, context, [pending] { check(pending); });
  } else {
    QMetaObject::invokeMethod(
        context, [pending] { check(pending); }, Qt::QueuedConnection);
  }
}

void check(std::shared_ptr<Pending> pending) {
  if (endOpen(*pending)) pending->passes = 0;  // opened meanwhile: their loops too
  ++pending->passes;
  if (!pending->refused &&
      (loopLevel() <= pending->shownAt || pending->passes >= kPassesForForeignLoops)) {
    finish(*pending);
    return;
  }
  schedule(std::move(pending));
}

}  // namespace

void noteShown(QWidget* window) {
  if (window && window->isWindow()) window->setProperty(kShownAtLevelProperty, loopLevel());
}

void onEditsEnd(QObject* context, std::function<void()> revert) {
  editsEndHooks().push_back({context, std::move(revert)});
}

void endThen(QObject* context, std::function<void()> step) {
  auto pending = std::make_shared<Pending>();
  pending->context = context;
  pending->step = std::move(step);
  if (!endOpen(*pending) || (!pending->refused && loopLevel() <= pending->shownAt)) {
    finish(*pending);
    return;
  }
  schedule(std::move(pending));
}

}  // namespace kestrune::ModalLoops
