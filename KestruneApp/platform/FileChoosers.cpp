#include "KestruneApp/platform/FileChoosers.h"

#include <QAbstractItemDelegate>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QWindow>
#include <QtDebug>
#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "KestruneApp/input/KeyPresses.h"
#include "KestruneApp/text/Format.h"
#include "KestruneCore/platform/SystemError.h"
#include "KestruneCore/text/Localization.h"
#include "common/file_identity.hpp"
#include "common/publish.hpp"

namespace kestrune::FileChoosers {
namespace {

// Whether anything, a link to nowhere included, holds `path`.
bool isTaken(const QString& path) {
  const QFileInfo entry(path);
  return entry.exists() || entry.isSymLink();
}

// The file at `path`, not followed if it is a link; none where nothing is.
std::optional<struct stat> fileAt(const QString& path) {
  struct stat found {};
  if (::lstat(QFile::encodeName(path).constData(), &found) != 0) return std::nullopt;
  return found;
}

// Why a name typed for a new folder was not taken.
enum class Refusal {
  taken,    // something, a link to nowhere included, holds it
  invalid,  // ".", "..", or it holds a "/"
  failed,   // the file system refused the rename
  unnamed,  // was taken, freed since: the folder merely has no name yet
};

// A name a new folder did not take.
struct Refused {
  QString path;  // the folder, under the name it still has
  QString name;  // as typed
  Refusal why;
  int error = 0;  // the file system's reason for `failed`
};

// Renames `from` to `to` unless something holds `to`: 0, or the errno of the
// rename that failed. A file system that takes no flags on a rename (FUSE
// mounts: exfat-fuse, bindfs, sshfs) gets a look, then a plain rename; what
// takes the name between the two is replaced (an empty folder).
int renameUnlessTaken(const FolderCalls& calls, const QString& from, const QString& to) {
  const QByteArray source = QFile::encodeName(from);
  const QByteArray target = QFile::encodeName(to);
  if (calls.rename(source.constData(), target.constData(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (!rename_flags_unsupported(error)) return error;
  struct stat there {};
  if (::lstat(target.constData(), &there) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return calls.rename(source.constData(), target.constData(), 0) == 0 ? 0 : errno;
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

constexpr QStringView kDateFormat = u"yyyy-MM-dd HH:mm";

// What the chooser's views see of the file system. It refuses every change
// (rename, move, drop, removal) but one: naming a folder New Folder made.
// Tab and Shift+Tab open the next entry's name editor whatever the views'
// edit triggers say, so the refusal has to be the model's. The folder made
// last may be named, and so may every folder that kept its name after a
// refused one, until it is named: such a folder is never chosen meanwhile.
// The model renames the folder itself, so that a refusal gives that rename's
// own reason.
class GuardedModel : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  FolderCalls calls;
  // Told, from inside the commit, of a name a folder did not take; the
  // folder may still be named.
  std::function<void(const Refused&)> refused;
  // Told, from inside the commit, that a folder took its name.
  std::function<void()> named;

  // Makes the folder `name` in `folder`, which may then be named: its index
  // in the file system model (invalid should it be gone at once), or the
  // errno of the failure.
  std::expected<QModelIndex, int> makeFolder(const QString& folder, const QString& name) {
    const QString path = folder + u'/' + name;
    if (calls.makeFolder(QFile::encodeName(path).constData()) != 0) return std::unexpected(errno);
    naming_ = path;
    // The file system model learns of a path it is asked for at once.
    return files()->index(path);
  }

  // Whether the folder at `path` may be named.
  bool mayName(const QString& path) const {
    if (path.isEmpty()) return false;
    if (path == naming_) return true;
    return std::ranges::any_of(unnamed_, [&](const Unnamed& u) { return u.refused.path == path; });
  }

  // How many names were refused so far.
  int refusals() const { return refusals_; }

  // The refused name of a folder that one of `paths` is or lies in, while
  // that folder has not been named, with the reason that holds now. Folders
  // gone meanwhile, or named outside the chooser, are forgotten.
  std::optional<Refused> refusalOver(const QStringList& paths) {
    std::erase_if(unnamed_, [](const Unnamed& u) {
      const std::optional<struct stat> now = fileAt(u.refused.path);
      return !now || !same_file(*now, u.folder);
    });
    if (unnamed_.empty()) return std::nullopt;
    for (const QString& path : paths) {
      // Each folder on the way down, through links as the chooser goes.
      for (QString at = QDir::cleanPath(path); at.size() > 1; at.truncate(at.lastIndexOf(u'/'))) {
        struct stat there {};
        if (::stat(QFile::encodeName(at).constData(), &there) != 0) continue;
        for (const Unnamed& u : unnamed_) {
          if (same_file(there, u.folder)) return asNow(u.refused);
        }
      }
    }
    return std::nullopt;
  }

  // A folder named, as the views may still show it: the file system model
  // learns of a rename later, as its row removed and another added.
  struct Renamed {
    QPersistentModelIndex shown;  // the row of its old name
    QString from;
    QString to;
  };
  // The folders named since the last call.
  std::vector<Renamed> takeRenamed() { return std::exchange(renamed_, {}); }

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
      case kDateColumn: return files()->lastModified(entry).toString(kDateFormat);
      default: return shown;
    }
  }

  // Editable by the model's own say: the file system model's would refuse a
  // folder it believes it cannot write without trying.
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags flags = QIdentityProxyModel::flags(index);
    flags &= ~(Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
    flags.setFlag(Qt::ItemIsEditable, mayName(index));
    return flags;
  }

  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole || !mayName(index)) return false;
    const QString path = files()->filePath(mapToSource(index));
    const QString name = value.toString();
    // Kept as it was: named all the same.
    if (name.isEmpty() || name == index.data().toString()) {
      forget(path);
      return true;
    }
    const QString target = QFileInfo(path).absolutePath() + u'/' + name;
    std::optional<Refusal> why = refusalOf(target, name);
    int error = 0;
    if (!why) {
      error = renameUnlessTaken(calls, path, target);
      if (error == EEXIST) why = Refusal::taken;
      if (error != 0 && error != EEXIST) why = Refusal::failed;
    }
    if (why) {
      refuse(Refused{path, name, *why, *why == Refusal::failed ? error : 0});
      return false;
    }
    forget(path);
    renamed_.push_back({QPersistentModelIndex(index), path, target});
    if (named) named();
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
  // A folder that kept its name after a refused one.
  struct Unnamed {
    Refused refused;     // the latest
    struct stat folder;  // which folder, should its path come to hold another
  };

  bool mayName(const QModelIndex& index) const {
    return (!naming_.isEmpty() || !unnamed_.empty()) && index.isValid() && index.column() == 0 &&
           files() && mayName(files()->filePath(mapToSource(index)));
  }

  // A taken name would have the file system replace what holds it (an empty
  // folder).
  static std::optional<Refusal> refusalOf(const QString& target, const QString& name) {
    if (name == u"." || name == u".." || name.contains(u'/')) return Refusal::invalid;
    if (isTaken(target)) return Refusal::taken;
    return std::nullopt;
  }

  // `refused` with the reason looked up again: the name may have been
  // taken or freed outside since. A rename the file system refused keeps
  // its reason, which only another rename would tell.
  static Refused asNow(Refused refused) {
    const QString target = QFileInfo(refused.path).absolutePath() + u'/' + refused.name;
    if (const std::optional<Refusal> now = refusalOf(target, refused.name)) {
      refused.why = *now;
    } else if (refused.why != Refusal::failed) {
      refused.why = Refusal::unnamed;
    }
    return refused;
  }

  void refuse(const Refused& refusal) {
    ++refusals_;
    auto held = std::ranges::find_if(
        unnamed_, [&](const Unnamed& u) { return u.refused.path == refusal.path; });
    if (held != unnamed_.end()) {
      held->refused = refusal;
    } else if (const std::optional<struct stat> folder = fileAt(refusal.path)) {
      unnamed_.push_back({refusal, *folder});
    }
    if (refused) refused(refusal);
  }

  void forget(const QString& path) {
    if (path == naming_) naming_.clear();
    std::erase_if(unnamed_, [&](const Unnamed& u) { return u.refused.path == path; });
  }

  QString naming_;                // the folder New Folder made last, until named
  std::vector<Unnamed> unnamed_;  // one for each folder a name was refused for
  std::vector<Renamed> renamed_;  // named, not yet followed by the views
  int refusals_ = 0;
};

// Qt's item delegate, except that a name editor holding what was typed
// keeps it when the file system model looks at its entry again (as it does
// when something is made inside the folder, or the folder is new), and one
// not typed in keeps its selection while the name it holds stands: typing
// still replaces the whole name.
class TypedNames : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* field = qobject_cast<QLineEdit*>(editor);
    if (!field) return QStyledItemDelegate::setEditorData(editor, index);
    if (field->isModified() || field->text() == index.data(Qt::EditRole).toString()) return;
    QStyledItemDelegate::setEditorData(editor, index);
    field->selectAll();
  }

 protected:
  // Return and Enter end the edit from the event loop and would go on to
  // the view: once the file system model has removed a row meanwhile (a
  // folder named just before, learnt of), the view is no longer editing
  // and enters its current row, the folder under the name it is losing.
  // The key is the editor's.
  bool eventFilter(QObject* object, QEvent* event) override {
    if (QStyledItemDelegate::eventFilter(object, event)) return true;
    if (event->type() != QEvent::KeyPress || !qobject_cast<QLineEdit*>(object)) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
  }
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
  const int refusals = model->refusals();
  for (const char* name : {"listView", "treeView"}) {
    auto* view = chooser->findChild<QAbstractItemView*>(QLatin1String(name));
    QLineEdit* editor = view ? nameEditor(view) : nullptr;
    if (!editor) continue;
    QMetaObject::invokeMethod(view, "commitData", Qt::DirectConnection, Q_ARG(QWidget*, editor));
    QMetaObject::invokeMethod(
        view, "closeEditor", Qt::DirectConnection, Q_ARG(QWidget*, editor),
        Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::NoHint));
  }
  return model->refusals() == refusals;
}

// Closes an open name editor as Escape does: what it holds is dropped.
void dropNaming(QFileDialog* chooser) {
  for (const char* name : {"listView", "treeView"}) {
    auto* view = chooser->findChild<QAbstractItemView*>(QLatin1String(name));
    if (QLineEdit* editor = view ? nameEditor(view) : nullptr) {
      QMetaObject::invokeMethod(
          view, "closeEditor", Qt::DirectConnection, Q_ARG(QWidget*, editor),
          Q_ARG(QAbstractItemDelegate::EndEditHint, QAbstractItemDelegate::RevertModelCache));
    }
  }
}

// Opens the name editor on `shown` in `view`.
void openNaming(QAbstractItemView* view, const QModelIndex& shown) {
  view->selectionModel()->setCurrentIndex(
      shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  view->scrollTo(shown);
  view->edit(shown);
}

// A folder that took its name stays selected, under its new name, where its
// row was selected: the chooser would choose the old name, or nothing. Not
// while a name editor is open: a new current row would end its edit.
void followNames(QFileDialog* chooser, GuardedModel* model) {
  QAbstractItemView* view = shownView(chooser);
  QFileSystemModel* files = model->files();
  if (!view || !files || nameEditor(view)) return;
  QItemSelectionModel* selection = view->selectionModel();
  for (const GuardedModel::Renamed& renamed : model->takeRenamed()) {
    // A row gone with its old name took its selection along; a row whose
    // name a new folder has taken since is that folder's.
    const bool selected = renamed.shown.isValid()
                              ? selection->isSelected(renamed.shown) && !isTaken(renamed.from)
                              : !selection->hasSelection();
    const QModelIndex shown = model->mapFromSource(files->index(renamed.to));
    if (selected && shown.isValid())
      selection->setCurrentIndex(shown,
                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
}

// Whether a mouse button pressed on the chooser is still held, and what
// waits for its release. An edit that a press ended (the focus a button
// took) is answered after the click: a box shown between the press and the
// release would take the release, and Cancel would not cancel.
class Clicks : public QObject {
 public:
  explicit Clicks(QFileDialog* chooser) : QObject(chooser), chooser_(chooser) {
    qApp->installEventFilter(this);
  }
  ~Clicks() override {
    if (qApp) qApp->removeEventFilter(this);
  }

  // Runs `run` from the event loop once no button pressed on the chooser is
  // held.
  void afterClick(std::function<void()> run) {
    if (held_) {
      waiting_.push_back(std::move(run));
    } else {
      QMetaObject::invokeMethod(this, std::move(run), Qt::QueuedConnection);
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) &&
        isOnChooser(watched)) {
      held_ = true;
    } else if (type == QEvent::MouseButtonRelease && held_ &&
               static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton) {
      held_ = false;
      for (std::function<void()>& run : std::exchange(waiting_, {}))
        QMetaObject::invokeMethod(this, std::move(run), Qt::QueuedConnection);
    }
    return false;
  }

 private:
  // The chooser's window sees a press before the focus moves (and ends an
  // edit); its widgets see it after.
  bool isOnChooser(QObject* watched) const {
    if (watched->isWidgetType()) return static_cast<QWidget*>(watched)->window() == chooser_;
    return watched == static_cast<QObject*>(chooser_->windowHandle());
  }

  QWidget* chooser_;  // the parent
  bool held_ = false;
  std::vector<std::function<void()>> waiting_;
};

constexpr char kBoxName[] = "kestrune_chooser_says";

// The names a box shows are at most about this many characters wide: a name
// of hundreds would make the box as wide as the screen.
constexpr int kShownNameChars = 60;

// `name` shortened in the middle for a box on `chooser`.
QString shortened(const QWidget* chooser, const QString& name) {
  const QFontMetrics metrics = chooser->fontMetrics();
  return metrics.elidedText(name, Qt::ElideMiddle, kShownNameChars * metrics.averageCharWidth());
}

// Says `text` in the chooser, as a sheet on it (never a nested loop: a
// refusal comes from inside the editor's commit). `then` runs once the box
// is gone and the chooser active again. A quit ends the box through its only
// button, as Escape does, and ends the chooser before `then` would run.
void say(QFileDialog* chooser, QObject* context, const QString& title, const QString& text,
         std::function<void(QFileDialog*)> then) {
  for (QMessageBox* box : chooser->findChildren<QMessageBox*>(QLatin1String(kBoxName))) {
    if (box->isVisible()) return;
  }
  if (!chooser->isVisible()) return;
  // An editor open now would commit as the box takes the focus. It can only
  // be one that Tab or Shift+Tab opened after a refused name, holding its
  // entry's own name (the refused folder's, at the end of the list): the
  // refusal would be forgotten as a name kept.
  dropNaming(chooser);
  auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, chooser);
  box->setObjectName(QLatin1String(kBoxName));
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  const QPointer<QFileDialog> guard(chooser);
  QObject::connect(box, &QDialog::finished, context, [guard, context, then = std::move(then)] {
    QTimer::singleShot(0, context, [guard, then] {
      if (guard) then(guard);
    });
  });
  box->open();
}

// After a refused name: the editor opens again on the folder, holding what
// was typed, while it is still unnamed; the chooser goes back to the folder
// holding it if it went elsewhere (a double click that ended the edit, a
// choice inside it).
void nameAgain(QFileDialog* chooser, GuardedModel* model, const QString& path,
               const QString& typed) {
  if (!chooser->isVisible()) return;
  // Back to the chooser the box stood on (no window manager does it), the
  // folder still there or not.
  chooser->activateWindow();
  QFileSystemModel* files = model->files();
  QAbstractItemView* view = shownView(chooser);
  if (!files || !view || nameEditor(view) || !model->mayName(path)) return;
  const QString folder = QFileInfo(path).absolutePath();
  if (model->mapToSource(view->rootIndex()) != files->index(folder)) chooser->setDirectory(folder);
  const QModelIndex shown = model->mapFromSource(files->index(path));
  if (!shown.isValid() || shown.parent() != view->rootIndex()) return;
  openNaming(view, shown);
  if (QLineEdit* editor = nameEditor(view)) {
    editor->setText(typed);
    // Kept as typed should the file system model look at the folder again.
    editor->setModified(true);
    editor->selectAll();
  }
}

// Says in the chooser that a folder did not take a name, and why; then the
// folder's editor opens again.
void sayRefused(QFileDialog* chooser, GuardedModel* model, const Refused& refused) {
  const QString name = shortened(chooser, refused.name);
  const QString kept = shortened(chooser, QFileInfo(refused.path).fileName());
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
    case Refusal::unnamed:
      text = kestrune::tr(QStringLiteral("chooser.still_unnamed"), kept);
      break;
  }
  say(chooser, model, kestrune::tr(QStringLiteral("chooser.cannot_name_folder")), text,
      [model, path = refused.path, typed = refused.name](QFileDialog* chooser) {
        nameAgain(chooser, model, path, typed);
      });
}

// Says the refusal from the event loop, after the click that led to it.
void sayRefusedLater(QFileDialog* chooser, GuardedModel* model, Clicks* clicks,
                     const Refused& refused) {
  const QPointer<QFileDialog> guard(chooser);
  clicks->afterClick([guard, model, refused] {
    if (guard) sayRefused(guard, model, refused);
  });
}

// New Folder as Qt's chooser does it (an unused "New Folder", "New Folder2",
// … in the shown folder, its name editor open), except that the model makes
// the folder and names it. A folder being named gets its name first; a
// folder that cannot be made is said so, with the reason.
void makeFolder(QFileDialog* chooser, GuardedModel* model) {
  if (!endNaming(chooser, model)) return;
  // Now, while the row of its old name is selected: a new folder may take
  // that name, and its row.
  followNames(chooser, model);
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
  const std::expected<QModelIndex, int> made = model->makeFolder(folder, name);
  if (!made) {
    // "/" has no name of its own.
    const QString where = QFileInfo(folder).fileName();
    const QString text = kestrune::tr(QStringLiteral("chooser.make_failed"),
                                      shortened(chooser, where.isEmpty() ? folder : where),
                                      reasonText(made.error()));
    // Back to the chooser the box stood on (no window manager does it).
    say(chooser, model, kestrune::tr(QStringLiteral("chooser.cannot_make_folder")), text,
        [](QFileDialog* chooser) { chooser->activateWindow(); });
    return;
  }
  if (made->isValid()) openNaming(view, model->mapFromSource(*made));
}

// Whether the chooser may close with its choice. An open name editor is
// ended first; a folder that kept its name after a refused one is never
// chosen, nor anything inside it, until it is named: the refusal is said
// again, and its editor opens again.
bool mayAccept(QFileDialog* chooser, GuardedModel* model, Clicks* clicks) {
  const bool named = endNaming(chooser, model);
  followNames(chooser, model);
  const std::optional<Refused> refused = model->refusalOver(chooser->selectedFiles());
  if (refused) sayRefusedLater(chooser, model, clicks, *refused);
  return named && !refused;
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
void guardAccept(QFileDialog* chooser, GuardedModel* model, Clicks* clicks) {
  auto* buttons = chooser->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  auto* field = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  const QPointer<QFileDialog> guard(chooser);
  const auto accept = [guard, model, clicks] {
    // QFileDialog's own accept, which QDialog's makes public.
    if (guard && mayAccept(guard, model, clicks)) static_cast<QDialog*>(guard.data())->accept();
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

// The widest date the Date Modified column shows: each digit the font's
// widest.
QString widestDate(const QFontMetrics& metrics) {
  QChar widest = u'0';
  for (char16_t digit = u'1'; digit <= u'9'; ++digit) {
    if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widest))
      widest = QChar(digit);
  }
  QString date = kDateFormat.toString();
  for (QChar& c : date) {
    if (c.isLetter()) c = widest;
  }
  return date;
}

// The Date Modified column shows whole dates at the chooser's first size:
// there the last column gets what the others leave, or the columns run past
// the view's edge, which cuts the date in the middle. Once the detail view
// is laid out, the date column gets its width and the name column gives up
// what the view lacks (room for a scroll bar too), as drags of their edges
// would; sizes are all the chooser keeps of it, for the next chooser.
class DatesFit : public QObject {
 public:
  explicit DatesFit(QTreeView* view) : QObject(view), view_(view) {
    view->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_ && event->type() == QEvent::Show) {
      view_->removeEventFilter(this);
      fit();
    }
    return false;
  }

 private:
  void fit() {
    QHeaderView* header = view_->header();
    if (header->isSectionHidden(kDateColumn)) return;
    const QFontMetrics metrics = view_->fontMetrics();
    // The text's margins, as Qt's item delegate lays it out.
    const int margin =
        view_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view_) + 1;
    const int wanted = std::max(metrics.horizontalAdvance(widestDate(metrics)) + 2 * margin,
                                header->sectionSizeHint(kDateColumn));
    // A stretched last column is as wide as the others leave it.
    const bool stretched =
        header->stretchLastSection() &&
        header->logicalIndex(header->count() - 1 - header->hiddenSectionCount()) == kDateColumn;
    if (!stretched && header->sectionSize(kDateColumn) < wanted)
      header->resizeSection(kDateColumn, wanted);
    int room = view_->viewport()->width();
    if (!view_->verticalScrollBar()->isVisible())
      room -= view_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view_);
    const int date = stretched ? wanted : header->sectionSize(kDateColumn);
    const int over = header->length() - header->sectionSize(kDateColumn) + date - room;
    // Never narrower than a date.
    if (over > 0) header->resizeSection(0, std::max(header->sectionSize(0) - over, wanted));
  }

  QTreeView* view_;  // the parent
};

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
    auto* clicks = new Clicks(chooser);
    guardAccept(chooser, model, clicks);
    const QPointer<QFileDialog> guard(chooser);
    model->refused = [guard, model, clicks](const Refused& refused) {
      if (guard) sayRefusedLater(guard, model, clicks, refused);
    };
    // Back to the window that opened it, chosen or not (no window manager
    // does it).
    QObject::connect(chooser, &QDialog::finished, model, [guard] {
      if (QWidget* opener = guard ? guard->parentWidget() : nullptr)
        opener->window()->activateWindow();
    });
    model->named = [guard, model] {
      QMetaObject::invokeMethod(
          model,
          [guard, model] {
            if (guard) followNames(guard, model);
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
    if (role == Role::output) view->setItemDelegate(new TypedNames(view));
    // A drop onto a folder in the list would move the dragged entries.
    view->setDragDropMode(QAbstractItemView::NoDragDrop);
    view->setAcceptDrops(false);
    for (QShortcut* shortcut : view->findChildren<QShortcut*>()) {
      if (bindsDelete(shortcut)) shortcut->setEnabled(false);
    }
  }
  if (auto* view = chooser->findChild<QTreeView*>(QStringLiteral("treeView"))) new DatesFit(view);
}

void setFolderCalls(QFileDialog* chooser, FolderCalls calls) {
  if (auto* model = dynamic_cast<GuardedModel*>(chooser->proxyModel()))
    model->calls = std::move(calls);
}

}  // namespace kestrune::FileChoosers
