// Putting a finished temporary in its output's place without ever replacing
// a file that is not ours to replace. Compress and export both publish
// through it, inside the output's folder as they opened it: a run whose
// folder was moved publishes into the folder where it now is. Linux and
// glibc: renameat2, O_PATH and /proc/self/fd.
//
// Where the file system has flagged renames (RENAME_NOREPLACE,
// RENAME_EXCHANGE) the kernel refuses or swaps in one step. Where it has
// hard links instead, a link refuses a taken name just the same. Where it has
// neither (exFAT through exfat-fuse, other FUSE mounts of cards, network and
// cloud storage), the name is looked at just before a plain rename: between
// the look and the rename a file put there would be replaced. The kernel's
// exfat takes RENAME_NOREPLACE but not RENAME_EXCHANGE, so there a file is
// published onto a free name in one step and replaces its start file by the
// look and the rename. The caller holds its temporary open and locked
// throughout, so no other writer of ours takes it over meanwhile, and the
// temporary's name is known by that descriptor, not by its number alone:
// sshfs and CIFS without server inode numbers show two names of one file
// with two numbers, and sshfs shows a file moved onto a name with the number
// of the one it replaced. Just before the move the temporary's name must
// still hold the writer's own file, as recorded when it was made and as its
// descriptor shows it (see OwnFile), else nothing is moved: the caller stops
// touching its file (common/heartbeat.hpp) before, since the look compares
// its modification time.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/file_identity.hpp"

namespace kestrune {

// The file at an output's name when a run began (the name itself: a link
// there is not followed), held open so that its number cannot be given to
// another file while the run lasts: a file deleted and made again gets a new
// number then, and is told apart. A regular file is held by a real read-only
// open: bindfs and fuse2fs never hear of an O_PATH descriptor, and would
// give a deleted file's number to the next file made. What is not a regular
// file (a link, a FIFO, a device: never opened for real) or cannot be read
// is held by O_PATH. It is replaced only while unchanged: the kind, number,
// size, modification and change times are compared, and a link's text.
// What no look can see: a save that keeps all of these (a file system with
// coarse times, written twice within one tick to the same size), and a
// FUSE mount that shows a number it has cached for a file changed beneath it.
class StartFile {
 public:
  StartFile() = default;
  // What is at `name` in `folder` now: nothing, or that file, held. Fails
  // with the errno of a look that found neither.
  static std::expected<StartFile, int> find(int folder, const std::string& name);

  bool present() const { return static_cast<bool>(held_); }
  // Whether `name` in `folder`, whose lstat is `named`, is this file as it
  // was found.
  bool is(int folder, const std::string& name, const struct stat& named) const {
    return matches(folder, name, named, false);
  }
  // The same once a rename of ours has moved it, which moves its change time.
  bool is_swapped(int folder, const std::string& name, const struct stat& named) const {
    return matches(folder, name, named, true);
  }
  // A sweep of ours removed a second name of it, which moves its change
  // time: taken as `name` in `folder` shows it now, if it is otherwise as it
  // was found. Anything else there keeps the record as it was, and is refused.
  void swept(int folder, const std::string& name);

 private:
  // Holds a regular file by a read-only open instead, where it can be read.
  void hold_open();
  bool matches(int folder, const std::string& name, const struct stat& named, bool renamed) const;

  Descriptor held_;
  struct stat stat_ {};
  std::string link_text_;
};

struct PublishFailure {
  enum class Kind {
    taken,      // another file is at the output; it is as it was
    failed,     // the move failed (`error`); the temporary is where it was
    displaced,  // a file put at the output meanwhile could not go back: it is at `kept`
    replaced,   // the temporary's name holds another file now, which stays
    vanished,   // nothing is at the temporary's name any more
  };
  Kind kind = Kind::failed;
  int error = 0;
  std::string kept;     // the displaced file's name in the folder
  std::string message;  // ready to show
};

using Published = std::expected<void, PublishFailure>;

// "<shown> 已經存在，不覆寫": the refusal of a taken output, for every command.
inline std::string already_exists_text(std::string_view shown) { return std::string(shown) + " 已經存在，不覆寫"; }

// Whether a rename's failure says only that the file system does not take
// its flags (RENAME_NOREPLACE, RENAME_EXCHANGE), so that another way is due.
inline bool rename_flags_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// The calls that publishing makes, each between names of one folder, and
// that file systems lack or answer in their own way; tests take them away or
// change the answers.
struct PublishCalls {
  std::function<int(int folder, const char* from, const char* to, unsigned flags)> rename2 =
      [](int folder, const char* from, const char* to, unsigned flags) {
        return ::renameat2(folder, from, folder, to, flags);
      };
  std::function<int(int folder, const char* from, const char* to)> link =
      [](int folder, const char* from, const char* to) { return ::linkat(folder, from, folder, to, 0); };
  // What a name holds, as the file system shows it.
  std::function<int(int folder, const char* name, struct stat* named)> lstat = [](int folder, const char* name,
                                                                                  struct stat* named) {
    return ::fstatat(folder, name, named, AT_SYMLINK_NOFOLLOW);
  };
  // What an open descriptor shows (bindfs: whatever its name holds now).
  std::function<int(int fd, struct stat* opened)> fstat = [](int fd, struct stat* opened) {
    return ::fstat(fd, opened);
  };
};

// The failure of a run whose temporary's name holds another file by the end.
inline constexpr std::string_view kTemporaryReplacedText = "暫存檔被換掉了";
// The failure of a run whose temporary's name holds nothing by the end
// (another program moved or removed it), its folder still there.
inline constexpr std::string_view kTemporaryVanishedText = "暫存檔不見了（被別的程式移走或刪除）";

// Whether `temp` in `folder` still holds the writer's file `own`: the file
// recorded when it was made (same_file) and the one its descriptor shows
// (shows_file), as `calls` looks at them; fails with the errno of a look
// that found nothing there. The writer must not be touching its file.
std::expected<bool, int> holds_own_file(int folder, const std::string& temp, const OwnFile& own,
                                        const PublishCalls& calls = {});

// Opens the output's folder (`path`) once for a run, which then makes,
// publishes and removes its files inside it: a folder moved meanwhile takes
// the run with it. A folder that may be searched and written but not read is
// held by O_PATH, which every name call takes; it cannot be listed (nor its
// leftovers swept) then, nor synced. Fails with the errno.
std::expected<Descriptor, int> open_output_folder(const std::string& path);

// Where a displaced file goes when it cannot go back: "<output>.<tag>.kept",
// a name that no sweep of temporaries touches.
inline constexpr std::string_view kKeptSuffix = ".kept";

// Moves `temp` (which the caller made and holds open and locked as `own`)
// to `output` unless something is there; both are names in `folder` (an
// open folder, or AT_FDCWD for paths). `shown` is the output as messages
// name it. A `temp` that holds another file than `own` is refused
// (PublishFailure::replaced) and stays; one that holds nothing fails as
// PublishFailure::vanished. Where the move is a link, the temporary's name
// is removed afterwards while it still holds `own`; a name that holds
// another file by then stays.
Published publish_new(int folder, const std::string& temp, const OwnFile& own, const std::string& output,
                      const std::string& shown, const PublishCalls& calls = {});

// The same, except that the file found at the output when the run began
// (`start`, if present) is replaced while it is unchanged. Any other file
// that took the name meanwhile, or the start file changed, stays: it is
// refused by a look first, and one that comes after the look is swapped back
// at once. If that cannot be, it goes to a kept name of its own
// (PublishFailure::displaced) and the temporary's name is left empty.
Published publish_replacing(int folder, const std::string& temp, const OwnFile& own, const std::string& output,
                            const StartFile& start, const std::string& shown, const PublishCalls& calls = {});

}  // namespace kestrune
