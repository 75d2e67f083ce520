#include "KestruneCore/queue/OutputTemporaries.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <QByteArray>
#include <QFile>

#include "KestruneCore/platform/FilePath.h"
#include "common/leftover_files.hpp"
#include "common/temporary_names.hpp"

namespace kestrune::OutputTemporaries {
namespace {

namespace names = kestrune::temporary_names;

// The output's folder, opened once so that every name below is looked up in
// the same folder even if a path component is replaced meanwhile.
kestrune::Descriptor openFolder(const QUrl& output) {
  return kestrune::Descriptor(::open(
      QFile::encodeName(filepath::path(filepath::deletingLastPathComponent(output))).constData(),
      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct Candidate {
  QByteArray name;
  // A compress's partial file or an export's untagged name: only one
  // writer of the output can hold it.
  bool fixed = false;
};

// The engine's temporaries of the output named `base` in the folder.
std::vector<Candidate> candidates(int folder, const QByteArray& base) {
  std::vector<Candidate> found;
  const std::string_view output(base.constData(), static_cast<std::size_t>(base.size()));
  kestrune::for_each_entry(folder, [&](const char* name) {
    if (const auto parsed = names::parse(name, output))
      found.push_back({QByteArray(name), !parsed->tagged()});
  });
  return found;
}

// On a network share flock is a byte-range lock, and closing any descriptor
// of a file drops every such lock the process holds on it: one look of ours
// must not close a descriptor while another holds its lock.
std::mutex& lookMutex() {
  static std::mutex mutex;
  return mutex;
}

bool isHeld(int folder, const QByteArray& name) {
  struct stat opened {};
  // A shared lock: it never stands in the way of another look, and a reading
  // descriptor is all it needs, on a share too. A writer that starts in this
  // moment tries its lock again a little later.
  const kestrune::Descriptor file(
      kestrune::open_single_file(folder, name.constData(), O_RDONLY, opened));
  if (!file) return false;
  if (::flock(file.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  // Free here but touched lately: a writer that another view of the folder
  // hides, or a leftover that a later look takes. Never waited for.
  kestrune::Watched watched[] = {{file.get()}};
  kestrune::watch_quiet(watched, kestrune::kQuietAtOnce);
  return !watched[0].quiet && watched[0].error == 0;
}

}  // namespace

Sweep removeUnheld(const QUrl& output) {
  Sweep sweep;
  const QByteArray base = QFile::encodeName(filepath::lastPathComponent(output));
  if (base.isEmpty()) return sweep;
  const kestrune::Descriptor folder = openFolder(output);
  if (!folder) return sweep;
  const std::lock_guard lock(lookMutex());
  for (const Candidate& candidate : candidates(folder.get(), base)) {
    // A temporary that is a second name of the output itself goes too.
    // One touched lately stays for a later sweep, never waited for here.
    const kestrune::Leftover found =
        kestrune::remove_leftover(folder.get(), candidate.name.constData(), nullptr,
                                  base.constData(), kestrune::kQuietAtOnce);
    // Another export's tagged files are its own and never stand in our way.
    sweep.anotherWriter =
        sweep.anotherWriter || (candidate.fixed && found == kestrune::Leftover::held);
    sweep.removed += found == kestrune::Leftover::removed;
  }
  return sweep;
}

bool beingWritten(const QUrl& output) {
  const QByteArray base = QFile::encodeName(filepath::lastPathComponent(output));
  if (base.isEmpty()) return false;
  const kestrune::Descriptor folder = openFolder(output);
  if (!folder) return false;
  const std::lock_guard lock(lookMutex());
  for (const Candidate& candidate : candidates(folder.get(), base)) {
    if (isHeld(folder.get(), candidate.name)) return true;
  }
  return false;
}

}  // namespace kestrune::OutputTemporaries
