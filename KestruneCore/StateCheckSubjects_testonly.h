// Tests that leave the process changed, and a test that runs each in a
// process of its own under the per-test check and expects the verdict: the
// check fails every one but the tidy one. The subjects exist only in a run
// that asks for them (the variable below), so no ordinary run lists them.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/WaitLimit_testonly.h"
#include "KestruneCore/settings/KeyValueStore.h"

namespace kestrune::testing {

inline constexpr char kStateCheckSubjects[] = "KESTRUNE_STATE_CHECK_SUBJECTS";

struct StateCheckSubject {
  std::string name;
  std::function<void()> body;
  std::string left;  // what the check names; empty: the test passes
};

namespace state_check {
inline void block(int signo, int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  ::pthread_sigmask(how, &set, nullptr);
}
inline void handle(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, nullptr);
}
inline void nothing(int) {}
}  // namespace state_check

inline std::vector<StateCheckSubject> stateCheckSubjects() {
  using namespace state_check;
  const std::string usr2 = std::to_string(SIGUSR2);
  return {
      {"PutsBackWhatItChanged",
       [] {
         ::setenv("KESTRUNE_SUBJECT_LEFT", "1", 1);
         ::unsetenv("KESTRUNE_SUBJECT_LEFT");
         KeyValueStore::standard()->setValue(QStringLiteral("subject.left"), true);
         KeyValueStore::standard()->remove(QStringLiteral("subject.left"));
         block(SIGUSR2, SIG_BLOCK);
         block(SIGUSR2, SIG_UNBLOCK);
         struct sigaction before {};
         ::sigaction(SIGUSR2, nullptr, &before);
         handle(SIGUSR2, nothing);
         ::sigaction(SIGUSR2, &before, nullptr);
         const ScopedStandardStore store(std::make_shared<MemoryStore>());
         KeyValueStore::standard()->setValue(QStringLiteral("subject.left"), true);
       },
       ""},
      {"LeavesASignalBlocked", [] { block(SIGUSR2, SIG_BLOCK); },
       "the signal mask (signal " + usr2 + " blocked)"},
      {"LeavesAHandler", [] { handle(SIGUSR2, nothing); }, "the disposition of signal " + usr2},
      // SIGPIPE is ignored and SIGCHLD is Qt's before every test; a test may
      // change neither for the next.
      {"LeavesSIGPIPEAtItsDefault", [] { handle(SIGPIPE, SIG_DFL); },
       "the disposition of signal " + std::to_string(SIGPIPE)},
      {"LeavesSIGCHLDIgnored", [] { handle(SIGCHLD, SIG_IGN); },
       "the disposition of signal " + std::to_string(SIGCHLD)},
      {"LeavesAValueInTheStore",
       [] { KeyValueStore::standard()->setValue(QStringLiteral("subject.left"), true); },
       "the standard store's value of subject.left (absent → true)"},
      {"ReplacesTheStore", [] { KeyValueStore::setStandard(std::make_shared<MemoryStore>()); },
       "the standard store"},
      {"LeavesAVariableSet", [] { ::setenv("KESTRUNE_SUBJECT_LEFT", "1", 1); },
       "the environment (KESTRUNE_SUBJECT_LEFT=1)"},
      {"LeavesAnotherDirectory", [] { (void)::chdir("/"); }, "the working directory"},
  };
}

// Registers the subjects in a run that asks for them; call once per binary
// (from a static initialiser).
inline bool registerStateCheckSubjects() {
  if (qEnvironmentVariableIsEmpty(kStateCheckSubjects)) return false;
  class Subject : public ::testing::Test {
   public:
    explicit Subject(std::function<void()> body) : body_(std::move(body)) {}
    void TestBody() override { body_(); }

   private:
    std::function<void()> body_;
  };
  for (const StateCheckSubject& subject : stateCheckSubjects()) {
    ::testing::RegisterTest(
        "ProcessStateCheckSubject", subject.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
        [body = subject.body]() -> ::testing::Test* { return new Subject(body); });
  }
  return true;
}

// Runs each subject alone in this program and expects the check's verdict.
inline void expectStateCheckVerdicts() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The runner's own GoogleTest settings (a report file, a filter) are not
  // the subject's.
  for (const QString& name : environment.keys()) {
    if (name.startsWith(QStringLiteral("GTEST_"))) environment.remove(name);
  }
  environment.insert(QString::fromLatin1(kStateCheckSubjects), QStringLiteral("1"));
  for (const StateCheckSubject& subject : stateCheckSubjects()) {
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=ProcessStateCheckSubject.") +
               QString::fromStdString(subject.name)});
    ASSERT_TRUE(run.waitForFinished(kWaitLimitMs)) << subject.name;
    const std::string output = run.readAll().toStdString();
    EXPECT_NE(output.find("[ RUN      ] ProcessStateCheckSubject." + subject.name),
              std::string::npos)
        << subject.name << " did not run:\n"
        << output;
    if (subject.left.empty()) {
      EXPECT_EQ(run.exitCode(), 0) << subject.name << ":\n" << output;
    } else {
      EXPECT_EQ(run.exitCode(), 1) << subject.name << ":\n" << output;
      EXPECT_NE(output.find("the test left " + subject.left + " changed"), std::string::npos)
          << subject.name << ":\n"
          << output;
    }
  }
}

}  // namespace kestrune::testing
