// Where each key press goes, from its press to its release, for the whole
// application: one record per key held, so a second key pressed meanwhile
// leaves the first one's hold alone. X11 reports a held key as
// release/press pairs at one server time (or a few milliseconds apart under
// load), and Qt flags only some pairs as auto-repeats; a press from the
// window system that follows the release of the same key that closely is a
// repeat too. No shortcut fires on a
// repeated press: every command bound to a key runs once per press, and the
// repeats are the focus widget's plain keys.
// A key's repeats and its release belong to the window its first press went
// to: when that press closed or hid it (a dialog accepted, a chooser, menu or
// popup gone), or they land in another window, they go nowhere.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <optional>

class QKeyEvent;

namespace kestrune {

class KeyPresses : public QObject {
  Q_OBJECT
 public:
  struct Press {
    int key = 0;
    // The key on the keyboard, the same with or without modifiers; a
    // program's events carry none, and their Qt key stands for it.
    quint32 scanCode = 0;
    quint64 time = 0;     // of the press, or of its latest repeat
    bool repeat = false;  // the latest press event repeats an earlier one
    // The window its first press went to; its repeats and release belong
    // there alone.
    QPointer<QWidget> place;
    // Its first press went to a text field being edited (this one, while
    // it lives): the key is the field's until it is released.
    bool inField = false;
    QPointer<QWidget> field;
    // A key handler was asked about the latest press event, and took it.
    bool offered = false;
    bool consumed = false;
    std::optional<quint64> releasedAt;  // a release seen, perhaps half of a repeat pair
    // Where its latest event was seen, to know that event when it comes
    // again (passed on to a parent, or its KeyPress after the override).
    QEvent::Type lastType = QEvent::None;
    QPointer<QWidget> lastReceiver;
  };

  // Records a ShortcutOverride, KeyPress or KeyRelease as it reaches
  // `receiver` and returns the press it belongs to (null for a release of
  // a key with no record). The same event seen again, passed on to a parent
  // or as the KeyPress after its ShortcutOverride, keeps the record.
  static Press* observe(QWidget* receiver, QKeyEvent* event);
  // The press `event` belongs to, as recorded when it arrived; null when
  // no record is of its key.
  static Press* pressOf(const QKeyEvent& event);
  // Whether `event`, a repeat or the release of `press` reaching
  // `receiver`, has lost the window the first press went to.
  static bool strays(const Press& press, const QWidget* receiver, const QKeyEvent& event);
  // Whether `receiver` is the text field the first press of `press` went
  // to, or part of it.
  static bool inItsField(const Press& press, const QWidget* receiver);
  // Whether `event`, a repeat or the release of `press` whose first press
  // went to a text field, lands outside that field: that press ended the
  // field's edit (Return, Escape, Tab) or the field is gone, and the key is
  // the field's until it is released, so the event goes nowhere.
  static bool leftItsField(const Press& press, const QWidget* receiver, const QKeyEvent& event);

  // The application's filter: it records every key event of every window
  // (after an activation still pending has settled), keeps repeated presses
  // from shortcuts and drops what strays from its press's window. It must
  // see each event first, so every filter that reads the record calls this
  // after installing itself.
  static void install();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using QObject::QObject;
};

}  // namespace kestrune
