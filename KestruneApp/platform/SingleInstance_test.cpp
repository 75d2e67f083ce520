#include "KestruneApp/platform/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QSysInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <thread>

#include "KestruneApp/testing/AppTestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();

TEST(SingleInstance, SecondClaimHandsOverThroughTheLocalSocket) {
  QTemporaryDir runtime;
  SingleInstance first(QStringLiteral("test.kestrune.one"), SingleInstance::Channel::localSocket,
                       runtime.path());
  ASSERT_EQ(first.claim(), SingleInstance::Outcome::primary);
  QSignalSpy activated(&first, &SingleInstance::activationRequested);

  std::atomic<int> outcome{-1};
  std::thread second([&] {
    SingleInstance other(QStringLiteral("test.kestrune.one"), SingleInstance::Channel::localSocket,
                         runtime.path());
    outcome = static_cast<int>(other.claim());
  });
  ASSERT_TRUE(testing::waitFor([&] { return activated.count() == 1 && outcome >= 0; }));
  second.join();
  EXPECT_EQ(outcome, static_cast<int>(SingleInstance::Outcome::handedOver));
}

TEST(SingleInstance, ALockLeftByADeadInstanceIsTakenOver) {
  QTemporaryDir runtime;
  SingleInstance probe(QStringLiteral("test.kestrune.two"), SingleInstance::Channel::localSocket,
                       runtime.path());
  // A lock naming a process that no longer runs, and its dead socket file.
  QProcess dead;
  dead.start(QStringLiteral("/bin/true"));
  ASSERT_TRUE(dead.waitForStarted(testing::kWaitLimitMs));
  const qint64 deadPid = dead.processId();
  dead.waitForFinished(testing::kWaitLimitMs);
  QFile lock(probe.lockPath());
  ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
  lock.write(QByteArray::number(deadPid) + "\n" + QCoreApplication::applicationName().toUtf8() +
             "\n" + QSysInfo::machineHostName().toUtf8() + "\n" + QSysInfo::machineUniqueId() +
             "\n" + QSysInfo::bootUniqueId() + "\n");
  lock.close();
  QFile(probe.socketPath()).open(QIODevice::WriteOnly);
  EXPECT_EQ(probe.claim(), SingleInstance::Outcome::primary);
}

// The real program: a second launch exits 0 and the first keeps running;
// SIGTERM then ends the first cleanly. Once over the local socket, once over
// a private session bus.
class SecondLaunch : public ::testing::TestWithParam<bool> {};

QProcessEnvironment programEnvironment(const QTemporaryDir& home, const QString& bus) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
  if (bus.isEmpty()) {
    env.remove("DBUS_SESSION_BUS_ADDRESS");
  } else {
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus);
  }
  return env;
}

TEST_P(SecondLaunch, ActivatesTheFirstAndExitsZero) {
  const bool useBus = GetParam();
  QTemporaryDir home;
  QDir(home.path()).mkpath("runtime");
  QFile::setPermissions(home.filePath("runtime"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  std::optional<testing::PrivateSessionBus> daemon;
  QString busAddress;
  if (useBus) {
    daemon.emplace();
    if (!daemon->started()) GTEST_SKIP() << "no dbus-daemon";
    busAddress = daemon->address();
  }
  const QProcessEnvironment env = programEnvironment(home, busAddress);
  const QString program = testing::binaryPath("vantoc");

  QProcess first;
  first.setProcessEnvironment(env);
  first.start(program, {});
  ASSERT_TRUE(first.waitForStarted(testing::kWaitLimitMs));
  // Wait until the first has claimed the instance.
  if (useBus) {
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, "single-instance-test");
    ASSERT_TRUE(testing::waitFor(
        [&] { return bus.interface()->isServiceRegistered("app.kestrune.vantoc").value(); }));
    QDBusConnection::disconnectFromBus("single-instance-test");
  } else {
    ASSERT_TRUE(testing::waitFor(
        [&] { return QFile::exists(home.filePath("runtime/app.kestrune.vantoc.socket")); }));
  }

  QProcess second;
  second.setProcessEnvironment(env);
  second.start(program, {});
  ASSERT_TRUE(second.waitForFinished(testing::kWaitLimitMs));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);

  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  ASSERT_TRUE(first.waitForFinished(testing::kWaitLimitMs));
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Channels, SecondLaunch, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "SessionBus" : "LocalSocket";
                         });

}  // namespace
}  // namespace kestrune
