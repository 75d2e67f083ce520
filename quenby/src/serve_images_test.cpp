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
#include <map>
#include <optional>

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

// The temporaries of the images in `names` sorted: whatever a write has left
// beside the images.
std::vector<std::string> temporaries(const testkit::TempDir_testonly& dir) {
  std::vector<std::string> found;
  for (const std::string& name : dir.names())
    if (kestrune::preview_image_names::is_temporary(name)) found.push_back(name);
  return found;
}

TEST_F(ServeWrite, CreatesAndOverwritesPrivateFiles) {
  const Bytes first(100, 7), second = {1, 2, 3};
  const Result<std::string> path = images_.write(dir_.string(), "thumbnail.rgba", first);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (dir_ / "thumbnail.rgba").string());
  // Written whole under a temporary name; under its own only once published.
  EXPECT_FALSE(fs::exists(*path));
  ASSERT_EQ(temporaries(temp_).size(), 1u);
  ASSERT_TRUE(images_.publish());
  EXPECT_EQ(temp_.names(), std::vector<std::string>{"thumbnail.rgba"});
  EXPECT_EQ(testkit::read_bytes_testonly(*path), first);
  struct stat status {};
  ASSERT_EQ(::stat(path->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // A later write of the same name replaces it: no tail of the longer image,
  // and the earlier one whole until the publish.
  ASSERT_TRUE(images_.write(dir_.string(), "thumbnail.rgba", second));
  EXPECT_EQ(testkit::read_bytes_testonly(*path), first);
  ASSERT_TRUE(images_.publish());
  EXPECT_EQ(testkit::read_bytes_testonly(*path), second);

  // A trailing separator joins without doubling it; an empty image is a file.
  EXPECT_EQ(images_.write(dir_.string() + "/", "after.rgba", {}), (dir_ / "after.rgba").string());
  ASSERT_TRUE(images_.publish());
  EXPECT_EQ(fs::file_size(dir_ / "after.rgba"), 0u);
  EXPECT_EQ(temp_.names(), (std::vector<std::string>{"after.rgba", "thumbnail.rgba"}));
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
    ASSERT_TRUE(images_.publish());
    EXPECT_EQ(fs::exists(dir_ / "real" / "thumbnail.rgba"), c.written);
    EXPECT_FALSE(fs::exists(dir_ / "thumbnail.rgba"));
    if (path) {
      EXPECT_EQ(*path, c.out_dir + (c.out_dir.ends_with('/') ? "" : "/") + "thumbnail.rgba");
    }
  }
}

// An abandoned request leaves no half-written image: whatever a write had
// begun is gone once the abandoning step runs, and the rest is whole under
// its own name.
TEST_F(ServeWrite, AbandoningRemovesOnlyUnfinishedImages) {
  const Bytes image(8 << 20, 5);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // A write an abandon cut short fails or finds its temporary gone.
    while (!done) {
      if (images_.write(dir_.string(), "after.rgba", image)) (void)images_.publish();
    }
  });
  ASSERT_TRUE(images_.write(dir_.string(), "before.rgba", Bytes(64, 1)));
  ASSERT_TRUE(images_.publish());
  for (int round = 0; round < 20; ++round) {
    images_.abandon([&] {
      // No write can begin meanwhile: every file here is whole and named.
      for (const auto& entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "after.rgba" || name == "before.rgba") << name;
        EXPECT_EQ(fs::file_size(entry.path()), name == "after.rgba" ? image.size() : 64u) << name;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  writer.join();
  EXPECT_TRUE(fs::exists(dir_ / "before.rgba"));
}

// How a work folder takes renames with flags: 0 as the test's own disk
// does, else the errno with which its file system refuses them (exFAT
// through FUSE says EINVAL; ENOSYS and EOPNOTSUPP are said as well).
constexpr int kRefusedFlags[] = {0, EINVAL, ENOSYS, EOPNOTSUPP};

// Until its reply is out, the images a request published go with it when it
// is abandoned, and the images they replaced come back, whether the file
// system can swap two names or not; once out they are the client's. A name
// that has come to hold another file is left alone.
TEST_F(ServeWrite, AbandoningUndoesTheRequestInHand) {
  for (const int refused : kRefusedFlags) {
    SCOPED_TRACE(refused);
    testkit::TempDir_testonly temp;
    const fs::path dir = temp.root();
    ImageFiles images;
    images.refuse_rename_flags_testonly(refused);
    auto publish = [&](std::string_view name, const Bytes& bytes) {
      ASSERT_TRUE(images.write(dir.string(), name, bytes));
      ASSERT_TRUE(images.publish());
    };
    publish("before.rgba", Bytes(8, 1));  // no request tracked
    publish("after.rgba", Bytes(8, 6));
    images.track_request();
    publish("before.rgba", Bytes(8, 9));
    ASSERT_TRUE(images.write(dir.string(), "after.rgba", Bytes(8, 2)));
    ASSERT_TRUE(images.write(dir.string(), "sigma.f32", Bytes(8, 3)));
    ASSERT_TRUE(images.publish());
    ASSERT_TRUE(images.write(dir.string(), "developed.rgba", Bytes(8, 4)));  // written, not published
    // Moved away, not removed: a new file could take a freed inode's number.
    fs::rename(dir / "sigma.f32", dir / "moved.f32");
    std::ofstream(dir / "sigma.f32") << "other";
    images.abandon([] {});
    EXPECT_EQ(temp.names(), (std::vector<std::string>{"after.rgba", "before.rgba", "moved.f32", "sigma.f32"}));
    EXPECT_EQ(testkit::read_bytes_testonly(temp / "before.rgba"), Bytes(8, 1));
    EXPECT_EQ(testkit::read_bytes_testonly(temp / "after.rgba"), Bytes(8, 6));
    EXPECT_EQ(testkit::read_bytes_testonly(temp / "sigma.f32"), Bytes({'o', 't', 'h', 'e', 'r'}));

    // Kept: the replaced image's temporary goes, the new one stays.
    images.track_request();
    publish("before.rgba", Bytes(8, 5));
    EXPECT_EQ(temporaries(temp).size(), 1u) << "the replaced image waits until the reply is out";
    images.keep_request();
    images.abandon([] {});
    EXPECT_EQ(testkit::read_bytes_testonly(temp / "before.rgba"), Bytes(8, 5));
    EXPECT_EQ(temporaries(temp), std::vector<std::string>{});
  }
}

// A batch goes under its names all or none: when one image of it cannot be
// put in place, those already put back go back as they were, and no
// temporary is left, whether the file system can swap two names or not.
TEST_F(ServeWrite, APublishThatFailsPutsBackWhatItReplaced) {
  for (const int refused : kRefusedFlags) {
    SCOPED_TRACE(refused);
    testkit::TempDir_testonly temp;
    const fs::path dir = temp.root();
    ImageFiles images;
    images.refuse_rename_flags_testonly(refused);
    ASSERT_TRUE(images.write(dir.string(), "before.rgba", Bytes(8, 1)));
    ASSERT_TRUE(images.publish());
    ASSERT_TRUE(images.write(dir.string(), "before.rgba", Bytes(8, 2)));
    ASSERT_TRUE(images.write(dir.string(), "after.rgba", Bytes(8, 3)));
    // Something that is not an image took the second name after its write.
    fs::create_directory(dir / "after.rgba");
    const marlet::Status published = images.publish();
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error().message(), "無法寫入 " + (dir / "after.rgba").string() + "：不是一般檔案");
    EXPECT_EQ(temp.names(), (std::vector<std::string>{"after.rgba", "before.rgba"}));
    EXPECT_EQ(testkit::read_bytes_testonly(temp / "before.rgba"), Bytes(8, 1));
    EXPECT_TRUE(fs::is_directory(dir / "after.rgba"));
  }
}

// An earlier image is never removed because a rename failed: one that cannot
// be put back (a failing disk) waits under a temporary name of its own, takes
// its name again once renames work and the name holds nothing, and goes only
// once the name holds another file. Nothing of the failed request stays.
TEST_F(ServeWrite, AnEarlierImageThatCannotComeBackIsNeverLost) {
  namespace names = kestrune::preview_image_names;
  const std::string before(names::kBefore), after(names::kAfter);
  const std::map<std::string, Bytes> earlier = {{before, Bytes(8, 1)}, {after, Bytes(8, 6)}};
  const Bytes clients(8, 42);
  struct Case {
    std::string what;
    std::vector<std::vector<std::string>> batches;  // the request's publishes, in order
    int working;     // renames into an image's name that go through; every later one fails
    bool abandoned;  // after its publishes, else its reply goes out
  };
  const Case cases[] = {
      {"the new image cannot take its name, nor the earlier one come back", {{before}}, 0, false},
      {"the second image fails and the first one's earlier cannot come back", {{before, after}}, 1, false},
      {"abandoned, and no earlier image can come back", {{before, after}}, 2, true},
      {"abandoned after publishing one name twice", {{before}, {before}}, 2, true},
  };
  enum class Then { next_request, client_writes_the_name, serve_ends, serve_ends_still_failing };
  for (const Case& c : cases) {
    for (const Then then :
         {Then::next_request, Then::client_writes_the_name, Then::serve_ends, Then::serve_ends_still_failing}) {
      for (const int refused : kRefusedFlags) {
        SCOPED_TRACE(c.what + ", then " + std::to_string(static_cast<int>(then)) + ", flags refused with " +
                     std::to_string(refused));
        testkit::TempDir_testonly temp;
        const fs::path dir = temp.root();
        std::optional<ImageFiles> images(std::in_place);
        images->refuse_rename_flags_testonly(refused);
        for (const auto& [name, bytes] : earlier) {
          ASSERT_TRUE(images->write(dir.string(), name, bytes));
          ASSERT_TRUE(images->publish());
        }
        int working = c.working;
        images->set_rename_fault_testonly([&](std::string_view, std::string_view to) {
          if (std::ranges::find(names::kAll, to) == names::kAll.end()) return 0;
          return working-- > 0 ? 0 : EIO;
        });
        images->track_request();
        std::uint8_t fill = 10;
        for (const std::vector<std::string>& batch : c.batches) {
          for (const std::string& name : batch) ASSERT_TRUE(images->write(dir.string(), name, Bytes(8, fill++)));
          (void)images->publish();
        }
        if (c.abandoned)
          images->abandon([] {});
        else
          images->keep_request();  // the error reply went out

        // Each earlier image whole, once, under its name or a temporary one
        // of that name; none of the request's.
        auto expect_earlier_kept = [&] {
          std::map<Bytes, int> seen;
          for (const std::string& name : temp.names()) {
            const Bytes bytes = testkit::read_bytes_testonly(temp / name);
            ++seen[bytes];
            const auto whose = std::ranges::find_if(earlier, [&](const auto& image) { return image.second == bytes; });
            ASSERT_NE(whose, earlier.end()) << name << " holds none of the earlier images";
            if (names::is_temporary(name))
              EXPECT_TRUE(name.starts_with(whose->first + ".")) << name;
            else
              EXPECT_EQ(name, whose->first);
          }
          EXPECT_EQ(seen, (std::map<Bytes, int>{{earlier.at(before), 1}, {earlier.at(after), 1}}));
        };
        expect_earlier_kept();

        std::map<std::string, Bytes> expected = earlier;
        if (then == Then::client_writes_the_name) {
          for (auto& [name, bytes] : expected) {
            if (fs::exists(dir / name)) continue;
            temp.write(name, clients);
            bytes = clients;
          }
        }
        if (then != Then::serve_ends_still_failing) images->set_rename_fault_testonly({});
        if (then == Then::serve_ends || then == Then::serve_ends_still_failing)
          images.reset();
        else
          images->track_request();
        if (then == Then::serve_ends_still_failing) {
          expect_earlier_kept();
          continue;
        }
        std::map<std::string, Bytes> found;
        for (const std::string& name : temp.names()) found[name] = testkit::read_bytes_testonly(temp / name);
        EXPECT_EQ(found, expected);
      }
    }
  }
}

// An earlier image left waiting keeps its claim on its name while a later
// request's image there may still be undone: it comes back when that request
// is abandoned, and goes only once the request is the client's.
TEST_F(ServeWrite, AWaitingImageGoesOnlyOnceALaterImageIsKept) {
  for (const bool abandoned : {true, false}) {
    for (const int refused : kRefusedFlags) {
      SCOPED_TRACE(std::string(abandoned ? "abandoned" : "kept") + ", flags refused with " + std::to_string(refused));
      testkit::TempDir_testonly temp;
      const fs::path dir = temp.root();
      ImageFiles images;
      images.refuse_rename_flags_testonly(refused);
      ASSERT_TRUE(images.write(dir.string(), "before.rgba", Bytes(8, 1)));
      ASSERT_TRUE(images.publish());
      images.track_request();
      ASSERT_TRUE(images.write(dir.string(), "before.rgba", Bytes(8, 2)));
      ASSERT_TRUE(images.publish());
      images.set_rename_fault_testonly(
          [](std::string_view, std::string_view to) { return to == "before.rgba" ? EIO : 0; });
      images.abandon([] {});
      images.track_request();  // still failing: the earlier image waits on
      ASSERT_EQ(temporaries(temp).size(), 1u);
      ASSERT_EQ(temp.names().size(), 1u);

      images.set_rename_fault_testonly({});
      ASSERT_TRUE(images.write(dir.string(), "before.rgba", Bytes(8, 3)));
      ASSERT_TRUE(images.publish());
      EXPECT_EQ(testkit::read_bytes_testonly(temp / "before.rgba"), Bytes(8, 3));
      EXPECT_EQ(temporaries(temp).size(), 1u);
      if (abandoned)
        images.abandon([] {});
      else
        images.keep_request();
      EXPECT_EQ(temp.names(), std::vector<std::string>{"before.rgba"});
      EXPECT_EQ(testkit::read_bytes_testonly(temp / "before.rgba"), abandoned ? Bytes(8, 1) : Bytes(8, 3));
    }
  }
}

// A name that goes between the look at it and the rename that would set it
// aside leaves nothing to set aside: the publish goes on, and undoing it
// leaves the name empty, as it was by then.
TEST_F(ServeWrite, ANameGoneBeforeItIsSetAsideLeavesNothingToPutBack) {
  for (const int refused : kRefusedFlags) {
    if (refused == 0) continue;  // a swap sets nothing aside by name
    SCOPED_TRACE(refused);
    testkit::TempDir_testonly temp;
    const fs::path dir = temp.root();
    ImageFiles images;
    images.refuse_rename_flags_testonly(refused);
    ASSERT_TRUE(images.write(dir.string(), "before.rgba", Bytes(8, 1)));
    ASSERT_TRUE(images.publish());
    images.track_request();
    images.set_rename_fault_testonly([&](std::string_view from, std::string_view to) {
      if (from == "before.rgba" && kestrune::preview_image_names::is_temporary(to)) fs::remove(dir / "before.rgba");
      return 0;
    });
    ASSERT_TRUE(images.write(dir.string(), "before.rgba", Bytes(8, 2)));
    const marlet::Status published = images.publish();
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_EQ(temp.names(), std::vector<std::string>{"before.rgba"});
    EXPECT_EQ(testkit::read_bytes_testonly(temp / "before.rgba"), Bytes(8, 2));
    images.abandon([] {});
    EXPECT_EQ(temp.names(), std::vector<std::string>{});
  }
}

// Whatever a reader opens under an image's name is a whole image, however
// often it is replaced meanwhile.
TEST_F(ServeWrite, AReaderNeverSeesHalfAnImage) {
  const Bytes small(1 << 16, 1), large(1 << 20, 2);
  ASSERT_TRUE(images_.write(dir_.string(), "developed.rgba", small));
  ASSERT_TRUE(images_.publish());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (bool flip = false; !done; flip = !flip) {
      ASSERT_TRUE(images_.write(dir_.string(), "developed.rgba", flip ? large : small));
      ASSERT_TRUE(images_.publish());
    }
  });
  const std::string path = temp_ / "developed.rgba";
  for (int round = 0; round < 400; ++round) {
    const Bytes seen = testkit::read_bytes_testonly(path);
    if (seen != small && seen != large) {
      ADD_FAILURE() << "an image of " << seen.size() << " bytes";
      break;
    }
  }
  done = true;
  writer.join();
}

// A write the file system stops half way (here a file size limit, as a full
// disk would) removes the file it made, and only that: an earlier image under
// the name, or another file the name was linked to, stays as it was. Run in
// a child, as the limit and the ignored SIGXFSZ hold for the whole process.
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
    if (c.before.empty()) {
      EXPECT_EQ(temp_.names(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(temp_.names(), std::vector<std::string>{"developed.rgba"});
      const std::string kept = c.before == "image" ? "earlier" : "keep me";
      EXPECT_EQ(testkit::read_text_testonly(target), kept);
    }
    if (c.before == "link") {
      EXPECT_EQ(testkit::read_bytes_testonly(victim.string()), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    }
    fs::remove(target);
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
  ASSERT_TRUE(images_.publish());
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

// A request whose n-th image cannot be written (a full disk) fails naming it
// and leaves none of its images: the earlier request's stay as they were, and
// the next request that can write replaces them.
TEST(ServeImageNames, AFailedRequestLeavesNoneOfItsImagesAndKeepsTheEarlierOnes) {
  testkit::TempDir_testonly temp;
  testkit::ClipSpec spec;
  spec.width = 128;
  spec.height = 64;
  spec.frames = 2;
  spec.mdat_align = 0;
  const std::string clip = temp / "clip.CRM";
  ASSERT_TRUE(testkit::write_clip(clip, spec));
  namespace names = kestrune::preview_image_names;
  const Json percent = {{"kind", "percent"}, {"value", 55}};
  struct Case {
    Json request;
    std::string_view failing;
  };
  const Case cases[] = {
      {{{"cmd", "preview"}, {"target", percent}}, names::kBefore},
      {{{"cmd", "preview"}, {"target", percent}}, names::kAfter},
      {{{"cmd", "preview"}, {"target", percent}, {"sigma", true}}, names::kAfter},
      {{{"cmd", "preview"}, {"target", percent}, {"sigma", true}}, names::kSigma},
      {{{"cmd", "thumbnail"}}, names::kThumbnail},
      {{{"cmd", "develop"}}, names::kDeveloped},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump() + " failing " + std::string(c.failing));
    const fs::path out_dir = temp.root() / std::to_string(folder++);
    fs::create_directory(out_dir);
    Server server;
    auto ask = [&](std::uint64_t width) {
      Json request = c.request;
      request["path"] = clip;
      request["out_dir"] = out_dir.string();
      request["width"] = width;
      return Json::parse(server.reply_to_line(request.dump()).value_or("{}"));
    };
    auto contents = [&] {
      std::map<std::string, Bytes> files;
      for (const auto& entry : fs::directory_iterator(out_dir))
        files[entry.path().filename()] = testkit::read_bytes_testonly(entry.path());
      return files;
    };
    ASSERT_EQ(ask(48)["ok"], true);
    const std::map<std::string, Bytes> earlier = contents();
    ASSERT_TRUE(earlier.contains(std::string(c.failing)));

    server.images().set_write_fault_testonly([&](std::string_view name) { return name == c.failing ? ENOSPC : 0; });
    const Json failed = ask(64);
    EXPECT_EQ(failed["ok"], false);
    EXPECT_TRUE(failed.value("error", "").starts_with("無法寫入 " + (out_dir / c.failing).string() + "："))
        << failed.dump();
    EXPECT_EQ(contents(), earlier);

    server.images().set_write_fault_testonly({});
    ASSERT_EQ(ask(64)["ok"], true);
    const std::map<std::string, Bytes> later = contents();
    EXPECT_EQ(later.size(), earlier.size());
    EXPECT_NE(later, earlier);
  }
}

}  // namespace
}  // namespace serve
