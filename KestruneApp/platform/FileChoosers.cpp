#include "KestruneApp/platform/FileChoosers.h"

#include <QAbstractItemView>
#include <QAction>
#include <QFileDialog>
#include <QKeySequence>
#include <QShortcut>
#include <QToolButton>

namespace kestrune::FileChoosers {
namespace {

// Hidden from the context menu, and triggering it does nothing.
void withdraw(QFileDialog* chooser, const char* actionName) {
  auto* action = chooser->findChild<QAction*>(QLatin1String(actionName));
  if (!action) return;
  action->setVisible(false);
  action->setEnabled(false);
  QObject::disconnect(action, &QAction::triggered, nullptr, nullptr);
}

bool bindsDelete(const QShortcut* shortcut) {
  const QList<QKeySequence> deleteKeys = QKeySequence::keyBindings(QKeySequence::Delete);
  for (const QKeySequence& key : shortcut->keys()) {
    if (deleteKeys.contains(key)) return true;
  }
  return false;
}

}  // namespace

void setUp(QFileDialog* chooser, Role role) {
  // Only Qt's own dialog can be held to these rules; this also builds its
  // widgets now.
  chooser->setOption(QFileDialog::DontUseNativeDialog, true);
  // Read-only also keeps the model from deleting, renaming or making.
  chooser->setOption(QFileDialog::ReadOnly, role == Role::source);

  withdraw(chooser, "qt_delete_action");
  withdraw(chooser, "qt_rename_action");
  if (role == Role::source) {
    withdraw(chooser, "qt_new_folder_action");
    if (auto* button = chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton")))
      button->hide();
  }
  for (const char* name : {"listView", "treeView"}) {
    auto* view = chooser->findChild<QAbstractItemView*>(QLatin1String(name));
    if (!view) continue;
    // No F2 or click rename; a new folder is still named when made, since
    // the chooser opens its editor itself.
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A drop onto a folder in the list would move the dragged entries.
    view->setDragDropMode(QAbstractItemView::NoDragDrop);
    view->setAcceptDrops(false);
    for (QShortcut* shortcut : view->findChildren<QShortcut*>()) {
      if (bindsDelete(shortcut)) shortcut->setEnabled(false);
    }
  }
}

}  // namespace kestrune::FileChoosers
