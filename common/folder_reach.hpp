// Whether an open folder is gone. A run that works
// inside the folder it opened follows it through a move within its mount;
// a folder removed, or moved where the mount cannot follow (renamed on an
// sshfs server or in bindfs's backing folder, moved to another file system,
// which mv does by copying and then deleting), is out of the run's reach.
// Linux: /proc/self/fd.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// Whether a name call in the open folder `folder` that failed with `err`
// failed because the folder itself is gone: removed, or out of reach.
bool folder_gone(int folder, int err);

// "The output's folder is gone (moved or removed): <shown>", for every
// command.
inline std::string folder_gone_text(std::string_view shown) {
  return "輸出檔所在的資料夾不見了（被移走或刪除）：" + std::string(shown);
}

}  // namespace kestrune
