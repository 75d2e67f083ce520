// The engine's temporary files beside an output, judged by their locks and
// touches.
//
// The engine holds an exclusive flock on each temporary file for as long as
// it writes it, and touches it every second: a compress's partial file and
// an export's tagged files, named as common/temporary_names.hpp spells them
// (earlier versions left export's names without a tag). A locked file
// belongs to a live writer, whichever process that is, and is never touched.
// A writer that works through another view of the folder (another mount of
// it, another machine on the share) holds a lock that cannot be seen from
// here, so an unlocked file touched within the last minute is watched for a
// few seconds (common/leftover_files.hpp, kQuietWatched): a touch seen
// meanwhile is a live writer's, and the file stays. One that stays quiet is
// what a writer left as it died (the job's own engine, crashed or killed,
// among them): nobody can finish it, and it goes. An unlocked file untouched
// for longer goes at once.
#pragma once

#include <QUrl>

namespace kestrune::OutputTemporaries {

struct Sweep {
  // The partial file (or an untagged export name) is a live writer's: locked
  // by a live process, or touched while it was watched. Somebody else is
  // writing this output.
  bool anotherWriter = false;
  int removed = 0;
};

// Removes every temporary of `output` that no live writer holds or touches.
// Each file is locked first and unlinked only while it is still the file
// that was locked; a link, a folder, a FIFO or a file with another name is no
// engine file and stays. A temporary whose only other name is `output`
// itself (left by an engine killed while publishing by a hard link) goes,
// the output keeping its data. Waits up to one watch (about five seconds,
// all the files side by side) when one was touched lately: never call it on
// the main thread. Call it only once the job's own engine has ended.
Sweep removeUnheld(const QUrl& output);

// Whether a live process holds any temporary of `output`: a compress's or an
// export's, tagged or not, or one was touched lately (never waited for:
// such a file may as well be a dead writer's leftover that no sweep has taken
// yet). True too while a sweep of the output is judging its temporaries.
// Takes no lock that outlasts the call, and none that keeps another look out.
bool beingWritten(const QUrl& output);

}  // namespace kestrune::OutputTemporaries
