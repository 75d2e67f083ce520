#include "common/folder_reach.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/file_identity.hpp"
#include "testkit/src/program_testonly.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// An open folder "day" is moved or removed: a name missing in it is blamed
// on the folder only when the folder itself is gone. Both ways of holding a
// folder, a real open and O_PATH, alike.
TEST(FolderReach, TellsWhenTheFolderIsGone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> change;
    bool gone;
    const char* folder = "day";
  };
  const Case cases[] = {
      {"left where it is", [](const fs::path&) {}, false},
      {"moved", [](const fs::path& root) { fs::rename(root / "day", root / "moved"); }, false},
      {"moved, a new folder at its old path",
       [](const fs::path& root) {
         fs::rename(root / "day", root / "moved");
         fs::create_directory(root / "day");
       },
       false},
      {"removed", [](const fs::path& root) { fs::remove(root / "day"); }, true},
      {"moved, then removed, a new folder at its old path",
       [](const fs::path& root) {
         fs::rename(root / "day", root / "moved");
         fs::remove(root / "moved");
         fs::create_directory(root / "day");
       },
       true},
      // What /proc says of a removed folder, as its own name.
      {"named as removed", [](const fs::path&) {}, false, "day (deleted)"},
  };
  for (const Case& c : cases) {
    for (const int kind : {O_RDONLY, O_PATH}) {
      SCOPED_TRACE(std::string(c.name) + (kind == O_PATH ? ", O_PATH" : ""));
      testkit::TempDir_testonly dir;
      const fs::path root = fs::canonical(dir.root());
      fs::create_directory(root / c.folder);
      const Descriptor folder(::open((root / c.folder).c_str(), kind | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(folder);
      c.change(root);
      EXPECT_EQ(folder_gone(folder.get(), ENOENT), c.gone);
      EXPECT_EQ(folder_gone(folder.get(), ESTALE), c.gone);
      // Other failures are the name's own.
      EXPECT_FALSE(folder_gone(folder.get(), EACCES));
      EXPECT_FALSE(folder_gone(folder.get(), ENOSPC));
    }
  }
}

}  // namespace
}  // namespace kestrune
