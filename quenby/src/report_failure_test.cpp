// A run whose report cannot be written (its reader gone, a full device, a
// file at its size limit) stops as a SIGTERM stops it: nothing published,
// nothing left beside the output, no ffmpeg left running, exit 1 with the
// cause. Only a last line that fails after the output is in place leaves it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marlet/src/error.hpp"
#include "quenby/src/export_testonly.hpp"
#include "testkit/src/program_testonly.hpp"

namespace quenby::report_failure {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir_testonly;

enum class Report { closed_reader, full_device, size_limit };

// Files the size-limited run may write stay far below this.
constexpr rlim_t kLimit = 16 << 20;

// The standard output that fails as `report` says. Under the size limit it
// is a file already within a few bytes of it, appended to.
int failing_output(Report report, const std::string& scratch) {
  if (report == Report::closed_reader) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    ::close(ends[0]);
    return ends[1];
  }
  if (report == Report::full_device) return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const std::string log = scratch + "/log";
  testkit::write_text_testonly(log, std::string(kLimit - 10, 'x'));
  return ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

// `quenby args…` with its standard output failing as `report` says; its
// standard error collected in scratch/stderr.
testkit::Outcome quenby_reporting(const std::vector<std::string>& args, Report report, const std::string& scratch) {
  const std::string err_path = scratch + "/stderr";
  const testkit::StandardStreams streams{::open("/dev/null", O_RDONLY | O_CLOEXEC), failing_output(report, scratch),
                                         ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  testkit::Outcome run;
  if (streams.in >= 0 && streams.out >= 0 && streams.err >= 0)
    run = testkit::run_as_shell_testonly(testkit::program_testonly("QUENBY", "quenby"), args, streams,
                                         report == Report::size_limit ? kLimit : 0);
  for (const int fd : {streams.in, streams.out, streams.err})
    if (fd >= 0) ::close(fd);
  run.err = testkit::read_text_testonly(err_path);
  return run;
}

std::string last_line(const std::string& text) {
  const std::vector<std::string> lines = testkit::lines_testonly(text);
  return lines.empty() ? std::string() : lines.back();
}

TEST(ReportFailure, StopsTheRunAsATerminateDoes) {
  TempDir_testonly dir;
  const std::string clip =
      testkit::crmkit_testonly(dir, "A.CRM", {"--width", "640", "--height", "360", "--frames", "3"});
  const fs::path out = dir.root() / "out";
  const fs::path scratch = dir.root() / "scratch";
  // Reads every frame and then writes a whole MP4 where the output goes: an
  // export that is not stopped publishes it.
  testkit::write_text_testonly(dir / "good.mp4", export_testonly::good_mp4(3));
  const std::string ffmpeg =
      export_testonly::write_script(dir / "ffmpeg", "echo $$ > '" + (scratch / "pid").string() +
                                                        "'\nfor a; do last=$a; done\ncat > /dev/null\ncat '" +
                                                        (dir / "good.mp4") + "' > \"${last#file:}\"\n");

  struct Command {
    std::string name;
    std::vector<std::string> args;
    std::string output;  // its name in `out`
    // Its only report is the line after publishing: the output stays.
    bool published_before_report;
  };
  const Command commands[] = {
      {"compress --json", {"compress", clip, (out / "O.CRM").string(), "--preset", "medium", "--json"}, "O.CRM", false},
      {"compress", {"compress", clip, (out / "O.CRM").string(), "--preset", "medium", "--quiet"}, "O.CRM", true},
      {"export",
       {"export", clip, "--output", (out / "O.mp4").string(), "--width", "320", "--ffmpeg", ffmpeg},
       "O.mp4",
       false},
  };
  struct Failure {
    std::string name;
    Report report;
    int error;
  };
  const Failure failures[] = {
      {"closed reader", Report::closed_reader, EPIPE},
      {"/dev/full", Report::full_device, ENOSPC},
      {"size limit", Report::size_limit, EFBIG},
  };
  for (const Command& command : commands) {
    for (const Failure& failure : failures) {
      SCOPED_TRACE(command.name + ", " + failure.name);
      fs::create_directory(out);
      fs::create_directory(scratch);
      const testkit::Outcome run = quenby_reporting(command.args, failure.report, scratch.string());
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(last_line(run.err), "無法寫出標準輸出：" + marlet::system_error_text(failure.error)) << run.err;
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
      EXPECT_EQ(left, command.published_before_report ? std::vector<std::string>{command.output}
                                                      : std::vector<std::string>{});
      if (fs::exists(scratch / "pid")) {
        const std::string pid = testkit::read_text_testonly((scratch / "pid").string());
        ASSERT_FALSE(pid.empty());
        EXPECT_TRUE(export_testonly::group_gone(std::stoi(pid)));
      } else {
        EXPECT_NE(command.name, "export") << "ffmpeg never started";
      }
      fs::remove_all(out);
      fs::remove_all(scratch);
    }
  }
}

// A standard stream closed at the start is no file of the run's: whatever
// the run opens first (the clip, the cancel event) must not take its number,
// nor its report go into that. The run publishes and says success.
TEST(ReportFailure, AStreamClosedAtTheStartIsNoFileOfTheRun) {
  TempDir_testonly dir;
  const std::string clip =
      testkit::crmkit_testonly(dir, "A.CRM", {"--width", "640", "--height", "360", "--frames", "3"});
  const std::string source = testkit::read_text_testonly(clip);
  const struct {
    const char* name;
    bool in, out, err;  // left open
  } cases[] = {{"standard output closed", true, false, true}, {"all three closed", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir.root() / "O.CRM";
    const testkit::StandardStreams streams{c.in ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1,
                                           c.out ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1,
                                           c.err ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1};
    const testkit::Outcome run = testkit::run_as_shell_testonly(
        testkit::program_testonly("QUENBY", "quenby"), {"compress", clip, out.string(), "--preset", "medium"}, streams);
    for (const int fd : {streams.in, streams.out, streams.err})
      if (fd >= 0) ::close(fd);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_EQ(testkit::read_text_testonly(clip), source) << "the clip is never written";
    EXPECT_FALSE(fs::exists(out.string() + ".partial"));
    fs::remove(out);
  }
}

}  // namespace
}  // namespace quenby::report_failure
