#include "KestruneApp/platform/FileChoosers.h"

#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QApplication>
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QtDebug>
#include <functional>
#include <optional>

#include "KestruneApp/input/KeyPresses.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune::FileChoosers {
namespace {

// Whether anything, a link to nowhere included, holds `path`.
bool isTaken(const QString& path) {
  const QFileInfo entry(path);
  return entry.exists() || entry.isSymLink();
}

// Why a name typed for the new folder was not taken.
enum class Refusal {
  taken,    // something, a link to nowhere included, holds it
  invalid,  // ".", "..", or it holds a "/"
  failed,   // the file system refused the rename
};

// What the chooser's views see of the file system. It refuses every change
// (rename, move, drop, removal) but one: naming the folder New Folder has
// just made. Tab and Shift+Tab open the next entry's name editor whatever
// the views' edit triggers say, so the refusal has to be the model's.
class GuardedModel : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  // Told, from inside the commit, of a name the entry being named did not
  // take; the entry may still be named.
  std::function<void(const QString& path, const QString& name, Refusal why)> refused;

  // The one entry that may be named, until it is.
  void allowNaming(const QString& path) { naming_ = path; }
  const QString& naming() const { return naming_; }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags flags = QIdentityProxyModel::flags(index);
    flags &= ~(Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
    if (!isBeingNamed(index)) flags &= ~Qt::ItemIsEditable;
    return flags;
  }

  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole || !isBeingNamed(index)) return false;
    const QString name = value.toString();
    // Kept as it was: named all the same.
    if (name.isEmpty() || name == index.data().toString()) {
      naming_.clear();
      return true;
    }
    std::optional<Refusal> why = refusalOf(name);
    if (!why && !QIdentityProxyModel::setData(index, value, role)) why = Refusal::failed;
    if (why) {
      if (refused) refused(naming_, name, *why);
      return false;
    }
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

  // A taken name would have the file system replace what holds it (an empty
  // folder).
  std::optional<Refusal> refusalOf(const QString& name) const {
    if (name == u"." || name == u".." || name.contains(u'/')) return Refusal::invalid;
    if (isTaken(QFileInfo(naming_).absolutePath() + u'/' + name)) return Refusal::taken;
    return std::nullopt;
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

// The name editor open in `view`, if any (a closed one is hidden until it
// goes).
QLineEdit* nameEditor(const QAbstractItemView* view) {
  for (QLineEdit* editor :
       view->viewport()->findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!editor->isHidden()) return editor;
  }
  return nullptr;
}

// Ends an open name editor as a click elsewhere does: what it holds is
// committed. False when the name was refused (the chooser says why).
bool endNaming(QFileDialog* chooser, const GuardedModel* model) {
  for (const char* name : {"listView", "treeView"}) {
    auto* view = chooser->findChild<QAbstractItemView*>(QLatin1String(name));
    QLineEdit* editor = view ? nameEditor(view) : nullptr;
    if (!editor) continue;
    const QString naming = model->naming();
    QMetaObject::invokeMethod(view, "commitData", Qt::DirectConnection, Q_ARG(QWidget*, editor));
    QMetaObject::invokeMethod(
        view, "closeEditor", Qt::DirectConnection, Q_ARG(QWidget*, editor),
        Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::NoHint));
    if (!naming.isEmpty() && model->naming() == naming) return false;
  }
  return true;
}

// Opens the name editor on `shown` in `view`.
void openNaming(QAbstractItemView* view, const QModelIndex& shown) {
  view->selectionModel()->setCurrentIndex(
      shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  view->scrollTo(shown);
  view->edit(shown);
}

// New Folder as Qt's chooser does it (an unused "New Folder", "New Folder2",
// … in the shown folder, its name editor open), except that the model is told
// which entry the editor may name. A folder being named gets its name first:
// the model names one folder at a time.
void makeFolder(QFileDialog* chooser, GuardedModel* model) {
  if (!endNaming(chooser, model)) return;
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
  openNaming(view, model->mapFromSource(made));
}

// After a refused name: the editor opens again on the folder, holding what
// was typed, while the chooser shows the folder and it is still unnamed.
void nameAgain(QFileDialog* chooser, GuardedModel* model, const QString& path,
               const QString& typed) {
  QFileSystemModel* files = model->files();
  QAbstractItemView* view = shownView(chooser);
  if (!chooser->isVisible() || !files || !view || nameEditor(view) || model->naming() != path)
    return;
  const QModelIndex shown = model->mapFromSource(files->index(path));
  if (!shown.isValid() || shown.parent() != view->rootIndex()) return;
  // Back to the chooser the box stood on (no window manager does it).
  chooser->activateWindow();
  openNaming(view, shown);
  if (QLineEdit* editor = nameEditor(view)) {
    editor->setText(typed);
    editor->selectAll();
  }
}

constexpr char kRefusalBoxName[] = "kestrune_name_refused";

// Says in the chooser that the folder at `path` did not take `name`, as a
// sheet on it (never a nested loop: the refusal comes from inside the
// editor's commit). A quit ends it through its only button, as Escape does.
void sayRefused(QFileDialog* chooser, GuardedModel* model, const QString& path, const QString& name,
                Refusal why) {
  if (!chooser->isVisible() || chooser->findChild<QMessageBox*>(QLatin1String(kRefusalBoxName)))
    return;
  const QString kept = QFileInfo(path).fileName();
  const QString text =
      why == Refusal::taken     ? kestrune::tr(QStringLiteral("chooser.name_taken"), name, kept)
      : why == Refusal::invalid ? kestrune::tr(QStringLiteral("chooser.name_invalid"), name, kept)
                                : kestrune::tr(QStringLiteral("chooser.name_failed"), name, kept);
  auto* box = new QMessageBox(QMessageBox::Warning,
                              kestrune::tr(QStringLiteral("chooser.cannot_name_folder")), text,
                              QMessageBox::Ok, chooser);
  box->setObjectName(QLatin1String(kRefusalBoxName));
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  const QPointer<QFileDialog> guard(chooser);
  QObject::connect(box, &QDialog::finished, model, [guard, model, path, name] {
    // Once the box is gone and the chooser active again; a quit that ended
    // the box ends the chooser before this runs.
    QTimer::singleShot(0, model, [guard, model, path, name] {
      if (guard) nameAgain(guard, model, path, name);
    });
  });
  box->open();
}

// A key whose first press went to a field of the chooser (a name editor
// ended by Return, Escape or Tab) is the field's until it is released: its
// repeats and its release reach nothing else of the chooser. (KeyPresses
// keeps the record, and drops what lands in another window.)
class FieldKeys : public QObject {
 public:
  explicit FieldKeys(QFileDialog* chooser) : QObject(chooser), chooser_(chooser) {
    qApp->installEventFilter(this);
    KeyPresses::install();
  }
  ~FieldKeys() override {
    if (qApp) qApp->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
      return false;
    if (!watched->isWidgetType()) return false;
    auto* receiver = static_cast<QWidget*>(watched);
    if (receiver->window() != chooser_) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const KeyPresses::Press* press = KeyPresses::pressOf(*key);
    if (!press || !KeyPresses::leftItsField(*press, receiver, *key)) return false;
    event->accept();
    return true;
  }

 private:
  QWidget* chooser_;  // the parent
};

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
    const QPointer<QFileDialog> guard(chooser);
    model->refused = [guard, model](const QString& path, const QString& name, Refusal why) {
      QMetaObject::invokeMethod(
          model,
          [guard, model, path, name, why] {
            if (guard) sayRefused(guard, model, path, name, why);
          },
          Qt::QueuedConnection);
    };
  }
  new FieldKeys(chooser);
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
