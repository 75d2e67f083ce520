#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <iterator>

#include "common/preview_image_names.hpp"
#include "testkit/src/clip.hpp"
#include "testkit/src/program_testonly.hpp"
#include "quenby/src/serve.hpp"
#include "quenby/src/serve_images.hpp"

namespace serve {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using marlet::Result;

class ServeWrite : public ::testing::Test {
 protected:
  testkit::TempDir_testonly temp_;
  const fs::path dir_ = temp_.root();
  ImageFiles images_;
};

// Makes `dir` the process's directory until it goes, then returns to the one
// before: later tests resolve relative paths, and the folder is removed.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(before_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path before_;
};

TEST_F(ServeWrite, CreatesAndOverwritesPrivateFiles) {
  const Bytes first(100, 7), second = {1, 2, 3};
  const Result<std::string> path = images_.write(dir_.string(), "thumbnail.rgba", first);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (dir_ / "thumbnail.rgba").string());
  EXPECT_EQ(testkit::read_bytes_testonly(*path), first);
  struct stat status {};
  ASSERT_EQ(::stat(path->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A later write of the same name truncates: no tail of the longer image.
  ASSERT_TRUE(images_.write(dir_.string(), "thumbnail.rgba", second));
  EXPECT_EQ(testkit::read_bytes_testonly(*path), second);

  // A trailing separator joins without doubling it; an empty image is a file.
  EXPECT_EQ(images_.write(dir_.string() + "/", "after.rgba", {}), (dir_ / "after.rgba").string());
  EXPECT_EQ(fs::file_size(dir_ / "after.rgba"), 0u);
}

TEST_F(ServeWrite, RefusesEverythingButAnExistingAbsoluteDirectory) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  std::ofstream(dir_ / "plain") << "x";
  const InDirectory here(dir_);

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
    const Result<std::string> path = images_.write(c.out_dir, "before.rgba", Bytes{1});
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
    const Result<std::string> path = images_.write(c.out_dir, "thumbnail.rgba", Bytes{1, 2});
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
    while (!done) ASSERT_TRUE(images_.write(dir_.string(), "after.rgba", image));
  });
  ASSERT_TRUE(images_.write(dir_.string(), "before.rgba", Bytes(64, 1)));
  for (int round = 0; round < 20; ++round) {
    images_.abandon([&] {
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
  ASSERT_TRUE(images_.write(dir_.string(), "before.rgba", Bytes(8, 1)));  // no request tracked
  images_.track_request();
  ASSERT_TRUE(images_.write(dir_.string(), "after.rgba", Bytes(8, 2)));
  ASSERT_TRUE(images_.write(dir_.string(), "sigma.f32", Bytes(8, 3)));
  // Moved away, not removed: a new file could take a freed inode's number.
  fs::rename(dir_ / "sigma.f32", dir_ / "moved.f32");
  std::ofstream(dir_ / "sigma.f32") << "other";
  images_.abandon([] {});
  EXPECT_EQ(temp_.names(), (std::vector<std::string>{"before.rgba", "moved.f32", "sigma.f32"}));
  EXPECT_EQ(testkit::read_bytes_testonly(temp_ / "sigma.f32"), Bytes({'o', 't', 'h', 'e', 'r'}));

  images_.track_request();
  ASSERT_TRUE(images_.write(dir_.string(), "after.rgba", Bytes(8, 4)));
  images_.keep_request();
  images_.abandon([] {});
  EXPECT_EQ(testkit::read_bytes_testonly(temp_ / "after.rgba"), Bytes(8, 4));
}

// A write the file system stops half way (here a file size limit, as a full
// disk would) removes the file it made, and only that: another file the
// name was linked to stays as it was. Run in a child, as the limit and the
// ignored SIGXFSZ hold for the whole process.
TEST_F(ServeWrite, AWriteThatFailsHalfWayLeavesNoFile) {
  constexpr rlim_t kLimit = 64 << 10;
  const Bytes image(4 * kLimit, 3);
  testkit::TempDir_testonly elsewhere;
  const fs::path victim = elsewhere.root() / "victim";
  struct Case {
    std::string name;
    std::string before;  // what the name holds first: "", "image" or "link"
  };
  const Case cases[] = {{"fresh name", ""}, {"an earlier image", "image"}, {"a link to a file elsewhere", "link"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "developed.rgba";
    if (c.before == "image") std::ofstream(target) << "earlier";
    if (c.before == "link") {
      std::ofstream(victim) << "keep me";
      fs::create_hard_link(victim, target);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit limit{kLimit, kLimit};
      std::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      const Result<std::string> path = images_.write(dir_.string(), "developed.rgba", image);
      const bool told = !path && path.error().message().starts_with("無法寫入 " + target.string() + "：");
      ::_exit(told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail with its path";
    EXPECT_EQ(temp_.names(), std::vector<std::string>{});
    if (c.before == "link") {
      EXPECT_EQ(testkit::read_bytes_testonly(victim.string()), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    }
  }
}

TEST_F(ServeWrite, RefusesNamesThatAreNotPlainFiles) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, dir_ / "after.rgba");
  ASSERT_EQ(::mkfifo((dir_ / "sigma.f32").c_str(), 0600), 0);
  fs::create_directory(dir_ / "before.rgba");

  for (const char* name : {"after.rgba", "sigma.f32", "before.rgba"}) {
    const Result<std::string> path = images_.write(dir_.string(), name, Bytes(16, 1));  // a FIFO must not hang it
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
  const Result<std::string> path = images_.write(dir_.string(), "before.rgba", image);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(testkit::read_bytes_testonly(*path), image);
  EXPECT_EQ(testkit::read_bytes_testonly(victim.string()), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  struct stat status {};
  ASSERT_EQ(::stat(path->c_str(), &status), 0);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Every image a request writes is one the application knows to clean up:
// its name is in the shared list, and the reply names the files it wrote.
TEST(ServeImageNames, EveryImageARequestWritesIsListed) {
  testkit::TempDir_testonly temp;
  testkit::ClipSpec spec;
  spec.width = 128;
  spec.height = 64;
  spec.frames = 2;
  spec.mdat_align = 0;
  const std::string clip = temp / "clip.CRM";
  ASSERT_TRUE(testkit::write_clip(clip, spec));
  const Json lossless = {{"kind", "lossless"}};
  struct Case {
    Json request;
    std::vector<std::string> keys;  // reply keys naming an image
  };
  const Case cases[] = {
      {{{"cmd", "version"}}, {}},
      {{{"cmd", "develop_info"}}, {}},
      {{{"cmd", "white_balance"}, {"x", 0.5}, {"y", 0.5}}, {}},
      {{{"cmd", "thumbnail"}, {"width", 64}}, {"image"}},
      {{{"cmd", "develop"}, {"width", 64}, {"next_frame", 1}}, {"image"}},
      {{{"cmd", "preview"}, {"target", lossless}}, {"before", "after"}},
      {{{"cmd", "preview"}, {"target", {{"kind", "percent"}, {"value", 60}}}, {"sigma", true}},
       {"before", "after", "sigma"}},
  };
  Server server;
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const fs::path out_dir = temp.root() / std::to_string(folder++);
    fs::create_directory(out_dir);
    Json request = c.request;
    request["path"] = clip;
    request["out_dir"] = out_dir.string();
    const std::optional<std::string> line = server.reply_to_line(request.dump());
    ASSERT_TRUE(line);
    const Json reply = Json::parse(*line);
    ASSERT_EQ(reply["ok"], true) << *line;
    std::vector<std::string> named;
    for (const std::string& key : c.keys) {
      ASSERT_TRUE(reply.contains(key)) << key;
      named.push_back(fs::path(reply[key].get<std::string>()).filename());
    }
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(out_dir)) {
      const std::string name = entry.path().filename();
      written.push_back(name);
      EXPECT_NE(std::ranges::find(kestrune::preview_image_names::kAll, name), kestrune::preview_image_names::kAll.end())
          << name;
    }
    std::ranges::sort(named);
    std::ranges::sort(written);
    EXPECT_EQ(written, named);
  }
}

}  // namespace
}  // namespace serve
