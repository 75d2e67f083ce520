// How a leftover of a writer that died is told from the file of a live one
// (the engine's temporaries, the preview work folders' lock files) and
// removed. The engine and the application both remove such leftovers, across
// a process boundary: both include this header, so that the rule is written
// once. A live writer holds an exclusive flock on its file, and the engine's
// writers touch their temporaries every second too (common/heartbeat.hpp):
// two views of one folder (a bindfs mount and the folder behind it, two
// mounts of one share) do not share locks, so where the lock is free a
// temporary goes only once it is quiet. Standard library, POSIX and flock.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/file_identity.hpp"
#include "common/heartbeat.hpp"

namespace kestrune {

// How a file whose lock is free is told from a live writer's that holds its
// lock where this view of the folder cannot see it (another mount of the
// same folder, another machine on the same share): a live writer touches
// its file every kHeartbeatPeriod.
struct QuietRule {
  // Untouched for this long before now (or dated further ahead): a leftover
  // at once. Two machines on one share keep their clocks closer than that.
  std::chrono::seconds untouched{60};
  // Touched more recently: watched for this long, and any change of its
  // modification time, size or change time meanwhile is a live writer's.
  // Longer than a heartbeat on a file system that keeps whole seconds (FAT
  // two). Zero: not watched, but kept for now; a later sweep takes it.
  std::chrono::milliseconds window{5000};
  // How often a watched file is looked at, through the descriptor open on
  // it: that refreshes what FUSE and sshfs remember of its times.
  std::chrono::milliseconds poll{200};
};

// The engine's sweeps, which may wait for a file to stay quiet.
inline constexpr QuietRule kQuietWatched{};
static_assert(kQuietWatched.window > kHeartbeatPeriod + std::chrono::seconds(2),
              "a live writer touches within a window");
// The application's, which must never wait.
inline constexpr QuietRule kQuietAtOnce{.window = std::chrono::milliseconds(0)};

// What the watch of one locked file found.
struct Watched {
  int fd = -1;  // open and locked by the caller
  bool quiet = false;
  // Touched lately and not watched (a rule without a window): a writer that
  // another view hides, or a leftover that a later sweep takes.
  bool touched = false;
  int error = 0;  // ECANCELED: stopped before it could tell; else a failed look
};

// Whether two looks at one file show it unchanged.
inline bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

// Whether `when` lies within `span` of `now`, either way: a writer's touch
// on another machine may come from a clock a little ahead. Any time past
// 2262 and before 1678 included (whole seconds are compared first).
inline bool within(const struct timespec& when, const struct timespec& now, std::chrono::seconds span) {
  const __int128 apart = (static_cast<__int128>(now.tv_sec) - when.tv_sec) * 1'000'000'000 + now.tv_nsec - when.tv_nsec;
  const __int128 limit = static_cast<__int128>(span.count()) * 1'000'000'000;
  return apart <= limit && apart >= -limit;
}

// Sets each file's `quiet` as `rule` says: untouched for long, or unchanged
// through one window, all of them watched side by side. `stop` ends the
// watch (ECANCELED). Nothing is written: the files are only looked at.
inline void watch_quiet(std::span<Watched> files, const QuietRule& rule, const std::function<bool()>& stop = {}) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::vector<std::pair<Watched*, struct stat>> watched;
  for (Watched& file : files) {
    struct stat first {};
    if (::fstat(file.fd, &first) != 0) {
      file.error = errno;
      continue;
    }
    // A time further ahead than two clocks differ is no live writer's touch.
    if (!within(first.st_mtim, now, rule.untouched))
      file.quiet = true;
    else if (rule.window.count() > 0)
      watched.emplace_back(&file, first);
    else
      file.touched = true;
  }
  const auto until = std::chrono::steady_clock::now() + rule.window;
  while (!watched.empty()) {
    const auto next = std::min(std::chrono::steady_clock::now() + rule.poll, until);
    if (!wait_until(next, stop)) {
      for (auto& [file, first] : watched) file->error = ECANCELED;
      return;
    }
    std::erase_if(watched, [](auto& look) {
      struct stat now_seen {};
      if (::fstat(look.first->fd, &now_seen) != 0) {
        look.first->error = errno;
        return true;
      }
      return !unchanged(look.second, now_seen);
    });
    if (next >= until) break;
  }
  for (auto& [file, first] : watched) file->quiet = true;
}

enum class Leftover {
  absent,   // nothing by that name
  removed,  // a leftover, and it is gone
  held,     // a live writer holds it
  kept,     // no writer's file, or not ours to remove
  touched,  // lock free but touched lately, not watched: kept for a later sweep
};

// One file of a sweep, held open and locked while it is watched.
struct LockedLeftover {
  Descriptor file;
  struct stat opened {};
  bool output_name = false;  // a second name of the output
};

// Opens and locks `name` in `folder` for remove_leftovers: the verdict when
// it is no leftover (or nothing is there), else nothing, `locked` holding it.
inline std::optional<Leftover> lock_leftover(int folder, const char* name, const struct stat* spare, const char* output,
                                             LockedLeftover& locked) {
  struct stat listed {};
  if (::fstatat(folder, name, &listed, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Leftover::absent : Leftover::kept;
  locked.output_name =
      output != nullptr && S_ISREG(listed.st_mode) && listed.st_nlink == 2 && still_named(folder, output, listed);
  // Open for writing: on a network share flock is a byte-range lock, and an
  // exclusive one needs it. Nothing is written.
  locked.file.reset(locked.output_name ? ::openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                       : open_single_file(folder, name, O_WRONLY, locked.opened));
  if (!locked.file) return errno == ENOENT ? Leftover::absent : Leftover::kept;
  if (locked.output_name && (::fstat(locked.file.get(), &locked.opened) != 0 || !same_file(locked.opened, listed)))
    return Leftover::kept;
  if (spare != nullptr && same_file(locked.opened, *spare)) return Leftover::kept;
  if (::flock(locked.file.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Leftover::held : Leftover::kept;
  return std::nullopt;
}

// Removes each of `names` in `folder` that is a leftover: a regular file
// with one name whose exclusive lock is free and that is quiet as `rule`
// says, unlinked under our lock while the name still holds it. A file that
// changes while it is watched is a live writer's, held. The files are
// watched side by side, so that a sweep waits one window however many it
// finds; `stop` ends the wait, and what it leaves unjudged stays (kept).
// `spare`, when given, is a file that is never removed. `output`, when
// given, is the name of the output the temporaries are for: a temporary that
// is its output's second name (a writer that published by a hard link was
// killed before it unlinked the old name) goes too, since the output keeps
// the data. Closing the descriptors at the end drops the locks.
inline std::vector<Leftover> remove_leftovers(int folder, std::span<const std::string> names, const struct stat* spare,
                                              const char* output, const QuietRule& rule,
                                              const std::function<bool()>& stop = {}) {
  std::vector<Leftover> found(names.size(), Leftover::kept);
  std::vector<LockedLeftover> locked(names.size());
  std::vector<Watched> watched;
  std::vector<std::size_t> watched_index;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (const std::optional<Leftover> verdict = lock_leftover(folder, names[i].c_str(), spare, output, locked[i])) {
      found[i] = *verdict;
      continue;
    }
    watched.push_back({locked[i].file.get()});
    watched_index.push_back(i);
  }
  watch_quiet(watched, rule, stop);
  for (std::size_t k = 0; k < watched.size(); ++k) {
    const std::size_t i = watched_index[k];
    const LockedLeftover& file = locked[i];
    if (!watched[k].quiet) {
      if (watched[k].error != 0)
        found[i] = Leftover::kept;
      else
        found[i] = watched[k].touched ? Leftover::touched : Leftover::held;
      continue;
    }
    // Under the lock: still the output's second name, and the output still it.
    if (file.output_name && !still_named(folder, output, file.opened)) continue;
    found[i] = unlink_if_still_named(folder, names[i].c_str(), file.opened) ? Leftover::removed : Leftover::kept;
  }
  return found;
}

// The same for one file.
inline Leftover remove_leftover(int folder, const char* name, const struct stat* spare, const char* output,
                                const QuietRule& rule, const std::function<bool()>& stop = {}) {
  const std::string names[] = {name};
  return remove_leftovers(folder, names, spare, output, rule, stop).front();
}

// What freeing a temporary's name for a new run found there.
enum class LeftoverName {
  absent,   // nothing by that name
  removed,  // the name is gone; what it named is as it was
  held,     // a live writer holds the file
  folder,   // a folder, which stays
  spared,   // the file to spare, which stays
  unknown,  // a file of another user that cannot be opened to look for a writer
  failed,   // a look, lock or unlink failed: `error`
};

struct NameSwept {
  LeftoverName found = LeftoverName::absent;
  int error = 0;
};

// Unlinks `name` in `folder` while it still holds the file whose stat is
// `named`: nothing when the name changed hands meanwhile, to be looked at
// again.
inline std::optional<NameSwept> unlink_swept_name(int folder, const char* name, const struct stat& named) {
  if (!still_named(folder, name, named)) return std::nullopt;
  if (::unlinkat(folder, name, 0) == 0) return NameSwept{LeftoverName::removed};
  if (errno == ENOENT) return std::nullopt;
  return NameSwept{LeftoverName::failed, errno};
}

// Frees `name` in `folder` for a writer that makes its temporary anew there
// and never opens an old one: whatever the name holds loses it, unless it is
// a folder, `spare` (when given), or a file a live writer holds. Only the name
// goes: the data behind a second name, or behind a link, stays as it was.
// A writer only ever makes a regular file, so nothing else is opened (a FIFO
// would wake whoever waits on its other end). A regular file is opened,
// never truncated nor written, to try its lock: for writing, which an
// exclusive flock on a network share needs; else for reading, where a shared
// lock tells a live writer's exclusive one just the same. A file whose lock
// is had goes only once it is quiet as `rule` says. A file that cannot be
// opened at all is a writer's only if another user made it (a writer can
// always open its own file). A busy lock is waited for as lock_briefly says,
// `stop` ending that wait and the watch.
inline NameSwept remove_leftover_name(int folder, const char* name, const struct stat* spare = nullptr,
                                      const std::function<bool()>& stop = {}, const QuietRule& rule = kQuietWatched) {
  const auto failed = [](int err) { return NameSwept{LeftoverName::failed, err}; };
  // Each turn starts again from a look: the name may change hands meanwhile.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat listed {};
    if (::fstatat(folder, name, &listed, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? NameSwept{} : failed(errno);
    if (S_ISDIR(listed.st_mode)) return {LeftoverName::folder};
    if (spare != nullptr && same_file(listed, *spare)) return {LeftoverName::spared};
    if (!S_ISREG(listed.st_mode)) {
      if (const std::optional<NameSwept> done = unlink_swept_name(folder, name, listed)) return *done;
      continue;
    }
    constexpr int kLook = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int operation = LOCK_EX;
    Descriptor file(::openat(folder, name, O_WRONLY | kLook));
    if (!file) {
      // Gone, or something else put there: look again.
      if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;
      operation = LOCK_SH;
      file.reset(::openat(folder, name, O_RDONLY | kLook));
    }
    if (!file) {
      const int err = errno;
      if (err == ENOENT || err == ELOOP || err == ENXIO) continue;
      if (err != EACCES && err != EPERM) return failed(err);
      if (listed.st_uid != ::geteuid()) return {LeftoverName::unknown, err};
      if (const std::optional<NameSwept> done = unlink_swept_name(folder, name, listed)) return *done;
      continue;
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return failed(errno);
    if (!same_file(opened, listed)) continue;
    if (const int err = lock_briefly(file.get(), operation, stop); err != 0)
      return err == EWOULDBLOCK ? NameSwept{LeftoverName::held} : failed(err);
    Watched watched[] = {{file.get()}};
    watch_quiet(watched, rule, stop);
    if (!watched[0].quiet) return watched[0].error == 0 ? NameSwept{LeftoverName::held} : failed(watched[0].error);
    // Under the lock, and only while the name still holds this file.
    if (const std::optional<NameSwept> done = unlink_swept_name(folder, name, opened)) return *done;
  }
  // The name changed hands at every look: other writers are at work on it.
  return {LeftoverName::held};
}

}  // namespace kestrune
