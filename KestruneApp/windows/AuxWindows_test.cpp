#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>

#include "KestruneApp/models/AppInfo.h"
#include "KestruneApp/models/EngineVersion.h"
#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneApp/windows/AboutWindow.h"
#include "KestruneApp/windows/FeedbackWindow.h"
#include "KestruneCore/settings/KeyValueStore.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(AppInfo, VersionLines) {
  struct Case {
    std::optional<QString> version;
    std::optional<QString> build;
    AppLanguage::Choice language;
    QString text;
  };
  const Case cases[] = {
      {"1.2", "45", AppLanguage::Choice::english, "Version 1.2 (45)"},
      {"1.2", "45", AppLanguage::Choice::chinese, "版本 1.2（45）"},
      {"1.2", std::nullopt, AppLanguage::Choice::english, "Version 1.2"},
      {"1.2", "", AppLanguage::Choice::english, "Version 1.2 ()"},
      {std::nullopt, std::nullopt, AppLanguage::Choice::english, "Version dev"},
      {std::nullopt, "7", AppLanguage::Choice::english, "Version dev (7)"},
  };
  for (const Case& c : cases) {
    testing::useLanguage(c.language);
    const AppInfo info{c.version, c.build, {}};
    EXPECT_EQ(info.versionText(), c.text);
  }
  testing::useLanguage(AppLanguage::Choice::english);
}

TEST(AppInfo, LicencesFolderOnlyWhereItExists) {
  QTemporaryDir dir;
  AppInfo info{"1.0", std::nullopt, dir.path()};
  EXPECT_EQ(info.licensesFolder(), std::nullopt);
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("marlet-licenses")));
  EXPECT_EQ(info.licensesFolder(), dir.path() + QStringLiteral("/marlet-licenses"));
  EXPECT_EQ(AppInfo{}.licensesFolder(), std::nullopt);  // not installed
}

TEST(AboutWindow, EngineVersionFetchedOnceInTheBackground) {
  int fetches = 0;
  EngineVersion version([&]() -> EngineResult<QString> {
    ++fetches;
    return QStringLiteral("quenby 0.4.1\n");
  });
  AboutWindow first(AppInfo{"1.2", "45", {}}, &version, {}, {});
  EXPECT_EQ(first.engineLine().contains(QStringLiteral("…")), true);  // placeholder while it runs
  ASSERT_TRUE(testing::waitFor([&] { return version.text().has_value(); }));
  EXPECT_TRUE(first.engineLine().contains(QStringLiteral("quenby 0.4.1")));
  EXPECT_FALSE(first.engineLine().contains(QStringLiteral("quenby quenby")));
  AboutWindow second(AppInfo{"1.2", "45", {}}, &version, {}, {});
  EXPECT_TRUE(second.engineLine().contains(QStringLiteral("quenby 0.4.1")));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(first.versionLine(), QStringLiteral("Version 1.2 (45)"));
}

TEST(AboutWindow, DocumentButtonsNeedTheLicencesFolder) {
  QTemporaryDir dir;
  int feedbackOpened = 0;
  QStringList opened;
  AboutWindow missing(
      AppInfo{"1.0", std::nullopt, dir.path()}, nullptr, [&] { ++feedbackOpened; },
      [&](const QString& path) { opened << path; });
  EXPECT_FALSE(missing.licensesButton()->isEnabled());
  EXPECT_FALSE(missing.eulaButton()->isEnabled());
  EXPECT_TRUE(missing.feedbackButton()->isEnabled());
  missing.feedbackButton()->click();
  EXPECT_EQ(feedbackOpened, 1);

  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("marlet-licenses")));
  AboutWindow present(AppInfo{"1.0", std::nullopt, dir.path()}, nullptr, {},
                      [&](const QString& path) { opened << path; });
  ASSERT_TRUE(present.eulaButton()->isEnabled());
  present.licensesButton()->click();
  present.eulaButton()->click();
  EXPECT_EQ(opened, (QStringList{dir.path() + "/marlet-licenses",
                                 dir.path() + "/marlet-licenses/EULA.txt"}));
}

// Space and Return in the window, as when it is activated again, open nothing:
// its buttons take no focus.
TEST(AboutWindow, KeysAimedAtNoButtonOpenNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("marlet-licenses")));
  int feedbackOpened = 0;
  QStringList opened;
  AboutWindow window(
      AppInfo{"1.0", std::nullopt, dir.path()}, nullptr, [&] { ++feedbackOpened; },
      [&](const QString& path) { opened << path; });
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, testing::kWaitLimitMs));
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Tab, Qt::Key_Space}) {
    QTest::keyClick(window.windowHandle(), key);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(feedbackOpened, 0);
  EXPECT_TRUE(opened.isEmpty());
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

// Holds each send until the test answers it.
class HeldService final : public FeedbackService {
 public:
  void send(const FeedbackReport& report, Completion done) const override {
    reports.push_back(report);
    pending.push_back(std::move(done));
  }
  void answer(FeedbackOutcome outcome) const {
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    done(std::move(outcome));
  }
  mutable std::vector<FeedbackReport> reports;
  mutable std::vector<Completion> pending;
};

struct FeedbackFixture {
  std::shared_ptr<HeldService> service = std::make_shared<HeldService>();
  std::unique_ptr<FeedbackWindow> window = std::make_unique<FeedbackWindow>(
      service, AppInfo{"1.2", "45", {}}, QStringLiteral("device-id"));
  void type(const QString& text, const QString& email = {}) {
    window->editor()->setPlainText(text);
    window->emailField()->setText(email);
  }
};

TEST(FeedbackWindow, SendableTextTable) {
  const QString emoji = QStringLiteral("👩‍👩‍👧");  // several code points, one character
  struct Case {
    QString text;
    bool sendable;
    QString counter;
  };
  const Case cases[] = {
      {"", false, "0 / 4000"},
      {"  \n\t ", false, "5 / 4000"},
      {QString(4000, u'a'), true, "4000 / 4000"},
      {QString(4001, u'a'), false, "4001 / 4000"},
      {QString(4000, u'a') + u'\n', true, "4001 / 4000"},  // trimmed for sending, counted as typed
      {emoji.repeated(4000), true, "4000 / 4000"},
      {emoji.repeated(4001), false, "4001 / 4000"},
  };
  for (const Case& c : cases) {
    FeedbackFixture f;
    f.type(c.text);
    EXPECT_EQ(f.window->sendButton()->isEnabled(), c.sendable) << c.text.size();
    EXPECT_EQ(f.window->counterText(), c.counter);
  }
}

TEST(FeedbackWindow, SuccessClearsTheTextAndKeepsTheEmail) {
  FeedbackFixture f;
  f.type(QStringLiteral("  the slider jumps \n"), QStringLiteral(" me@example.com "));
  f.window->send();
  EXPECT_EQ(f.window->status().kind, FeedbackWindow::Status::Kind::sending);
  EXPECT_FALSE(f.window->editor()->isEnabled());
  EXPECT_FALSE(f.window->sendButton()->isEnabled());
  EXPECT_EQ(f.window->sendButton()->text(), QStringLiteral("Sending…"));
  f.window->send();  // at most one request in flight
  ASSERT_EQ(f.service->reports.size(), 1u);
  const FeedbackReport& sent = f.service->reports.front();
  EXPECT_EQ(sent.text, QStringLiteral("the slider jumps"));
  EXPECT_EQ(sent.email, QStringLiteral("me@example.com"));
  EXPECT_EQ(sent.product, QStringLiteral("vantoc"));
  EXPECT_EQ(sent.version, QStringLiteral("1.2"));
  EXPECT_EQ(sent.build, QStringLiteral("45"));
  EXPECT_EQ(sent.device, QStringLiteral("device-id"));

  f.service->answer({});
  EXPECT_EQ(f.window->status().kind, FeedbackWindow::Status::Kind::sent);
  EXPECT_TRUE(f.window->editor()->toPlainText().isEmpty());
  EXPECT_EQ(f.window->emailField()->text(), QStringLiteral(" me@example.com "));
  EXPECT_EQ(f.window->statusLabel()->text(), QStringLiteral("Sent. Thank you!"));
  EXPECT_FALSE(f.window->sendButton()->isEnabled());
}

TEST(FeedbackWindow, FailureTexts) {
  struct Case {
    FeedbackError error;
    QString text;
  };
  const Case cases[] = {
      {FeedbackError::tooMany(), "10 messages were sent today; please try again tomorrow"},
      {FeedbackError::rejected(500), "Could not send: HTTP 500"},
      {FeedbackError::network(QStringLiteral("Host unreachable")),
       "Could not send: Host unreachable"},
  };
  for (const Case& c : cases) {
    FeedbackFixture f;
    f.type(QStringLiteral("hello"));
    f.window->send();
    f.service->answer(std::unexpected(c.error));
    EXPECT_EQ(f.window->status(),
              (FeedbackWindow::Status{FeedbackWindow::Status::Kind::failed, c.text}));
    EXPECT_EQ(f.window->statusLabel()->text(), c.text);
    EXPECT_EQ(f.window->editor()->toPlainText(), QStringLiteral("hello"));  // can be sent again
    EXPECT_TRUE(f.window->sendButton()->isEnabled());
  }
}

TEST(FeedbackWindow, WithoutAnEndpointTheSendFailsClearly) {
  FeedbackWindow window(nullptr, AppInfo{}, QString());
  window.editor()->setPlainText(QStringLiteral("hello"));
  window.send();
  EXPECT_EQ(window.status().kind, FeedbackWindow::Status::Kind::failed);
  EXPECT_TRUE(window.status().message.startsWith(QStringLiteral("Could not send: ")));
}

// A window closed while its send is in flight: the answer, whichever it
// is, reaches no window, not even another open one on the same service
// (which gets only its own answer). The sanitizer build runs this too,
// where a touch of the freed window would show.
TEST(FeedbackWindow, ClosedDuringASendIsNeverTouched) {
  const FeedbackOutcome outcomes[] = {FeedbackOutcome{},
                                      std::unexpected(FeedbackError::rejected(500))};
  for (const FeedbackOutcome& outcome : outcomes) {
    FeedbackFixture f;
    f.type(QStringLiteral("hello"));
    f.window->send();
    FeedbackWindow other(f.service, AppInfo{"1.2", "45", {}}, QStringLiteral("device-id"));
    other.editor()->setPlainText(QStringLiteral("second"));
    other.send();
    ASSERT_EQ(f.service->pending.size(), 2u);

    QPointer<FeedbackWindow> closed(f.window.get());
    f.window.reset();
    EXPECT_TRUE(closed.isNull());
    ASSERT_EQ(f.service->pending.size(), 2u);  // the answers still come

    f.service->answer(outcome);  // the closed window's
    EXPECT_EQ(other.status().kind, FeedbackWindow::Status::Kind::sending);
    EXPECT_EQ(other.editor()->toPlainText(), QStringLiteral("second"));
    f.service->answer({});  // the open window's own
    EXPECT_EQ(other.status().kind, FeedbackWindow::Status::Kind::sent);
    EXPECT_TRUE(f.service->pending.empty());
  }
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(AboutWindow, TheEngineLineSaysWhenThereIsNoAnswer) {
  AboutWindow noEngine(AppInfo{"1.2", "45", {}}, nullptr, {}, {});
  EXPECT_TRUE(noEngine.engineLine().contains(QStringLiteral("quenby (engine not found)")))
      << noEngine.engineLine().toStdString();
  EngineVersion failing([]() -> EngineResult<QString> {
    return std::unexpected(EngineError::failed(QStringLiteral("no answer")));
  });
  AboutWindow broken(AppInfo{"1.2", "45", {}}, &failing, {}, {});
  ASSERT_TRUE(testing::waitFor([&] { return !failing.isPending(); }));
  EXPECT_TRUE(broken.engineLine().contains(QStringLiteral("quenby (version unavailable)")))
      << broken.engineLine().toStdString();
}

TEST(FeedbackWindow, SendingKeepsTheButtonItsSizeAndANewMessageBringsTheCounterBack) {
  FeedbackFixture f;
  f.window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(f.window.get(), testing::kWaitLimitMs));
  f.type(QStringLiteral("hello"));
  f.window->send();
  QCoreApplication::processEvents();
  const int sendingWidth = f.window->sendButton()->width();
  EXPECT_LE(sendingWidth, f.window->sendButton()->sizeHint().width() + 2)
      << "does not stretch over the row";
  f.service->answer({});
  EXPECT_EQ(f.window->statusLabel()->text(), QStringLiteral("Sent. Thank you!"));
  f.window->editor()->setPlainText(QStringLiteral("more"));
  EXPECT_EQ(f.window->statusLabel()->text(), QStringLiteral("4 / 4000"));
  EXPECT_TRUE(f.window->sendButton()->isEnabled());
}

TEST(FeedbackWindow, WithoutAnEndpointTheMessageSaysWhereToSetIt) {
  FeedbackWindow window(nullptr, AppInfo{}, QString());
  window.editor()->setPlainText(QStringLiteral("hello"));
  window.send();
  EXPECT_TRUE(window.status().message.contains(QStringLiteral("\"feedback.baseURL\"")))
      << window.status().message.toStdString();
  EXPECT_TRUE(window.status().message.contains(JsonFileStore::defaultPath()));
}

}  // namespace
}  // namespace kestrune
