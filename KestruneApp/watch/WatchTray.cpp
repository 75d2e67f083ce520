/*
 * Builds the tray item's menu once with empty texts, then fills every text, the icon, the tool tip
 * and the visibility from the watch manager in refresh. The manager's foldersChanged and
 * statesChanged signals both call refresh, and retranslate rewrites the fixed labels before
 * refreshing. Menu items go to the context's show with a window id, to the manager's
 * setAllEnabled, or to the injected quit callback. The icon is the active or paused symbol, with
 * the pending count painted as a badge onto a 64-pixel copy whenever anything is pending.
 */
#include "KestruneApp/watch/WatchTray.h"

#include <QAction>
#include <algorithm>
#include <QFont>
#include <QFontMetrics>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "KestruneApp/platform/PlainText.h"
#include "KestruneApp/resources/Symbols.h"
#include "KestruneApp/watch/WatchContext.h"
#include "KestruneCore/settings/ProductConfig.h"
#include "KestruneCore/text/Localization.h"
#include "KestruneCore/watch/WatchManager.h"

namespace kestrune {

WatchTray::WatchTray(WatchManager& manager, WatchContext& context, std::function<void()> quit,
                     QObject* parent)
    : QObject(parent),
      manager_(manager),
      context_(context),
      quit_(std::move(quit)),
      menu_(std::make_unique<QMenu>()) {
  // The first item is a disabled status line whose text refresh sets; tests find it as the menu's
  // first action.
  status_ = menu_->addAction(QString());
  status_->setEnabled(false);
  menu_->addSeparator();
  // Texts start empty; retranslate at the end of the constructor fills them, so every action must
  // exist before that call.
  openMain_ = menu_->addAction(QString(), this, [this] { context_.show(QStringLiteral("main")); });
  openWatch_ =
      menu_->addAction(QString(), this, [this] { context_.show(QStringLiteral("watch")); });
  menu_->addSeparator();
  // Its label is not fixed: refresh takes it from pauseResumeText, which follows the manager's
  // isActive.
  pauseResume_ = menu_->addAction(QString(), this, &WatchTray::togglePauseResume);
  menu_->addSeparator();
  // The quit callback may be empty, so it is checked before each call.
  quitAction_ = menu_->addAction(QString(), this, [this] {
    if (quit_) quit_();
  });

  // Parented to this, so Qt deletes it with the tray; the menu has no parent and is owned by menu_
  // instead.
  tray_ = new QSystemTrayIcon(this);
  tray_->setContextMenu(menu_.get());
  // A left click opens the watch window, as the menu's own item would.
  connect(tray_, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a Trigger activation opens the window; context, double and middle clicks are
            // ignored here.
            if (reason == QSystemTrayIcon::Trigger) context_.show(QStringLiteral("watch"));
          });

  // Either signal rebuilds texts, icon, tool tip and visibility together.
  connect(&manager_, &WatchManager::foldersChanged, this, &WatchTray::refresh);
  connect(&manager_, &WatchManager::statesChanged, this, &WatchTray::refresh);
  // retranslate ends with refresh, so the icon, tool tip and visibility are set before the
  // constructor returns.
  retranslate();
}

WatchTray::~WatchTray() = default;

QString WatchTray::statusText() const {
  // Zero or a negative count reads as idle; otherwise the count goes to the translation, so 3
  // pending gives the converting text with 3.
  const qint64 pending = manager_.pendingCount();
  return pending < 1 ? kestrune::tr(QStringLiteral("watch.menu_idle"))
                     : kestrune::tr(QStringLiteral("watch.menu_converting"), pending);
}

QString WatchTray::pauseResumeText() const {
  return kestrune::tr(manager_.isActive() ? QStringLiteral("watch.menu_pause_all")
                                          : QStringLiteral("watch.menu_resume_all"));
}

QString WatchTray::quitText() const {
  return kestrune::tr(QStringLiteral("watch.menu_quit"), ProductConfig::current().name);
}

QString WatchTray::iconSymbol() const {
  return manager_.isActive() ? QStringLiteral("folder.badge.gearshape")
                             : QStringLiteral("folder.badge.minus");
}

QString WatchTray::toolTip() const {
  const qint64 pending = manager_.pendingCount();
  const QString name = ProductConfig::current().name;
  // With 0 pending this is the product name alone; with 5 pending it is the name, a dash and the
  // converting text.
  return pending > 0 ? name + QStringLiteral(" — ") + statusText() : name;
}

QIcon WatchTray::icon() const {
  QIcon base = symbol(iconSymbol());
  const qint64 pending = manager_.pendingCount();
  // With nothing pending the plain symbol is returned unchanged, with no pixmap drawn.
  if (pending <= 0) return base;
  // The badge is laid out for a 64-pixel square, the size the symbol is rendered at just below.
  const int side = 64;
  QPixmap pixmap = base.pixmap(side, side);
  const CountBadge count = countBadge(pending, side);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0xD0, 0x30, 0x30));
  // A corner radius of half the height rounds both ends fully.
  const qreal radius = count.badge.height() / 2.0;
  painter.drawRoundedRect(count.badge, radius, radius);
  painter.setFont(count.font);
  painter.setPen(Qt::white);
  painter.drawText(count.badge, Qt::AlignCenter, count.text);
  // Painting is finished before the pixmap is wrapped in the returned icon.
  painter.end();
  return QIcon(pixmap);
}

WatchTray::CountBadge WatchTray::countBadge(qint64 count, int side) {
  // No digit grouping (1234, not 1,234); the exact number is in the tool tip.
  CountBadge result;
  result.text = QString::number(count);
  // For side 64: the badge is 32 high and the padding is 4.
  const int height = side / 2;
  const int padding = std::max(2, side / 16);
  result.font.setBold(true);
  // The largest font, from a full-height one down, whose digits fit the icon's width.
  int pixels = height - 2 * padding;
  for (; pixels > 6; --pixels) {
    result.font.setPixelSize(pixels);
    if (QFontMetrics(result.font).horizontalAdvance(result.text) + 2 * padding <= side) break;
  }
  // Needed when the loop runs out: it leaves the font at 7 while pixels is 6, so the final size is
  // set again here.
  result.font.setPixelSize(pixels);
  const int textWidth = QFontMetrics(result.font).horizontalAdvance(result.text);
  // At least half the icon wide, anchored at the bottom right corner.
  const int width = std::clamp(textWidth + 2 * padding, side / 2, side);
  // The badge touches the right and bottom edges; one digit on a 64 icon gives the rectangle (32,
  // 32, 32, 32).
  result.badge = QRect(side - width, side - height, width, height);
  return result;
}

// Any folder counts, enabled or not; refresh also needs a system tray before it shows the icon.
bool WatchTray::shouldShow() const { return manager_.hasFolders(); }

void WatchTray::retranslate() {
  openMain_->setText(PlainText::actionText(kestrune::tr(QStringLiteral("watch.menu_open_main"))));
  openWatch_->setText(PlainText::actionText(kestrune::tr(QStringLiteral("watch.menu_open_watch"))));
  quitAction_->setText(PlainText::actionText(quitText()));
  refresh();
}

// Active means pausing every folder; paused means enabling every folder, including any that was
// off before.
void WatchTray::togglePauseResume() { manager_.setAllEnabled(!manager_.isActive()); }

void WatchTray::refresh() {
  status_->setText(PlainText::actionText(statusText()));
  pauseResume_->setText(PlainText::actionText(pauseResumeText()));
  tray_->setIcon(icon());
  tray_->setToolTip(toolTip());
  // Hidden when there is no folder or the desktop offers no system tray.
  tray_->setVisible(shouldShow() && QSystemTrayIcon::isSystemTrayAvailable());
}

}  // namespace kestrune
