#include "KestruneApp/windows/MainWindow.h"

#include <QActionGroup>
#include <QApplication>
#include <QDialog>
#include <QMenuBar>

#include "KestruneApp/input/FocusRules.h"
#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/windows/AddClipsDialog.h"
#include "KestruneApp/windows/MissingEngineView.h"
#include "KestruneApp/windows/ModalLoops.h"
#include "KestruneApp/windows/WindowRegistry.h"
#include "KestruneCore/queue/CompressionQueue.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/text/Localization.h"

namespace kestrune {
namespace {

// Alt and the letter open a menu: the letter is marked in the title, or
// follows it in brackets where the title has no such letter ("檔案(&F)").
QString withMnemonic(const QString& title, QChar letter) {
  const qsizetype at = title.indexOf(letter, 0, Qt::CaseInsensitive);
  if (at >= 0) return title.left(at) + u'&' + title.mid(at);
  return title + QStringLiteral("(&") + letter + u')';
}

}  // namespace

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
  FocusRules::apply(this);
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
  // Modal dialogs (and a message box standing on one) end, and their loops
  // return, before the content they may run in is deleted.
  ModalLoops::endThen(this, [this] { replaceContent(); });
}

void MainWindow::replaceContent() {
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

  QMenu* file = bar->addMenu(withMnemonic(kestrune::tr(QStringLiteral("menu.file")), u'F'));
  // One Add command: the dialog takes clips and folders alike.
  QAction* add = file->addAction(kestrune::tr(QStringLiteral("queue.add")), this, &MainWindow::add);
  add->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  add->setEnabled(services_.queue != nullptr);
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

  QMenu* edit = bar->addMenu(withMnemonic(kestrune::tr(QStringLiteral("menu.edit")), u'E'));
  QAction* settings =
      edit->addAction(kestrune::tr(QStringLiteral("menu.settings")), this, [registry] {
        if (registry) registry->show(QStringLiteral("settings"));
      });
  settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  settings->setMenuRole(QAction::PreferencesRole);

  QMenu* language =
      bar->addMenu(withMnemonic(kestrune::tr(QStringLiteral("queue.language")), u'L'));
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

  QMenu* window = bar->addMenu(withMnemonic(kestrune::tr(QStringLiteral("menu.window")), u'W'));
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

  QMenu* help = bar->addMenu(withMnemonic(kestrune::tr(QStringLiteral("menu.help")), u'H'));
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

void MainWindow::add() {
  if (services_.queue) AddClipsDialog::open(this, *services_.queue);
}

}  // namespace kestrune
