// Helpers shared by the core's tests: one QCoreApplication for the whole
// binary, a private text store, small executable scripts, and waiting for
// the event loop.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <functional>
#include <memory>

#include "KestruneCore/WaitLimit_testonly.h"
#include "KestruneCore/queue/OutputTemporaries_testonly.h"
#include "KestruneCore/settings/KeyValueStore.h"

// Readable strings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QUrl& u, std::ostream* os) { *os << u.toString().toStdString(); }

namespace kestrune::testing {

// Creates the application object once, before the first test, and points the
// standard store at memory so no test writes the user's settings. The object
// has no program name, so that names derived from it (the settings file's
// folder) are those of a program that has not set one, whichever test runs.
class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) app_ = std::make_unique<QCoreApplication>(argc, argv);
    KeyValueStore::setStandard(std::make_shared<MemoryStore>());
  }
  // The application goes before static destruction begins.
  void TearDown() override {
    KeyValueStore::setStandard(nullptr);
    app_.reset();
  }

 private:
  std::unique_ptr<QCoreApplication> app_;
};

inline void installQtApplication() {
  static const bool installed = [] {
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);
    return true;
  }();
  (void)installed;
}

// The static initialiser a test file that needs the event loop starts with.
// Its name is unique in the translation unit, so the files can be compiled as
// unity units.
#define KESTRUNE_QT_TESTS_CAT2(a, b) a##b
#define KESTRUNE_QT_TESTS_CAT(a, b) KESTRUNE_QT_TESTS_CAT2(a, b)
#define KESTRUNE_QT_TESTS()                                                        \
  [[maybe_unused]] const bool KESTRUNE_QT_TESTS_CAT(kQtApplication, __COUNTER__) = \
      (::kestrune::testing::installQtApplication(), true)

// Writes an executable /bin/sh script and returns its path.
inline QString writeScript(const QDir& dir, const QString& name, const QString& body) {
  const QString path = dir.filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
  file.write("#!/bin/sh\n");
  file.write(body.toUtf8());
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// Writes `bytes` to a file, creating its folders.
inline bool writeFile(const QString& path, const QByteArray& bytes = "x") {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return file.write(bytes) == bytes.size();
}

// Holds an exclusive flock on a file, as a live writer (the engine) holds its
// temporaries. Its own open file, so even other opens in this process meet
// the lock.
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(const QString& path) { hold(path); }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  bool hold(const QString& path) {
    release();
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) release();
    return held();
  }
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Runs the event loop until `done` holds (or the safety net is reached, which
// fails the test at the caller's assertion).
[[nodiscard]] inline bool waitFor(const std::function<bool()>& done, int timeoutMs = kWaitLimitMs) {
  return QTest::qWaitFor(done, timeoutMs);
}

// Lets queued main-thread work run for a moment.
inline void spinEventLoop(int ms = 50) { QTest::qWait(ms); }

// The engine and kit programs of this build.
inline QString binaryPath(const char* name) {
  if (qEnvironmentVariableIsSet("QUENBY") && QString::fromLatin1(name) == u"quenby") {
    return qEnvironmentVariable("QUENBY");
  }
  return QDir(QStringLiteral(KESTRUNE_BIN_DIR)).filePath(QString::fromLatin1(name));
}

}  // namespace kestrune::testing
