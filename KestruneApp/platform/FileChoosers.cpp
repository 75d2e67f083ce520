#include "KestruneApp/platform/FileChoosers.h"

#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QApplication>
#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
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
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <optional>

#include "KestruneApp/input/KeyPresses.h"
#include "KestruneApp/text/Format.h"
#include "KestruneCore/platform/SystemError.h"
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

// A name the folder being named did not take.
struct Refused {
  QString path;  // the folder, under the name it still has
  QString name;  // as typed
  Refusal why;
  int error = 0;  // the file system's reason for `failed`; 0 when not known
};

// The file system's reason for refusing `from` the name `to`: the rename is
// tried once more, never onto anything, and undone should it now succeed.
int renameError(const QString& from, const QString& to) {
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(to);
  if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) !=
      0)
    return errno;
  static_cast<void>(
      ::renameat2(AT_FDCWD, target.constData(), AT_FDCWD, source.constData(), RENAME_NOREPLACE));
  return 0;
}

// The reason, as a clause in the application's language.
QString reasonText(int error) {
  switch (error) {
    case ENAMETOOLONG: return kestrune::tr(QStringLiteral("chooser.reason_too_long"));
    case EACCES:
    case EPERM: return kestrune::tr(QStringLiteral("chooser.reason_not_permitted"));
    case EROFS: return kestrune::tr(QStringLiteral("chooser.reason_read_only"));
    case ENOSPC:
    case EDQUOT: return kestrune::tr(QStringLiteral("chooser.reason_disk_full"));
    case EEXIST:
    case ENOTEMPTY: return kestrune::tr(QStringLiteral("chooser.reason_exists"));
    case EINVAL:
    case EILSEQ: return kestrune::tr(QStringLiteral("chooser.reason_not_accepted"));
    case ENOENT: return kestrune::tr(QStringLiteral("chooser.reason_gone"));
    case EBUSY: return kestrune::tr(QStringLiteral("chooser.reason_busy"));
    case EIO: return kestrune::tr(QStringLiteral("chooser.reason_io"));
    default: return systemError(error);
  }
}

// The Type column's text. Qt takes it from its icon provider, whose words
// Qt's Chinese translation lacks.
QString typeText(const QFileInfo& info) {
  if (info.isRoot()) return kestrune::tr(QStringLiteral("chooser.type_drive"));
  if (info.isDir()) return kestrune::tr(QStringLiteral("chooser.type_folder"));
  if (info.isFile()) {
    const QString suffix = info.suffix();
    return suffix.isEmpty()
               ? kestrune::tr(QStringLiteral("chooser.type_file"))
               : kestrune::tr(QStringLiteral("chooser.type_file_of"), suffix.toUpper());
  }
  if (info.isSymLink()) return kestrune::tr(QStringLiteral("chooser.type_link"));
  return kestrune::tr(QStringLiteral("chooser.type_unknown"));
}

// The file system model's detail columns after the name.
constexpr int kSizeColumn = 1;
constexpr int kTypeColumn = 2;
constexpr int kDateColumn = 3;

// What the chooser's views see of the file system. It refuses every change
// (rename, move, drop, removal) but one: naming the folder New Folder has
// just made. Tab and Shift+Tab open the next entry's name editor whatever
// the views' edit triggers say, so the refusal has to be the model's.
class GuardedModel : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  // Told, from inside the commit, of a name the entry being named did not
  // take; the entry may still be named.
  std::function<void(const Refused&)> refused;

  // The one entry that may be named, until it is.
  void allowNaming(const QString& path) {
    naming_ = path;
    refusal_.reset();
  }
  const QString& naming() const { return naming_; }
  // The last name refused for the entry being named, until it is named.
  const std::optional<Refused>& refusal() const { return refusal_; }

  // The detail columns in the application's language, not the system's:
  // Qt words them through its icon provider and the system locale.
  QVariant data(const QModelIndex& index, int role) const override {
    QVariant shown = QIdentityProxyModel::data(index, role);
    // Empty until the model has looked at the entry (a folder's size, always).
    if (role != Qt::DisplayRole || !files() || shown.toString().isEmpty()) return shown;
    const QModelIndex entry = mapToSource(index);
    switch (index.column()) {
      case kSizeColumn: return Format::byteCount(static_cast<quint64>(files()->size(entry)));
      case kTypeColumn: return typeText(files()->fileInfo(entry));
      case kDateColumn: return files()->lastModified(entry).toString(u"yyyy-MM-dd HH:mm");
      default: return shown;
    }
  }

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
      refusal_.reset();
      return true;
    }
    std::optional<Refusal> why = refusalOf(name);
    int error = 0;
    if (!why && !QIdentityProxyModel::setData(index, value, role)) {
      why = Refusal::failed;
      error = renameError(naming_, QFileInfo(naming_).absolutePath() + u'/' + name);
    }
    if (why) {
      refusal_ = Refused{naming_, name, *why, error};
      if (refused) refused(*refusal_);
      return false;
    }
    naming_.clear();
    refusal_.reset();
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
  std::optional<Refused> refusal_;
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
// was typed, while it is still unnamed; the chooser goes back to the folder
// holding it if it went elsewhere (a double click that ended the edit).
void nameAgain(QFileDialog* chooser, GuardedModel* model, const QString& path,
               const QString& typed) {
  QFileSystemModel* files = model->files();
  QAbstractItemView* view = shownView(chooser);
  if (!chooser->isVisible() || !files || !view || nameEditor(view) || model->naming() != path)
    return;
  const QString folder = QFileInfo(path).absolutePath();
  if (model->mapToSource(view->rootIndex()) != files->index(folder)) chooser->setDirectory(folder);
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

// The names in a refusal are shown at most about this many characters wide:
// a name of hundreds would make the box as wide as the screen.
constexpr int kShownNameChars = 60;

// Says in the chooser that a folder did not take a name, and why, as a sheet
// on it (never a nested loop: the refusal comes from inside the editor's
// commit). A quit ends it through its only button, as Escape does.
void sayRefused(QFileDialog* chooser, GuardedModel* model, const Refused& refused) {
  if (!chooser->isVisible() || chooser->findChild<QMessageBox*>(QLatin1String(kRefusalBoxName)))
    return;
  auto* box = new QMessageBox(QMessageBox::Warning,
                              kestrune::tr(QStringLiteral("chooser.cannot_name_folder")), QString(),
                              QMessageBox::Ok, chooser);
  const QFontMetrics metrics = box->fontMetrics();
  const auto shown = [&](const QString& name) {
    return metrics.elidedText(name, Qt::ElideMiddle, kShownNameChars * metrics.averageCharWidth());
  };
  const QString name = shown(refused.name);
  const QString kept = shown(QFileInfo(refused.path).fileName());
  QString text;
  switch (refused.why) {
    case Refusal::taken:
      text = kestrune::tr(QStringLiteral("chooser.name_taken"), name, kept);
      break;
    case Refusal::invalid:
      text = kestrune::tr(QStringLiteral("chooser.name_invalid"), name, kept);
      break;
    case Refusal::failed:
      text = refused.error == 0 ? kestrune::tr(QStringLiteral("chooser.name_failed"), name, kept)
                                : kestrune::tr(QStringLiteral("chooser.name_failed_because"), name,
                                               kept, reasonText(refused.error));
      break;
  }
  box->setText(text);
  box->setObjectName(QLatin1String(kRefusalBoxName));
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  const QPointer<QFileDialog> guard(chooser);
  QObject::connect(box, &QDialog::finished, model,
                   [guard, model, path = refused.path, typed = refused.name] {
                     // Once the box is gone and the chooser active again; a quit
                     // that ended the box ends the chooser before this runs.
                     QTimer::singleShot(0, model, [guard, model, path, typed] {
                       if (guard) nameAgain(guard, model, path, typed);
                     });
                   });
  box->open();
}

// Whether the chooser may close with its choice. An open name editor is
// ended first; while the folder being named has a refused name it is never
// chosen: the refusal is said (again), and its editor opens again.
bool mayAccept(QFileDialog* chooser, GuardedModel* model) {
  const bool named = endNaming(chooser, model);
  const std::optional<Refused>& refused = model->refusal();
  if (!refused) return named;
  const QString folder = QDir::cleanPath(refused->path);
  bool chosen = false;
  for (const QString& file : chooser->selectedFiles()) chosen |= QDir::cleanPath(file) == folder;
  if (named && !chosen) return true;
  // From the event loop, as after Return: not inside the click.
  const QPointer<QFileDialog> guard(chooser);
  QMetaObject::invokeMethod(
      model,
      [guard, model, again = *refused] {
        if (guard) sayRefused(guard, model, again);
      },
      Qt::QueuedConnection);
  return false;
}

// Moves `signal` of `sender` from the chooser's own handling to `slot`,
// called in `context`; says `missing` where Qt wires it some other way.
template <typename Sender, typename Signal, typename Slot>
void takeOver(Sender* sender, Signal signal, QFileDialog* chooser, QObject* context, Slot slot,
              const char* missing) {
  if (sender && QObject::disconnect(sender, signal, chooser, nullptr)) {
    QObject::connect(sender, signal, context, slot);
  } else {
    qWarning("%s", missing);
  }
}

// Choose and Return in the Directory field ask first whether the chooser may
// close.
void guardAccept(QFileDialog* chooser, GuardedModel* model) {
  auto* buttons = chooser->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  auto* field = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  const QPointer<QFileDialog> guard(chooser);
  const auto accept = [guard, model] {
    // QFileDialog's own accept, which QDialog's makes public.
    if (guard && mayAccept(guard, model)) static_cast<QDialog*>(guard.data())->accept();
  };
  takeOver(buttons, &QDialogButtonBox::accepted, chooser, model, accept,
           "file chooser: Choose not taken over; a refused name may go unsaid");
  takeOver(field, &QLineEdit::returnPressed, chooser, model, accept,
           "file chooser: the Directory field's Return not taken over");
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
  takeOver(button, &QAbstractButton::clicked, chooser, model, make,
           "file chooser: New Folder's button not taken over; new folders keep their name");
  takeOver(action, &QAction::triggered, chooser, model, make,
           "file chooser: New Folder's action not taken over; new folders keep their name");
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
    guardAccept(chooser, model);
    const QPointer<QFileDialog> guard(chooser);
    model->refused = [guard, model](const Refused& refused) {
      QMetaObject::invokeMethod(
          model,
          [guard, model, refused] {
            if (guard) sayRefused(guard, model, refused);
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
