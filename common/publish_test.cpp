#include "common/publish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/temporary_names.hpp"
#include "testkit/src/program_testonly.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testkit::read_text_testonly;
using testkit::TempDir_testonly;
using testkit::write_text_testonly;

// Whether this process holds the file `file` by a descriptor that is not
// O_PATH.
bool held_for_real(const struct stat& file) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat opened {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) == 0 && ::fstat(fd, &opened) == 0 && same_file(opened, file)) return true;
  }
  return false;
}

// What a file system offers, and what publishing tried of it.
struct FileSystem {
  bool flags = true;  // renameat2 takes RENAME_NOREPLACE and RENAME_EXCHANGE
  bool links = true;
  // Each name of a file with several shows a number of its own and one link
  // (sshfs, CIFS without server inode numbers).
  bool numbers_by_name = false;
  // A file deleted while nothing holds it open for real (an O_PATH
  // descriptor does not count) gives its number to the next file looked at
  // that is not held open for real either (bindfs, fuse2fs): set `freed` to
  // the deleted file's stat.
  bool numbers_reused = false;
  std::optional<struct stat> freed;
  // A regular file shows the number its name showed first, whatever file
  // the name holds now (sshfs numbers files by path).
  bool numbers_by_path = false;
  std::map<std::string, ino_t> path_numbers;
  int flags_refused = 0;
  int links_refused = 0;
  std::vector<std::string> linked;  // the names links made

  PublishCalls calls() {
    PublishCalls calls;
    calls.rename2 = [this](int folder, const char* from, const char* to, unsigned flags_given) {
      if (!flags && flags_given != 0) {
        ++flags_refused;
        errno = EINVAL;
        return -1;
      }
      return ::renameat2(folder, from, folder, to, flags_given);
    };
    calls.link = [this](int folder, const char* from, const char* to) {
      if (!links) {
        ++links_refused;
        errno = EPERM;
        return -1;
      }
      if (::linkat(folder, from, folder, to, 0) != 0) return -1;
      linked.emplace_back(to);
      if (after_link) after_link(from);
      return 0;
    };
    calls.lstat = [this](int folder, const char* path, struct stat* named) {
      if (::fstatat(folder, path, named, AT_SYMLINK_NOFOLLOW) != 0) return -1;
      if (numbers_by_name && S_ISREG(named->st_mode)) {
        if (std::find(linked.begin(), linked.end(), path) != linked.end()) named->st_ino += 1u << 30;
        named->st_nlink = 1;
      }
      if (numbers_by_path && S_ISREG(named->st_mode))
        named->st_ino = path_numbers.emplace(path, named->st_ino).first->second;
      if (numbers_reused && freed && !same_file(*named, *freed) && !held_for_real(*freed) && !held_for_real(*named) &&
          (S_ISREG(named->st_mode) || S_ISLNK(named->st_mode)))
        named->st_ino = freed->st_ino;
      return 0;
    };
    if (!descriptor_shows.empty())
      calls.fstat = [this, look = calls.lstat](int, struct stat* opened) {
        return look(AT_FDCWD, descriptor_shows.c_str(), opened);
      };
    return calls;
  }

  // A descriptor's look shows whatever this name holds now (bindfs).
  std::string descriptor_shows;

  // Done to the old name right after a link (sshfs only).
  std::function<void(const char* from)> after_link;
};

struct FileSystemKind {
  const char* name;
  bool flags, links, numbers_by_name = false, numbers_reused = false, numbers_by_path = false;
};

const FileSystemKind kFileSystems[] = {
    {"flagged renames", true, true},
    {"links, no flagged renames (NFS)", false, true},
    {"neither (exfat-fuse)", false, false},
    {"links with a number for each name (sshfs)", false, true, true},
    {"numbers freed and given again (bindfs, fuse2fs)", false, true, false, true},
};

FileSystem file_system_of(const FileSystemKind& kind) {
  FileSystem file_system;
  file_system.flags = kind.flags;
  file_system.links = kind.links;
  file_system.numbers_by_name = kind.numbers_by_name;
  file_system.numbers_reused = kind.numbers_reused;
  file_system.numbers_by_path = kind.numbers_by_path;
  return file_system;
}

// The temporary as its writer holds it, recorded as its name showed it then.
struct Held {
  Descriptor fd;
  OwnFile own;
};

Held open_temporary(const std::string& path, const PublishCalls& calls = {}) {
  Held held{Descriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC)), {}};
  EXPECT_TRUE(held.fd) << path;
  held.own.fd = held.fd.get();
  EXPECT_EQ(calls.lstat(AT_FDCWD, path.c_str(), &held.own.made), 0) << path;
  return held;
}

bool exists(const std::string& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

std::size_t entries(const TempDir_testonly& dir) { return dir.names().size(); }

// Writes `text` into the file at `path` in place: same file, same number.
void overwrite_in_place(const std::string& path, const std::string& text) {
  const Descriptor fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Returns once the clock that file times are taken from has passed `time`.
void wait_past_tick_testonly(const struct timespec& time) {
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > time.tv_sec || (now.tv_sec == time.tv_sec && now.tv_nsec > time.tv_nsec)) return;
    std::this_thread::yield();
  }
}

// A new output goes in its place on every file system, and a file already
// there stays as it was, the temporary beside it.
TEST(PublishNew, MovesOntoAFreeNameOnly) {
  struct Case {
    const char* name;
    std::function<void(const TempDir_testonly&, const std::string& at)> place;
    bool published;
  };
  const Case cases[] = {
      {"nothing there", [](const TempDir_testonly&, const std::string&) {}, true},
      {"a file there", [](const TempDir_testonly&, const std::string& at) { write_text_testonly(at, "theirs"); },
       false},
      {"a dangling link there",
       [](const TempDir_testonly& dir, const std::string& at) { fs::create_symlink(dir / "nowhere", at); }, false},
  };
  for (const auto& system : kFileSystems) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(system.name) + ", " + c.name);
      TempDir_testonly dir;
      const std::string temp = dir / "out.mp4.abc123.tolvane.tmp", output = dir / "out.mp4";
      write_text_testonly(temp, "ours");
      c.place(dir, output);
      const bool linked = fs::is_symlink(output);
      FileSystem file_system = file_system_of(system);
      const Held held = open_temporary(temp);
      const Published moved = publish_new(AT_FDCWD, temp, held.own, output, "OUT", file_system.calls());
      if (c.published) {
        ASSERT_TRUE(moved) << moved.error().message;
        EXPECT_EQ(read_text_testonly(output), "ours");
        EXPECT_EQ(entries(dir), 1u) << "the temporary's name is gone";
        EXPECT_EQ(fs::hard_link_count(output), 1u);
      } else {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().kind, PublishFailure::Kind::taken);
        EXPECT_EQ(moved.error().message, "OUT 已經存在，不覆寫");
        EXPECT_EQ(read_text_testonly(temp), "ours");
        EXPECT_EQ(fs::is_symlink(output), linked);
        if (!linked) {
          EXPECT_EQ(read_text_testonly(output), "theirs");
        }
      }
      EXPECT_EQ(file_system.flags_refused > 0, !system.flags);
      EXPECT_EQ(file_system.links_refused > 0, !system.links && !system.flags);
    }
  }
}

TEST(PublishNew, AMissingTemporaryIsAnError) {
  for (const auto& system : kFileSystems) {
    SCOPED_TRACE(system.name);
    TempDir_testonly dir;
    write_text_testonly(dir / "gone", "ours");
    const Held held = open_temporary(dir / "gone");
    fs::remove(dir / "gone");
    FileSystem file_system = file_system_of(system);
    const Published moved = publish_new(AT_FDCWD, dir / "gone", held.own, dir / "out", "OUT", file_system.calls());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, PublishFailure::Kind::vanished);
    EXPECT_EQ(moved.error().message, "暫存檔不見了（被別的程式移走或刪除）");
    EXPECT_FALSE(exists(dir / "out"));
  }
}

// Published by a link, the temporary's name is removed while it still names
// the file its writer holds, whatever number the output's name shows; a
// file put under it meanwhile stays, also where it shows the writer's number.
TEST(PublishNew, RemovesTheTemporarysNameOnlyWhileItHoldsTheWritersFile) {
  const FileSystemKind links[] = {{"one number", false, true},
                                  {"a number for each name", false, true, true},
                                  {"a number for each path", false, true, false, false, true}};
  for (const FileSystemKind& kind : links) {
    for (const bool taken_over : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (taken_over ? ", the temporary's name taken over" : ""));
      TempDir_testonly dir;
      const std::string temp = dir / "out.CRM.partial", output = dir / "out.CRM";
      write_text_testonly(temp, "ours");
      FileSystem file_system = file_system_of(kind);
      if (taken_over)
        file_system.after_link = [&](const char* from) {
          write_text_testonly(dir / "x", "theirs");
          fs::rename(dir / "x", from);
        };
      const Held held = open_temporary(temp);
      const Published moved = publish_new(AT_FDCWD, temp, held.own, output, "OUT", file_system.calls());
      ASSERT_TRUE(moved) << moved.error().message;
      EXPECT_EQ(read_text_testonly(output), "ours");
      if (taken_over) {
        EXPECT_EQ(read_text_testonly(temp), "theirs");
      } else {
        EXPECT_FALSE(exists(temp));
      }
      EXPECT_EQ(entries(dir), taken_over ? 2u : 1u);
    }
  }
}

// Just before the move the temporary's name must still hold the writer's
// file: a file or a folder put there meanwhile stays as it is and nothing is
// published, also where the name shows the writer's number (sshfs numbers
// files by path) and the file its size.
TEST(Publish, RefusesATemporaryNameThatHoldsAnotherFile) {
  std::vector<FileSystemKind> systems(std::begin(kFileSystems), std::end(kFileSystems));
  systems.push_back({"a number for each path (sshfs)", false, true, false, false, true});
  for (const FileSystemKind& system : systems) {
    for (const bool folder : {false, true}) {
      for (const bool replacing : {false, true}) {
        SCOPED_TRACE(std::string(system.name) + (folder ? ", a folder" : ", a file") +
                     (replacing ? ", replacing" : ", a new output"));
        TempDir_testonly dir;
        const std::string temp = dir / "out.mp4.abc123.tolvane.tmp", output = dir / "out.mp4";
        write_text_testonly(temp, "ours");
        const Held held = open_temporary(temp);
        FileSystem file_system = file_system_of(system);
        const PublishCalls calls = file_system.calls();
        struct stat seen {};
        ASSERT_EQ(calls.lstat(AT_FDCWD, temp.c_str(), &seen), 0);
        if (replacing) write_text_testonly(output, "old");
        const auto start = StartFile::find(AT_FDCWD, output);
        ASSERT_TRUE(start);
        if (folder) {
          fs::remove(temp);
          fs::create_directory(temp);
        } else {
          // The same size: only its time tells it apart.
          write_text_testonly(dir / "x", "mine");
          testkit::age_testonly(dir / "x");
          fs::rename(dir / "x", temp);
        }
        const Published moved = replacing ? publish_replacing(AT_FDCWD, temp, held.own, output, *start, "OUT", calls)
                                          : publish_new(AT_FDCWD, temp, held.own, output, "OUT", calls);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().kind, PublishFailure::Kind::replaced);
        EXPECT_EQ(moved.error().message, "暫存檔被換掉了");
        if (folder) {
          EXPECT_TRUE(fs::is_directory(temp));
        } else {
          EXPECT_EQ(read_text_testonly(temp), "mine");
        }
        EXPECT_EQ(exists(output), replacing);
        if (replacing) {
          EXPECT_EQ(read_text_testonly(output), "old");
        }
        EXPECT_EQ(entries(dir), replacing ? 2u : 1u);
      }
    }
  }
}

// Where a descriptor's look shows whatever its name holds now (bindfs), the
// name is compared with what it showed when the file was made: a file moved
// there, or a link, is refused and stays, and nothing is published.
TEST(Publish, RefusesAnotherFileWhereTheDescriptorFollowsTheName) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    TempDir_testonly dir;
    const std::string temp = dir / "out.CRM.partial", output = dir / "out.CRM";
    write_text_testonly(temp, "ours");
    FileSystem file_system = file_system_of({"bindfs", false, true});
    file_system.descriptor_shows = temp;
    const PublishCalls calls = file_system.calls();
    const Held held = open_temporary(temp, calls);
    write_text_testonly(dir / "mine", "mine");
    if (link) {
      fs::remove(temp);
      fs::create_symlink(dir / "mine", temp);
    } else {
      fs::rename(dir / "mine", temp);
    }
    const std::expected<bool, int> ours = holds_own_file(AT_FDCWD, temp, held.own, calls);
    ASSERT_TRUE(ours);
    EXPECT_FALSE(*ours);
    const Published moved = publish_new(AT_FDCWD, temp, held.own, output, "OUT", calls);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, PublishFailure::Kind::replaced);
    EXPECT_FALSE(exists(output));
    EXPECT_EQ(read_text_testonly(link ? dir / "mine" : temp), "mine");
  }
}

// Only the file found at the start is replaced, and only as it was found,
// whatever the file system offers: another file that took the name, however
// it came (a file deleted and made again included, which the held start file
// keeps from getting the old number), stays, and so does the start file
// saved in place (same number, new contents).
TEST(PublishReplacing, ReplacesOnlyTheStartFile) {
  enum class Start { none, file, link };
  struct Case {
    const char* name;
    Start start;
    const char* meanwhile;  // done to the output (OUT) during the run
    bool published;
  };
  const Case cases[] = {
      {"nothing, nothing comes", Start::none, "", true},
      {"nothing, a file appears", Start::none, "new", false},
      {"a file, left", Start::file, "", true},
      {"a file, saved in place at another size", Start::file, "write longer", false},
      {"a file, saved in place at its size", Start::file, "write", false},
      {"a file, saved in place with its size and time put back", Start::file, "write retime", false},
      {"a file, its time changed", Start::file, "retime", false},
      {"a file, removed", Start::file, "rm", true},
      {"a file, replaced by a rename", Start::file, "rename", false},
      {"a file, deleted and made again", Start::file, "rm new", false},
      {"a file, a link made in its place", Start::file, "rm relink", false},
      {"a link, left", Start::link, "", true},
      {"a link, deleted and made again", Start::link, "rm relink", false},
      {"a link, a file made in its place", Start::link, "rm file", false},
  };
  for (const auto& system : kFileSystems) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(system.name) + ", " + c.name);
      TempDir_testonly dir;
      const std::string temp = dir / "out.mp4.abc123.tolvane.tmp", output = dir / "out.mp4";
      write_text_testonly(temp, "ours");
      write_text_testonly(dir / "target", "target");
      if (c.start == Start::file) write_text_testonly(output, "oldold");
      if (c.start == Start::link) fs::create_symlink(dir / "target", output);
      auto start = StartFile::find(AT_FDCWD, output);
      ASSERT_TRUE(start);
      EXPECT_EQ(start->present(), c.start != Start::none);

      FileSystem file_system = file_system_of(system);
      const std::string meanwhile = c.meanwhile;
      std::string theirs = "theirs";
      if (meanwhile.starts_with("write") || meanwhile == "retime") {
        struct stat found {};
        ASSERT_EQ(::lstat(output.c_str(), &found), 0);
        // Times are kept at the clock's tick: a save within the tick of the
        // start's last change would leave the change time as it was.
        wait_past_tick_testonly(found.st_ctim);
        if (meanwhile == "write longer") theirs = "theirs, and longer";
        if (meanwhile == "retime") theirs = "oldold";
        if (meanwhile != "retime") overwrite_in_place(output, theirs);
        struct timespec times[2] = {found.st_atim, found.st_mtim};
        if (meanwhile == "retime") times[1].tv_sec -= 10;
        if (meanwhile.ends_with("retime")) {
          ASSERT_EQ(::utimensat(AT_FDCWD, output.c_str(), times, 0), 0);
        }
      }
      if (meanwhile.starts_with("rm")) {
        struct stat removed {};
        ASSERT_EQ(::lstat(output.c_str(), &removed), 0);
        file_system.freed = removed;
        fs::remove(output);
      }
      if (meanwhile.ends_with("new")) write_text_testonly(output, "theirs");
      if (meanwhile == "rename") {
        write_text_testonly(dir / "x", "theirs");
        fs::rename(dir / "x", output);
      }
      if (meanwhile.ends_with("relink")) fs::create_symlink(dir / "elsewhere", output);
      if (meanwhile.ends_with("file")) write_text_testonly(output, "theirs");

      const Held held = open_temporary(temp);
      const Published moved = publish_replacing(AT_FDCWD, temp, held.own, output, *start, "OUT", file_system.calls());
      if (c.published) {
        ASSERT_TRUE(moved) << moved.error().message;
        EXPECT_FALSE(fs::is_symlink(output));
        EXPECT_EQ(read_text_testonly(output), "ours");
        EXPECT_FALSE(exists(temp));
      } else {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().kind, PublishFailure::Kind::taken);
        EXPECT_EQ(read_text_testonly(temp), "ours");
        if (fs::is_symlink(output)) {
          EXPECT_EQ(fs::read_symlink(output), dir / "elsewhere");
        } else {
          EXPECT_EQ(read_text_testonly(output), theirs);
        }
      }
      EXPECT_EQ(read_text_testonly(dir / "target"), "target") << "a link's target is never touched";
      EXPECT_EQ(entries(dir), c.published ? 2u : 3u) << "nothing else is left";
    }
  }
}

// A file that takes the name in the moment between the look and the swap is
// moved by the swap: it goes straight back, and when it cannot, to a kept
// name that no sweep of temporaries takes for one of its own, and the
// failure says where.
TEST(PublishReplacing, AFileSwappedOutGoesBackOrToAKeptName) {
  enum class SwapBack { works, fails, output_gone };
  const struct {
    const char* name;
    SwapBack swap_back;
  } cases[] = {{"it goes back", SwapBack::works},
               {"the swap back fails", SwapBack::fails},
               {"the output's name emptied meanwhile", SwapBack::output_gone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir_testonly dir;
    const std::string temp = dir / "out.mp4.abc123.tolvane.tmp", output = dir / "out.mp4";
    write_text_testonly(temp, "ours");
    write_text_testonly(output, "old");
    auto start = StartFile::find(AT_FDCWD, output);
    ASSERT_TRUE(start);
    int swaps = 0;
    PublishCalls calls;
    const PublishCalls real;
    calls.rename2 = [&](int folder, const char* from, const char* to, unsigned flags) {
      if (flags == RENAME_EXCHANGE && ++swaps == 1) {
        write_text_testonly(dir / "x", "theirs");
        fs::rename(dir / "x", output);
      } else if (flags == RENAME_EXCHANGE && c.swap_back != SwapBack::works) {
        if (c.swap_back == SwapBack::output_gone) fs::remove(output);
        errno = c.swap_back == SwapBack::fails ? EIO : ENOENT;
        return -1;
      }
      return real.rename2(folder, from, to, flags);
    };

    const Held held = open_temporary(temp);
    const Published moved = publish_replacing(AT_FDCWD, temp, held.own, output, *start, "OUT", calls);
    ASSERT_FALSE(moved);
    EXPECT_EQ(swaps, 2);
    if (c.swap_back != SwapBack::fails) {
      EXPECT_EQ(moved.error().kind, PublishFailure::Kind::taken);
      EXPECT_EQ(read_text_testonly(output), "theirs");
      EXPECT_EQ(exists(temp), c.swap_back == SwapBack::works);
      continue;
    }
    EXPECT_EQ(moved.error().kind, PublishFailure::Kind::displaced);
    const std::string kept = moved.error().kept;
    ASSERT_TRUE(kept.starts_with(output + ".")) << kept;
    EXPECT_TRUE(kept.ends_with(kKeptSuffix)) << kept;
    EXPECT_EQ(read_text_testonly(kept), "theirs");
    EXPECT_EQ(moved.error().message,
              "OUT 在寫入時換成了別的檔案，換不回去：那個檔案已移到 OUT" + kept.substr(output.size()));
    EXPECT_FALSE(temporary_names::parse(fs::path(kept).filename().string(), "out.mp4"))
        << "a sweep of the output's temporaries would take it";
    EXPECT_EQ(read_text_testonly(output), "ours");
    EXPECT_FALSE(exists(temp));
  }
}

// The start file is held, not merely remembered: while it is, its number is
// no other file's. A regular file is held by a real open, which every FUSE
// daemon hears of; a FIFO or a link is never opened for real.
TEST(StartFile, HoldsWhatIsThereWithoutFollowingOrOpeningIt) {
  TempDir_testonly dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  write_text_testonly(dir / "file", "x");
  for (const char* name : {"fifo", "dangling", "file"}) {
    SCOPED_TRACE(name);
    const auto start = StartFile::find(AT_FDCWD, dir / name);
    ASSERT_TRUE(start);
    ASSERT_TRUE(start->present());
    struct stat named {};
    ASSERT_EQ(::lstat((dir / name).c_str(), &named), 0);
    EXPECT_TRUE(start->is(AT_FDCWD, dir / name, named));
    EXPECT_EQ(held_for_real(named), std::string(name) == "file") << "only a regular file is opened for real";
  }
  const auto none = StartFile::find(AT_FDCWD, dir / "none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->present());
  const auto under_a_file = StartFile::find(AT_FDCWD, dir / "file/x");
  ASSERT_FALSE(under_a_file);
  EXPECT_EQ(under_a_file.error(), ENOTDIR);
}

// Publishing works by names in the folder as the run opened it, wherever
// that folder has gone since.
TEST(PublishReplacing, PublishesIntoTheFolderWhereItNowIs) {
  TempDir_testonly dir;
  fs::create_directory(dir / "a");
  write_text_testonly(dir / "a/out", "old");
  write_text_testonly(dir / "a/temp", "ours");
  const Descriptor folder(::open((dir / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const auto start = StartFile::find(folder.get(), "out");
  ASSERT_TRUE(start);
  fs::rename(dir / "a", dir / "b");
  const Held held = open_temporary(dir / "b/temp");
  const Published moved = publish_replacing(folder.get(), "temp", held.own, "out", *start, "OUT");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read_text_testonly(dir / "b/out"), "ours");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"b"});
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "b")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"out"});
}

}  // namespace
}  // namespace kestrune
