#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "testkit/src/program_testonly.hpp"
#include "quenby/src/serve.hpp"

namespace serve {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class ServeWrite : public ::testing::Test {
 protected:
  testkit::TempDir_testonly temp_;
  const fs::path dir_ = temp_.root();
};

TEST_F(ServeWrite, CreatesAndOverwritesPrivateFiles) {
  const Bytes first(100, 7), second = {1, 2, 3};
  const Result<std::string> path = write(dir_.string(), "thumbnail.rgba", first);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (dir_ / "thumbnail.rgba").string());
  EXPECT_EQ(testkit::read_bytes_testonly(*path), first);
  struct stat status {};
  ASSERT_EQ(::stat(path->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A later write of the same name truncates: no tail of the longer image.
  ASSERT_TRUE(write(dir_.string(), "thumbnail.rgba", second));
  EXPECT_EQ(testkit::read_bytes_testonly(*path), second);

  // A trailing separator joins without doubling it; an empty image is a file.
  EXPECT_EQ(write(dir_.string() + "/", "after.rgba", {}), (dir_ / "after.rgba").string());
  EXPECT_EQ(fs::file_size(dir_ / "after.rgba"), 0u);
}

TEST_F(ServeWrite, RefusesEverythingButAnExistingAbsoluteDirectory) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  std::ofstream(dir_ / "plain") << "x";
  ASSERT_EQ(::chdir(dir_.c_str()), 0);

  struct Case {
    std::string out_dir;
    std::string reason;  // the text after the path; empty: any system text
  };
  const Case cases[] = {
      {"real", "out_dir 必須是既有目錄的絕對路徑"},  // relative, though it exists here
      {"", "out_dir 必須是既有目錄的絕對路徑"},
      {(dir_ / "missing").string(), ""},
      {(dir_ / "plain").string(), ""},
      {(dir_ / "link").string(), ""},
      {(dir_ / "link").string() + "/", ""},
      {(dir_ / "real").string() + std::string(1, '\0') + "/x", "路徑含有 NUL 字元"},
  };
  for (const Case& c : cases) {
    const Result<std::string> path = write(c.out_dir, "before.rgba", Bytes{1});
    ASSERT_FALSE(path) << c.out_dir;
    const std::string& message = path.error().message();
    EXPECT_TRUE(message.starts_with("無法寫入 ")) << message;
    if (!c.reason.empty())
      EXPECT_TRUE(message.ends_with("：" + c.reason)) << message;
    else
      EXPECT_NE(message.find("(os error "), std::string::npos) << message;
  }
  // Nothing was made anywhere: not through the link, not a missing directory.
  EXPECT_FALSE(fs::exists(dir_ / "real" / "before.rgba"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(ServeWrite, RefusesNamesThatAreNotPlainFiles) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, dir_ / "after.rgba");
  ASSERT_EQ(::mkfifo((dir_ / "sigma.f32").c_str(), 0600), 0);
  fs::create_directory(dir_ / "before.rgba");

  for (const char* name : {"after.rgba", "sigma.f32", "before.rgba"}) {
    const Result<std::string> path = write(dir_.string(), name, Bytes(16, 1));  // a FIFO must not hang it
    ASSERT_FALSE(path) << name;
    EXPECT_TRUE(path.error().message().starts_with("無法寫入 " + (dir_ / name).string() + "：")) << name;
  }
  EXPECT_EQ(testkit::read_bytes_testonly(victim), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(ServeWrite, AHardLinkedNameGetsAFileOfItsOwn) {
  // The other name stands for a file outside the work directory.
  testkit::TempDir_testonly elsewhere;
  const fs::path victim = elsewhere.root() / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_hard_link(victim, dir_ / "before.rgba");

  const Bytes image(32, 9);
  const Result<std::string> path = write(dir_.string(), "before.rgba", image);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(testkit::read_bytes_testonly(*path), image);
  EXPECT_EQ(testkit::read_bytes_testonly(victim.string()), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  struct stat status {};
  ASSERT_EQ(::stat(path->c_str(), &status), 0);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace serve
