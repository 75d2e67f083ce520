// Qt's own file chooser, set up for what it picks. The chooser offers Delete
// and Rename of existing entries (a key, F2, its context menu, drags within
// it, Tab out of a name editor) and deletes permanently, not to the trash.
// Choosers that pick sources (clips, a folder to watch, a look) change nothing
// on the disk; output choosers may make a new folder and name it, and change
// nothing else. A name the new folder cannot take is said so in the chooser,
// with the reason, and the chooser does not close with that folder until it
// is named; New Folder clicked again first names the folder being named. The
// chooser's texts (its detail columns included) follow the application's
// language. A key that
// ended a name edit (held Return or Escape) reaches nothing else of the
// chooser until it is released.
#pragma once

class QFileDialog;

namespace kestrune::FileChoosers {

enum class Role {
  source,  // read-only
  output,  // New Folder only
};

// Makes `chooser` Qt's own (non-native) dialog and sets it up for `role`.
// Call it once the chooser's mode is set, before it is shown.
void setUp(QFileDialog* chooser, Role role);

}  // namespace kestrune::FileChoosers
