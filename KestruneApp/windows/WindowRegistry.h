// The application's windows by identifier: the main window and the single
// windows ("watch", "about", "feedback", "settings") are made lazily by
// factories registered at start-up; preview windows are one per clip URL.
// show() makes a window or brings the existing one to the front. Windows end
// when closed (their state is not kept), and the registry says when the last
// of them has gone. Every window it makes follows FocusRules and answers
// Ctrl+W, Ctrl+Q and Ctrl+,; so does every dialog of the application.
#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>

#include "KestruneApp/windows/WindowShortcuts.h"

namespace kestrune {

class WindowRegistry : public QObject {
  Q_OBJECT
 public:
  using Factory = std::function<QWidget*()>;
  using PreviewFactory = std::function<QWidget*(const QUrl&)>;

  explicit WindowRegistry(QObject* parent = nullptr);
  ~WindowRegistry() override;

  void registerFactory(const QString& id, Factory factory);
  void setPreviewFactory(PreviewFactory factory);
  bool hasFactory(const QString& id) const { return factories_.contains(id); }
  // What Ctrl+Q and Ctrl+, do in the windows made from now on; every window
  // gets Ctrl+W, Ctrl+Q and Ctrl+, unless its own actions bind them.
  void setWindowCommands(WindowCommands commands) { commands_ = std::move(commands); }

  // Makes the window (when it is not open) and shows, raises and activates
  // it. Returns it, or null for an unknown identifier or a factory that made
  // nothing.
  QWidget* show(const QString& id);
  // The preview window of this clip, made once per URL; opening it again
  // raises it. A preview window that moves on to another clip (previous /
  // next) says so in its "previewClip" property, and is then found by that
  // clip instead.
  QWidget* showPreview(const QUrl& clip);
  static constexpr const char* kPreviewClipProperty = "previewClip";

  // The open window of an identifier, or null.
  QWidget* window(const QString& id) const;
  QWidget* previewWindow(const QUrl& clip) const;
  // Every open window the registry made.
  QList<QWidget*> openWindows() const;

  // Closes every window (they end when closed).
  void closeAll();

  // Builds the open windows of these identifiers again (after a language
  // change): modal dialogs and their loops end first (ModalLoops), so this
  // may happen later from the event loop; then the windows' other dialogs
  // close, the old window is deleted later, and the new one takes its place
  // and geometry. Nothing is rebuilt once closeAll() has begun.
  void rebuild(const QStringList& ids);

 Q_SIGNALS:
  // The last window the registry made has closed.
  void lastWindowClosed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void adopt(QWidget* window);
  void rebuildNow(const QStringList& ids);
  void windowGone();
  static void present(QWidget* window);

  QHash<QString, Factory> factories_;
  PreviewFactory previewFactory_;
  WindowCommands commands_;
  QHash<QString, QPointer<QWidget>> windows_;
  QList<QPointer<QWidget>> previews_;
  bool closingAll_ = false;
};

}  // namespace kestrune
