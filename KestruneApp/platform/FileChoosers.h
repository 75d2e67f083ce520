// Qt's own file chooser, set up for what it picks. The chooser offers Delete
// and Rename of existing entries (a key, F2, its context menu, drags within
// it, Tab out of a name editor) and deletes permanently, not to the trash.
// Choosers that pick sources (clips, a folder to watch, a look) change nothing
// on the disk; output choosers may make a new folder and name it, and change
// nothing else. A name the new folder cannot take is said so in the chooser,
// with the reason, and the chooser does not close with that folder, nor
// anything inside it, until it is named, however the edit ended, and each
// time it is chosen says the reason that holds then; New Folder clicked again
// first names the folder being named. A folder that cannot be made is said
// so, with the reason. The chooser's texts (its detail columns included)
// follow the application's language. A key that ended a name edit (held
// Return or Escape) reaches nothing else of the chooser until it is
// released. An output chooser that closes gives the focus back to the window
// that opened it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

class QFileDialog;

namespace kestrune::FileChoosers {

enum class Role {
  source,  // read-only
  output,  // New Folder only
};

// Makes `chooser` Qt's own (non-native) dialog and sets it up for `role`.
// Call it once the chooser's mode is set, before it is shown.
void setUp(QFileDialog* chooser, Role role);

// The calls an output chooser makes on the disk for New Folder, each 0 or -1
// with errno set, which file systems answer in their own ways; tests change
// the answers.
struct FolderCalls {
  std::function<int(const char* path)> makeFolder = [](const char* path) {
    return ::mkdir(path, 0777);
  };
  // renameat2 between paths; flags 0 is a plain rename.
  std::function<int(const char* from, const char* to, unsigned flags)> rename =
      [](const char* from, const char* to, unsigned flags) {
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
      };
};

// Gives an output chooser that setUp has set up `calls` in place of the
// disk's own.
void setFolderCalls(QFileDialog* chooser, FolderCalls calls);

}  // namespace kestrune::FileChoosers
