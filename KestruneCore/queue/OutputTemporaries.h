// The engine's temporary files beside an output, judged by their locks.
//
// The engine holds an exclusive flock on each temporary file for as long as
// it writes it, and touches it every second: a compress's partial file and
// an export's tagged files, named as common/temporary_names.hpp spells them
// (earlier versions left export's names without a tag). A locked file
// belongs to a live writer, whichever process that is, and is never touched.
// An unlocked one touched within the last minute stays too, since a writer
// that works through another view of the folder (another mount of it,
// another machine on the share) holds a lock that cannot be seen from here;
// but it may as well be what a job's own engine left as it died, so it is
// not said to be another writer's. An unlocked one untouched for longer is a
// leftover of a writer that died: nobody can finish it, and the engine
// itself takes such a partial over.
#pragma once

#include <QUrl>

namespace kestrune::OutputTemporaries {

struct Sweep {
  // The partial file (or an untagged export name) is locked by a live
  // process: somebody else is writing this output.
  bool anotherWriter = false;
  int removed = 0;
};

// Removes every temporary of `output` that no live process holds. Each file
// is locked first and unlinked only while it is still the file that was
// locked; a link, a folder, a FIFO or a file with another name is no engine
// file and stays. A temporary whose only other name is `output` itself (left
// by an engine killed while publishing by a hard link) goes, the output
// keeping its data. Call it only once the job's own engine has ended.
Sweep removeUnheld(const QUrl& output);

// Whether a live process holds any temporary of `output`: a compress's or an
// export's, tagged or not. Takes no lock that outlasts the call, and none
// that keeps another look out.
bool beingWritten(const QUrl& output);

}  // namespace kestrune::OutputTemporaries
