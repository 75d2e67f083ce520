#include "KestruneCore/queue/OutputTemporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QScopeGuard>

#include "KestruneCore/platform/FilePath.h"
#include "common/leftover_files.hpp"
#include "common/publish.hpp"
#include "common/temporary_names.hpp"

namespace kestrune::OutputTemporaries {
namespace {

namespace names = kestrune::temporary_names;

// An output as its folder was opened: once, so that every name below is
// looked up in the same folder even if a path component is replaced
// meanwhile.
struct OpenedOutput {
  kestrune::Descriptor folder;
  QByteArray base;
  // The folder's identity with `base`: one output, whichever path named it.
  dev_t device = 0;
  ino_t inode = 0;

  bool sameOutput(const OpenedOutput& other) const {
    return device == other.device && inode == other.inode && base == other.base;
  }
};

std::optional<OpenedOutput> openOutput(const QUrl& output) {
  OpenedOutput opened;
  opened.base = QFile::encodeName(filepath::lastPathComponent(output));
  if (opened.base.isEmpty()) return std::nullopt;
  std::expected<kestrune::Descriptor, int> folder = kestrune::open_output_folder(
      QFile::encodeName(filepath::path(filepath::deletingLastPathComponent(output))).toStdString());
  if (!folder) return std::nullopt;
  struct stat seen {};
  if (::fstat(folder->get(), &seen) != 0) return std::nullopt;
  opened.folder = std::move(*folder);
  opened.device = seen.st_dev;
  opened.inode = seen.st_ino;
  return opened;
}

struct Candidate {
  std::string name;
  // A compress's partial file or an export's untagged name: only one
  // writer of the output can hold it.
  bool fixed = false;
};

// The engine's temporaries of the output named `base` in the folder.
std::vector<Candidate> candidates(int folder, const QByteArray& base) {
  std::vector<Candidate> found;
  const std::string_view output(base.constData(), static_cast<std::size_t>(base.size()));
  kestrune::for_each_entry(folder, [&](const char* name) {
    if (const auto parsed = names::parse(name, output)) found.push_back({name, !parsed->tagged()});
  });
  return found;
}

// On a network share flock is a byte-range lock, and closing any descriptor
// of a file drops every such lock the process holds on it: one look of ours
// must not close a descriptor while another holds its lock. A short look
// holds the mutex throughout; a sweep, which holds its locks through a watch
// of seconds, holds it only to enter its output in `sweeping`, which keeps
// other looks at that output's files out meanwhile (and never waits for it).
std::mutex& lookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<OpenedOutput*>& sweeping() {
  static std::vector<OpenedOutput*> outputs;
  return outputs;
}
std::condition_variable& sweepEnded() {
  static std::condition_variable ended;
  return ended;
}
bool isSwept(const OpenedOutput& output) {
  return std::any_of(sweeping().cbegin(), sweeping().cend(),
                     [&](const OpenedOutput* swept) { return swept->sameOutput(output); });
}

bool isHeld(int folder, const std::string& name) {
  struct stat opened {};
  // A shared lock: it never stands in the way of another look, and a reading
  // descriptor is all it needs, on a share too. A writer that starts in this
  // moment tries its lock again a little later.
  const kestrune::Descriptor file(
      kestrune::open_single_file(folder, name.c_str(), O_RDONLY, opened));
  if (!file) return false;
  if (::flock(file.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  // Free here but touched lately: a writer that another view of the folder
  // hides, or a leftover that a sweep takes. Never waited for.
  kestrune::Watched watched[] = {{file.get()}};
  kestrune::watch_quiet(watched, kestrune::kQuietAtOnce);
  return !watched[0].quiet && watched[0].error == 0;
}

}  // namespace

Sweep removeUnheld(const QUrl& output) {
  Sweep sweep;
  std::optional<OpenedOutput> opened = openOutput(output);
  if (!opened) return sweep;
  {
    // Two sweeps of one output take turns; neither runs on the main thread.
    std::unique_lock lock(lookMutex());
    sweepEnded().wait(lock, [&] { return !isSwept(*opened); });
    sweeping().push_back(&*opened);
  }
  const auto leave = qScopeGuard([&] {
    {
      const std::lock_guard lock(lookMutex());
      std::erase(sweeping(), &*opened);
    }
    sweepEnded().notify_all();
  });
  const std::vector<Candidate> found = candidates(opened->folder.get(), opened->base);
  std::vector<std::string> names;
  names.reserve(found.size());
  for (const Candidate& candidate : found) names.push_back(candidate.name);
  // All watched side by side: one window however many were touched lately.
  // A temporary that is a second name of the output itself goes too.
  const std::vector<kestrune::Leftover> verdicts = kestrune::remove_leftovers(
      opened->folder.get(), names, nullptr, opened->base.constData(), kestrune::kQuietWatched);
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Another export's tagged files are its own and never stand in our way.
    sweep.anotherWriter =
        sweep.anotherWriter || (found[i].fixed && verdicts[i] == kestrune::Leftover::held);
    sweep.removed += verdicts[i] == kestrune::Leftover::removed;
  }
  return sweep;
}

bool beingWritten(const QUrl& output) {
  const std::optional<OpenedOutput> opened = openOutput(output);
  if (!opened) return false;
  const std::lock_guard lock(lookMutex());
  // Its temporaries stay until the sweep has judged them.
  if (isSwept(*opened)) return true;
  for (const Candidate& candidate : candidates(opened->folder.get(), opened->base)) {
    if (isHeld(opened->folder.get(), candidate.name)) return true;
  }
  return false;
}

}  // namespace kestrune::OutputTemporaries
