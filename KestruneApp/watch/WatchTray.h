// The system-tray item shown while watch folders exist: an icon that tells
// whether watching is on and how many watched clips are pending, and a menu
// to reach the windows, pause or resume every folder, and quit.
#pragma once

#include <QFont>
#include <QIcon>
#include <QObject>
#include <QRect>
#include <QPointer>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kestrune {

class WatchContext;
class WatchManager;

class WatchTray : public QObject {
  Q_OBJECT

 public:
  // `quit` is the application's one quit path.
  WatchTray(WatchManager& manager, WatchContext& context, std::function<void()> quit,
            QObject* parent = nullptr);
  ~WatchTray() override;

  // The texts and icon as they stand, for the menu, the tool tip and tests.
  QString statusText() const;
  QString pauseResumeText() const;
  QString quitText() const;
  QString iconSymbol() const;
  QString toolTip() const;
  // The symbol with the pending count drawn into its corner.
  QIcon icon() const;
  // Where and how the count is drawn on an icon `side` pixels square: the
  // badge widens and the font shrinks as digits grow, so every digit shows.
  struct CountBadge {
    QRect badge;
    QFont font;
    QString text;
  };
  static CountBadge countBadge(qint64 count, int side);
  bool shouldShow() const;

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* trayIcon() const { return tray_; }

  // Rebuilds the menu's texts (after a language change).
  void retranslate();
  void togglePauseResume();

 private:
  void refresh();

  WatchManager& manager_;
  WatchContext& context_;
  std::function<void()> quit_;
  std::unique_ptr<QMenu> menu_;
  QAction* status_ = nullptr;
  QAction* openMain_ = nullptr;
  QAction* openWatch_ = nullptr;
  QAction* pauseResume_ = nullptr;
  QAction* quitAction_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace kestrune
