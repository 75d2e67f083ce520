#include "KestruneApp/platform/FileChoosers.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QKeySequence>
#include <QPointer>
#include <QShortcut>
#include <QToolButton>
#include <QtDebug>

namespace kestrune::FileChoosers {
namespace {

// What the chooser's views see of the file system. It refuses every change
// (rename, move, drop, removal) but one: naming the folder New Folder has
// just made. Tab and Shift+Tab open the next entry's name editor whatever
// the views' edit triggers say, so the refusal has to be the model's.
// Whether anything, a link to nowhere included, holds `path`.
bool isTaken(const QString& path) {
  const QFileInfo entry(path);
  return entry.exists() || entry.isSymLink();
}

class GuardedModel : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  // The one entry that may be named, until it is.
  void allowNaming(const QString& path) { naming_ = path; }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags flags = QIdentityProxyModel::flags(index);
    flags &= ~(Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
    if (!isBeingNamed(index)) flags &= ~Qt::ItemIsEditable;
    return flags;
  }

  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole || !isBeingNamed(index)) return false;
    if (!isFreeName(value.toString())) return false;
    if (!QIdentityProxyModel::setData(index, value, role)) return false;
    naming_.clear();
    return true;
  }

  // These would reach the file system model unchecked.
  bool setItemData(const QModelIndex&, const QMap<int, QVariant>&) override { return false; }
  bool clearItemData(const QModelIndex&) override { return false; }
  bool insertRows(int, int, const QModelIndex&) override { return false; }
  bool insertColumns(int, int, const QModelIndex&) override { return false; }
  bool removeRows(int, int, const QModelIndex&) override { return false; }
  bool removeColumns(int, int, const QModelIndex&) override { return false; }
  bool moveRows(const QModelIndex&, int, int, const QModelIndex&, int) override { return false; }
  bool moveColumns(const QModelIndex&, int, int, const QModelIndex&, int) override { return false; }
  bool canDropMimeData(const QMimeData*, Qt::DropAction, int, int,
                       const QModelIndex&) const override {
    return false;
  }
  bool dropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) override {
    return false;
  }
  Qt::DropActions supportedDropActions() const override { return Qt::IgnoreAction; }
  Qt::DropActions supportedDragActions() const override { return Qt::IgnoreAction; }

  QFileSystemModel* files() const { return qobject_cast<QFileSystemModel*>(sourceModel()); }

 private:
  bool isBeingNamed(const QModelIndex& index) const {
    return !naming_.isEmpty() && index.isValid() && index.column() == 0 && files() &&
           files()->filePath(mapToSource(index)) == naming_;
  }

  // A name for the entry within its folder that nothing holds yet: a taken
  // name would have the file system replace what holds it (an empty folder).
  bool isFreeName(const QString& name) const {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/')) return false;
    return !isTaken(QFileInfo(naming_).absolutePath() + u'/' + name);
  }

  QString naming_;
};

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

QAbstractItemView* shownView(QFileDialog* chooser) {
  const char* name = chooser->viewMode() == QFileDialog::Detail ? "treeView" : "listView";
  return chooser->findChild<QAbstractItemView*>(QLatin1String(name));
}

// New Folder as Qt's chooser does it (an unused "New Folder", "New Folder2",
// … in the shown folder, its name editor open), except that the model is told
// which entry the editor may name.
void makeFolder(QFileDialog* chooser, GuardedModel* model) {
  QFileSystemModel* files = model->files();
  QAbstractItemView* view = shownView(chooser);
  if (!files || !view) return;
  // The folder shown; none at "Computer", where nothing can be made.
  const QModelIndex parent = model->mapToSource(view->rootIndex());
  if (!parent.isValid()) return;
  const QString folder = files->filePath(parent);
  // Qt's own name, in Qt's translation.
  const QString base = QCoreApplication::translate("QFileDialog", "New Folder");
  QString name = base;
  for (qlonglong n = 2; isTaken(folder + u'/' + name); ++n) name = base + QString::number(n);
  // Fails, making nothing, when the name was taken meanwhile.
  const QModelIndex made = files->mkdir(parent, name);
  if (!made.isValid()) return;
  model->allowNaming(files->filePath(made));
  const QModelIndex shown = model->mapFromSource(made);
  view->selectionModel()->setCurrentIndex(
      shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  view->scrollTo(shown);
  view->edit(shown);
}

// Takes New Folder (button and context menu) over from Qt's chooser.
void takeOverNewFolder(QFileDialog* chooser, GuardedModel* model) {
  auto* button = chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton"));
  auto* action = chooser->findChild<QAction*>(QStringLiteral("qt_new_folder_action"));
  const QPointer<QFileDialog> guard(chooser);
  const auto make = [guard, model] {
    if (guard) makeFolder(guard, model);
  };
  // Where Qt wires New Folder some other way, its folder keeps its first
  // name: the model lets no editor name it.
  if (button && QObject::disconnect(button, &QAbstractButton::clicked, chooser, nullptr)) {
    QObject::connect(button, &QAbstractButton::clicked, model, make);
  } else {
    qWarning("file chooser: New Folder's button not taken over; new folders keep their name");
  }
  if (action && QObject::disconnect(action, &QAction::triggered, chooser, nullptr)) {
    QObject::connect(action, &QAction::triggered, model, make);
  } else {
    qWarning("file chooser: New Folder's action not taken over; new folders keep their name");
  }
}

}  // namespace

void setUp(QFileDialog* chooser, Role role) {
  // Only Qt's own dialog can be held to these rules; this also builds its
  // widgets now.
  chooser->setOption(QFileDialog::DontUseNativeDialog, true);
  // Read-only also keeps the model from deleting, renaming or making.
  chooser->setOption(QFileDialog::ReadOnly, role == Role::source);
  // Owned by the chooser.
  auto* model = new GuardedModel(chooser);
  chooser->setProxyModel(model);

  withdraw(chooser, "qt_delete_action");
  withdraw(chooser, "qt_rename_action");
  if (role == Role::source) {
    withdraw(chooser, "qt_new_folder_action");
    if (auto* button = chooser->findChild<QToolButton*>(QStringLiteral("newFolderButton")))
      button->hide();
  } else {
    takeOverNewFolder(chooser, model);
  }
  for (const char* name : {"listView", "treeView"}) {
    auto* view = chooser->findChild<QAbstractItemView*>(QLatin1String(name));
    if (!view) continue;
    // No F2 or click rename; a new folder is still named when made, since
    // New Folder opens its editor itself.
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
