// Helpers shared by the core's tests: one QCoreApplication for the whole
// binary, a private text store, small executable scripts, and waiting for
// the event loop.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <array>
#include <clocale>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KestruneCore/WaitLimit_testonly.h"
#include "KestruneCore/queue/OutputTemporaries_testonly.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "KestruneCore/text/AppLanguage.h"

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

// Fails a test that leaves the process changed for the next: the directory,
// the environment, the standard store (which one and what it holds), the
// locales, a signal's disposition or the signal mask. ctest runs each test in
// a process of its own, where such a test passes and the next would not
// notice; here it fails at once. What Qt and the application change once per
// process at their first use (a SIGCHLD handler for child processes, SIGPIPE
// ignored for sockets and helpers) is done before the first test instead, so
// no test is excused. Left out is the language: the first test that uses it
// makes the language object, which nothing can unmake.
class ProcessStateCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest&) override { settleFirstUses(); }
  void OnTestStart(const ::testing::TestInfo&) override { before_ = take(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    const State after = take();
    const auto differs = [](const std::string& what) {
      ADD_FAILURE() << "the test left " << what << " changed";
    };
    if (after.directory != before_.directory) differs("the working directory");
    if (after.environment != before_.environment) {
      for (const QString& entry : after.environment) {
        if (!before_.environment.contains(entry)) {
          differs(("the environment (" + entry.left(200) + ")").toStdString());
        }
      }
      for (const QString& entry : before_.environment) {
        if (!after.environment.contains(entry)) {
          differs(("the environment (" + entry.left(200) + " gone)").toStdString());
        }
      }
    }
    if (after.store != before_.store) {
      differs("the standard store");
    } else if (after.storeValues != before_.storeValues) {
      for (const QString& key : storeKeys(before_, after)) {
        const QVariant was = before_.storeValues->value(key);
        const QVariant is = after.storeValues->value(key);
        if (was != is) {
          differs(
              ("the standard store's value of " + key + " (" + shown(was) + " → " + shown(is) + ")")
                  .toStdString());
        }
      }
    }
    if (after.cLocale != before_.cLocale) differs("the C library's locale");
    if (after.qtLocale != before_.qtLocale) differs("Qt's default locale");
    for (int signal = 1; signal < NSIG; ++signal) {
      if (after.dispositions[signal] != before_.dispositions[signal]) {
        differs("the disposition of signal " + std::to_string(signal));
      }
      if (after.blocked[signal] != before_.blocked[signal]) {
        differs("the signal mask (signal " + std::to_string(signal) +
                (after.blocked[signal] ? " blocked)" : " unblocked)"));
      }
    }
  }

 private:
  struct Disposition {
    std::uintptr_t handler = 0;
    int flags = 0;
    friend bool operator==(const Disposition&, const Disposition&) = default;
  };
  struct State {
    QString directory;
    QStringList environment;
    std::shared_ptr<KeyValueStore> store;
    // What it holds, when it can tell (a store in memory, as tests use).
    std::optional<QVariantMap> storeValues;
    std::string cLocale;
    QString qtLocale;
    std::array<Disposition, NSIG> dispositions{};
    std::array<bool, NSIG> blocked{};
  };
  static QString shown(const QVariant& value) {
    return value.isValid() ? value.toString().left(100) : QStringLiteral("absent");
  }
  static QStringList storeKeys(const State& a, const State& b) {
    QStringList keys = a.storeValues->keys() + b.storeValues->keys();
    keys.removeDuplicates();
    return keys;
  }
  // A child process through Qt (its SIGCHLD handler) and SIGPIPE ignored,
  // as Qt's sockets and the preview helper leave it.
  static void settleFirstUses() {
    QProcess process;
    process.start(QStringLiteral("/bin/true"), {});
    process.waitForFinished(kWaitLimitMs);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
  static State take() {
    State state;
    state.directory = QDir::currentPath();
    for (char** entry = environ; *entry; ++entry) {
      state.environment.append(QString::fromLocal8Bit(*entry));
    }
    state.environment.sort();
    state.store = KeyValueStore::standard();
    if (const auto* memory = dynamic_cast<const MemoryStore*>(state.store.get())) {
      state.storeValues = memory->snapshot();
    }
    state.cLocale = std::setlocale(LC_ALL, nullptr);
    state.qtLocale = QLocale().name();
    sigset_t mask;
    sigemptyset(&mask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction action {};
      if (::sigaction(signal, nullptr, &action) == 0) {
        // The C library adds flags of its own (a restorer) to every change.
        constexpr int kFlags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP | SA_NOCLDWAIT | SA_ONSTACK |
                               SA_NODEFER | SA_RESETHAND;
        state.dispositions[signal] = {reinterpret_cast<std::uintptr_t>(action.sa_handler),
                                      action.sa_flags & kFlags};
      }
      state.blocked[signal] = sigismember(&mask, signal) == 1;
    }
    return state;
  }
  State before_;
};

inline void installProcessStateCheck() {
  static const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
    return true;
  }();
  (void)installed;
}

inline void installQtApplication() {
  static const bool installed = [] {
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);
    return true;
  }();
  (void)installed;
  installProcessStateCheck();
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

// writeFile, dated as the leftover of a writer killed long ago.
inline bool writeLeftover(const QString& path, const QByteArray& bytes = "x") {
  return writeFile(path, bytes) && ageFile(path);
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

// Sets an environment variable (or with nullopt, removes it) for the scope,
// then puts back what was there, so a test leaves the environment as found.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, std::optional<QByteArray> value)
      : name_(name),
        before_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
    set(value);
  }
  ~ScopedEnvironmentVariable() { set(before_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  void set(const std::optional<QByteArray>& value) {
    if (value) {
      qputenv(name_, *value);
    } else {
      qunsetenv(name_);
    }
  }
  const char* name_;
  std::optional<QByteArray> before_;
};

// Points the standard store at `store` for the scope, then back at the one
// found.
class ScopedStandardStore {
 public:
  explicit ScopedStandardStore(std::shared_ptr<KeyValueStore> store)
      : before_(KeyValueStore::standard()) {
    KeyValueStore::setStandard(std::move(store));
  }
  ~ScopedStandardStore() { KeyValueStore::setStandard(before_); }
  ScopedStandardStore(const ScopedStandardStore&) = delete;
  ScopedStandardStore& operator=(const ScopedStandardStore&) = delete;

 private:
  std::shared_ptr<KeyValueStore> before_;
};

// Sets the interface language for the scope (or lets the test set it), then
// puts back the choice and the stored "app.language" found. Made after a
// ScopedStandardStore of the test, it writes only to the test's store.
class ScopedLanguage {
 public:
  explicit ScopedLanguage(std::optional<AppLanguage::Choice> choice = std::nullopt)
      : store_(KeyValueStore::standard()),
        stored_(store_->value(QStringLiteral("app.language"))),
        before_(AppLanguage::shared().choice()) {
    if (choice) AppLanguage::shared().setChoice(*choice);
  }
  ~ScopedLanguage() {
    AppLanguage::shared().setChoice(before_);
    store_->setValue(QStringLiteral("app.language"), stored_);
  }
  ScopedLanguage(const ScopedLanguage&) = delete;
  ScopedLanguage& operator=(const ScopedLanguage&) = delete;

 private:
  std::shared_ptr<KeyValueStore> store_;
  QVariant stored_;
  AppLanguage::Choice before_;
};

// The engine and kit programs of this build.
inline QString binaryPath(const char* name) {
  if (qEnvironmentVariableIsSet("QUENBY") && QString::fromLatin1(name) == u"quenby") {
    return qEnvironmentVariable("QUENBY");
  }
  return QDir(QStringLiteral(KESTRUNE_BIN_DIR)).filePath(QString::fromLatin1(name));
}

}  // namespace kestrune::testing
