#include "common/leftover_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testkit/src/open_watch_testonly.hpp"
#include "testkit/src/program_testonly.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir_testonly;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Another process that holds an exclusive flock on a file until told to let
// it go, as a live writer does.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], done[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(done, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child of a threaded process.
      ::close(done[1]);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      const char state = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &state, 1);
      char c;
      while (::read(done[0], &c, 1) > 0) {}
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char state = 'n';
    held_ = pid_ > 0 && ::read(ready[0], &state, 1) == 1 && state == 'y';
    ::close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  bool held() const { return held_; }
  // Returns once the other process has ended, and so let the lock go.
  void release() {
    if (done_ >= 0) ::close(done_);
    done_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

// Only a regular file of one name whose lock is free goes; everything else
// stays as it was, and a file held by a live writer is told apart.
TEST(LeftoverFiles, RemovesOnlyAnUnheldRegularFileOfOneName) {
  TempDir_testonly dir;
  const std::string precious = dir / "precious";
  write_text(precious, "precious");
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> place;
    Leftover expected;
    bool locked_elsewhere = false;
    bool spared = false;
  };
  const Case cases[] = {
      {"a regular file", [](const std::string& at) { write_text(at, "left over"); }, Leftover::removed},
      {"nothing", [](const std::string&) {}, Leftover::absent},
      {"a link to a file", [&](const std::string& at) { fs::create_symlink(precious, at); }, Leftover::kept},
      {"a dangling link", [&](const std::string& at) { fs::create_symlink(dir / "nowhere", at); }, Leftover::kept},
      {"a hard-linked file", [&](const std::string& at) { fs::create_hard_link(precious, at); }, Leftover::kept},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, Leftover::kept},
      {"a folder", [](const std::string& at) { fs::create_directory(at); }, Leftover::kept},
      {"a file another process holds locked", [](const std::string& at) { write_text(at, "live"); }, Leftover::held,
       true},
      {"the file to spare", [](const std::string& at) { write_text(at, "clip"); }, Leftover::kept, false, true},
  };
  const Descriptor folder(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = dir / "A001.mp4.a1b2c3.tolvane.tmp";
    c.place(at);
    std::error_code error;
    const bool there = fs::symlink_status(at, error).type() != fs::file_type::not_found;
    if (there) testkit::age_testonly(at);
    std::optional<LockHolder> holder;
    if (c.locked_elsewhere) {
      holder.emplace(at);
      ASSERT_TRUE(holder->held());
    }
    struct stat spare {};
    if (c.spared) {
      ASSERT_EQ(::stat(at.c_str(), &spare), 0);
    }

    EXPECT_EQ(remove_leftover(folder.get(), fs::path(at).filename().c_str(), c.spared ? &spare : nullptr, nullptr,
                              kQuietWatched),
              c.expected);
    const bool stays = fs::symlink_status(at, error).type() != fs::file_type::not_found;
    EXPECT_EQ(stays, there && c.expected != Leftover::removed);
    EXPECT_EQ(read_text(precious), "precious");
    holder.reset();
    fs::remove(at, error);
  }
}

// The name is unlinked only while it still holds the file that was opened
// and locked: a file put under the name meanwhile is somebody else's.
TEST(LeftoverFiles, AFileSwappedUnderTheNameStays) {
  TempDir_testonly dir;
  const std::string at = dir / "A001.CRM.partial";
  write_text(at, "left over");
  const Descriptor folder(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  struct stat opened {};
  const Descriptor file(open_single_file(folder.get(), "A001.CRM.partial", O_WRONLY, opened));
  ASSERT_TRUE(file);
  ASSERT_EQ(::flock(file.get(), LOCK_EX | LOCK_NB), 0);

  write_text(dir / "new", "a writer's new file");
  fs::rename(dir / "new", at);
  EXPECT_FALSE(still_named(folder.get(), "A001.CRM.partial", file.get()));
  EXPECT_FALSE(unlink_if_still_named(folder.get(), "A001.CRM.partial", opened));
  EXPECT_EQ(read_text(at), "a writer's new file");

  struct stat now {};
  ASSERT_EQ(::stat(at.c_str(), &now), 0);
  EXPECT_TRUE(unlink_if_still_named(folder.get(), "A001.CRM.partial", now));
  EXPECT_FALSE(fs::exists(at));
}

// A writer that published by a hard link and was killed before it removed
// the old name leaves its temporary as a second name of the output: that
// name goes (the output keeps the data), and only that one.
TEST(LeftoverFiles, ATemporaryThatIsASecondNameOfItsOutputGoes) {
  struct Case {
    const char* name;
    const char* output;  // the output named to the sweep
    const char* linked;  // the other name of the temporary
    bool third_name = false;
    bool locked_elsewhere = false;
    Leftover expected;
  };
  const Case cases[] = {
      {"of its output", "A001.mp4", "A001.mp4", false, false, Leftover::removed},
      {"of its output, a live writer", "A001.mp4", "A001.mp4", false, true, Leftover::held},
      {"of its output, the output not named", nullptr, "A001.mp4", false, false, Leftover::kept},
      {"of another file", "A001.mp4", "precious", false, false, Leftover::kept},
      {"of its output and a third name", "A001.mp4", "A001.mp4", true, false, Leftover::kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    const std::string temp = dir / "A001.mp4.a1b2c3.tolvane.tmp", other = dir / c.linked;
    write_text(other, "published");
    testkit::age_testonly(other);
    fs::create_hard_link(other, temp);
    if (c.third_name) fs::create_hard_link(other, dir / "third");
    std::optional<LockHolder> holder;
    if (c.locked_elsewhere) {
      holder.emplace(temp);
      ASSERT_TRUE(holder->held());
    }
    const Descriptor folder(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    EXPECT_EQ(remove_leftover(folder.get(), "A001.mp4.a1b2c3.tolvane.tmp", nullptr, c.output, kQuietWatched),
              c.expected);
    EXPECT_EQ(fs::exists(temp), c.expected != Leftover::removed);
    EXPECT_EQ(read_text(other), "published");
  }
}

void make_socket(const std::string& at) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(at.size(), sizeof address.sun_path);
  at.copy(address.sun_path, at.size());
  const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

struct Stamp {
  std::string text;
  nlink_t links = 0;
  timespec modified{};
  bool operator==(const Stamp& other) const {
    return text == other.text && links == other.links && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

Stamp stamp(const std::string& path) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) return {};
  return {read_text(path), now.st_nlink, now.st_mtim};
}

// A name that a writer is about to make its temporary under loses whatever
// it holds, link or second name alike; the data behind it is never written,
// and nothing but a regular file is opened at all.
TEST(LeftoverFiles, AFreedNameKeepsTheDataBehindIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& at, const std::string& precious)> place;
    LeftoverName expected;
    bool may_open = false;  // a second name of `precious`, which may be opened to try its lock
    bool locked_elsewhere = false;
    bool spared = false;
  };
  const auto hard_link = [](const std::string& at, const std::string& precious) { fs::create_hard_link(precious, at); };
  const Case cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, LeftoverName::absent},
      {"a regular file of one name", [](const std::string& at, const std::string&) { write_text(at, "left over"); },
       LeftoverName::removed},
      {"a second name of another file", hard_link, LeftoverName::removed, true},
      {"a link to a file", [](const std::string& at, const std::string& precious) { fs::create_symlink(precious, at); },
       LeftoverName::removed},
      {"a dangling link",
       [](const std::string& at, const std::string& precious) { fs::create_symlink(precious + ".nowhere", at); },
       LeftoverName::removed},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       LeftoverName::removed},
      {"a socket", [](const std::string& at, const std::string&) { make_socket(at); }, LeftoverName::removed},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); }, LeftoverName::folder},
      {"a file another process holds locked", [](const std::string& at, const std::string&) { write_text(at, "live"); },
       LeftoverName::held, false, true},
      {"a second name of another file, held locked", hard_link, LeftoverName::held, true, true},
      {"the file to spare", hard_link, LeftoverName::spared, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    const std::string precious = dir / "precious", at = dir / "A001.CRM.partial";
    write_text(precious, "precious");
    c.place(at, precious);
    std::error_code error;
    const fs::file_type placed = fs::symlink_status(at, error).type();
    if (placed != fs::file_type::not_found) testkit::age_testonly(at);
    std::optional<LockHolder> holder;
    if (c.locked_elsewhere) {
      holder.emplace(at);
      ASSERT_TRUE(holder->held());
    }
    struct stat spare {};
    ASSERT_EQ(::stat(precious.c_str(), &spare), 0);
    const Stamp before = stamp(precious);
    testkit::OpenWatch_testonly precious_watch(precious), placed_watch(at);
    ASSERT_TRUE(precious_watch.watching());
    const Descriptor folder(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);

    const NameSwept swept = remove_leftover_name(folder.get(), "A001.CRM.partial", c.spared ? &spare : nullptr);
    EXPECT_EQ(swept.found, c.expected);
    EXPECT_EQ(swept.error, 0);
    // Looked at before the stamp, which reads the file.
    EXPECT_EQ(precious_watch.seen() & (c.may_open ? IN_MODIFY : IN_OPEN | IN_MODIFY), 0u);
    if (placed == fs::file_type::fifo) {
      EXPECT_EQ(placed_watch.seen(), 0u) << "a FIFO is never opened";
    }
    const bool removed = c.expected == LeftoverName::removed || c.expected == LeftoverName::absent;
    EXPECT_EQ(fs::symlink_status(at, error).type(), removed ? fs::file_type::not_found : placed);
    Stamp after = before;
    if (removed && c.may_open) after.links = before.links - 1;
    EXPECT_EQ(stamp(precious), after);
  }
}

// A file whose lock is free goes once it is quiet: untouched for long, or
// unchanged through the watch. A writer that another view of the folder
// hides (its lock unseen here) touches its file and is held; a stop ends the
// watch, and the application's look never waits. What happens during the
// watch is done at the sweep's first question to its stop callback, which it
// asks every few milliseconds while it waits.
TEST(LeftoverFiles, AFileWhoseLockIsFreeGoesOnlyOnceQuiet) {
  enum class During { nothing, heartbeat, grows, stop };
  struct Case {
    const char* name;
    std::chrono::seconds age;  // of its modification time
    QuietRule rule;
    During during;
    Leftover expected;
    NameSwept expected_name;
    bool waits;
  };
  using std::chrono::milliseconds;
  constexpr QuietRule kBrief{.window = milliseconds(100), .poll = milliseconds(10)};
  // Ended by the change long before: a safety net.
  constexpr QuietRule kLong{.window = testkit::kWaitLimit_testonly, .poll = milliseconds(10)};
  constexpr std::chrono::seconds kLately(10), kLongAgo(600);
  const Case cases[] = {
      {"untouched for long", kLongAgo, kLong, During::nothing, Leftover::removed, {LeftoverName::removed}, false},
      {"touched lately, quiet through the watch",
       kLately,
       kBrief,
       During::nothing,
       Leftover::removed,
       {LeftoverName::removed},
       true},
      {"touched lately, a heartbeat on it",
       kLately,
       kLong,
       During::heartbeat,
       Leftover::held,
       {LeftoverName::held},
       true},
      {"touched lately, written to", kLately, kLong, During::grows, Leftover::held, {LeftoverName::held}, true},
      {"touched lately, stopped",
       kLately,
       kLong,
       During::stop,
       Leftover::kept,
       {LeftoverName::failed, ECANCELED},
       true},
      {"touched lately, the application's look",
       kLately,
       kQuietAtOnce,
       During::nothing,
       Leftover::touched,
       {LeftoverName::held},
       false},
      // Another machine's clock a little ahead: a touch all the same.
      {"dated a little ahead", -kLately, kQuietAtOnce, During::nothing, Leftover::touched, {LeftoverName::held}, false},
      // No live writer's clock is that far ahead: untouched, not touched
      // until the clock passes it.
      {"dated far ahead", -kLongAgo, kLong, During::nothing, Leftover::removed, {LeftoverName::removed}, false},
      {"dated past 2262",
       -std::chrono::seconds(10'000'000'000),
       kLong,
       During::nothing,
       Leftover::removed,
       {LeftoverName::removed},
       false},
  };
  for (const Case& c : cases) {
    for (const bool by_name : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_name ? ", freeing the name" : ", sweeping leftovers"));
      TempDir_testonly dir;
      const std::string at = dir / "A001.CRM.partial";
      write_text(at, "left over");
      testkit::age_testonly(at, c.age);
      // The hidden writer's descriptor: no lock that this view could see.
      const Descriptor writer(::open(at.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(writer);
      Heartbeat heartbeat;
      int asked = 0;
      const std::function<bool()> stop = [&] {
        if (asked++ > 0) return c.during == During::stop;
        if (c.during == During::heartbeat) heartbeat = Heartbeat(writer.get());
        if (c.during == During::grows) {
          EXPECT_EQ(::write(writer.get(), "+", 1), 1);
        }
        return c.during == During::stop;
      };
      const Descriptor folder(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(folder);
      if (by_name) {
        const NameSwept swept = remove_leftover_name(folder.get(), "A001.CRM.partial", nullptr, stop, c.rule);
        EXPECT_EQ(swept.found, c.expected_name.found);
        EXPECT_EQ(swept.error, c.expected_name.error);
      } else {
        EXPECT_EQ(remove_leftover(folder.get(), "A001.CRM.partial", nullptr, nullptr, c.rule, stop), c.expected);
      }
      heartbeat.stop();
      EXPECT_EQ(asked > 0, c.waits);
      EXPECT_EQ(fs::exists(at), c.expected != Leftover::removed);
    }
  }
}

// A file that may be read but not written (another user's, or made
// read-only) is looked at by reading, where a shared lock meets a live
// writer's exclusive one; a file that cannot be opened at all may be another
// user's live writer's only. Run as another user, so only where the test may
// switch to one.
TEST(LeftoverFiles, AFileThatCannotBeWrittenIsLookedAtByReading) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to look as another user";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool locked_elsewhere;
    LeftoverName expected;
  };
  const Case cases[] = {
      {"read-only, of two names", 0444, 0, false, LeftoverName::removed},
      {"read-only, held by its writer", 0444, 0, true, LeftoverName::held},
      {"another user's, unreadable", 0600, 0, false, LeftoverName::unknown},
      {"our own, unreadable", 0000, kOther, false, LeftoverName::removed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    fs::permissions(dir.root(), fs::perms::all);
    const std::string precious = dir / "precious", at = dir / "A001.CRM.partial";
    write_text(precious, "precious");
    ASSERT_EQ(::chmod(precious.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(precious.c_str(), c.owner, c.owner), 0);
    testkit::age_testonly(precious);
    fs::create_hard_link(precious, at);
    std::optional<LockHolder> holder;
    if (c.locked_elsewhere) {
      holder.emplace(at);
      ASSERT_TRUE(holder->held());
    }
    const Descriptor folder(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(100);
      ::_exit(static_cast<int>(remove_leftover_name(folder.get(), "A001.CRM.partial").found));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.expected));
    EXPECT_EQ(fs::exists(at), c.expected != LeftoverName::removed);
    EXPECT_EQ(read_text(precious), "precious");
  }
}

// The lock wait: a lock held for a moment is had, one that stays busy is
// given up, and a stop ends the wait at once.
TEST(LeftoverFiles, LockExclusiveBriefly) {
  enum class Holder { none, for_a_moment, throughout };
  struct Case {
    const char* name;
    Holder holder;
    bool stop_asked;  // the stop predicate answers yes
    int expected;
  };
  const Case cases[] = {
      {"a free lock", Holder::none, false, 0},
      {"a free lock, stop asked", Holder::none, true, 0},
      {"held for a moment", Holder::for_a_moment, false, 0},
      {"held throughout, stop asked", Holder::throughout, true, ECANCELED},
      {"held throughout", Holder::throughout, false, EWOULDBLOCK},
  };
  TempDir_testonly dir;
  const std::string path = dir / "lock";
  write_text(path, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<LockHolder> holder;
    if (c.holder != Holder::none) {
      holder.emplace(path);
      ASSERT_TRUE(holder->held());
    }
    int asked = 0;
    // Asked only once the wait has begun: the holder lets go then.
    const std::function<bool()> stop = [&] {
      ++asked;
      if (c.holder == Holder::for_a_moment) holder->release();
      return c.stop_asked;
    };
    const Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(lock_exclusive_briefly(fd.get(), stop), c.expected);
    EXPECT_EQ(asked > 0, c.holder != Holder::none) << "asked only while the lock is busy";
    if (c.expected == ECANCELED) {
      EXPECT_EQ(asked, 1) << "the wait ends at the first yes";
    }
    if (c.expected == 0) {
      EXPECT_FALSE(LockHolder(path).held()) << "the lock is ours";
    }
  }
  // No predicate at all.
  const Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(lock_exclusive_briefly(fd.get()), 0);
}

}  // namespace
}  // namespace kestrune
