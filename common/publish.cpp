#include "common/publish.hpp"

#include <fcntl.h>
#include <string.h>

#include <cerrno>

#include "common/system_error_text.hpp"
#include "common/temporary_names.hpp"

namespace kestrune {

namespace {

// The errors of a link on a file system without hard links (exFAT and FAT
// say EPERM).
bool lacks_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

PublishFailure taken(const std::string& shown) {
  return {PublishFailure::Kind::taken, EEXIST, {}, already_exists_text(shown)};
}

PublishFailure failed(int err) {
  return {PublishFailure::Kind::failed, err, {}, "無法把暫存檔改名為輸出檔：" + system_error_text(err)};
}

// `path` as messages show it, when it is the output's path with something
// after it.
std::string shown_beside(const std::string& path, const std::string& output, const std::string& shown) {
  return path.starts_with(output) ? shown + path.substr(output.size()) : path;
}

bool lstat_is(const PublishCalls& calls, int folder, const std::string& name, struct stat& named) {
  return calls.lstat(folder, name.c_str(), &named) == 0;
}

// Whether `named`, a look at a name, shows the file `moved`: the file
// looked at through its descriptor (`opened`), and, where it is a run's own
// file, as recorded when it was made.
struct Moved {
  struct stat opened {};
  const struct stat* made = nullptr;
  bool shown_by(const struct stat& named) const {
    return shows_file(named, opened) && (made == nullptr || same_file(named, *made));
  }
};

// Moves `from`, the file `moved`, to `to` unless something is at `to`: 0,
// EEXIST, or the errno of the failure. What each file system offers is tried
// in turn.
int move_no_replace(int folder, const std::string& from, const Moved& moved, const std::string& to,
                    const PublishCalls& calls) {
  if (calls.rename2(folder, from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (!rename_flags_unsupported(err)) return err;
  if (calls.link(folder, from.c_str(), to.c_str()) == 0) {
    // The old name goes while it still holds the file moved. It is known by
    // the writer's descriptor, not by the new name: sshfs shows the two names
    // of one file with two numbers. Killed before the unlink, the temporary
    // is a second name of the output, which the next sweep removes.
    struct stat named {};
    if (lstat_is(calls, folder, from, named) && moved.shown_by(named)) ::unlinkat(folder, from.c_str(), 0);
    return 0;
  }
  err = errno;
  if (!lacks_links(err)) return err;
  // The last resort: a file that takes the name between this look and the
  // rename is replaced.
  struct stat there {};
  if (lstat_is(calls, folder, to, there)) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

// A displaced file (`moved`, at `from`) that cannot go back goes to
// "<output>.<tag>.kept": its path, or the errno of the failure.
std::expected<std::string, int> move_to_kept(int folder, const std::string& from, const Moved& moved,
                                             const std::string& output, const PublishCalls& calls) {
  int err = EEXIST;
  for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
    std::string kept = output + ".";
    kept.append(temporary_names::random_tag()).append(kKeptSuffix);
    err = move_no_replace(folder, from, moved, kept, calls);
    if (err == 0) return kept;
  }
  return std::unexpected(err);
}

// The swap has put the temporary at the output and whatever was there under
// the temporary's name: the start file is removed; any other file goes back
// at once, since a sweep of temporaries would remove it there.
Published settle_swap(int folder, const std::string& temp, const std::string& output, const StartFile& start,
                      const std::string& shown, const PublishCalls& calls) {
  struct stat displaced {};
  if (lstat_is(calls, folder, temp, displaced) && start.is_swapped(folder, temp, displaced)) {
    ::unlinkat(folder, temp.c_str(), 0);
    return {};
  }
  if (calls.rename2(folder, temp.c_str(), output.c_str(), RENAME_EXCHANGE) == 0) return std::unexpected(taken(shown));
  // The output's name was emptied meanwhile: the file goes back under it.
  const Moved back{displaced};
  if (move_no_replace(folder, temp, back, output, calls) == 0) return std::unexpected(taken(shown));
  const std::expected<std::string, int> kept = move_to_kept(folder, temp, back, output, calls);
  if (kept)
    return std::unexpected(PublishFailure{
        PublishFailure::Kind::displaced, EEXIST, *kept,
        shown + " 在寫入時換成了別的檔案，換不回去：那個檔案已移到 " + shown_beside(*kept, output, shown)});
  const int err = kept.error();
  return std::unexpected(PublishFailure{PublishFailure::Kind::displaced, err, temp,
                                        shown + " 在寫入時換成了別的檔案，換不回去也移不開（" + system_error_text(err) +
                                            "）：那個檔案現在叫 " + shown_beside(temp, output, shown)});
}

// publish_new once the temporary's name is known to hold the writer's file.
Published move_new(int folder, const std::string& temp, const OwnFile& own, const std::string& output,
                   const std::string& shown, const PublishCalls& calls) {
  Moved ours{{}, &own.made};
  if (calls.fstat(own.fd, &ours.opened) != 0) return std::unexpected(failed(errno));
  const int err = move_no_replace(folder, temp, ours, output, calls);
  if (err == EEXIST) return std::unexpected(taken(shown));
  if (err != 0) return std::unexpected(failed(err));
  return {};
}

}  // namespace

std::expected<StartFile, int> StartFile::find(int folder, const std::string& name) {
  StartFile start;
  // O_PATH opens links, FIFOs and devices alike without touching them.
  start.held_.reset(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!start.held_) {
    if (errno == ENOENT) return start;
    return std::unexpected(errno);
  }
  if (::fstat(start.held_.get(), &start.stat_) != 0) return std::unexpected(errno);
  if (S_ISREG(start.stat_.st_mode)) start.hold_open();
  if (S_ISLNK(start.stat_.st_mode)) {
    // The empty name reads the link the descriptor holds.
    std::expected<std::string, int> text = link_text(start.held_.get(), "");
    if (!text) return std::unexpected(text.error());
    start.link_text_ = std::move(*text);
  }
  return start;
}

void StartFile::hold_open() {
  // Opened again through the held descriptor, so that only the file already
  // found and checked to be regular is opened for real. Where that cannot be
  // (unreadable, no /proc), the O_PATH descriptor stays.
  const std::string held = "/proc/self/fd/" + std::to_string(held_.get());
  Descriptor opened(::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat now {};
  if (opened && ::fstat(opened.get(), &now) == 0 && same_file(now, stat_)) held_ = std::move(opened);
}

void StartFile::swept(int folder, const std::string& name) {
  struct stat now {};
  if (!present() || ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (is_swapped(folder, name, now)) stat_.st_ctim = now.st_ctim;
}

bool StartFile::matches(int folder, const std::string& name, const struct stat& named, bool renamed) const {
  if (!present() || !same_file(stat_, named)) return false;
  // A save in place keeps the number but not the size or the modification
  // time; one that puts the old time back still moves the change time,
  // which only a rename of ours may have moved since.
  if (named.st_size != stat_.st_size || !same_time(named.st_mtim, stat_.st_mtim)) return false;
  if (!renamed && !same_time(named.st_ctim, stat_.st_ctim)) return false;
  if (!S_ISLNK(named.st_mode)) return true;
  const std::expected<std::string, int> text = link_text(folder, name.c_str());
  return text && *text == link_text_;
}

std::expected<bool, int> holds_own_file(int folder, const std::string& temp, const OwnFile& own,
                                        const PublishCalls& calls) {
  struct stat opened {
  }, named{};
  if (calls.fstat(own.fd, &opened) != 0) return std::unexpected(errno);
  if (!lstat_is(calls, folder, temp, named)) return std::unexpected(errno);
  return S_ISREG(named.st_mode) && same_file(named, own.made) && shows_file(named, opened);
}

std::expected<Descriptor, int> open_output_folder(const std::string& path) {
  Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder && errno == EACCES) folder.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  return folder;
}

Published publish_new(int folder, const std::string& temp, const OwnFile& own, const std::string& output,
                      const std::string& shown, const PublishCalls& calls) {
  return publish_replacing(folder, temp, own, output, StartFile{}, shown, calls);
}

Published publish_replacing(int folder, const std::string& temp, const OwnFile& own, const std::string& output,
                            const StartFile& start, const std::string& shown, const PublishCalls& calls) {
  // Nothing is moved unless the temporary's name still holds the writer's file.
  const std::expected<bool, int> ours = holds_own_file(folder, temp, own, calls);
  if (!ours && ours.error() == ENOENT)
    return std::unexpected(
        PublishFailure{PublishFailure::Kind::vanished, ENOENT, {}, std::string(kTemporaryVanishedText)});
  if (!ours) return std::unexpected(failed(ours.error()));
  if (!*ours)
    return std::unexpected(
        PublishFailure{PublishFailure::Kind::replaced, EEXIST, {}, std::string(kTemporaryReplacedText)});
  if (!start.present()) return move_new(folder, temp, own, output, shown, calls);
  struct stat now {};
  if (!lstat_is(calls, folder, output, now)) {
    // Removed meanwhile: nothing is replaced then.
    if (errno == ENOENT) return move_new(folder, temp, own, output, shown, calls);
    return std::unexpected(failed(errno));
  }
  // A file that took the name during the run, or the start file changed
  // since, is refused before anything moves; only a change in the moment
  // before the swap is ever moved.
  if (!start.is(folder, output, now)) return std::unexpected(taken(shown));
  if (calls.rename2(folder, temp.c_str(), output.c_str(), RENAME_EXCHANGE) == 0)
    return settle_swap(folder, temp, output, start, shown, calls);
  const int err = errno;
  if (err == ENOENT && lstat_is(calls, folder, temp, now)) return move_new(folder, temp, own, output, shown, calls);
  if (!rename_flags_unsupported(err)) return std::unexpected(failed(err));
  // The last resort: a file that takes the name between this look and the
  // rename is replaced.
  if (!lstat_is(calls, folder, output, now)) {
    if (errno == ENOENT) return move_new(folder, temp, own, output, shown, calls);
    return std::unexpected(failed(errno));
  }
  if (!start.is(folder, output, now)) return std::unexpected(taken(shown));
  if (::renameat(folder, temp.c_str(), folder, output.c_str()) != 0) return std::unexpected(failed(errno));
  return {};
}

}  // namespace kestrune
