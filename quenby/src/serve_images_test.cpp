#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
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

// A directory gets one answer however its path is written: a link is
// refused with or without "/.", and a ".." after a link, which the kernel
// takes from the link's target, is refused rather than followed.
TEST_F(ServeWrite, EverySpellingOfADirectoryGetsTheSameAnswer) {
  fs::create_directories(dir_ / "real" / "inner");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  fs::create_directory_symlink(dir_ / "real" / "inner", dir_ / "deep");
  const std::string root = dir_.string();
  struct Case {
    std::string out_dir;
    bool written;  // into real/
  };
  const Case cases[] = {
      {root + "/real", true},           {root + "/real/", true},      {root + "/real/.", true},
      {root + "/real/./", true},        {root + "//real//.//", true}, {root + "/real/inner/..", true},
      {root + "/link/../real", true},  // the same directory by name and by the kernel
      {root + "/link", false},          {root + "/link/", false},     {root + "/link/.", false},
      {root + "/link/./", false},       {root + "/link//.", false},   {root + "/real/../link/.", false},
      {root + "/link/inner/..", false}, {root + "/deep/..", false},  // the kernel's real/, by name the work directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out_dir);
    fs::remove(dir_ / "real" / "thumbnail.rgba");
    fs::remove(dir_ / "thumbnail.rgba");
    const Result<std::string> path = write(c.out_dir, "thumbnail.rgba", Bytes{1, 2});
    EXPECT_EQ(static_cast<bool>(path), c.written) << (path ? *path : path.error().message());
    EXPECT_EQ(fs::exists(dir_ / "real" / "thumbnail.rgba"), c.written);
    EXPECT_FALSE(fs::exists(dir_ / "thumbnail.rgba"));
    if (path) {
      EXPECT_EQ(*path, c.out_dir + (c.out_dir.ends_with('/') ? "" : "/") + "thumbnail.rgba");
    }
  }
}

// An abandoned request leaves no half-written image: whatever a write had
// begun is gone once the abandoning step runs, and the rest is whole.
TEST_F(ServeWrite, AbandoningRemovesOnlyUnfinishedImages) {
  const Bytes image(8 << 20, 5);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) ASSERT_TRUE(write(dir_.string(), "after.rgba", image));
  });
  ASSERT_TRUE(write(dir_.string(), "before.rgba", Bytes(64, 1)));
  for (int round = 0; round < 20; ++round) {
    abandon_writes([&] {
      // No write can begin meanwhile: every file here is whole.
      for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename();
        EXPECT_EQ(fs::file_size(entry.path()), name == "after.rgba" ? image.size() : 64u) << name;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  writer.join();
  EXPECT_TRUE(fs::exists(dir_ / "before.rgba"));
}

// Until its reply is out, the images a request wrote whole go with it when
// it is abandoned; once out they are the client's. A name that has come to
// hold another file is left alone.
TEST_F(ServeWrite, AbandoningRemovesTheImagesOfTheRequestInHand) {
  ASSERT_TRUE(write(dir_.string(), "before.rgba", Bytes(8, 1)));  // no request tracked
  track_request_images();
  ASSERT_TRUE(write(dir_.string(), "after.rgba", Bytes(8, 2)));
  ASSERT_TRUE(write(dir_.string(), "sigma.f32", Bytes(8, 3)));
  // Moved away, not removed: a new file could take a freed inode's number.
  fs::rename(dir_ / "sigma.f32", dir_ / "moved.f32");
  std::ofstream(dir_ / "sigma.f32") << "other";
  abandon_writes([] {});
  EXPECT_EQ(temp_.names(), (std::vector<std::string>{"before.rgba", "moved.f32", "sigma.f32"}));
  EXPECT_EQ(testkit::read_bytes_testonly(temp_ / "sigma.f32"), Bytes({'o', 't', 'h', 'e', 'r'}));

  track_request_images();
  ASSERT_TRUE(write(dir_.string(), "after.rgba", Bytes(8, 4)));
  keep_request_images();
  abandon_writes([] {});
  EXPECT_EQ(testkit::read_bytes_testonly(temp_ / "after.rgba"), Bytes(8, 4));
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
