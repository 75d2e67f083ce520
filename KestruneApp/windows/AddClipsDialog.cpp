#include "KestruneApp/windows/AddClipsDialog.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

#include "KestruneApp/platform/FileChoosers.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

// The folder the last dialog added from, for the next one (this session).
QString& lastAddFolder() {
  static QString folder = QDir::homePath();
  return folder;
}

// Qt's dialogs pick either files or folders; this one returns whatever is
// selected, files and folders alike.
class FilesAndFoldersDialog : public QFileDialog {
 public:
  explicit FilesAndFoldersDialog(QWidget* parent) : QFileDialog(parent) {
    setFileMode(QFileDialog::Directory);
    FileChoosers::setUp(this, FileChoosers::Role::source);
    setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::AllDirs);
    // Folder mode would call itself "Find Directory" and offer only
    // "Directories" as the type, though clips are taken as well.
    setWindowTitle(PlainText::windowTitle(kestrune::tr("queue.add_button")));
    setLabelText(QFileDialog::Accept, kestrune::tr("queue.add_button"));
    // Folder mode would label the name field "Directory:".
    setLabelText(QFileDialog::FileName, kestrune::tr("queue.add_field"));
    for (const char* name : {"fileTypeCombo", "fileTypeLabel"}) {
      if (auto* w = findChild<QWidget*>(QLatin1String(name))) w->hide();
    }
    setDirectory(QDir(lastAddFolder()).exists() ? lastAddFolder() : QDir::homePath());
    for (QAbstractItemView* view : findChildren<QAbstractItemView*>())
      view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  }

  void accept() override {
    const QStringList chosen = selectedFiles();
    if (chosen.isEmpty()) return;
    // The folder shown, or where a typed path leads: the one the first
    // chosen entry lies in (the shown folder itself when it is the choice).
    const QString shown = directory().absolutePath();
    const QFileInfo first(chosen.first());
    lastAddFolder() = first.absoluteFilePath() == shown ? shown : first.absolutePath();
    QDialog::accept();
  }
};

}  // namespace

QFileDialog* AddClipsDialog::open(QWidget* parent, CompressionQueue& queue) {
  QWidget* owner = parent ? parent->window() : nullptr;
  auto* dialog = new FilesAndFoldersDialog(owner);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  QPointer<CompressionQueue> target(&queue);
  QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, target] {
    if (!target) return;
    QList<QUrl> urls;
    for (const QString& path : dialog->selectedFiles()) urls.append(QUrl::fromLocalFile(path));
    if (!urls.isEmpty()) target->add(urls);
  });
  // Without a window manager nobody hands the focus back.
  QPointer<QWidget> back(owner);
  QObject::connect(dialog, &QDialog::finished, dialog, [back] {
    if (back) back->activateWindow();
  });
  dialog->open();
  return dialog;
}

}  // namespace kestrune
