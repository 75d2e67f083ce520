// Raw image files in the client's work directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <vector>

#include "common/file_identity.hpp"
#include "common/preview_image_names.hpp"
#include "common/publish.hpp"
#include "quenby/src/events.hpp"
#include "quenby/src/serve_images.hpp"

namespace serve {

namespace {

// The directory `out_dir` names, spelled without "." and ".." (taken by
// name) or repeated separators: "/w/link/." and "/w/link/x/.." both name
// /w/link, so a link there is refused however it is written.
std::string lexical_directory(std::string_view out_dir) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= out_dir.size()) {
    std::size_t end = out_dir.find('/', start);
    if (end == std::string_view::npos) end = out_dir.size();
    const std::string_view part = out_dir.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string directory;
  for (const std::string_view part : parts) {
    directory.push_back('/');
    directory.append(part);
  }
  return directory.empty() ? "/" : directory;
}

using kestrune::Descriptor;
using kestrune::still_named;
using kestrune::unlink_if_still_named;
namespace image_names = kestrune::preview_image_names;

// How many fresh temporary names a write tries before it gives up, and how
// often a publish tries again when the name comes and goes under it.
constexpr int kNameAttempts = 64;
constexpr int kPublishAttempts = 8;

std::unexpected<std::string> because(int err) { return std::unexpected(marlet::system_error_text(err)); }

// Nothing or a regular file under `name`, else why not.
std::expected<void, std::string> regular_or_missing(int folder, const char* name) {
  struct stat existing {};
  if (::fstatat(folder, name, &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return because(errno);
  }
  if (!S_ISREG(existing.st_mode)) return std::unexpected("不是一般檔案");
  return {};
}

// The directory the client made for us, open: never one we create, never
// one a link leads to.
std::expected<Descriptor, std::string> open_out_dir(const std::string& out_dir) {
  if (!out_dir.starts_with('/')) return std::unexpected("out_dir 必須是既有目錄的絕對路徑");
  // The final component is opened without following a link (a trailing
  // slash or "/." would make the kernel follow it), and the spelling given
  // must lead to the same directory: a ".." after a link leads elsewhere.
  const std::string directory = lexical_directory(out_dir);
  Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return because(errno);
  struct stat opened {
  }, given{};
  if (::fstat(folder.get(), &opened) != 0 || ::stat(out_dir.c_str(), &given) != 0) return because(errno);
  if (!kestrune::same_file(opened, given)) return std::unexpected("out_dir 經過符號連結後指向別的目錄");
  return folder;
}

// Writes `bytes` whole into `file` and closes it. The test seam's `fault`
// stops it half way, as a full disk would.
std::expected<void, std::string> write_whole(Descriptor file, std::span<const std::uint8_t> bytes, int fault) {
  const std::span<const std::uint8_t> part = fault != 0 ? bytes.first(bytes.size() / 2) : bytes;
  for (std::size_t done = 0; done < part.size();) {
    const ssize_t wrote = ::write(file.get(), part.data() + done, part.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return because(errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (fault != 0) return because(fault);
  // A deferred write error may show only at the close. No sync: a preview
  // image is of no use after a crash, and the rename alone keeps a reader
  // from seeing it half written.
  if (::close(file.release()) != 0) return because(errno);
  return {};
}

}  // namespace

ImageFiles::ImageFiles() = default;

ImageFiles::~ImageFiles() {
  for (const Image& image : staged_) remove_temporary(image);
  for (Image& image : published_) drop_earlier(image);
  return_waiting(RequestState::settled);
}

void ImageFiles::set_write_fault_testonly(std::function<int(std::string_view name)> fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

void ImageFiles::refuse_rename_flags_testonly(int err) {
  std::lock_guard lock(mutex_);
  refused_flags_ = err;
}

void ImageFiles::set_rename_fault_testonly(std::function<int(std::string_view from, std::string_view to)> fault) {
  std::lock_guard lock(mutex_);
  rename_fault_ = std::move(fault);
}

marlet::Result<std::string> ImageFiles::write(const std::string& out_dir, std::string_view name,
                                              std::span<const std::uint8_t> bytes) {
  std::string path = out_dir;
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
  Image image;
  image.name = name;
  image.shown = quenby::lossy_utf8(path);
  std::string shown = image.shown;
  if (std::expected<void, Reason> written = write_image(out_dir, std::move(image), bytes); !written)
    return marlet::fail("無法寫入 {}：{}", shown, written.error());
  return shown;
}

std::expected<void, ImageFiles::Reason> ImageFiles::write_image(const std::string& out_dir, Image image,
                                                                std::span<const std::uint8_t> bytes) {
  if (out_dir.find('\0') != std::string::npos || image.name.find('\0') != std::string::npos)
    return std::unexpected("路徑含有 NUL 字元");
  image.folder = MARLET_TRY(open_out_dir(out_dir));
  // A link, FIFO or directory under the name is refused before any work:
  // the publish would only fail there.
  MARLET_TRY(regular_or_missing(image.folder.get(), image.name.c_str()));
  Descriptor file = MARLET_TRY(make_temporary(image));
  std::expected<void, Reason> filled = write_whole(std::move(file), bytes, fault_for(image.name));
  finish(std::move(image), filled.has_value());
  return filled;
}

// Made and listed as unfinished in one step, so that no file of an abandoned
// request escapes the list.
std::expected<Descriptor, ImageFiles::Reason> ImageFiles::make_temporary(Image& image) {
  const int folder = image.folder.get();
  std::lock_guard lock(mutex_);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = image_names::temporary_name(image.name, image_names::random_tag());
    Descriptor file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno == EEXIST) continue;
    if (!file) return because(errno);
    if (::fstat(file.get(), &image.made) != 0) {
      const int err = errno;
      ::unlinkat(folder, temporary.c_str(), 0);
      return because(err);
    }
    unfinished_.push_back({folder, temporary, image.made});
    image.temporary = std::move(temporary);
    return file;
  }
  return because(EEXIST);
}

// Off the unfinished list while the folder is still open, in one step with
// joining the staged images when whole: an abandon sees it in one list or
// the other. A write that did not finish takes its part-written file with it.
void ImageFiles::finish(Image&& image, bool whole) {
  std::lock_guard lock(mutex_);
  std::erase_if(unfinished_, [&](const Unfinished& file) {
    return file.folder == image.folder.get() && file.temporary == image.temporary;
  });
  if (!whole) {
    remove_temporary(image);
    return;
  }
  try {
    staged_.push_back(std::move(image));
  } catch (...) {
    remove_temporary(image);  // no room to stage it: untouched, and not left behind
    throw;
  }
}

int ImageFiles::fault_for(std::string_view name) {
  std::lock_guard lock(mutex_);
  return fault_ ? fault_(name) : 0;
}

int ImageFiles::rename_at(int folder, const char* from, const char* to, unsigned flags) const {
  if (flags != 0 && refused_flags_ != 0) {
    errno = refused_flags_;
    return -1;
  }
  if (const int err = rename_fault_ ? rename_fault_(from, to) : 0; err != 0) {
    errno = err;
    return -1;
  }
  return ::renameat2(folder, from, folder, to, flags);
}

marlet::Status ImageFiles::publish_one(Image& image) {
  auto refuse = [&](std::string_view reason) { return marlet::fail("無法寫入 {}：{}", image.shown, reason); };
  const int folder = image.folder.get();
  const char* name = image.name.c_str();
  const char* temporary = image.temporary.c_str();
  if (!still_named(folder, temporary, image.made)) return refuse("寫好的暫存檔不見了");
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    if (auto free = regular_or_missing(folder, name); !free) return refuse(free.error());
    // Swapped rather than renamed over, so that the earlier image can come
    // back while the request may still fail.
    if (rename_at(folder, temporary, name, RENAME_EXCHANGE) == 0) {
      image.replaced = ::fstatat(folder, temporary, &image.earlier, AT_SYMLINK_NOFOLLOW) == 0;
      image.aside = image.temporary;
      return {};
    }
    if (errno == ENOENT) {
      if (rename_at(folder, temporary, name, RENAME_NOREPLACE) == 0) return {};
      if (errno == EEXIST) continue;  // an image came meanwhile: swap with it
    }
    if (!kestrune::rename_flags_unsupported(errno)) return refuse(marlet::system_error_text(errno));
    return publish_without_swap(image);
  }
  return refuse(marlet::system_error_text(EEXIST));
}

// A file system that cannot swap: the earlier image steps aside under a
// temporary name of its own, from where it can still come back, and ours
// takes the name, which holds nothing in between.
marlet::Status ImageFiles::publish_without_swap(Image& image) {
  const int folder = image.folder.get();
  if (std::expected<void, int> aside = step_aside(image); !aside)
    return marlet::fail("無法寫入 {}：{}", image.shown, marlet::system_error_text(aside.error()));
  if (rename_at(folder, image.temporary.c_str(), image.name.c_str()) == 0) return {};
  const int err = errno;
  // An earlier image that cannot come back either waits under its temporary
  // name: publish() hands it on.
  if (image.replaced && put_back(image)) image.replaced = false;
  return marlet::fail("無法寫入 {}：{}", image.shown, marlet::system_error_text(err));
}

// Moves what is under the image's name, if anything, to a fresh temporary
// name, where it waits as the earlier image.
std::expected<void, int> ImageFiles::step_aside(Image& image) {
  const int folder = image.folder.get();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    struct stat earlier {};
    if (::fstatat(folder, image.name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(errno);
    }
    std::string aside = image_names::temporary_name(image.name, image_names::random_tag());
    // Without flags a rename replaces whatever has the name: it goes only
    // to a name found free.
    struct stat taken {};
    if (::fstatat(folder, aside.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return std::unexpected(errno);
    if (rename_at(folder, image.name.c_str(), aside.c_str()) != 0) {
      // Gone since the look: nothing to set aside, unless another file came
      // meanwhile, which the next look sees.
      if (errno == ENOENT) continue;
      return std::unexpected(errno);
    }
    // The same file, by what the file system says of it at its new name.
    ::fstatat(folder, aside.c_str(), &earlier, AT_SYMLINK_NOFOLLOW);
    image.aside = std::move(aside);
    image.earlier = earlier;
    image.replaced = true;
    return {};
  }
  return std::unexpected(EEXIST);
}

// Takes a published image off its name. An earlier image that cannot come
// back stays `replaced`, waiting under its temporary name.
void ImageFiles::undo(Image& image) {
  const int folder = image.folder.get();
  const char* name = image.name.c_str();
  const char* aside = image.aside.c_str();
  struct stat named {};
  if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!kestrune::same_file(named, image.made)) {
      // Another file took the name: it stays, and the image ours replaced
      // goes, as it would have for that file.
      drop_earlier(image);
      return;
    }
    // The earlier image back over ours in one step, else ours removed.
    if (image.replaced && still_named(folder, aside, image.earlier) && rename_at(folder, aside, name) == 0) {
      image.replaced = false;
      return;
    }
    unlink_if_still_named(folder, name, image.made);
  }
  if (image.replaced && put_back(image)) image.replaced = false;
}

bool ImageFiles::put_back(const Image& image) const {
  const int folder = image.folder.get();
  const char* name = image.name.c_str();
  const char* aside = image.aside.c_str();
  if (!still_named(folder, aside, image.earlier)) return false;
  if (rename_at(folder, aside, name, RENAME_NOREPLACE) == 0) return true;
  if (!kestrune::rename_flags_unsupported(errno)) return false;
  // Without flags a rename replaces: only onto a name seen free.
  struct stat there {};
  if (::fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  return rename_at(folder, aside, name) == 0;
}

void ImageFiles::leave_waiting(std::span<Image> undone) {
  // An image of the undone request itself that waits aside (a name it
  // published twice) is none of the client's: it goes with the request.
  auto of_undone = [&](const struct stat& file) {
    return std::ranges::any_of(undone, [&](const Image& image) { return kestrune::same_file(image.made, file); });
  };
  std::erase_if(waiting_, [&](const Image& image) {
    if (!of_undone(image.earlier)) return false;
    unlink_if_still_named(image.folder.get(), image.aside.c_str(), image.earlier);
    return true;
  });
  for (Image& image : undone) {
    if (!image.replaced) continue;
    if (of_undone(image.earlier)) {
      drop_earlier(image);
      continue;
    }
    try {
      waiting_.push_back(std::move(image));
    } catch (const std::bad_alloc&) {
      // Not remembered, it still stays under its temporary name.
    }
  }
}

// The newest first: of two images waiting for one name, the later one held
// it last.
void ImageFiles::return_waiting(RequestState request) {
  for (std::size_t i = waiting_.size(); i-- > 0;) {
    Image& image = waiting_[i];
    const int folder = image.folder.get();
    bool done = true;  // moved or removed by another: not ours to follow
    if (still_named(folder, image.aside.c_str(), image.earlier)) {
      struct stat named {};
      if (::fstatat(folder, image.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0)
        done = request == RequestState::settled && unlink_if_still_named(folder, image.aside.c_str(), image.earlier);
      else
        done = errno == ENOENT && put_back(image);
    }
    if (done) waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void ImageFiles::drop_earlier(Image& image) {
  if (image.replaced) unlink_if_still_named(image.folder.get(), image.aside.c_str(), image.earlier);
  image.replaced = false;
}

void ImageFiles::remove_temporary(const Image& image) {
  unlink_if_still_named(image.folder.get(), image.temporary.c_str(), image.made);
}

marlet::Status ImageFiles::publish() {
  std::lock_guard lock(mutex_);
  std::vector<Image> batch = std::move(staged_);
  staged_.clear();
  published_.reserve(published_.size() + batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (marlet::Status put = publish_one(batch[i]); !put) {
      for (std::size_t j = i; j-- > 0;) undo(batch[j]);
      for (std::size_t j = i; j < batch.size(); ++j) remove_temporary(batch[j]);
      leave_waiting(std::span(batch).first(i + 1));
      // Only where the name holds nothing: the request in hand may still
      // hold names of its earlier publishes.
      return_waiting(RequestState::in_hand);
      return put;
    }
  }
  for (Image& image : batch) {
    if (tracking_)
      published_.push_back(std::move(image));
    else
      drop_earlier(image);
  }
  return {};
}

void ImageFiles::discard() {
  std::lock_guard lock(mutex_);
  for (const Image& image : staged_) remove_temporary(image);
  staged_.clear();
}

void ImageFiles::track_request() {
  std::lock_guard lock(mutex_);
  for (Image& image : published_) drop_earlier(image);
  published_.clear();
  return_waiting(RequestState::settled);
  tracking_ = true;
}

void ImageFiles::keep_request() {
  std::lock_guard lock(mutex_);
  for (Image& image : published_) drop_earlier(image);
  published_.clear();
  return_waiting(RequestState::settled);
  tracking_ = false;
}

void ImageFiles::abandon(const std::function<void()>& then) {
  std::lock_guard lock(mutex_);
  for (const Unfinished& file : unfinished_) unlink_if_still_named(file.folder, file.temporary.c_str(), file.made);
  unfinished_.clear();
  for (const Image& image : staged_) remove_temporary(image);
  staged_.clear();
  // The last published first: two images of one name come back in order.
  for (std::size_t i = published_.size(); i-- > 0;) undo(published_[i]);
  leave_waiting(published_);
  return_waiting(RequestState::settled);
  published_.clear();
  then();
}

}  // namespace serve
