#include "KestruneApp/watch/WatchContext.h"

#include <QTemporaryDir>

#include "KestruneApp/platform/Notifications.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/watch/LaunchDecision.h"
#include "KestruneCore/settings/AppPreferences.h"
#include "KestruneCore/watch/WatchFolder.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

class RecordingCenter final : public NotificationCenter {
 public:
  struct Posted {
    QString title;
    QString body;
  };
  void post(const QString& title, const QString& body) override { posted.push_back({title, body}); }
  void click() { Q_EMIT activated(); }
  std::vector<Posted> posted;
};

struct Fixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  AppPreferences preferences{store};
  RecordingCenter center;
  QTemporaryDir dir;

  std::unique_ptr<WatchContext> context(bool installed, bool atLogin = false) {
    return std::make_unique<WatchContext>(preferences, &center,
                                          LoginItem(dir.path(), QStringLiteral("/usr/bin/vantoc")),
                                          installed, atLogin);
  }
};

TEST(WatchContext, LaunchedAtLoginOnlyWithTheAutostartArgument) {
  EXPECT_TRUE(WatchContext::launchedAtLogin({"vantoc", "--autostart"}));
  EXPECT_FALSE(WatchContext::launchedAtLogin({"vantoc"}));
  EXPECT_FALSE(
      WatchContext::launchedAtLogin({"--autostart"}));  // the program's own name is not an argument
  EXPECT_FALSE(WatchContext::launchedAtLogin({"vantoc", "--autostart-x"}));
}

TEST(WatchContext, ShowGoesThroughTheLastOpener) {
  Fixture f;
  auto context = f.context(true);
  context->show(QStringLiteral("watch"));  // no opener yet: nothing happens
  QStringList first, second;
  context->setOpenWindow([&](const QString& id) { first << id; });
  context->setOpenWindow([&](const QString& id) { second << id; });
  context->show(QStringLiteral("feedback"));
  EXPECT_TRUE(first.isEmpty());
  EXPECT_EQ(second, QStringList{QStringLiteral("feedback")});
}

TEST(WatchContext, NotificationsOnlyWhenInstalledAndWanted) {
  struct Case {
    bool installed;
    bool wanted;
    size_t posted;
  };
  for (const Case c :
       {Case{true, true, 1}, Case{true, false, 0}, Case{false, true, 0}, Case{false, false, 0}}) {
    Fixture f;
    f.preferences.setNotifyFailures(c.wanted);
    auto context = f.context(c.installed);
    context->notifyFailure(WatchFolder{}, QUrl::fromLocalFile(QStringLiteral("/cards/A001.CRM")),
                           QStringLiteral("bad"));
    EXPECT_EQ(f.center.posted.size(), c.posted) << c.installed << c.wanted;
  }
}

TEST(WatchContext, NotificationTextKeepsTheMessageAsItIs) {
  Fixture f;
  f.preferences.setNotifyFailures(true);
  auto context = f.context(true);
  const QString message = QStringLiteral("100% of <b>frames</b> & more");
  context->notifyFailure(WatchFolder{}, QUrl::fromLocalFile(QStringLiteral("/cards/A%1.CRM")),
                         message);
  context->notifyFailure(WatchFolder{}, QUrl::fromLocalFile(QStringLiteral("/cards/A%1.CRM")),
                         message);
  ASSERT_EQ(f.center.posted.size(), 2u);
  EXPECT_EQ(f.center.posted[0].title, QStringLiteral("Watch folder: conversion failed"));
  EXPECT_EQ(f.center.posted[0].body, QStringLiteral("A%1.CRM: ") + message);
}

TEST(WatchContext, AClickOnOurNotificationOpensTheWatchWindow) {
  Fixture f;
  auto context = f.context(true);
  QStringList opened;
  context->setOpenWindow([&](const QString& id) { opened << id; });
  f.center.click();
  EXPECT_EQ(opened, QStringList{QStringLiteral("watch")});
}

TEST(WatchContext, LoginItemFollowsOnlyWhenInstalled) {
  Fixture f;
  auto notInstalled = f.context(false);
  EXPECT_EQ(notInstalled->syncLoginItem(true), std::nullopt);
  EXPECT_EQ(LoginItem(f.dir.path(), QStringLiteral("/usr/bin/vantoc")).status(),
            LoginItem::Status::notRegistered);
  auto installed = f.context(true);
  EXPECT_EQ(installed->syncLoginItem(true), std::nullopt);
  EXPECT_EQ(LoginItem(f.dir.path(), QStringLiteral("/usr/bin/vantoc")).status(),
            LoginItem::Status::enabled);
  EXPECT_EQ(installed->syncLoginItem(false), std::nullopt);
  EXPECT_EQ(LoginItem(f.dir.path(), QStringLiteral("/usr/bin/vantoc")).status(),
            LoginItem::Status::notRegistered);
}

TEST(LaunchDecision, StartTable) {
  using LaunchDecision::Start;
  struct Case {
    LaunchDecision::Facts facts;
    Start start;
  };
  const Case cases[] = {
      // login launch × manager × watching × background start × tray
      {{true, true, true, true, true}, Start::background},
      {{true, true, true, true, false}, Start::minimized},
      {{true, true, true, false, true}, Start::regular},
      {{true, true, false, true, true}, Start::regular},
      {{true, false, false, true, true}, Start::regular},
      {{false, true, true, true, true}, Start::regular},
      {{false, false, false, false, false}, Start::regular},
  };
  for (const Case& c : cases) EXPECT_EQ(LaunchDecision::start(c.facts), c.start);
}

TEST(LaunchDecision, LastWindowTable) {
  EXPECT_TRUE(LaunchDecision::quitAfterLastWindowClosed(false, false));
  EXPECT_TRUE(LaunchDecision::quitAfterLastWindowClosed(false, true));
  EXPECT_TRUE(LaunchDecision::quitAfterLastWindowClosed(true, false));
  EXPECT_FALSE(LaunchDecision::quitAfterLastWindowClosed(true, true));
  EXPECT_TRUE(LaunchDecision::backgroundStartAvailable(true));
  EXPECT_FALSE(LaunchDecision::backgroundStartAvailable(false));
}

}  // namespace
}  // namespace kestrune
