// Keyboard commands without keyboard focus: a KeyMonitor watches the key
// events of the window that holds its view (an application event filter) and
// offers each one, translated, to a handler that answers whether it consumed
// it. It stands aside while a text field, spin box, editable combo box or a
// popup has the focus, so typing never triggers a command.
//
// Each key event is offered once: at its ShortcutOverride when one comes (a
// consumed key then accepts the override, so menu shortcuts cannot steal it,
// and its KeyPress is swallowed), else at its KeyPress. The record of that
// offer is shared by every monitor: a view rebuilt by the key (the next clip)
// brings a new monitor that must not take the same KeyPress again. Auto-repeated
// releases (X11 sends release/press pairs while a key is held) are ignored.
//
// In the queue's window, where the controls take no focus, Tab with nowhere
// else to go and a click outside the field both end the field's edit.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "KestruneApp/input/KeyMaps.h"

class QKeyEvent;

namespace kestrune {

class KeyMonitor : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<bool(const KeyStroke&)>;

  // A monitor for the window of `view` (looked up at each event, so the view
  // may be put into its window later). It is a child of `view` and ends with
  // it; it only acts while `view` is visible. With `clearsInitialFocus` the
  // window holds no focused control after each activation: the focus Qt hands
  // to the first tab widget is taken back, and only a text field the user was
  // editing before the window was left keeps it.
  KeyMonitor(QWidget* view, Handler handler, bool clearsInitialFocus);
  ~KeyMonitor() override;

  // The queue's commands: clears the initial focus; key-downs only.
  static KeyMonitor* installQueueKeys(QWidget* view, std::function<bool(QueueKey)> handler);
  // The preview's commands: presses and releases (Space).
  static KeyMonitor* installPreviewKeys(QWidget* view,
                                        std::function<bool(const PreviewKeyEvent&)> handler);

  void setHandler(Handler handler) { handler_ = std::move(handler); }

  // Whether a widget with the focus takes typing (the monitor then stands aside).
  static bool editsText(const QWidget* focus);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Mark {
    int key;
    Qt::KeyboardModifiers modifiers;
    bool repeat;
    quint64 timestamp;
    bool consumed;
    bool matches(const QKeyEvent& event) const;
  };
  bool handleKey(QWidget* receiver, QKeyEvent* event);
  void settleActivation();
  bool endsInField(QWidget* receiver, QKeyEvent* event);
  bool endsEditElsewhere(QWidget* receiver, QEvent* event);

  QPointer<QWidget> view_;
  Handler handler_;
  bool clearsInitialFocus_ = false;
  // Between a window activation and the focus settling after it.
  bool activating_ = false;
  QPointer<QWidget> focusBeforeActivation_;
  QPointer<QWidget> strayTarget_;  // lost that focus while a key was on its way
  // A key event that first went to a text field: where it goes next (the
  // field ignored it, e.g. the Return that ends the edit) is not the queue's.
  struct FieldKey {
    const QEvent* event;
    QEvent::Type type;
    int key;
    quint64 timestamp;
  };
  std::optional<FieldKey> fieldKey_;
  // The last ShortcutOverride offered, by any monitor, until a key is released.
  static inline std::shared_ptr<Mark> offered_;
};

}  // namespace kestrune
