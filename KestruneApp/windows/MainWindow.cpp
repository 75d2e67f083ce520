#include "KestruneApp/windows/MainWindow.h"

#include <QActionGroup>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMenuBar>
#include <QPointer>
#include <QStandardPaths>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/windows/MissingEngineView.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {

MainWindow::MainWindow(const AppServices& services, ContentFactory contentFactory,
                       Commands commands, QWidget* parent)
    : QMainWindow(parent),
      services_(services),
      contentFactory_(std::move(contentFactory)),
      commands_(std::move(commands)) {
  setObjectName(QStringLiteral("MainWindow"));
  // The product name, the same in both languages.
  setWindowTitle(PlainText::windowTitle(ProductConfig::current().name));
  resize(kDefaultWidth, kDefaultHeight);
  buildMenus();
  setCentralWidget(buildContent());
  if (services_.language) {
    connect(services_.language, &AppLanguage::choiceChanged, this, &MainWindow::rebuild);
  }
}

QWidget* MainWindow::buildContent() {
  QWidget* content = nullptr;
  if (services_.queue && contentFactory_) content = contentFactory_(services_, this);
  if (!content) content = new MissingEngineView(this);
  content->setMinimumSize(kMinimumWidth,
                          services_.previewEngine ? kMinimumHeight : kMinimumHeightWithoutPreview);
  return content;
}

void MainWindow::rebuild() {
  // Dialogs and popovers first: they may point into the content.
  for (QWidget* child : findChildren<QWidget*>()) {
    if (child->isWindow() && child->isVisible()) {
      if (auto* dialog = qobject_cast<QDialog*>(child)) {
        dialog->reject();
      } else {
        child->close();
      }
    }
  }
  if (QWidget* old = takeCentralWidget()) {
    old->hide();
    old->deleteLater();
  }
  buildMenus();
  setCentralWidget(buildContent());
}

void MainWindow::buildMenus() {
  // A new bar each time: the old one, with its menus, is deleted.
  auto* bar = new QMenuBar(this);
  setMenuBar(bar);
  const QString product = ProductConfig::current().name;
  WindowRegistry* registry = services_.windows;

  QMenu* file = bar->addMenu(kestrune::tr(QStringLiteral("menu.file")));
  QAction* add =
      file->addAction(kestrune::tr(QStringLiteral("queue.add")), this, &MainWindow::addFiles);
  add->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  add->setEnabled(services_.queue != nullptr);
  QAction* addFolder = file->addAction(kestrune::tr(QStringLiteral("menu.add_folder")), this,
                                       &MainWindow::addFolder);
  addFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
  addFolder->setEnabled(services_.queue != nullptr);
  file->addSeparator();
  QAction* close = file->addAction(kestrune::tr(QStringLiteral("menu.close_window")), this, [] {
    if (QWidget* active = QApplication::activeWindow()) active->close();
  });
  close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
  QAction* quit = file->addAction(
      PlainText::actionText(kestrune::tr(QStringLiteral("menu.quit"), product)), this, [this] {
        if (commands_.quit) commands_.quit();
      });
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setMenuRole(QAction::QuitRole);
  // The other windows bind Ctrl+W, Ctrl+Q and Ctrl+, themselves (the
  // registry installs them), so these stay in this window: an application-wide
  // binding would make the keys ambiguous there.

  QMenu* edit = bar->addMenu(kestrune::tr(QStringLiteral("menu.edit")));
  QAction* settings =
      edit->addAction(kestrune::tr(QStringLiteral("menu.settings")), this, [registry] {
        if (registry) registry->show(QStringLiteral("settings"));
      });
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  settings->setMenuRole(QAction::PreferencesRole);

  QMenu* language = bar->addMenu(kestrune::tr(QStringLiteral("queue.language")));
  auto* group = new QActionGroup(language);
  group->setExclusive(true);
  for (const AppLanguage::Choice choice : EnumCases<AppLanguage::Choice>::values) {
    QAction* item = language->addAction(menuTitle(choice));
    item->setCheckable(true);
    item->setChecked(services_.language && services_.language->choice() == choice);
    group->addAction(item);
    connect(item, &QAction::triggered, this, [this, choice] {
      // Rebuilding from inside the menu's own signal would delete the menu
      // under it: the change runs once the menu has closed.
      QMetaObject::invokeMethod(
          this,
          [this, choice] {
            if (services_.language) services_.language->setChoice(choice);
          },
          Qt::QueuedConnection);
    });
  }

  QMenu* window = bar->addMenu(kestrune::tr(QStringLiteral("menu.window")));
  QAction* minimize = window->addAction(kestrune::tr(QStringLiteral("menu.minimize")), this, [] {
    if (QWidget* active = QApplication::activeWindow()) active->showMinimized();
  });
  minimize->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  // Present without an engine too, disabled: there is no watch manager then.
  if (registry) {
    window->addSeparator();
    QAction* watch = window->addAction(kestrune::tr(QStringLiteral("watch.window_menu")), this,
                                       [registry] { registry->show(QStringLiteral("watch")); });
    watch->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_W));
    watch->setShortcutContext(Qt::ApplicationShortcut);
    watch->setEnabled(services_.watch != nullptr && registry->hasFactory(QStringLiteral("watch")));
  }

  QMenu* help = bar->addMenu(kestrune::tr(QStringLiteral("menu.help")));
  if (registry && registry->hasFactory(QStringLiteral("feedback"))) {
    help->addAction(kestrune::tr(QStringLiteral("feedback.menu")), this,
                    [registry] { registry->show(QStringLiteral("feedback")); });
  }
  if (registry && registry->hasFactory(QStringLiteral("about"))) {
    QAction* about =
        help->addAction(PlainText::actionText(kestrune::tr(QStringLiteral("about.title"), product)),
                        this, [registry] { registry->show(QStringLiteral("about")); });
    about->setMenuRole(QAction::AboutRole);
  }
  help->menuAction()->setVisible(!help->isEmpty());
}

namespace {

// The chosen files or folder go to the queue in the dialog's order.
void runAddDialog(QWidget* parent, CompressionQueue* queue, QFileDialog::FileMode mode) {
  if (!queue) return;
  auto* dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(mode);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setLabelText(QFileDialog::Accept, kestrune::tr(QStringLiteral("queue.add_button")));
  dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
  dialog->setWindowModality(Qt::WindowModal);
  QPointer<CompressionQueue> target(queue);
  // The non-native dialog reports local paths (it emits no URL signal).
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [target](const QStringList& paths) {
    QList<QUrl> local;
    for (const QString& path : paths) local.append(QUrl::fromLocalFile(path));
    if (target && !local.isEmpty()) target->add(local);
  });
  // Without a window manager nobody hands the focus back.
  QPointer<QWidget> owner(parent);
  QObject::connect(dialog, &QDialog::finished, parent, [owner] {
    if (owner) owner->activateWindow();
  });
  dialog->open();
}

}  // namespace

void MainWindow::addFiles() { runAddDialog(this, services_.queue, QFileDialog::ExistingFiles); }

void MainWindow::addFolder() { runAddDialog(this, services_.queue, QFileDialog::Directory); }

}  // namespace kestrune
