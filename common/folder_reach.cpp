#include "common/folder_reach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/file_identity.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

bool gone_error(int err) { return err == ENOENT || err == ESTALE; }

// What /proc says of the open folder: its path, " (deleted)" after it once
// it is removed.
std::optional<std::string> proc_link(int folder) {
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  std::expected<std::string, int> text = link_text(AT_FDCWD, link.c_str());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

bool folder_gone(int folder, int err) {
  if (!gone_error(err) && err != ENOTDIR) return false;
  struct stat info {};
  // A FUSE mount looks the folder up by its old path, which leads nowhere.
  if (::fstat(folder, &info) != 0) return gone_error(errno);
  if (info.st_nlink == 0) return true;
  if (::fstatat(folder, ".", &info, 0) != 0) return gone_error(errno);
  // A FUSE mount may still show a removed folder's old times and links; the
  // kernel then marks its path " (deleted)". A folder whose own name ends so
  // is still found at that path.
  const std::optional<std::string> text = proc_link(folder);
  if (!text || !text->ends_with(kDeleted)) return false;
  struct stat found {};
  return ::stat(text->c_str(), &found) != 0 || !same_file(found, info);
}

}  // namespace kestrune
