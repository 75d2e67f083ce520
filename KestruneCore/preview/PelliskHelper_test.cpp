/*
 * Tests PelliskHelper first against this test binary started again as a scripted `quenby serve`,
 * then against the real `quenby` when it has been built. A static initialiser runs before any
 * test: when KESTRUNE_FAKE_HELPER names a script, the process becomes the scripted helper and
 * exits before gtest starts. The fixture's script() writes that script and sets the variable, and
 * helper() points a PelliskHelper at /proc/self/exe with "serve". Each helper child appends "pid
 * <pid> <request>" to a log, and requests() reads it back, so a test can tell which process served
 * each id. LockHolderProcess forks a second process that holds a work directory's lock, as another
 * running instance would.
 */
#include "KestruneCore/preview/PelliskHelper.h"

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KestruneCore/TestSupport_testonly.h"
#include "KestruneCore/text/AppLanguage.h"
#include "KestruneCore/engine/ChildProcess.h"
#include "KestruneCore/settings/KeyValueStore.h"
#include "common/preview_image_names.hpp"

namespace kestrune {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// --- The fake helper --------------------------------------------------------
// This test binary doubles as a fake `quenby serve`: started with
// KESTRUNE_FAKE_HELPER naming a script, it answers each request by the
// script's step for the request's id (else its "default" step) and logs every
// request line with its own process id.
//
// Step keys: "reply" (text; %OUT% and %ID% are filled in), "files" (name to
// byte count, written into the request's out_dir first), "split" (the reply
// goes out in small pieces), "extra" (more bytes in the same write after the
// reply's line feed), "no_newline", "silent" (no reply), "die" (exit without
// a reply), "exit_after" (exit after the reply), "hang" (never answer),
// "stderr" (a diagnostic line), "delay_ms"
// (then logs "overlap" if another request is already waiting).

void appendLog(const std::string& path, const std::string& text) {
  // The file is opened afresh for every line, so entries from helper processes that follow one
  // another after a relaunch land in one file in order; the temporary stream flushes and closes
  // when the statement ends.
  std::ofstream(path, std::ios::app) << text << '\n';
}

void writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    // A failed or zero-length write ends the loop quietly, so a reader that has gone away cuts the
    // reply short instead of spinning.
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again; for example "%ID%" becomes "3" and the scan goes on after that "3".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Reads one line from standard input byte by byte, so nothing of the next
// request is taken early.
bool readRequestLine(std::string& line) {
  // Byte-by-byte reading matters for "delay_ms": a buffered read could pull the next request out
  // of the pipe, and the poll() that detects an overlap would then miss it.
  line.clear();
  char c;
  while (true) {
    const ssize_t n = ::read(0, &c, 1);
    // At end of input a last line without a line feed still counts as a request; with nothing read
    // it returns false, which ends the serve loop once PelliskHelper closes the helper's input.
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line += c;
  }
}

int runFakeHelper(const char* scriptPath) {
  std::ifstream in(scriptPath);
  std::stringstream text;
  text << in.rdbuf();
  // The script is read once, when the child starts, so rewriting it only affects helpers launched
  // afterwards.
  const json script = json::parse(text.str());
  const std::string log = script.at("log");
  std::string line;
  while (readRequestLine(line)) {
    // The request is parsed without exceptions, so a malformed line gives a discarded value and
    // its id reads as "null".
    const json request = json::parse(line, nullptr, false);
    // The id is dumped as JSON text, so the number 2 becomes "2" and matches the step keys "1" and
    // "2" the tests use.
    const std::string id = request.contains("id") ? request["id"].dump() : "null";
    const std::string outDir = request.value("out_dir", std::string());
    // The request is logged before its step runs, so requests that die or hang are still counted
    // by requests().
    appendLog(log, "pid " + std::to_string(::getpid()) + " " + line);
    const json& steps = script.at("steps");
    // With no step for this id, the fallback applies; an empty fallback object gives the default
    // successful reply.
    const json step = steps.contains(id) ? steps[id] : script.at("default");

    // The diagnostic goes out before "die" or "hang" is acted on, so any step can combine it with
    // them.
    if (step.contains("stderr")) writeAllFd(2, step["stderr"].get<std::string>() + "\n");
    if (step.value("die", false)) ::_exit(1);
    // Blocks until a signal kills the process, so only PelliskHelper's reply time-out ends the
    // request.
    if (step.value("hang", false)) {
      while (true) ::pause();
    }
    // No reply is written, but the loop goes on reading, so a reply already sent along with an
    // earlier request can answer this one.
    if (step.value("silent", false)) continue;
    // The picture files are written before the reply, so they are complete when PelliskHelper
    // reads the paths named in it.
    if (step.contains("files")) {
      for (const auto& [name, size] : step["files"].items()) {
        std::ofstream(outDir + "/" + name, std::ios::binary | std::ios::trunc)
            << std::string(size.get<size_t>(), 'x');
      }
    }
    // After the delay, a zero-timeout poll on standard input shows whether the next request is
    // already waiting, which means it was written before this reply was read.
    if (step.contains("delay_ms")) {
      ::usleep(step["delay_ms"].get<unsigned>() * 1000);
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) appendLog(log, "overlap");
    }
    // The default reply is a successful white-balance answer with no id.
    std::string reply =
        step.value("reply", std::string(R"({"ok":true,"kelvin":5000.0,"tint":0.0})"));
    // %OUT% is filled in first, then %ID%, in the text after any "extra" has been appended is not
    // touched.
    reply = replaceAll(replaceAll(reply, "%OUT%", outDir), "%ID%", id);
    if (!step.value("no_newline", false)) reply += '\n';
    // The extra bytes go out in the same write as the reply's line feed, unless "split" cuts the
    // whole buffer into pieces.
    reply += step.value("extra", std::string());
    if (step.value("split", false)) {
      // Five-byte pieces 10 ms apart: a 38-byte reply plus its line feed takes 8 writes, so the
      // reader must assemble one line across several reads.
      for (size_t at = 0; at < reply.size(); at += 5) {
        writeAllFd(1, std::string_view(reply).substr(at, 5));
        ::usleep(10000);
      }
    } else {
      writeAllFd(1, reply);
    }
    if (step.value("exit_after", false)) ::_exit(0);
  }
  // Reached when the input closes; the exit code goes to _exit in the initialiser.
  return 0;
}

// This runs in every start of the test binary before main(). Setting KESTRUNE_FAKE_HELPER inside a
// running test therefore only affects processes started afterwards, such as the helper.
[[maybe_unused]] const bool kRunningAsFakeHelper = [] {
  const char* script = std::getenv("KESTRUNE_FAKE_HELPER");
  if (script && *script) ::_exit(runFakeHelper(script));
  return false;
}();

// The symlink target is this test binary's own path, used as the helper program.
QString selfExecutable() { return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(); }

// Signal 0 only probes for the process. A zombie still exists for kill(), so this is true only
// once the process has been reaped.
bool processGone(qint64 pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

// Waits until a killed process has ended (it stays a zombie until reaped).
bool waitUntilEnded(qint64 pid) {
  // The state field follows the last ')' because the command name may itself contain parentheses.
  // A vanished stat file or state "Z" both count as ended, and it polls every 10 ms up to
  // kWaitLimit.
  const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (std::chrono::steady_clock::now() < until) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0 || text.mid(close + 2, 1) == "Z") return true;
    ::usleep(10000);
  }
  return false;
}

// --- Tests against the fake -------------------------------------------------

class FakeHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(runtime.isValid());
  }

  // Installs the script; requests without a step get the default answer.
  void script(json steps, json fallback = json::object()) {
    const QString path = tmp.filePath("script.json");
    std::ofstream(path.toStdString(), std::ios::trunc)
        << json({{"log", logPath().toStdString()}, {"steps", steps}, {"default", fallback}}).dump();
    qputenv("KESTRUNE_FAKE_HELPER", path.toUtf8());
  }

  // Every test helper runs this binary with "serve"; the scripted branch ignores the argument.
  std::unique_ptr<PelliskHelper> helper(PelliskHelper::Options options = {}) {
    return std::make_unique<PelliskHelper>(selfExecutable(), QStringList{"serve"}, options);
  }

  QString logPath() const { return tmp.filePath("requests.log"); }

  // The log: one entry per request, {pid, request}, and "overlap" marks.
  struct Entry {
    qint64 pid;
    json request;
  };
  // Lines such as "pid 4242 {…}" give pid 4242 and the JSON after the second space; "overlap"
  // marks are skipped.
  std::vector<Entry> requests() const {
    std::vector<Entry> out;
    std::ifstream in(logPath().toStdString());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("pid ", 0) != 0) continue;
      const size_t space = line.find(' ', 4);
      out.push_back({std::stoll(line.substr(4, space - 4)), json::parse(line.substr(space + 1))});
    }
    return out;
  }
  bool overlapped() const {
    std::ifstream in(logPath().toStdString());
    std::string line;
    while (std::getline(in, line)) {
      if (line == "overlap") return true;
    }
    return false;
  }

  // The clip need not exist: the scripted helper never opens it.
  static WhiteBalanceRequest wbRequest() {
    WhiteBalanceRequest r;
    r.clip = QUrl::fromLocalFile("/clips/a.crm");
    r.x = 0.5;
    r.y = 0.5;
    return r;
  }

  QTemporaryDir tmp;
  // Used as $XDG_RUNTIME_DIR so that work directories and sweeps stay inside it.
  QTemporaryDir runtime;
  // Put back as found when the test ends.
  const testing::ScopedStandardStore store_{std::make_shared<MemoryStore>()};
  const testing::ScopedLanguage language_{AppLanguage::Choice::english};
  // Declared after `runtime`, so runtime.path() is valid when this member is initialised.
  const testing::ScopedEnvironmentVariable runtimeDir_{"XDG_RUNTIME_DIR", runtime.path().toUtf8()};
  // nullopt unsets the variable for the test and restores it afterwards.
  const testing::ScopedEnvironmentVariable fakeHelper_{"KESTRUNE_FAKE_HELPER", std::nullopt};
  const testing::ScopedEnvironmentVariable helperStderr_{"KESTRUNE_HELPER_STDERR", std::nullopt};
};

// No process and no directory exist before the first request. The name must be "kestrune-preview-"
// plus an upper-case UUID directly under the runtime directory.
TEST_F(FakeHelperTest, LaunchOnFirstRequestWithAPrivateWorkDirectoryAndRisingIds) {
  script(json::object());
  auto h = helper();
  EXPECT_EQ(h->processId(), -1);
  EXPECT_FALSE(QFileInfo::exists(h->workDirectory()));
  EXPECT_EQ(QFileInfo(h->workDirectory()).absolutePath(), QDir::cleanPath(runtime.path()));
  EXPECT_TRUE(
      QFileInfo(h->workDirectory())
          .fileName()
          .contains(QRegularExpression("^kestrune-preview-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                       "[0-9A-F]{4}-[0-9A-F]{12}$")));

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h->whiteBalance(wbRequest())) << i;
  struct stat st {};
  // lstat, so a link at the path would show up as a link and not as its target.
  ASSERT_EQ(::lstat(QFile::encodeName(h->workDirectory()).constData(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_GT(h->processId(), 0);

  const auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  // Ids start at 1 and rise by one per request, all in one process.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].request["id"], i + 1);
    EXPECT_EQ(log[i].request["cmd"], "white_balance");
    EXPECT_EQ(log[i].pid, log[0].pid) << "one process serves them all";
  }
}

// One request answered by the step, then a plain request; whether the second
// went to the same process tells whether the first ended the helper.
TEST_F(FakeHelperTest, RepliesFromATable) {
  // Messages are compared verbatim, which is why the fixture scopes the language to English.
  const char* quit = "The preview helper quit unexpectedly";
  const char* incomplete = "The preview helper returned an incomplete thumbnail";
  struct Case {
    const char* name;
    json step;
    // Thumbnails are requested at pixel width 2, so a 2 × 1 RGBA picture needs 2 × 1 × 4 = 8
    // bytes; 7 bytes, a path outside the work directory or negative sizes are all reported as
    // incomplete without stopping the helper.
    bool thumbnail;  // else a white-balance request
    // nullopt means the request is expected to succeed; otherwise this is the exact message.
    std::optional<const char*> error;
    // False where the reply broke the protocol (garbage, no or textual "ok", death, a half line)
    // and the helper had to be stopped.
    bool sameProcessAfter;
  } cases[] = {
      {"plain answer", json::object(), false, std::nullopt, true},
      {"ok false with text",
       {{"reply", R"({"id":%ID%,"ok":false,"error":"點到畫面外"})"}},
       false,
       "點到畫面外",
       true},
      {"ok false without text",
       {{"reply", R"({"ok":false})"}},
       false,
       "Cannot measure the white balance",
       true},
      {"garbage", {{"reply", "garbage"}}, false, quit, false},
      {"no ok", {{"reply", R"({"kelvin":5000.0,"tint":0.0})"}}, false, quit, false},
      {"ok as text", {{"reply", R"({"ok":"true"})"}}, false, quit, false},
      {"split line",
       {{"reply", R"({"ok":true,"kelvin":5000.0,"tint":0.0})"}, {"split", true}},
       false,
       std::nullopt,
       true},
      {"carriage return",
       {{"reply", "{\"ok\":true,\"kelvin\":1.0,\"tint\":0.0}\r"}},
       false,
       std::nullopt,
       true},
      {"dies mid-request", {{"die", true}}, false, quit, false},
      {"half a line, then the end",
       {{"reply", R"({"ok":tr)"}, {"no_newline", true}, {"exit_after", true}},
       false,
       quit,
       false},
      {"thumbnail",
       {{"files", {{"thumbnail.rgba", 8}}},
        {"reply", R"({"ok":true,"width":2,"height":1,"image":"%OUT%/thumbnail.rgba"})"}},
       true,
       std::nullopt,
       true},
      {"thumbnail one byte short",
       {{"files", {{"thumbnail.rgba", 7}}},
        {"reply", R"({"ok":true,"width":2,"height":1,"image":"%OUT%/thumbnail.rgba"})"}},
       true,
       incomplete,
       true},
      {"thumbnail outside the work directory",
       {{"reply", R"({"ok":true,"width":1,"height":1,"image":"/etc/hostname"})"}},
       true,
       incomplete,
       true},
      {"negative sizes",
       {{"files", {{"thumbnail.rgba", 8}}},
        {"reply", R"({"ok":true,"width":-2,"height":-1,"image":"%OUT%/thumbnail.rgba"})"}},
       true,
       incomplete,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty log, so exactly its two requests are counted.
    QFile::remove(logPath());
    script({{"1", c.step}});
    auto h = helper();
    std::optional<EngineError> error;
    if (c.thumbnail) {
      const auto got = h->thumbnail(QUrl::fromLocalFile("/clips/a.crm"), 0, 2);
      if (!got) error = got.error();
      if (got) {
        EXPECT_EQ(got->rgba, QByteArray(8, 'x'));
      }
    } else {
      const auto got = h->whiteBalance(wbRequest());
      if (!got) error = got.error();
    }
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message, QString::fromUtf8(*c.error));
    } else {
      EXPECT_FALSE(error) << (error ? error->message.toStdString() : "");
    }
    // Request 2 has no step, so it gets the default reply whatever happened to request 1.
    ASSERT_TRUE(h->whiteBalance(wbRequest())) << "the next request always works";
    const auto log = requests();
    ASSERT_EQ(log.size(), 2u);
    // The id counter belongs to the object and not to the process, so a relaunched helper sees id
    // 2.
    EXPECT_EQ(log[1].request["id"], 2) << "ids go on after a relaunch";
    EXPECT_EQ(log[0].pid == log[1].pid, c.sameProcessAfter);
    if (!c.sameProcessAfter) {
      // A dead or stopped helper must also have been reaped, not left as a zombie.
      EXPECT_TRUE(processGone(log[0].pid)) << "the old helper is reaped";
    }
  }
}

TEST_F(FakeHelperTest, TwoLinesInOneReadAnswerTwoRequests) {
  // The first write carries two reply lines; request 2 is silent, so its 2.0 answer can only come
  // from the second line kept from the first read.
  script({{"1",
           {{"reply", R"({"ok":true,"kelvin":1.0,"tint":0.0})"},
            {"extra", "{\"ok\":true,\"kelvin\":2.0,\"tint\":0.0}\n"}}},
          {"2", {{"silent", true}}}});
  auto h = helper();
  EXPECT_EQ(h->whiteBalance(wbRequest())->kelvin, 1.0);
  EXPECT_EQ(h->whiteBalance(wbRequest())->kelvin, 2.0) << "the kept line answers the next request";
}

TEST_F(FakeHelperTest, HungHelperTimesOutIsKilledAndReplaced) {
  // Only request 2 hangs; request 3 gets the default step.
  script({{"2", {{"hang", true}}}});
  // Long enough for a slow start of the fake under sanitizers and load.
  PelliskHelper::Options options;
  // The "5 seconds" in the expected message comes from this value.
  options.replyTimeout = 5s;
  auto h = helper(options);
  ASSERT_TRUE(h->whiteBalance(wbRequest()));
  const qint64 hung = h->processId();
  ASSERT_GT(hung, 0);

  const auto got = h->whiteBalance(wbRequest());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "The preview helper did not answer within 5 seconds and was stopped");
  // After the time-out no process is running until the next request launches one.
  EXPECT_EQ(h->processId(), -1);
  EXPECT_TRUE(processGone(hung)) << "killed and reaped";

  ASSERT_TRUE(h->whiteBalance(wbRequest()));
  EXPECT_NE(h->processId(), hung);
}

TEST_F(FakeHelperTest, HelperKilledBetweenRequestsIsRestarted) {
  script(json::object());
  auto h = helper();
  ASSERT_TRUE(h->whiteBalance(wbRequest()));
  const qint64 first = h->processId();
  ASSERT_GT(first, 0);
  // The helper dies between requests, with no request in flight.
  ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
  // Waiting until it has ended means the next request meets a dead child instead of racing the
  // kill.
  ASSERT_TRUE(waitUntilEnded(first));
  ASSERT_TRUE(h->whiteBalance(wbRequest()));
  EXPECT_NE(h->processId(), first);
  EXPECT_TRUE(processGone(first));
}

TEST_F(FakeHelperTest, KilledHelperIsReapedWithoutAnotherRequest) {
  script(json::object());
  auto h = helper();
  ASSERT_TRUE(h->whiteBalance(wbRequest()));
  const qint64 pid = h->processId();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
  // No request follows: the id must still stop naming a zombie of ours.
  bool gone = false;
  const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (!gone && std::chrono::steady_clock::now() < until) {
    gone = processGone(pid);
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(h->processId(), -1);
}

// The callers are pool threads, which retire when idle; the helper that one
// of them started serves on for the next caller.
TEST_F(FakeHelperTest, HelperOutlivesTheThreadThatStartedIt) {
  script(json::object());
  auto h = helper();
  pid_t starter = 0;
  std::thread([&] {
    // The kernel id of the starting thread, used to find it under /proc/self/task.
    starter = pid_t(::syscall(SYS_gettid));
    EXPECT_TRUE(h->whiteBalance(wbRequest()));
  }).join();
  const qint64 first = h->processId();
  ASSERT_GT(first, 0);
  // Once the thread has left the process, a child tied to it has its signal.
  const QString task = QStringLiteral("/proc/self/task/%1").arg(starter);
  // Up to 6000 polls 10 ms apart, about 60 s, for the thread to leave the process.
  for (int i = 0; i < 6000 && QFileInfo::exists(task); ++i) ::usleep(10000);
  ASSERT_FALSE(QFileInfo::exists(task));
  ASSERT_TRUE(h->whiteBalance(wbRequest()));
  EXPECT_EQ(h->processId(), first);
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // On failure the pids differ, meaning the first helper ended with its thread and was replaced.
  EXPECT_EQ(log[1].pid, log[0].pid) << "the helper was started again";
}

TEST_F(FakeHelperTest, MissingProgramFailsEveryTime) {
  // The program path is inside an existing temporary directory but names no file.
  PelliskHelper h(tmp.filePath("no-such-helper"), {"serve"});
  for (int i = 0; i < 2; ++i) {
    const auto got = h.whiteBalance(wbRequest());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.startsWith("Cannot start the preview helper: "))
        << got.error().message.toStdString();
    // A reason must follow the prefix, not just the prefix on its own.
    EXPECT_GT(got.error().message.size(), QString("Cannot start the preview helper: ").size());
  }
}

TEST_F(FakeHelperTest, ConcurrentCallersAreSerialised) {
  // Each answer waits a little and then looks whether the next request came
  // in early.
  script(json::object(), {{"delay_ms", 100}});
  auto h = helper();
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) good += h->whiteBalance(wbRequest()).has_value();
    });
  }
  for (auto& t : threads) t.join();
  // Four threads making three requests each must all succeed: 4 × 3 = 12.
  EXPECT_EQ(good, 12);
  EXPECT_FALSE(overlapped()) << "a request was written before the previous reply was read";
  const auto log = requests();
  ASSERT_EQ(log.size(), 12u);
  // Ids appear in the log in order 1 to 12, so ids are handed out in the same order the requests
  // are written.
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].request["id"], int(i + 1));
}

TEST_F(FakeHelperTest, DiagnosticsOnlyWhenAskedFor) {
  const QString captured = tmp.filePath("stderr.txt");
  auto runWith = [&](bool forward) {
    if (forward) {
      // The variable is set but empty: its presence is what asks for forwarding.
      qputenv("KESTRUNE_HELPER_STDERR", "");
    } else {
      qunsetenv("KESTRUNE_HELPER_STDERR");
    }
    script(json::object(), {{"stderr", forward ? "diag-forwarded" : "diag-discarded"}});
    // Standard error is pointed at the file, so the helper child inherits it as its standard
    // error.
    const int saved = ::dup(2);
    const int file = ::open(QFile::encodeName(captured).constData(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    {
      // The object is destroyed before fd 2 is restored, and its destructor ends and reaps the
      // helper, so the child's writes are finished by then.
      auto h = helper();
      EXPECT_TRUE(h->whiteBalance(wbRequest()));
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
  };
  runWith(true);
  runWith(false);
  QFile f(captured);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  EXPECT_TRUE(text.contains("diag-forwarded"));
  // The second run, without the variable, must have left nothing of its diagnostic in the file.
  EXPECT_FALSE(text.contains("diag-discarded"));
}

TEST_F(FakeHelperTest, ReleaseEndsTheHelperAndRemovesTheWorkDirectory) {
  script(json::object(),
         {{"files", {{"thumbnail.rgba", 4}}},
          {"reply", R"({"ok":true,"width":1,"height":1,"image":"%OUT%/thumbnail.rgba"})"}});
  auto h = helper();
  ASSERT_TRUE(h->thumbnail(QUrl::fromLocalFile("/clips/a.crm"), 0, 1));
  const qint64 pid = h->processId();
  const QString dir = h->workDirectory();
  ASSERT_TRUE(QFileInfo::exists(dir + "/thumbnail.rgba"));
  // Destruction alone has to end the helper and remove the directory together with the picture in
  // it.
  h.reset();
  EXPECT_TRUE(processGone(pid));
  EXPECT_FALSE(QFileInfo::exists(dir));
}

TEST_F(FakeHelperTest, WorkDirectoryThatIsNotOursIsRefused) {
  script(json::object());
  QTemporaryDir elsewhere;
  {
    auto h = helper();
    // A symlink placed where the work directory will be made.
    ASSERT_TRUE(QFile::link(elsewhere.path(), h->workDirectory()));
    const auto got = h->whiteBalance(wbRequest());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.contains("not private")) << got.error().message.toStdString();
    // The check happens before launch, so no helper ever logs a request.
    EXPECT_TRUE(requests().empty()) << "no helper was started";
  }
  EXPECT_TRUE(QFileInfo::exists(elsewhere.path())) << "a link's target is never emptied";
  {
    auto h = helper();
    ASSERT_TRUE(QDir().mkdir(h->workDirectory()));
    // A real directory, but readable by others.
    ASSERT_EQ(::chmod(QFile::encodeName(h->workDirectory()).constData(), 0755), 0);
    const auto got = h->whiteBalance(wbRequest());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.contains("not private"));
    ::chmod(QFile::encodeName(h->workDirectory()).constData(), 0700);
  }
}

TEST_F(FakeHelperTest, RuntimeDirectoryThatIsNotPrivateFallsBackToTemp) {
  // A runtime directory readable by others is not used.
  ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0755), 0);
  EXPECT_EQ(PelliskHelper::workDirectoryParent(), QDir::tempPath());
  ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0700), 0);
  EXPECT_EQ(PelliskHelper::workDirectoryParent(), QDir::cleanPath(runtime.path()));
  // A relative path is refused as well.
  qputenv("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_EQ(PelliskHelper::workDirectoryParent(), QDir::tempPath());
}

// --- Work directories of instances that ended --------------------------------

// A process of its own that holds the lock file of `dir` until the object goes,
// as another running instance would.
class LockHolderProcess {
 public:
  // The child opens the existing lock file (no O_CREAT, so a missing file gives 'n') and tries a
  // non-blocking exclusive flock. It reports 'y' or 'n' through `ready`, then blocks on `release`
  // until the parent closes its end.
  explicit LockHolderProcess(const QString& dir) {
    const QByteArray lock = QFile::encodeName(dir + "/lock");
    int ready[2], release[2];
    // O_CLOEXEC keeps these pipe ends out of helpers launched later; an inherited write end of
    // `release` would stop the child from ever seeing end of file. If a pipe fails, pid_ stays -1
    // and held() is false.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::close(release[1]);
      const int fd = ::open(lock.constData(), O_WRONLY | O_CLOEXEC);
      const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)::write(ready[1], &held, 1);
      char byte;
      while (::read(release[0], &byte, 1) > 0) {}
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 'n';
    // Held only if the fork succeeded and the child reported a successful flock.
    held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;
  ~LockHolderProcess() { release(); }
  bool held() const { return held_; }
  // Returns once the process has ended, its lock with it.
  void release() {
    // Closing the write end lets the child's read return 0, and waitpid returns only after it has
    // exited, releasing the flock. Calling this again does nothing.
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

QString imageName(std::string_view name) {
  return QString::fromUtf8(name.data(), qsizetype(name.size()));
}

QString uuidName() {
  // The upper-case form without braces, the same as the names that the first test expects.
  return "kestrune-preview-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// A work directory as a helper leaves it: private, its pictures, the lock file.
QString makeWorkDirectory(const QString& parent, const QString& name, bool lockFile = true) {
  const QString dir = parent + "/" + name;
  if (!QDir().mkdir(dir)) return {};
  ::chmod(QFile::encodeName(dir).constData(), 0700);
  for (const std::string_view file : kestrune::preview_image_names::kAll) {
    if (!testing::writeFile(dir + "/" + imageName(file), "pixels")) return {};
  }
  if (lockFile && !testing::writeFile(dir + "/lock", "")) return {};
  return dir;
}

TEST_F(FakeHelperTest, StartRemovesOnlyTheWorkDirectoriesOfEndedInstances) {
  script(json::object(),
         {{"files", {{"thumbnail.rgba", 4}}},
          {"reply", R"({"ok":true,"width":1,"height":1,"image":"%OUT%/thumbnail.rgba"})"}});
  const QString parent = runtime.path();
  QTemporaryDir elsewhere;
  // Made under another parent, so the sweep can reach it only through the link made below.
  const QString target = makeWorkDirectory(elsewhere.path(), uuidName());
  ASSERT_FALSE(target.isEmpty());

  // A live helper of this process: its lock is another open file of ours.
  auto live = helper();
  // This request makes and locks the live helper's directory under the runtime directory.
  ASSERT_TRUE(live->thumbnail(QUrl::fromLocalFile("/clips/a.crm"), 0, 1));
  // A live instance elsewhere: another process holds the lock.
  const QString otherProcess = makeWorkDirectory(parent, uuidName());
  std::optional<LockHolderProcess> holder;
  holder.emplace(otherProcess);
  // Another process holds the lock, as a running instance would.
  ASSERT_TRUE(holder->held());

  const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const struct {
    const char* name;
    QString path;
    bool removed;
  } cases[] = {
      {"ended instance", makeWorkDirectory(parent, uuidName()), true},
      {"ended before it locked, or an older version", makeWorkDirectory(parent, uuidName(), false),
       true},
      {"live helper of this process", live->workDirectory(), false},
      {"live instance in another process", otherProcess, false},
      {"lower-case UUID", makeWorkDirectory(parent, "kestrune-preview-" + uuid.toLower()), false},
      {"a name of the user's own",
       makeWorkDirectory(parent, "kestrune-preview-" + uuid.toUpper() + "-keep"), false},
      {"no UUID", makeWorkDirectory(parent, "kestrune-preview-notes"), false},
  };
  // A link named like ours, to a directory that looks dead.
  const QString link = parent + "/" + uuidName();
  ASSERT_TRUE(QFile::link(target, link));
  // Named like ours but open to others, or a plain file.
  const QString shared = makeWorkDirectory(parent, uuidName());
  ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0755), 0);
  const QString file = parent + "/" + uuidName();
  ASSERT_TRUE(testing::writeFile(file));
  // Holding something that is not a helper's: only the helper's files go.
  const QString withNotes = makeWorkDirectory(parent, uuidName());
  ASSERT_TRUE(testing::writeFile(withNotes + "/notes.txt"));
  // Another user's (only root can make one).
  QString foreign;
  if (::geteuid() == 0) {
    foreign = makeWorkDirectory(parent, uuidName());
    // Only root can give a directory to another owner; otherwise this case is skipped.
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
  }

  // Only the two ended instances count. The directory holding notes loses its images but stays, so
  // it is not counted.
  EXPECT_EQ(PelliskHelper::removeStaleWorkDirectories(), 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.path.isEmpty());
    EXPECT_EQ(QFileInfo::exists(c.path), !c.removed);
    if (!c.removed) {
      // Kept directories must be left whole, pictures included.
      EXPECT_TRUE(QFileInfo::exists(c.path + "/thumbnail.rgba"));
    }
  }
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(target + "/before.rgba")) << "a link's target is never emptied";
  EXPECT_TRUE(QFileInfo::exists(shared + "/before.rgba"));
  EXPECT_TRUE(QFileInfo(file).isFile());
  EXPECT_TRUE(QFileInfo::exists(withNotes + "/notes.txt"));
  // Only the helper's files were removed here; the user's notes and the directory remain.
  EXPECT_FALSE(QFileInfo::exists(withNotes + "/before.rgba"));
  if (!foreign.isEmpty()) {
    EXPECT_TRUE(QFileInfo::exists(foreign + "/before.rgba"));
  }
  // The sweep left the live directory and its lock alone, so the live helper still serves.
  ASSERT_TRUE(live->thumbnail(QUrl::fromLocalFile("/clips/a.crm"), 0, 1)) << "still works";

  // Once the other process has ended, its directory is the next start's.
  holder.reset();
  // With the holder's process gone its lock is free, so its directory is now the one removed.
  EXPECT_EQ(PelliskHelper::removeStaleWorkDirectories(), 1);
  EXPECT_FALSE(QFileInfo::exists(otherProcess));
  EXPECT_TRUE(QFileInfo::exists(live->workDirectory()));
}

// Every image serve writes is a helper's file, and so is the temporary it
// writes it under (or keeps the image it replaced under): a dead instance's
// directory holding any one of them goes.
TEST_F(FakeHelperTest, StartRemovesEachImageServeWritesFromAnEndedInstance) {
  namespace names = kestrune::preview_image_names;
  std::vector<std::string> files(names::kAll.begin(), names::kAll.end());
  for (const std::string_view name : names::kAll)
    files.push_back(names::temporary_name(name, "k3x9qa"));
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const QString dir = runtime.path() + "/" + uuidName();
    ASSERT_TRUE(QDir().mkdir(dir));
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
    ASSERT_TRUE(testing::writeFile(dir + "/lock", ""));
    ASSERT_TRUE(testing::writeFile(dir + "/" + imageName(name), "pixels"));
    // A directory holding a lock file and any one of these names counts as a helper's and is
    // removed.
    EXPECT_EQ(PelliskHelper::removeStaleWorkDirectories(), 1);
    EXPECT_FALSE(QFileInfo::exists(dir));
    // Clears any leftover so the next iteration's sweep counts only its own directory.
    QDir(dir).removeRecursively();
  }
  // A name only like a temporary is not the helper's: it and its folder stay.
  const QString dir = runtime.path() + "/" + uuidName();
  ASSERT_TRUE(QDir().mkdir(dir));
  ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
  ASSERT_TRUE(testing::writeFile(dir + "/before.rgba.notes.tmp", "mine"));
  ASSERT_TRUE(testing::writeFile(
      dir + "/" + imageName(names::temporary_name(names::kAfter, "k3x9qa")), "pixels"));
  // Nothing is counted: the folder stays and only the real temporary image is taken from it.
  EXPECT_EQ(PelliskHelper::removeStaleWorkDirectories(), 0);
  EXPECT_TRUE(QFileInfo::exists(dir + "/before.rgba.notes.tmp"));
  EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{"before.rgba.notes.tmp"});
  QDir(dir).removeRecursively();
}

// Another instance's start-up sweep holds the lock of our new directory for
// a moment (it finds it live and lets go): the helper waits and starts.
TEST_F(FakeHelperTest, AWorkDirectoryLockHeldForAMomentIsWaitedFor) {
  script(json::object());
  auto h = helper();
  const QString lock = h->workDirectory() + "/lock";
  ASSERT_TRUE(QDir().mkdir(h->workDirectory()));
  ASSERT_EQ(::chmod(QFile::encodeName(h->workDirectory()).constData(), 0700), 0);
  ASSERT_TRUE(testing::writeFile(lock, ""));
  // Canonical, to compare with the link targets of /proc/self/fd.
  const QString lockTarget = QFileInfo(lock).canonicalFilePath();
  LockHolderProcess sweep(h->workDirectory());
  ASSERT_TRUE(sweep.held());

  // The request runs on another thread because it blocks on the lock held by `sweep`.
  auto reply = std::async(std::launch::async, [&] { return h->whiteBalance(wbRequest()); });
  // The helper is waiting once it has the lock file open.
  const auto waiting = [&] {
    const QFileInfoList fds =
        QDir(QStringLiteral("/proc/self/fd"))
            .entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return std::any_of(fds.cbegin(), fds.cend(),
                       [&](const QFileInfo& fd) { return fd.symLinkTarget() == lockTarget; });
  };
  const auto until = std::chrono::steady_clock::now() + testing::kWaitLimit;
  // Stops as soon as this process has the lock file open, the request has already finished, or
  // time runs out.
  while (!waiting() && reply.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    ::usleep(1000);
  }
  // Letting go of the lock has to let the waiting request launch and succeed.
  sweep.release();
  const auto got = reply.get();
  ASSERT_TRUE(got) << got.error().message.toStdString();
  // A fresh attempt to take the lock fails because the object now holds it.
  EXPECT_FALSE(testing::HeldLock().hold(lock)) << "held by the helper object now";
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(FakeHelperTest, WorkDirectoryLockIsHeldForTheObjectsLifeAndNotByItsHelper) {
  script(json::object());
  auto h = helper();
  ASSERT_TRUE(h->whiteBalance(wbRequest()));
  const QString lock = h->workDirectory() + "/lock";
  ASSERT_TRUE(QFileInfo(lock).isFile());
  // The lock is taken by the object for its own life, not only during a request.
  EXPECT_FALSE(testing::HeldLock().hold(lock)) << "held while the object lives";

  // The helper child has no descriptor of the lock file: were it to outlive
  // a killed application, the directory would look live for ever.
  const qint64 pid = h->processId();
  ASSERT_GT(pid, 0);
  const QString lockTarget = QFileInfo(lock).canonicalFilePath();
  const QFileInfoList fds =
      QDir(QStringLiteral("/proc/%1/fd").arg(pid))
          .entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
  // The helper is expected to hold at least its pipes, so an empty listing cannot pass the check
  // by accident.
  ASSERT_GE(fds.size(), 2) << "its pipes at least";
  for (const QFileInfo& fd : fds) {
    EXPECT_NE(fd.symLinkTarget(), lockTarget) << fd.fileName().toStdString();
  }

  // Removed while the helper was down (a sweep, a cleaner): made and locked again.
  ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
  ASSERT_TRUE(waitUntilEnded(pid));
  ASSERT_TRUE(QDir(h->workDirectory()).removeRecursively());
  // The next request must make the directory again and lock it again before launching.
  ASSERT_TRUE(h->whiteBalance(wbRequest()));
  EXPECT_FALSE(testing::HeldLock().hold(lock));
  // The sweep finds the remade directory live and leaves it.
  EXPECT_EQ(PelliskHelper::removeStaleWorkDirectories(), 0);
  EXPECT_TRUE(QFileInfo::exists(h->workDirectory()));
}

// --- The real engine ---------------------------------------------------------

QString binDir() { return QStringLiteral(KESTRUNE_BIN_DIR); }

// Whether `quenby serve` answers a version request yet.
std::optional<QString> serveUnavailable() {
  // Starts the real `quenby serve`, sends one version request and reads one line. The result is
  // nullopt when that line is a JSON object, and otherwise a reason for skipping.
  ChildProcess p;
  ChildProcess::Options o;
  o.program = binDir() + "/quenby";
  o.arguments = {"serve"};
  o.input = ChildProcess::Stream::pipe;
  o.error = ChildProcess::Stream::pipe;
  if (auto started = p.start(o); !started) return "quenby cannot start: " + started.error();
  if (!p.writeAll("{\"cmd\":\"version\",\"id\":1}\n", ChildProcess::after(testing::kWaitLimit))) {
    return QStringLiteral("quenby serve takes no requests");
  }
  const auto line = p.readLine(ChildProcess::after(testing::kWaitLimit));
  // Closing its input lets `serve` end; after a bad answer, wait() collects it before its
  // diagnostics are read.
  p.closeInput();
  if (line.status != ChildProcess::LineRead::Status::line ||
      !json::parse(line.line.toStdString(), nullptr, false).is_object()) {
    p.wait();
    return "quenby serve is not built yet: " + QString::fromUtf8(p.errorOutput()).trimmed();
  }
  return std::nullopt;
}

TEST(QuenbyServe, OneOfEachCommandOnAKitClip) {
  const testing::ScopedStandardStore store(std::make_shared<MemoryStore>());
  const testing::ScopedLanguage language(AppLanguage::Choice::english);
  // The test is skipped, not failed, when the real helper cannot serve yet.
  if (auto why = serveUnavailable()) GTEST_SKIP() << why->toStdString();

  QTemporaryDir tmp;
  const QString clip = tmp.filePath("kit.CRM");
  {
    ChildProcess kit;
    ChildProcess::Options o;
    o.program = binDir() + "/crmkit";
    // A 64 × 32 clip of two frames, so render() below must report 2 frames.
    o.arguments = {clip, "--width", "64", "--height", "32", "--frames", "2", "--mdat-align", "0"};
    ASSERT_TRUE(kit.start(o));
    ASSERT_EQ(kit.wait(), ChildProcess::ExitStatus::exited(0)) << kit.errorOutput().toStdString();
  }
  const QUrl url = QUrl::fromLocalFile(clip);
  PelliskHelper h(binDir() + "/quenby", {"serve"});

  const auto info = h.developInfo(url);
  ASSERT_TRUE(info) << info.error().message.toStdString();
  EXPECT_FALSE(info->isR3D);
  // Expected values for the kit's clip as the test states them.
  EXPECT_EQ(info->kelvin, 5600.0);
  ASSERT_TRUE(info->timecode);
  EXPECT_EQ(info->timecode->text(), "01:02:03:04");

  const auto thumb = h.thumbnail(url, 1, 32);
  ASSERT_TRUE(thumb) << thumb.error().message.toStdString();
  EXPECT_EQ(thumb->width, 32);
  // RGBA is 4 bytes per pixel at the reported size.
  EXPECT_EQ(thumb->rgba.size(), thumb->width * thumb->height * 4);

  DevelopPreviewRequest develop;
  develop.clip = url;
  develop.frame = 0;
  develop.pixelWidth = 32;
  develop.nextFrame = 1;
  const auto developed = h.developFrame(develop);
  ASSERT_TRUE(developed) << developed.error().message.toStdString();
  EXPECT_EQ(developed->rgba.size(), developed->width * developed->height * 4);

  PreviewRequest preview;
  preview.clip = url;
  preview.amount = CompressionAmount::preset(Preset::medium);
  preview.pixelWidth = 32;
  preview.wantsSigma = true;
  const auto rendered = h.render(preview);
  ASSERT_TRUE(rendered) << rendered.error().message.toStdString();
  EXPECT_EQ(rendered->frames, 2);
  EXPECT_EQ(rendered->before.size(), rendered->width * rendered->height * 4);
  EXPECT_EQ(rendered->after.size(), rendered->before.size());
  EXPECT_GT(rendered->sourceFrameBytes, 0u);
  // Sigma was asked for, so either a value or a reason it is missing must come back.
  EXPECT_TRUE(rendered->sigma || rendered->sigmaUnavailableReason);

  WhiteBalanceRequest wb;
  wb.clip = url;
  wb.x = 0.5;
  wb.y = 0.5;
  const auto balance = h.whiteBalance(wb);
  // A synthetic frame may be too dark or too bright to measure; that is an
  // answer from the engine, not a broken exchange.
  if (!balance) {
    EXPECT_NE(balance.error().message, "The preview helper quit unexpectedly");
    EXPECT_NE(balance.error().message, "The preview helper returned an incomplete white balance");
  }
  // The helper is still running after all five commands, so none of them made it stop.
  EXPECT_GT(h.processId(), 0) << "one helper served every command";
}

}  // namespace
}  // namespace kestrune
