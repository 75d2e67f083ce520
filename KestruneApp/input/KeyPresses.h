// Where each key press goes, from its press to its release, for the whole
// application: one record of the key being held. X11 reports a held key as
// release/press pairs at one server time, and Qt flags only some pairs as
// auto-repeats; a press from the window system that follows the release of
// the same key at the same time is a repeat too. No shortcut fires on a
// repeated press: every command bound to a key runs once per press, and the
// repeats are the focus widget's plain keys.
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
    quint64 time = 0;     // of the press, or of its latest repeat
    bool repeat = false;  // the latest press event repeats an earlier one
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
  // another key). The same event seen again, passed on to a parent or as
  // the KeyPress after its ShortcutOverride, keeps the record.
  static Press* observe(QWidget* receiver, QKeyEvent* event);
  // The press `event` belongs to, as recorded when it arrived; null when
  // no record is of its key.
  static Press* pressOf(const QKeyEvent& event);

  // The application's filter: it records every key event of every window
  // (after an activation still pending has settled) and keeps repeated
  // presses from shortcuts. It must see each event first, so every filter
  // that reads the record calls this after installing itself.
  static void install();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using QObject::QObject;
};

}  // namespace kestrune
