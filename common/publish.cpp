#include "common/publish.hpp"

#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <optional>
#include <random>

#include "common/temporary_names.hpp"

namespace kestrune {

namespace {

std::string error_text(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// The errors of a link on a file system without hard links (exFAT and FAT
// say EPERM).
bool lacks_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

PublishFailure taken(const std::string& shown) {
  return {PublishFailure::Kind::taken, EEXIST, {}, shown + " 已經存在，不覆寫"};
}

PublishFailure failed(int err) {
  return {PublishFailure::Kind::failed, err, {}, "無法把暫存檔改名為輸出檔：" + error_text(err)};
}

// `path` as messages show it, when it is the output's path with something
// after it.
std::string shown_beside(const std::string& path, const std::string& output, const std::string& shown) {
  return path.starts_with(output) ? shown + path.substr(output.size()) : path;
}

bool lstat_is(const std::string& path, struct stat& named) { return ::lstat(path.c_str(), &named) == 0; }

// Moves `from` to `to` unless something is at `to`: 0, EEXIST, or the errno
// of the failure. What each file system offers is tried in turn.
int move_no_replace(const std::string& from, const std::string& to, const PublishCalls& calls) {
  if (calls.rename2(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (!rename_flags_unsupported(err)) return err;
  if (calls.link(from.c_str(), to.c_str()) == 0) {
    // The old name goes only while both names hold one file. Killed before
    // the unlink, the temporary is a second name of the output, which the
    // next sweep removes.
    struct stat at_from {
    }, at_to{};
    if (lstat_is(from, at_from) && lstat_is(to, at_to) && same_file(at_from, at_to)) ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (!lacks_links(err)) return err;
  // The last resort: a file that takes the name between this look and the
  // rename is replaced.
  struct stat there {};
  if (lstat_is(to, there)) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A displaced file that cannot go back goes to "<output>.<tag>.kept".
// Returns its path, or nothing with errno set.
std::optional<std::string> move_to_kept(const std::string& from, const std::string& output, const PublishCalls& calls) {
  namespace names = temporary_names;
  std::random_device seed;
  std::mt19937_64 random(seed());
  int err = EEXIST;
  for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
    std::string kept = output + ".";
    kept.append(names::random_tag(random)).append(kKeptSuffix);
    err = move_no_replace(from, kept, calls);
    if (err == 0) return kept;
  }
  errno = err;
  return std::nullopt;
}

// The swap has put the temporary at the output and whatever was there under
// the temporary's name: the start file is removed; any other file goes back
// at once, since a sweep of temporaries would remove it there.
Published settle_swap(const std::string& temp, const std::string& output, const StartFile& start,
                      const std::string& shown, const PublishCalls& calls) {
  struct stat displaced {};
  if (lstat_is(temp, displaced) && start.is(displaced)) {
    ::unlink(temp.c_str());
    return {};
  }
  if (calls.rename2(temp.c_str(), output.c_str(), RENAME_EXCHANGE) == 0) return std::unexpected(taken(shown));
  // The output's name was emptied meanwhile: the file goes back under it.
  if (move_no_replace(temp, output, calls) == 0) return std::unexpected(taken(shown));
  if (const std::optional<std::string> kept = move_to_kept(temp, output, calls))
    return std::unexpected(PublishFailure{
        PublishFailure::Kind::displaced, EEXIST, *kept,
        shown + " 在寫入時換成了別的檔案，換不回去：那個檔案已移到 " + shown_beside(*kept, output, shown)});
  const int err = errno;
  return std::unexpected(PublishFailure{PublishFailure::Kind::displaced, err, temp,
                                        shown + " 在寫入時換成了別的檔案，換不回去也移不開（" + error_text(err) +
                                            "）：那個檔案現在叫 " + shown_beside(temp, output, shown)});
}

}  // namespace

bool rename_flags_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

std::expected<StartFile, int> StartFile::find(const std::string& path) {
  StartFile start;
  // O_PATH opens links, FIFOs and devices alike without touching them.
  start.held_.reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!start.held_) {
    if (errno == ENOENT) return start;
    return std::unexpected(errno);
  }
  if (::fstat(start.held_.get(), &start.stat_) != 0) return std::unexpected(errno);
  return start;
}

bool StartFile::is(const struct stat& named) const { return present() && same_file(stat_, named); }

Published publish_new(const std::string& temp, const std::string& output, const std::string& shown,
                      const PublishCalls& calls) {
  const int err = move_no_replace(temp, output, calls);
  if (err == EEXIST) return std::unexpected(taken(shown));
  if (err != 0) return std::unexpected(failed(err));
  return {};
}

Published publish_replacing(const std::string& temp, const std::string& output, const StartFile& start,
                            const std::string& shown, const PublishCalls& calls) {
  if (!start.present()) return publish_new(temp, output, shown, calls);
  struct stat now {};
  if (!lstat_is(output, now)) {
    // Removed meanwhile: nothing is replaced then.
    if (errno == ENOENT) return publish_new(temp, output, shown, calls);
    return std::unexpected(failed(errno));
  }
  // A file that took the name during the run is refused before anything
  // moves; only one that comes in the moment before the swap is ever moved.
  if (!start.is(now)) return std::unexpected(taken(shown));
  if (calls.rename2(temp.c_str(), output.c_str(), RENAME_EXCHANGE) == 0)
    return settle_swap(temp, output, start, shown, calls);
  const int err = errno;
  if (err == ENOENT && lstat_is(temp, now)) return publish_new(temp, output, shown, calls);
  if (!rename_flags_unsupported(err)) return std::unexpected(failed(err));
  // The last resort: a file that takes the name between this look and the
  // rename is replaced.
  if (!lstat_is(output, now)) {
    if (errno == ENOENT) return publish_new(temp, output, shown, calls);
    return std::unexpected(failed(errno));
  }
  if (!start.is(now)) return std::unexpected(taken(shown));
  if (::rename(temp.c_str(), output.c_str()) != 0) return std::unexpected(failed(errno));
  return {};
}

}  // namespace kestrune
