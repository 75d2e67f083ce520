// Keyboard commands without keyboard focus: a KeyMonitor watches the key
// events of the window that holds its view (an application event filter) and
// offers each one, translated, to a handler that answers whether it consumed
// it. Its rules:
// - It looks only at its view's window, while the view is shown, and takes
//   each key event once: at the focus widget, or at the window when nothing
//   has the focus.
// - It stands aside while a text field, spin box or editable combo box is
//   being edited, or a popup (a menu, a pop-up's list) is open.
// - A key press belongs to where its first press went until its release
//   (KeyPresses keeps that record for the application, and drops what
//   strays from that window, or comes after the press closed it). When it
//   went to a field, whatever the field passes on and every repeat that
//   lands elsewhere go nowhere: the Return that commits a field is never
//   Start, nor a preview's Apply, however long it is held.
// - A key is offered at its ShortcutOverride when one comes (a consumed key
//   accepts it, so no menu shortcut takes it), else at its KeyPress; the
//   KeyPress of a key offered at its override is not offered again, even to
//   the monitor of a view that key rebuilt. Repeated presses are offered
//   marked as repeats; auto-repeated releases are not offered.
// - While the menu bar holds the keyboard (after Escape closed one of its
//   menus, or a lone Alt), a key the handler takes ends that mode, and so do
//   Space and Return, which never open a menu; Escape there is the bar's.
// Focus itself (activation, clicks, Tab) follows FocusRules, which a queue's
// monitor applies to its window.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "KestruneApp/input/KeyMaps.h"
#include "KestruneApp/input/KeyPresses.h"

class QKeyEvent;

namespace kestrune {

class KeyMonitor : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<bool(const KeyStroke&)>;

  // A monitor for the window of `view` (looked up at each event, so the view
  // may be put into its window later). It is a child of `view` and ends with
  // it; it only acts while `view` is visible. With `clearsInitialFocus` the
  // window follows FocusRules and starts with no focused control.
  KeyMonitor(QWidget* view, Handler handler, bool clearsInitialFocus);
  ~KeyMonitor() override;

  // The queue's commands: clears the initial focus; key-downs only.
  static KeyMonitor* installQueueKeys(QWidget* view,
                                      std::function<bool(const QueueKeyEvent&)> handler);
  // The preview's commands: presses and releases (Space).
  static KeyMonitor* installPreviewKeys(QWidget* view,
                                        std::function<bool(const PreviewKeyEvent&)> handler);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool offer(QWidget* receiver, QKeyEvent* event, KeyPresses::Press* press);

  QPointer<QWidget> view_;
  Handler handler_;
};

}  // namespace kestrune
