#include "KestruneCore/engine/ChildProcess.h"

#include <fcntl.h>
#include <QScopeGuard>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <thread>

#include "KestruneCore/WaitLimit_testonly.h"
#include "KestruneCore/platform/SystemError.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Status = ChildProcess::LineRead::Status;

// Run as its own process by EveryChildEndsWithItsParent, in the part of an
// application: starts a child from a thread that then ends, says the
// child's id and waits to be killed.
[[maybe_unused]] const bool kRunningAsStandInParent = [] {
  const char* mode = std::getenv("KESTRUNE_STAND_IN_PARENT");
  if (!mode || !*mode) return false;
  auto* child = new ChildProcess;  // this process only ever ends by a kill
  ChildProcess::Options options;
  options.program = QStringLiteral("/bin/sleep");
  options.arguments = {QStringLiteral("300")};
  options.output = ChildProcess::Stream::null;
  options.error = ChildProcess::Stream::null;
  options.lowPriority = std::string_view(mode) == "low";
  std::thread([&] {
    if (!child->start(options)) ::_exit(2);
  }).join();
  std::printf("%lld\n", static_cast<long long>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}();

// Run as its own child by ChildStartsInOurGroupWithTheParentDeathSignal:
// says the signal it gets when its parent ends, its process group and its
// session, then exits.
[[maybe_unused]] const bool kRunningAsReporter = [] {
  const char* mode = std::getenv("KESTRUNE_REPORT_START_STATE");
  if (!mode || !*mode) return false;
  int deathSignal = -1;
  ::prctl(PR_GET_PDEATHSIG, &deathSignal);
  std::printf("%d %d %d\n", deathSignal, static_cast<int>(::getpgrp()),
              static_cast<int>(::getsid(0)));
  std::fflush(stdout);
  ::_exit(0);
}();

// The process descriptors this process holds.
int heldPidfds() {
  int held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    held += std::filesystem::read_symlink(entry.path(), ignored) == "anon_inode:[pidfd]";
  }
  return held;
}

// How many process descriptors this process holds while two children run,
// and whether a wait with a deadline and the reaper each see their child end.
std::string waitOnTwoChildren() {
  ChildProcess::Options options;
  options.program = QStringLiteral("/bin/cat");  // runs until its input ends
  options.input = ChildProcess::Stream::pipe;
  options.output = ChildProcess::Stream::null;
  options.error = ChildProcess::Stream::null;
  ChildProcess waited;
  ChildProcess reaped;
  if (!waited.start(options) || !reaped.start(options)) return "not started";
  const int held = heldPidfds();
  waited.closeInput();
  const bool waitSawTheEnd = waited.waitUntil(ChildProcess::after(testing::kWaitLimit)) ==
                             ChildProcess::ExitStatus::exited(0);
  reaped.reapWhenEnded();
  reaped.closeInput();
  const pid_t pid = static_cast<pid_t>(reaped.pid());
  bool reaperSawTheEnd = false;
  const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (!reaperSawTheEnd && std::chrono::steady_clock::now() < until) {
    // A zombie still answers kill(0); a reaped child does not.
    reaperSawTheEnd = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!reaperSawTheEnd) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::to_string(held) + ' ' + (waitSawTheEnd ? '1' : '0') + ' ' +
         (reaperSawTheEnd ? '1' : '0');
}

// Run as its own process by WaitsSleepOnAProcessDescriptorOnlyWhereItCanBePolled,
// with the kernel's answers given ("1 5.2.0": pidfd_open answers, release
// 5.2.0) or, when empty, this kernel's: says what waitOnTwoChildren saw, then
// exits.
[[maybe_unused]] const bool kRunningAsWaiter = [] {
  const char* kernel = std::getenv("KESTRUNE_STAND_IN_KERNEL");
  if (!kernel) return false;
  if (*kernel) {
    const std::string_view answers(kernel);
    ChildProcess::standInKernel_testonly(
        {answers.starts_with('1'), std::string(answers.substr(1))});
  }
  std::printf("%s\n", waitOnTwoChildren().c_str());
  std::fflush(stdout);
  ::_exit(0);
}();

QString selfExecutable() { return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(); }

// The engine of this build. These tests need no more of the application's
// test support: they also build alone (the ThreadSanitizer run).
QString quenbyPath() {
  if (qEnvironmentVariableIsSet("QUENBY")) return qEnvironmentVariable("QUENBY");
  return QStringLiteral(KESTRUNE_BIN_DIR "/quenby");
}

bool writePlainFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

std::atomic<int> handledSignals{0};
static_assert(std::atomic<int>::is_always_lock_free);
void countSignal(int) { handledSignals.fetch_add(1); }

// Waits until the thread with this id has left the process entirely (its
// exit tells its children before it goes); false after a minute.
bool threadGone(pid_t tid) {
  const QString task = QStringLiteral("/proc/self/task/%1").arg(tid);
  for (int i = 0; i < 6000; ++i) {
    if (!QFileInfo::exists(task)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

ChildProcess::Options shell(const QString& script) {
  ChildProcess::Options options;
  options.program = QStringLiteral("/bin/sh");
  options.arguments = {QStringLiteral("-c"), script};
  return options;
}

QList<QByteArray> readAllLines(ChildProcess& process) {
  QList<QByteArray> lines;
  for (;;) {
    auto read = process.readLine(ChildProcess::after(testing::kWaitLimit));
    if (read.status != Status::line) break;
    lines.append(read.line);
  }
  return lines;
}

TEST(ChildProcess, ReadsLinesAndExitCode) {
  ChildProcess process;
  ASSERT_TRUE(process.start(shell(QStringLiteral("printf 'one\\ntwo\\nrest'; exit 7"))));
  EXPECT_EQ(readAllLines(process), (QList<QByteArray>{"one", "two"}));
  // Bytes after the last line feed are not a line.
  EXPECT_EQ(process.unterminatedOutput(), "rest");
  EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(7));
  // A reaped child stays reaped.
  EXPECT_EQ(process.tryWait(), ChildProcess::ExitStatus::exited(7));
}

TEST(ChildProcess, LineSplitAcrossWritesArrivesOnce) {
  ChildProcess process;
  ASSERT_TRUE(process.start(shell(QStringLiteral("printf 'hal'; sleep 0.2; printf 'f\\n'"))));
  const auto read = process.readLine(ChildProcess::after(testing::kWaitLimit));
  ASSERT_EQ(read.status, Status::line);
  EXPECT_EQ(read.line, "half");
  EXPECT_EQ(process.readLine(ChildProcess::after(testing::kWaitLimit)).status, Status::endOfFile);
  process.wait();
}

TEST(ChildProcess, ReadLineTimesOutAndKillEndsAHang) {
  ChildProcess process;
  ASSERT_TRUE(process.start(shell(QStringLiteral("exec sleep 30"))));
  EXPECT_EQ(process.readLine(ChildProcess::after(100ms)).status, Status::timedOut);
  EXPECT_FALSE(process.tryWait());
  EXPECT_FALSE(process.waitUntil(ChildProcess::after(50ms)));
  process.kill();
  EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::signaled(SIGKILL));
}

TEST(ChildProcess, InterruptReachesTheChildWithDefaultActions) {
  // Even when this process ignores SIGINT, the child gets the default action
  // (and a shell can trap it).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &previous), 0);
  const auto restore = qScopeGuard([&] { sigaction(SIGINT, &previous, nullptr); });

  ChildProcess trapped;
  ASSERT_TRUE(trapped.start(
      shell(QStringLiteral("trap 'exit 3' INT; echo ready; while :; do sleep 0.02; done"))));
  ASSERT_EQ(trapped.readLine(ChildProcess::after(testing::kWaitLimit)).line, "ready");
  trapped.interrupt();
  EXPECT_EQ(trapped.wait(), ChildProcess::ExitStatus::exited(3));

  ChildProcess plain;
  ASSERT_TRUE(plain.start(shell(QStringLiteral("echo ready; exec sleep 30"))));
  ASSERT_EQ(plain.readLine(ChildProcess::after(testing::kWaitLimit)).line, "ready");
  plain.interrupt();
  EXPECT_EQ(plain.wait(), ChildProcess::ExitStatus::signaled(SIGINT));
}

TEST(ChildProcess, InterruptFromAnotherThreadWhileReading) {
  ChildProcess process;
  ASSERT_TRUE(process.start(shell(QStringLiteral("exec sleep 30"))));
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    process.interrupt();
  });
  EXPECT_EQ(process.readLine().status, Status::endOfFile);
  stopper.join();
  EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::signaled(SIGINT));
  // Signals after reaping go nowhere.
  process.interrupt();
  process.kill();
}

TEST(ChildProcess, WritesRequestsAndReadsReplies) {
  ChildProcess::Options options =
      shell(QStringLiteral("while read line; do echo \"got $line\"; done"));
  options.input = ChildProcess::Stream::pipe;
  ChildProcess process;
  ASSERT_TRUE(process.start(options));
  for (const char* request : {"a", "b"}) {
    ASSERT_TRUE(
        process.writeAll(QByteArray(request) + '\n', ChildProcess::after(testing::kWaitLimit)));
    const auto reply = process.readLine(ChildProcess::after(testing::kWaitLimit));
    ASSERT_EQ(reply.status, Status::line);
    EXPECT_EQ(reply.line, QByteArray("got ") + request);
  }
  process.closeInput();
  EXPECT_EQ(process.readLine(ChildProcess::after(testing::kWaitLimit)).status, Status::endOfFile);
  EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(0));
}

TEST(ChildProcess, WriteToAVanishedChildIsAnErrorNotSigpipe) {
  ChildProcess::Options options = shell(QStringLiteral("exit 0"));
  options.input = ChildProcess::Stream::pipe;
  ChildProcess process;
  ASSERT_TRUE(process.start(options));
  process.wait();
  const QByteArray big(1 << 20, 'x');
  EXPECT_FALSE(process.writeAll(big, ChildProcess::after(testing::kWaitLimit)));
}

TEST(ChildProcess, WriteIntoAFullPipeTimesOut) {
  ChildProcess::Options options = shell(QStringLiteral("exec sleep 30"));
  options.input = ChildProcess::Stream::pipe;
  ChildProcess process;
  ASSERT_TRUE(process.start(options));
  const QByteArray big(4 << 20, 'x');
  EXPECT_FALSE(process.writeAll(big, ChildProcess::after(200ms)));
}

TEST(ChildProcess, StandardStreamsCanBeNullOrCollected) {
  QTemporaryDir dir;
  const QString script = QStringLiteral(
      "if read x; then echo input-not-null >&2; fi; echo out; echo err >&2; echo more >&2");
  ChildProcess process;
  ASSERT_TRUE(process.start(shell(script)));  // standard input is null by default
  EXPECT_EQ(readAllLines(process), QList<QByteArray>{"out"});
  process.wait();
  EXPECT_EQ(process.errorOutput(), "err\nmore\n");

  ChildProcess::Options quiet = shell(script);
  quiet.output = ChildProcess::Stream::null;
  quiet.error = ChildProcess::Stream::null;
  ChildProcess silent;
  ASSERT_TRUE(silent.start(quiet));
  EXPECT_EQ(silent.readLine(ChildProcess::after(testing::kWaitLimit)).status, Status::endOfFile);
  EXPECT_EQ(silent.wait(), ChildProcess::ExitStatus::exited(0));
  EXPECT_TRUE(silent.errorOutput().isEmpty());
}

TEST(ChildProcess, MuchStandardErrorNeverStallsTheChild) {
  ChildProcess::Options options =
      shell(QStringLiteral("i=0; while [ $i -lt 4000 ]; do echo 'error line of some length'; "
                           "i=$((i+1)); done >&2; echo done"));
  options.maxErrorBytes = 1000;
  ChildProcess process;
  ASSERT_TRUE(process.start(options));
  EXPECT_EQ(readAllLines(process), QList<QByteArray>{"done"});
  EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(0));
  // Only the end is kept.
  EXPECT_EQ(process.errorOutput().size(), 1000);
  EXPECT_TRUE(process.errorOutput().endsWith("error line of some length\n"));
}

TEST(ChildProcess, OverlongLineIsSkippedUpToItsLineFeed) {
  ChildProcess::Options options =
      shell(QStringLiteral("head -c 5000 /dev/zero | tr '\\0' x; echo; echo short"));
  options.maxLineBytes = 1000;
  ChildProcess process;
  ASSERT_TRUE(process.start(options));
  EXPECT_EQ(process.readLine(ChildProcess::after(testing::kWaitLimit)).status, Status::tooLong);
  const auto next = process.readLine(ChildProcess::after(testing::kWaitLimit));
  ASSERT_EQ(next.status, Status::line);
  EXPECT_EQ(next.line, "short");
  process.wait();
}

TEST(ChildProcess, EnvironmentIsExactlyTheOneGiven) {
  ChildProcess::Options options;
  options.program = QStringLiteral("/usr/bin/env");
  options.environment = ChildProcess::Environment{{"ONLY", "this"}, {"BYTES", "\xff\xfe"}};
  ChildProcess process;
  ASSERT_TRUE(process.start(options));
  QList<QByteArray> lines = readAllLines(process);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (QList<QByteArray>{"BYTES=\xff\xfe", "ONLY=this"}));
  process.wait();
}

TEST(ChildProcess, ArgumentsAreNeverParsedByAShell) {
  ChildProcess::Options options;
  options.program = QStringLiteral("/bin/echo");
  options.arguments = {QStringLiteral("$HOME; echo hi"), QStringLiteral("*")};
  ChildProcess process;
  ASSERT_TRUE(process.start(options));
  EXPECT_EQ(readAllLines(process), QList<QByteArray>{"$HOME; echo hi *"});
  process.wait();
}

TEST(ChildProcess, StartFailuresAreReported) {
  struct Case {
    const char* name;
    QString program;
    int error;  // what the exec met, as the child saw it
  };
  QTemporaryDir dir;
  const QString notExecutable = dir.filePath(QStringLiteral("plain"));
  ASSERT_TRUE(writePlainFile(notExecutable));
  for (const Case& c : {Case{"missing", dir.filePath(QStringLiteral("nothing-here")), ENOENT},
                        Case{"not executable", notExecutable, EACCES},
                        Case{"relative name without path search", QStringLiteral("sh"), ENOENT}}) {
    for (bool lowPriority : {false, true}) {
      ChildProcess::Options options;
      options.program = c.program;
      options.lowPriority = lowPriority;
      ChildProcess process;
      const auto started = process.start(options);
      EXPECT_FALSE(started) << c.name << " low priority " << lowPriority;
      if (!started) {
        EXPECT_EQ(started.error(), systemError(c.error)) << c.name;
      }
      EXPECT_FALSE(process.started());
    }
  }
}

// A child starts in this process's group and session, and gets the
// parent-death signal, however it is started.
TEST(ChildProcess, ChildStartsInOurGroupWithTheParentDeathSignal) {
  for (bool lowPriority : {false, true}) {
    for (bool block : {false, true}) {
      SCOPED_TRACE(std::to_string(lowPriority) + std::to_string(block));
      ChildProcess::Options options;
      options.program = selfExecutable();
      ChildProcess::Environment environment = ChildProcess::currentEnvironment();
      environment.insert("KESTRUNE_REPORT_START_STATE", "1");
      options.environment = environment;
      options.lowPriority = lowPriority;
      options.blockCancelSignals = block;
      ChildProcess process;
      ASSERT_TRUE(process.start(options));
      const auto said = process.readLine(ChildProcess::after(60s));
      ASSERT_EQ(said.status, Status::line) << process.errorOutput().constData();
      EXPECT_EQ(said.line, QByteArray::number(SIGTERM) + ' ' + QByteArray::number(::getpgrp()) +
                               ' ' + QByteArray::number(::getsid(0)));
      EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(0));
    }
  }
}

// Signals this process ignores start at their default action in the child:
// an ignored one would stay ignored across exec.
TEST(ChildProcess, ChildIgnoresNoSignalThisProcessIgnores) {
  // Sets the actions for this test and puts the previous ones back.
  struct Actions {
    std::vector<std::pair<int, struct sigaction>> previous;
    void set(int signo, void (*handler)(int)) {
      struct sigaction action {};
      action.sa_handler = handler;
      struct sigaction before {};
      if (::sigaction(signo, &action, &before) == 0) previous.emplace_back(signo, before);
    }
    ~Actions() {
      for (const auto& [signo, action] : previous) ::sigaction(signo, &action, nullptr);
    }
  } actions;
  // SIGXFSZ the engine ignores; SIGRTMAX is the last bit of the kernel's set.
  const std::vector<int> ignored = {SIGINT,  SIGQUIT, SIGPIPE, SIGHUP,
                                    SIGTERM, SIGUSR1, SIGXFSZ, SIGRTMAX};
  for (const int signo : ignored) actions.set(signo, SIG_IGN);
  ASSERT_EQ(actions.previous.size(), ignored.size());

  for (bool lowPriority : {false, true}) {
    ChildProcess::Options options;
    options.program = QStringLiteral("/bin/grep");
    options.arguments = {QStringLiteral("^SigIgn"), QStringLiteral("/proc/self/status")};
    options.lowPriority = lowPriority;
    ChildProcess process;
    ASSERT_TRUE(process.start(options));
    EXPECT_EQ(readAllLines(process), QList<QByteArray>{"SigIgn:\t0000000000000000"})
        << "low priority " << lowPriority;
    EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(0));
  }
}

// Starting a child changes nothing of this process's signal handling, in any
// build: a sanitizer's bookkeeping, run in a child that shares our memory,
// once switched this process's handlers off.
TEST(ChildProcess, HandlersOfThisProcessStillRunAfterAStart) {
  struct sigaction counting {};
  counting.sa_handler = countSignal;
  sigemptyset(&counting.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &counting, &previous), 0);
  const auto restore = qScopeGuard([&] { ::sigaction(SIGUSR1, &previous, nullptr); });
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t mask;
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr1, &mask), 0);
  const auto unmask = qScopeGuard([&] { pthread_sigmask(SIG_SETMASK, &mask, nullptr); });
  // The handler may run a moment after the raise (a sanitizer delivers it at
  // its next safe point).
  const auto handled = [](int count) {
    ::raise(SIGUSR1);
    const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (handledSignals.load() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return handledSignals.load() == count;
  };
  handledSignals = 0;
  ASSERT_TRUE(handled(1));

  for (bool lowPriority : {false, true}) {
    ChildProcess::Options options;
    options.program = QStringLiteral("/bin/true");
    options.lowPriority = lowPriority;
    ChildProcess process;
    ASSERT_TRUE(process.start(options));
    EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(0));
  }
  // A failed start runs the child's error path.
  ChildProcess::Options missing;
  missing.program = QStringLiteral("/nonexistent/program");
  ChildProcess failed;
  EXPECT_FALSE(failed.start(missing));

  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &countSignal);
  EXPECT_TRUE(handled(2));
}

// The child shares this process's memory until it execs: threads that start
// children at once, and a thread that writes memory meanwhile, see neither
// their memory nor their children disturbed.
TEST(ChildProcess, ChildrenStartWhileAnotherThreadWritesMemory) {
  std::atomic<bool> stop{false};
  std::atomic<qint64> rounds{0};
  std::atomic<qint64> disturbed{0};
  std::thread writer([&] {
    std::vector<quint64> storage(1 << 20);
    // Read back from memory, not from what the compiler knows was written.
    volatile quint64* const memory = storage.data();
    // At least one whole round, however slow the writes (a sanitizer's are).
    for (quint64 round = 1; round == 1 || !stop.load(); ++round) {
      for (std::size_t i = 0; i < storage.size(); ++i) memory[i] = round;
      for (std::size_t i = 0; i < storage.size(); ++i)
        if (memory[i] != round) ++disturbed;
      ++rounds;
    }
  });
  constexpr int kStarters = 3;
  constexpr int kChildrenEach = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < kStarters; ++t) {
    starters.emplace_back([&, t] {
      for (int n = 0; n < kChildrenEach; ++n) {
        ChildProcess::Options options;
        options.program = QStringLiteral("/bin/echo");
        const QString word = QStringLiteral("child-%1-%2").arg(t).arg(n);
        options.arguments = {word};
        options.lowPriority = n % 2 == 1;
        ChildProcess process;
        if (!process.start(options)) continue;
        const auto said = process.readLine(ChildProcess::after(60s));
        if (said.status == Status::line && said.line == word.toUtf8() &&
            process.wait() == ChildProcess::ExitStatus::exited(0))
          ++answered;
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  stop = true;
  writer.join();
  EXPECT_EQ(answered.load(), kStarters * kChildrenEach);
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(disturbed.load(), 0);
}

TEST(ChildProcess, LowPriorityChildRunsNiceFromTheStart) {
  for (bool lowPriority : {false, true}) {
    ChildProcess::Options options = shell(QStringLiteral("cut -d' ' -f19 /proc/$$/stat"));
    options.lowPriority = lowPriority;
    ChildProcess process;
    ASSERT_TRUE(process.start(options));
    const auto lines = readAllLines(process);
    ASSERT_EQ(lines.size(), 1);
    const int parentNice = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(lines[0].toInt(), lowPriority ? std::max(parentNice, 10) : parentNice);
    EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(0));
  }
}

// For a child that unblocks them once it catches them, the cancel signals
// can start blocked, whichever way the child is started.
TEST(ChildProcess, CancelSignalsCanStartBlocked) {
  for (bool lowPriority : {false, true})
    for (bool block : {false, true}) {
      SCOPED_TRACE(std::to_string(lowPriority) + std::to_string(block));
      ChildProcess::Options options =
          shell(QStringLiteral("grep SigBlk /proc/$$/status | cut -f2"));
      options.lowPriority = lowPriority;
      options.blockCancelSignals = block;
      ChildProcess process;
      ASSERT_TRUE(process.start(options));
      const auto lines = readAllLines(process);
      ASSERT_EQ(lines.size(), 1);
      // SIGHUP, SIGINT and SIGTERM are bits 0, 1 and 14.
      EXPECT_EQ(lines[0], block ? QByteArray("0000000000004003") : QByteArray("0000000000000000"));
      EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(0));
    }
}

TEST(ChildProcess, ChildSeesOnlyItsStandardDescriptors) {
  QTemporaryDir dir;
  QFile leaked(dir.filePath(QStringLiteral("open-in-parent")));
  ASSERT_TRUE(leaked.open(QIODevice::WriteOnly));  // Qt opens close-on-exec; a raw fd does not
  const int rawFd = ::open(QFile::encodeName(leaked.fileName()).constData(), O_RDONLY);
  ASSERT_GE(rawFd, 0);
  for (bool lowPriority : {false, true}) {
    ChildProcess::Options options =
        shell(QStringLiteral("ls /proc/self/fd | sort -n | tr '\\n' ' '"));
    options.lowPriority = lowPriority;
    ChildProcess process;
    ASSERT_TRUE(process.start(options));
    process.readLine(ChildProcess::after(testing::kWaitLimit));
    // ls itself opens one descriptor for the listing.
    const QByteArray listed = process.unterminatedOutput().trimmed();
    EXPECT_EQ(listed.split(' ').size(), 4) << listed.constData();
    process.wait();
  }
  ::close(rawFd);
}

// The preview helper's way of talking to the engine: one request line in,
// one reply line out, with a deadline.
TEST(ChildProcess, RequestAndReplyWithQuenbyServe) {
  const QString quenby = quenbyPath();
  if (!QFileInfo(quenby).isExecutable()) GTEST_SKIP() << "no quenby executable in this build";
  ChildProcess::Options options;
  options.program = quenby;
  options.arguments = {QStringLiteral("serve")};
  options.input = ChildProcess::Stream::pipe;
  ChildProcess process;
  ASSERT_TRUE(process.start(options));
  const auto written = process.writeAll("{\"cmd\":\"version\",\"id\":7}\n",
                                        ChildProcess::after(testing::kWaitLimit));
  const auto reply = process.readLine(ChildProcess::after(testing::kWaitLimit));
  if (reply.status != Status::line) {
    process.kill();
    process.wait();
    if (process.errorOutput().contains("not built yet"))
      GTEST_SKIP() << "quenby serve is not built yet";
  }
  ASSERT_TRUE(written);
  ASSERT_EQ(reply.status, Status::line);
  EXPECT_TRUE(reply.line.contains("\"id\":7")) << reply.line.constData();
  process.closeInput();
  EXPECT_EQ(process.readLine(ChildProcess::after(testing::kWaitLimit)).status, Status::endOfFile);
  EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(0));
}

TEST(ChildProcess, ReapsAChildThatEndsWhileNobodyWaits) {
  // Killed from outside, and a child that exits by itself.
  for (const char* script : {"exec sleep 30", "exit 3"}) {
    ChildProcess process;
    ASSERT_TRUE(process.start(shell(QString::fromLatin1(script))));
    process.reapWhenEnded();
    const pid_t pid = static_cast<pid_t>(process.pid());
    if (QByteArray(script).startsWith("exec")) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    // A zombie still answers kill(0); a reaped child does not.
    bool reaped = false;
    const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
    while (!reaped && std::chrono::steady_clock::now() < until) {
      reaped = ::kill(pid, 0) != 0 && errno == ESRCH;
      if (!reaped) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reaped) << script;
    // The status was kept for the owner.
    const auto expected = QByteArray(script).startsWith("exec")
                              ? ChildProcess::ExitStatus::signaled(SIGKILL)
                              : ChildProcess::ExitStatus::exited(3);
    EXPECT_EQ(process.tryWait(), expected) << script;
    EXPECT_EQ(process.wait(), expected) << script;
  }
}

// Pool threads retire while their helpers serve on: a child must not end
// with the thread that happened to start it.
TEST(ChildProcess, AChildOutlivesTheThreadThatStartedIt) {
  for (bool lowPriority : {false, true}) {
    SCOPED_TRACE(lowPriority ? "low priority" : "normal priority");
    ChildProcess::Options options;
    options.program = QStringLiteral("/bin/cat");
    options.input = ChildProcess::Stream::pipe;
    options.lowPriority = lowPriority;
    ChildProcess process;
    pid_t starter = 0;
    std::thread([&] {
      starter = static_cast<pid_t>(::syscall(SYS_gettid));
      ASSERT_TRUE(process.start(options));
    }).join();
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(threadGone(starter));
    // A child killed with its thread would have its signal by now.
    ASSERT_TRUE(process.writeAll("still here\n", ChildProcess::after(60s)));
    const auto echoed = process.readLine(ChildProcess::after(60s));
    ASSERT_EQ(echoed.status, Status::line);
    EXPECT_EQ(echoed.line, "still here");
    process.closeInput();
    EXPECT_EQ(process.wait(), ChildProcess::ExitStatus::exited(0));
  }
}

// However the application ends (here kill -9), the children it started end
// with it; the engine and the helpers must never write on as orphans.
TEST(ChildProcess, EveryChildEndsWithItsParent) {
  for (const char* mode : {"normal", "low"}) {
    SCOPED_TRACE(mode);
    ChildProcess::Options options;
    options.program = selfExecutable();
    ChildProcess::Environment environment = ChildProcess::currentEnvironment();
    environment.insert("KESTRUNE_STAND_IN_PARENT", mode);
    options.environment = environment;
    ChildProcess parent;
    ASSERT_TRUE(parent.start(options));
    const auto said = parent.readLine(ChildProcess::after(60s));
    ASSERT_EQ(said.status, Status::line) << parent.errorOutput().constData();
    const pid_t child = static_cast<pid_t>(said.line.toLongLong());
    ASSERT_GT(child, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0) << "the child should be running";
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 0) << "the child should be running";

    parent.kill();
    EXPECT_EQ(parent.wait(), ChildProcess::ExitStatus::signaled(SIGKILL));
    const bool gone = ::poll(&ended, 1, 60000) == 1;
    EXPECT_TRUE(gone) << "the child outlived its parent";
    if (!gone) ::kill(child, SIGKILL);
    ::close(pidfd);
  }
}

// A kernel whose process descriptors cannot be polled (5.2) has the waits
// look at the child now and then, holding no descriptor; both ways, a wait
// and the reaper see the child end. Once per process, so each case in a
// process of its own.
TEST(ChildProcess, WaitsSleepOnAProcessDescriptorOnlyWhereItCanBePolled) {
  struct Case {
    const char* name;
    const char* kernel;  // see kRunningAsWaiter
    bool pollable;
  };
  const Case cases[] = {
      {"this kernel", "", true},
      {"5.2: pidfd_open refused", "0 5.2.21", false},
      {"pidfd_open refused, release unreadable", "0 ", false},
      {"pidfd_open refused on 5.10", "0 5.10.0-generic", true},
      {"pidfd_open refused on 6.1", "0 6.1.0", true},
      {"pidfd_open answers", "1 5.2.0", true},
  };
  // Where this process gets none (a kernel before 5.3, or a filter that
  // refuses pidfd_open) the pollable cases cannot show theirs.
  const long ownPidfd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (ownPidfd >= 0) ::close(static_cast<int>(ownPidfd));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pollable && ownPidfd < 0) continue;
    ChildProcess::Options options;
    options.program = selfExecutable();
    ChildProcess::Environment environment = ChildProcess::currentEnvironment();
    environment.insert("KESTRUNE_STAND_IN_KERNEL", c.kernel);
    options.environment = environment;
    ChildProcess waiter;
    ASSERT_TRUE(waiter.start(options));
    const auto said = waiter.readLine(ChildProcess::after(testing::kWaitLimit));
    EXPECT_EQ(said.line.toStdString(), c.pollable ? "2 1 1" : "0 1 1")
        << waiter.errorOutput().constData();
    EXPECT_EQ(waiter.wait(), ChildProcess::ExitStatus::exited(0));
  }
}

TEST(ChildProcess, DestructorKillsAndReapsARunningChild) {
  qint64 pid = 0;
  {
    ChildProcess process;
    ASSERT_TRUE(process.start(shell(QStringLiteral("exec sleep 30"))));
    pid = process.pid();
  }
  // Reaped: the id no longer names a child of ours.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace kestrune
