#include "KestruneApp/windows/WindowRegistry.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include "KestruneApp/input/FocusRules.h"
#include "KestruneApp/windows/ModalLoops.h"

namespace kestrune {
namespace {
constexpr const char* kShortcutsProperty = "kestruneWindowShortcuts";
}  // namespace

WindowRegistry::WindowRegistry(QObject* parent) : QObject(parent) {
  // Dialogs (sheets, file pickers) answer the window keys too.
  if (qApp) qApp->installEventFilter(this);
}

WindowRegistry::~WindowRegistry() {
  closingAll_ = true;
  for (const QWidget* w : openWindows()) delete w;
}

void WindowRegistry::registerFactory(const QString& id, Factory factory) {
  factories_.insert(id, std::move(factory));
}

void WindowRegistry::setPreviewFactory(PreviewFactory factory) {
  previewFactory_ = std::move(factory);
}

void WindowRegistry::present(QWidget* window) {
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
}

void WindowRegistry::adopt(QWidget* window) {
  window->setAttribute(Qt::WA_DeleteOnClose);
  FocusRules::apply(window);
  installWindowShortcuts(window, commands_);
  connect(window, &QObject::destroyed, this, &WindowRegistry::windowGone);
}

QWidget* WindowRegistry::show(const QString& id) {
  closingAll_ = false;
  QWidget* window = windows_.value(id);
  if (!window) {
    const auto factory = factories_.constFind(id);
    if (factory == factories_.cend() || !*factory) return nullptr;
    window = (*factory)();
    if (!window) return nullptr;
    windows_.insert(id, window);
    adopt(window);
  }
  present(window);
  return window;
}

QWidget* WindowRegistry::showPreview(const QUrl& clip) {
  closingAll_ = false;
  QWidget* window = previewWindow(clip);
  if (!window) {
    if (!previewFactory_) return nullptr;
    window = previewFactory_(clip);
    if (!window) return nullptr;
    if (!window->property(kPreviewClipProperty).isValid()) {
      window->setProperty(kPreviewClipProperty, clip);
    }
    previews_.append(window);
    adopt(window);
  }
  present(window);
  return window;
}

QWidget* WindowRegistry::window(const QString& id) const { return windows_.value(id); }

QWidget* WindowRegistry::previewWindow(const QUrl& clip) const {
  for (const auto& w : previews_) {
    if (w && w->property(kPreviewClipProperty).toUrl() == clip) return w;
  }
  return nullptr;
}

QList<QWidget*> WindowRegistry::openWindows() const {
  QList<QWidget*> result;
  for (const auto& w : windows_)
    if (w) result.append(w);
  for (const auto& w : previews_)
    if (w) result.append(w);
  return result;
}

void WindowRegistry::closeAll() {
  closingAll_ = true;
  // Dialogs of the windows go with them; the quit path has already ended the
  // modal ones and waited for their loops (ModalLoops).
  // The windows end later (deleted on close): stay quiet about them until a
  // window is shown again.
  for (QWidget* w : openWindows()) w->close();
}

void WindowRegistry::rebuild(const QStringList& ids) {
  ModalLoops::endThen(this, [this, ids] {
    // The application began to quit meanwhile: nothing new opens.
    if (!closingAll_) rebuildNow(ids);
  });
}

void WindowRegistry::rebuildNow(const QStringList& ids) {
  for (const QString& id : ids) {
    QPointer<QWidget> old = windows_.value(id);
    if (!old) continue;
    const auto factory = factories_.constFind(id);
    if (factory == factories_.cend() || !*factory) continue;
    // Dialogs first: a picker or sheet left open over a deleted window would
    // outlive what it edits. Only open ones: an ended dialog must not report
    // a second end.
    for (QDialog* dialog : old->findChildren<QDialog*>()) {
      if (dialog->isVisible()) dialog->reject();
    }
    QWidget* fresh = (*factory)();
    if (!fresh) continue;
    const QRect geometry = old->geometry();
    windows_.insert(id, fresh);
    adopt(fresh);
    fresh->setGeometry(geometry);
    fresh->show();
    old->hide();
    old->deleteLater();
  }
}

bool WindowRegistry::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Show) return false;
  if (watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    if (widget->isWindow() && (widget->isModal() || widget->windowType() == Qt::Popup))
      ModalLoops::noteShown(widget);
  }
  auto* dialog = qobject_cast<QDialog*>(watched);
  if (dialog && dialog->isWindow() && !dialog->property(kShortcutsProperty).toBool()) {
    dialog->setProperty(kShortcutsProperty, true);
    installWindowShortcuts(dialog, commands_);
  }
  return false;
}

void WindowRegistry::windowGone() {
  // QPointers of a window being destroyed are already cleared.
  for (auto it = windows_.begin(); it != windows_.end();)
    it = it.value() ? std::next(it) : windows_.erase(it);
  previews_.removeIf([](const QPointer<QWidget>& w) { return w.isNull(); });
  if (closingAll_) return;
  bool anyVisible = false;
  for (QWidget* w : openWindows()) anyVisible = anyVisible || w->isVisible();
  if (!anyVisible) Q_EMIT lastWindowClosed();
}

}  // namespace kestrune
