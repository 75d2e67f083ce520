// The keyboard focus in a window of ours:
// - Controls that only switch a value or run a command (buttons, check
//   boxes, pop-ups, sliders, tabs) take no focus; text and number fields
//   take it from a click or Tab, never from the wheel. This holds for the
//   widgets the window has now and every one it gets later.
// - After every activation only what had the focus before the window was
//   left keeps it (a field the user was editing, a view), never a switch:
//   what Qt hands the first control that takes Tab is taken back. A key that
//   comes before this settles settles it first (KeyPresses, which sees every
//   key first), so the key goes to the window, not to that control. A click
//   or Tab meanwhile is the user's.
// - A click on a control that takes no focus, or Tab with nowhere else to
//   go, ends a field's edit (its commit-on-focus-out runs); such a click on
//   the window's content also ends the menu bar's keyboard mode.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <optional>

namespace kestrune {

class FocusRules : public QObject {
  Q_OBJECT
 public:
  // Applies the rules to `window` (once; again does nothing). They end with it.
  static void apply(QWidget* window);
  static bool appliesTo(const QWidget* window);
  // Settles an activation of `window` still pending, before a key is judged.
  static void settleActivation(const QWidget* window);

  // The whole control being edited when `focus` has the focus: the spin box
  // or combo box around its line edit; null when `focus` takes no typing.
  static QWidget* editorOf(QWidget* focus);
  // A control that only switches a value or runs a command.
  static bool switchesValue(const QWidget* widget);
  // Ends the edit of the field being typed in `window`, if any: its
  // commit-on-focus-out runs, so a command run next sees what it holds.
  static void endEdit(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit FocusRules(QWidget* window);
  void settle();
  bool endsEdit(QWidget* receiver, QEvent* event);

  QPointer<QWidget> window_;
  // Between an activation and the focus settling after it: what had the
  // focus before.
  std::optional<QPointer<QWidget>> activation_;
};

}  // namespace kestrune
