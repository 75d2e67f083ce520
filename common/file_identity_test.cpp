#include "common/file_identity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testkit/src/program_testonly.hpp"

namespace kestrune {
namespace {

// The wait for a busy lock gives up at once when told to stop, and only
// then: a free lock is taken whatever `stop` says, and a stop that never
// comes leaves the wait to run out. flock locks belong to an open file, so
// a second open in this process stands for another process.
TEST(LockExclusiveBriefly, StopEndsOnlyTheWait) {
  testkit::TempDir_testonly dir;
  const std::string path = dir.path("file");
  testkit::write_text_testonly(path, "x");
  struct Case {
    const char* name;
    bool held;
    int stop_after;  // calls of `stop` that say no before it says yes; -1: it never does, -2: none given
    int result;
    int calls;  // of `stop`
  };
  const Case cases[] = {
      {"free, told to stop", false, 0, 0, 0},
      {"busy, told to stop at once", true, 0, ECANCELED, 1},
      {"busy, told to stop at the third look", true, 2, ECANCELED, 3},
      {"busy, never told to stop", true, -1, EWOULDBLOCK, -1},
      {"busy, nothing to ask", true, -2, EWOULDBLOCK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_GE(fd, 0);
    if (c.held) {
      ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    int calls = 0;
    const std::function<bool()> stop = [&] { return c.stop_after >= 0 && calls++ >= c.stop_after; };
    EXPECT_EQ(lock_exclusive_briefly(fd, c.stop_after == -2 ? std::function<bool()>() : stop), c.result);
    if (c.calls >= 0) {
      EXPECT_EQ(calls, c.calls);
    }
    ::close(fd);
    ::close(holder);
  }
}

}  // namespace
}  // namespace kestrune
