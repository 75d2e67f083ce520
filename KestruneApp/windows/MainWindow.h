// The main window: the product name as title, the menu bar (File, Edit,
// Language, Window, Help) and, as content, the queue's view or, without an
// engine, the missing-engine view. A language change rebuilds the content
// and the menus; the long-lived objects keep their state.
#pragma once

#include <QMainWindow>
#include <functional>

#include "KestruneApp/AppServices.h"

class QMenu;

namespace kestrune {

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  // Builds the window's content over the services (the queue's view).
  using ContentFactory = std::function<QWidget*(const AppServices&, QWidget* parent)>;

  struct Commands {
    std::function<void()> quit;  // the application's one quit path
  };

  static constexpr int kDefaultWidth = 1360;
  static constexpr int kDefaultHeight = 760;
  static constexpr int kMinimumWidth = 980;
  static constexpr int kMinimumHeight = 520;
  static constexpr int kMinimumHeightWithoutPreview = 360;

  MainWindow(const AppServices& services, ContentFactory contentFactory, Commands commands,
             QWidget* parent = nullptr);

  // The content now shown (the queue's view or the missing-engine view).
  QWidget* content() const { return centralWidget(); }

  // Add…: the one Add dialog, window modal; what is chosen goes to the queue.
  void add();

  // Closes child dialogs and popovers, then replaces the content and menus;
  // later from the event loop when a modal dialog's loop must end first.
  void rebuild();

 private:
  void replaceContent();
  void buildMenus();
  QWidget* buildContent();

  AppServices services_;
  ContentFactory contentFactory_;
  Commands commands_;
};

}  // namespace kestrune
