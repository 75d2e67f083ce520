#include "KestruneApp/windows/WindowShortcuts.h"

#include <QAction>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QWidget>

namespace kestrune {

namespace {

bool boundByAction(QWidget* window, const QKeySequence& key) {
  for (const QAction* action : window->findChildren<QAction*>())
    if (action->shortcuts().contains(key)) return true;
  return false;
}

void bind(QWidget* window, const QKeySequence& key, std::function<void()> run) {
  if (boundByAction(window, key)) return;
  auto* shortcut = new QShortcut(key, window);
  shortcut->setContext(Qt::WindowShortcut);
  QObject::connect(shortcut, &QShortcut::activated, window, std::move(run));
}

}  // namespace

void installWindowShortcuts(QWidget* window, const WindowCommands& commands) {
  if (!window) return;
  QPointer<QWidget> target(window);
  bind(window, QKeySequence(Qt::CTRL | Qt::Key_W), [target] {
    if (target) target->close();
  });
  bind(window, QKeySequence(Qt::CTRL | Qt::Key_Q), [quit = commands.quit] {
    if (quit) quit();
  });
  bind(window, QKeySequence(Qt::CTRL | Qt::Key_Comma), [settings = commands.settings] {
    if (settings) settings();
  });
}

}  // namespace kestrune
