// The names of the engine's temporary files beside an output, for tests and
// test engines: built from common/temporary_names.hpp, as the engine
// builds them, so that no test spells a name of its own; and their age.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <QByteArray>
#include <QFile>
#include <QUrl>
#include <string>
#include <string_view>

#include "KestruneCore/platform/FilePath.h"
#include "common/temporary_names.hpp"
#include "common/temporary_names_testonly.hpp"

namespace kestrune::testing {

// The engine's temporary files beside `output`, named as the engine names
// them (common/temporary_names.hpp): a compress's partial file, and an
// export's file of `kind` with `tag` (the sample tag unless given).
inline QUrl temporaryURL(const QUrl& output, kestrune::temporary_names::Kind kind,
                         std::string_view tag = kestrune::temporary_names::kSampleTag_testonly) {
  namespace names = kestrune::temporary_names;
  const QByteArray name = QFile::encodeName(filepath::lastPathComponent(output));
  const std::string_view bytes(name.constData(), static_cast<std::size_t>(name.size()));
  const std::string temporary = kind == names::Kind::partial ? names::partial_name(bytes)
                                                             : names::export_name(bytes, kind, tag);
  return filepath::appending(
      filepath::deletingLastPathComponent(output),
      QFile::decodeName(QByteArray(temporary.data(), static_cast<qsizetype>(temporary.size()))));
}
inline QUrl partialURL(const QUrl& output) {
  return temporaryURL(output, kestrune::temporary_names::Kind::partial);
}

// Dates the file at `path` (a link itself, not what it leads to) ten minutes
// back, as a writer killed long ago left it: a temporary touched within the
// last minute may be a live writer's that holds its lock where this view of
// the folder cannot see it, and is kept.
inline bool ageFile(const QString& path) {
  timespec then{};
  ::clock_gettime(CLOCK_REALTIME, &then);
  then.tv_sec -= 600;
  const timespec times[2] = {then, then};
  const QByteArray name = QFile::encodeName(path);
  return ::utimensat(AT_FDCWD, name.constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace kestrune::testing
