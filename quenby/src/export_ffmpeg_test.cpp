/*
 * Tests the ffmpeg lookup, the argument builder, the reading of ffmpeg's error words and the child
 * process, with small shell scripts spawned through FfmpegChild as the child program. Lookup tests
 * build FfmpegSearch values by hand and compare what ffmpeg_candidates and find_ffmpeg return.
 * Argument tests start from base_settings, change one group of fields per case and compare the
 * space-joined vector. Child tests spawn a script, hand its error output to start_error_collector,
 * write to input(), close it, call wait and only then join the collector.
 */
#include "quenby/src/export_ffmpeg.hpp"

#include <gtest/gtest.h>

#include "quenby/src/export_testonly.hpp"

namespace quenby::export_ {
namespace {

using namespace export_testonly;

// The PATH "/a::/b/:rel" shows how it is split: the empty piece between the two colons gives no
// candidate, a trailing slash is kept so "/b/" gives "/b//ffmpeg", and a relative piece stays
// relative here.
TEST(FfmpegLookup, CandidatesInOrder) {
  FfmpegSearch search;
  search.env = "/env/ffmpeg";
  search.exe_dir = "/opt/k/bin";
  search.path_var = "/a::/b/:rel";
  EXPECT_EQ(
      ffmpeg_candidates(search),
      (std::vector<std::string>{"/env/ffmpeg", "/opt/k/bin/ffmpeg", "/opt/k/bin/../libexec/kestrune/ffmpeg",
                                "/a/ffmpeg", "/b//ffmpeg", "rel/ffmpeg", "/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"}));

  // PATH unset or not UTF-8: only the fixed folders.
  for (std::optional<std::string> path : {std::optional<std::string>{}, std::optional<std::string>{"/x\xff"}}) {
    // Both an unset PATH and one holding a byte that is not valid UTF-8 leave only the two fixed
    // folders; env and exe_dir are unset in this search too.
    FfmpegSearch bare;
    bare.path_var = path;
    EXPECT_EQ(ffmpeg_candidates(bare), (std::vector<std::string>{"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"}));
  }

  // --ffmpeg is the only candidate, made absolute against the working folder.
  search.option = "/given/ffmpeg";
  // With option set, the env, exe_dir and PATH still filled in the same search are ignored
  // entirely.
  EXPECT_EQ(ffmpeg_candidates(search), std::vector<std::string>{"/given/ffmpeg"});
  // A relative option is joined to current_path(), so the expected value depends on the test
  // process's working folder when it runs.
  search.option = "tools/ffmpeg";
  EXPECT_EQ(ffmpeg_candidates(search),
            std::vector<std::string>{(std::filesystem::current_path() / "tools/ffmpeg").string()});
}

// The setup covers each way a path can fail: a file without execute permission, a directory named
// ffmpeg, a missing path and a relative path to a good script; a symlink to the good script counts
// because links are followed.
TEST(FfmpegLookup, OnlyAbsoluteExecutableFilesCount) {
  TempDir dir;
  const std::string good = write_script(dir / "good", "exit 0\n");
  write_text_testonly(dir / "plain", "not executable");
  std::filesystem::create_directory(dir / "dir");
  // Made inside the "dir" folder, so a PATH entry of dir yields a dir/ffmpeg candidate that exists
  // but is a directory.
  std::filesystem::create_directory(dir.root() / "dir" / "ffmpeg");  // a directory named ffmpeg
  std::filesystem::create_symlink(good, dir / "link");
  std::filesystem::create_directory(dir / "bin");
  write_script(dir / "bin/ffmpeg", "exit 0\n");

  EXPECT_TRUE(usable_ffmpeg(good));
  EXPECT_TRUE(usable_ffmpeg(dir / "link"));
  EXPECT_FALSE(usable_ffmpeg(dir / "plain"));
  EXPECT_FALSE(usable_ffmpeg(dir / "dir/ffmpeg"));
  EXPECT_FALSE(usable_ffmpeg(dir / "missing"));
  // The same good script named by a relative path fails: only absolute paths qualify.
  EXPECT_FALSE(usable_ffmpeg(std::filesystem::relative(good).string()));

  FfmpegSearch search;
  // env names the non-executable file and the first PATH piece gives a directory, so both are
  // skipped and the first usable candidate is bin/ffmpeg from the second PATH piece.
  search.path_var = (dir / "dir") + ":" + (dir / "bin");
  search.env = dir / "plain";
  EXPECT_EQ(find_ffmpeg(search), dir / "bin/ffmpeg");

  // A missing --ffmpeg fails even when PATH has one, and the failure names it.
  search.option = dir / "missing";
  // With option set no other candidate is tried, so a missing option fails although bin/ffmpeg is
  // usable, and the message names the given path.
  const auto missing = find_ffmpeg(search);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "找不到 ffmpeg：--ffmpeg 給的 " + (dir / "missing") + " 不是可執行的檔案");
  search.option = "/nonexistent/ffmpeg";
  EXPECT_EQ(find_ffmpeg(search).error().message(), "找不到 ffmpeg：--ffmpeg 給的 /nonexistent/ffmpeg 不是可執行的檔案");

  // Only exe_dir is set; once bin/ffmpeg is unlinked, exe_dir/ffmpeg fails and the next candidate
  // is found, with its ".." left as written in the result.
  FfmpegSearch from_exe;
  from_exe.exe_dir = dir / "bin";
  std::filesystem::create_directories(dir.root() / "libexec" / "kestrune");
  write_script(dir / "libexec/kestrune/ffmpeg", "exit 0\n");
  ::unlink((dir / "bin/ffmpeg").c_str());
  EXPECT_EQ(find_ffmpeg(from_exe), dir / "bin/../libexec/kestrune/ffmpeg");
}

// A 4096x2160 source encoded at that same size (so -vf carries no scale size), 48 frames at
// 24000/1001, 5001 kbps, and an output name starting with "-" to show the file: prefix keeps it a
// name.
EncodeSettings base_settings() {
  EncodeSettings s;
  s.ffmpeg = "/usr/bin/ffmpeg";
  s.source_width = 4096;
  s.source_height = 2160;
  s.width = 4096;
  s.height = 2160;
  s.rate_text = "24000/1001";
  s.fps = 24000.0 / 1001.0;
  s.frames = 48;
  s.kbps = 5001;
  s.video_path = "/out/-x.mp4.tolvane.tmp";
  return s;
}

// Joins with single spaces, so an argument holding a space cannot be told from two; the wide-audio
// check below searches the vector instead.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// head, colour, x265_vui and tail are the pieces every case shares; each case pins only what
// varies: rate control, scale size, timecode, audio and threads.
TEST(FfmpegArguments, Table) {
  const std::string head =
      "/usr/bin/ffmpeg -hide_banner -v error -y -f rawvideo -pix_fmt rgb48le -s 4096x2160 -r 24000/1001 -i -";
  const std::string colour =
      "format=yuv420p10le,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv";
  const std::string x265_vui = "colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited";
  const std::string tail =
      "-tag:v hvc1 -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv -movflags +write_colr";

  struct Case {
    const char* name;
    std::function<void(EncodeSettings&)> change;
    std::string expected;
  };
  // Without cbr, maxrate and bufsize are 1.5 times kbps rounded down: 5001 gives 7501 (from
  // 7501.5) and 5000 gives 7500; with cbr both equal kbps and x265 also gets strict-cbr=1.
  const Case cases[] = {
      {"plain", [](EncodeSettings&) {},
       head + " -vf scale=out_color_matrix=bt709:out_range=tv," + colour +
           " -c:v libx265 -preset medium -profile:v main10 -pix_fmt yuv420p10le -b:v 5001k -maxrate 7501k -bufsize "
           "7501k -x265-params log-level=error:vbv-maxrate=7501:vbv-bufsize=7501:" +
           x265_vui + " " + tail + " -f mp4 file:/out/-x.mp4.tolvane.tmp"},
      {"cbr, scaled, timecode",
       [](EncodeSettings& s) {
         s.cbr = true;
         s.width = 1920;
         s.height = 1012;
         s.kbps = 5000;
         // The timecode is passed through as given, its ';' separator included.
         s.timecode = "01:02:03;04";
       },
       head + " -vf scale=1920:1012:flags=lanczos:out_color_matrix=bt709:out_range=tv," + colour +
           " -c:v libx265 -preset medium -profile:v main10 -pix_fmt yuv420p10le -b:v 5000k -maxrate 5000k -bufsize "
           "5000k -x265-params log-level=error:vbv-maxrate=5000:vbv-bufsize=5000:" +
           x265_vui + ":strict-cbr=1 " + tail + " -timecode 01:02:03;04 -f mp4 file:/out/-x.mp4.tolvane.tmp"},
      {"audio",
       [](EncodeSettings& s) {
         // 48 frames at 24000/1001 last 48 × 1001 / 24000 = 2.002 s, which is 96096 samples at
         // 48000 Hz, so apad pads the audio to the video's length and -t cuts both to 2.002000; 4
         // channels become layout 4.0 and non-wide audio becomes s16p.
         s.audio = AudioInput{48000, 4, false, "/out/a b.audio.tmp"};
         s.kbps = 5000;
       },
       head +
           " -f f32le -ar 48000 -ch_layout 4.0 -i file:/out/a b.audio.tmp -map 0:v:0 -map 1:a:0 -c:a alac -sample_fmt "
           "s16p "
           "-af apad=whole_len=96096 -t 2.002000 -vf scale=out_color_matrix=bt709:out_range=tv," +
           colour +
           " -c:v libx265 -preset medium -profile:v main10 -pix_fmt yuv420p10le -b:v 5000k -maxrate 7500k -bufsize "
           "7500k -x265-params log-level=error:vbv-maxrate=7500:vbv-bufsize=7500:" +
           x265_vui + " " + tail + " -f mp4 file:/out/-x.mp4.tolvane.tmp"},
      // The engine's thread limit: ffmpeg's filter threads and x265's pool.
      {"thread limit", [](EncodeSettings& s) { s.threads = 3; },
       "/usr/bin/ffmpeg -hide_banner -v error -y -filter_threads 3" +
           head.substr(std::string("/usr/bin/ffmpeg -hide_banner -v error -y").size()) +
           " -vf scale=out_color_matrix=bt709:out_range=tv," + colour +
           " -c:v libx265 -preset medium -profile:v main10 -pix_fmt yuv420p10le -b:v 5001k -maxrate 7501k -bufsize "
           "7501k -x265-params log-level=error:vbv-maxrate=7501:vbv-bufsize=7501:" +
           x265_vui + ":pools=3 " + tail + " -f mp4 file:/out/-x.mp4.tolvane.tmp"},
  };
  // Every case starts from a fresh base_settings, so no change carries over into the next case.
  for (const Case& c : cases) {
    EncodeSettings s = base_settings();
    c.change(s);
    EXPECT_EQ(joined(ffmpeg_arguments(s)), c.expected) << c.name;
  }

  // wide with 2 channels switches the sample format to s32p, and the audio path shows up as the
  // single element "file:/a".
  EncodeSettings wide = base_settings();
  wide.audio = AudioInput{96000, 2, true, "/a"};
  const auto args = ffmpeg_arguments(wide);
  EXPECT_NE(std::find(args.begin(), args.end(), "s32p"), args.end());
  // The audio path stays one argument, whatever it holds.
  EXPECT_NE(std::find(args.begin(), args.end(), "file:/a"), args.end());
}

// The layout for c channels is layouts[c - 1]; from six channels on, the back and wide variants
// are what keep every channel, in order.
TEST(FfmpegArguments, AudioLayoutsKeepEveryChannel) {
  const std::vector<std::string> layouts{"mono", "stereo", "3.0", "4.0", "5.0", "5.1", "6.1(back)", "7.1(wide)"};
  for (std::uint32_t c = 1; c <= kMaxAudioChannels; ++c) EXPECT_EQ(audio_layout(c), layouts[c - 1]);
}

// 1.5 times UINT64_MAX cannot be held, so maxrate stops at 18446744073709551615 instead of
// wrapping round to a small number.
TEST(FfmpegArguments, HugeRatesSaturate) {
  EncodeSettings s = base_settings();
  s.kbps = UINT64_MAX;
  const std::string text = joined(ffmpeg_arguments(s));
  EXPECT_NE(text.find("-maxrate 18446744073709551615k"), std::string::npos);
}

// ffmpeg's words about a descriptor path it could not open are said as
// such, with why; any other failure that names the path (a full disk while
// it wrote the index) is ffmpeg's own.
TEST(FfmpegWords, AnOpenOfTheEnginesDescriptorThatFailedIsSaidWithWhy) {
  // The descriptor path has the form /proc/<pid>/fd/<fd>; the cases below use that form.
  EXPECT_EQ(descriptor_path(1234, 7), "/proc/1234/fd/7");
  const std::string hidden = "ffmpeg 經由 /proc 開不了引擎的暫存檔（ffmpeg 看不到引擎的程序：";
  const std::string denied = "ffmpeg 經由 /proc 開不了引擎的暫存檔（ffmpeg 沒有權限：";
  struct Case {
    std::string words;
    std::string start;  // of the text, empty for none
  };
  // A descriptor path with "No such file or directory" gets the text saying ffmpeg cannot see the
  // engine's process; "Permission denied" or "Operation not permitted", even on the next line,
  // gets the permission text; another error on the same path, or the same error on an ordinary
  // file name, gets nothing.
  const Case cases[] = {
      {"file:/proc/1234/fd/5: No such file or directory", hidden},
      {"file:/proc/1234/fd/4: Permission denied", denied},
      {"[out#0/mp4] Error opening output file:/proc/1234/fd/4.\nOperation not permitted", denied},
      {"[mp4 @ 0x1] Error writing trailer of file:/proc/1234/fd/4: No space left on device", ""},
      {"out.mp4: No such file or directory", ""},
      {"encoder exploded", ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> text = unreachable_descriptor_text(c.words);
    if (c.start.empty()) {
      EXPECT_FALSE(text) << c.words;
      continue;
    }
    ASSERT_TRUE(text) << c.words;
    EXPECT_TRUE(text->starts_with(c.start)) << *text;
    // The explanation ends with "）：" followed by ffmpeg's words in full, so what ffmpeg said is
    // kept behind the reason.
    EXPECT_TRUE(text->ends_with("）：" + c.words)) << *text;
  }
}

// The script prints "out" to standard output, which is discarded, and copies standard input to
// standard error, so the collected text must equal exactly what was written; "héllo" is multibyte
// and also passes the UTF-8 check.
TEST(FfmpegChild, RunsWithPipesAndReportsItsExit) {
  TempDir dir;
  // Echo standard input to standard error, and prove standard output is discarded.
  const std::string script = write_script(dir / "echo", "echo out\ncat >&2\nexit 7\n");
  auto child = FfmpegChild::spawn({script});
  ASSERT_TRUE(child) << child.error().message();
  auto text = std::make_shared<SharedText>();
  std::thread collector = start_error_collector(child->take_error_output(), text);
  const std::string message = "héllo";
  ASSERT_EQ(::write(child->input(), message.data(), message.size()), static_cast<ssize_t>(message.size()));
  // Closing gives cat end of file; without it the script never exits and wait blocks.
  child->close_input();
  const auto status = child->wait();
  // Joined only after wait: by then the child has closed its error pipe, so the reader reaches end
  // of file.
  collector.join();
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE(WIFEXITED(**status));
  EXPECT_EQ(WEXITSTATUS(**status), 7);
  EXPECT_EQ(text->text, message);
}

// GLIBC_TUNABLES is appended when absent, filled in place when empty, extended after existing
// tunables with ":", and left untouched when it already sets hugetlb (here to 0).
TEST(FfmpegChild, EnvironmentAsksForHugePagesAndKeepsTheRest) {
  struct Case {
    std::vector<std::string> parent;
    std::vector<std::string> child;
  };
  const Case cases[] = {
      {{"PATH=/bin"}, {"PATH=/bin", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
      {{"GLIBC_TUNABLES=", "A=1"}, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1", "A=1"}},
      {{"GLIBC_TUNABLES=glibc.malloc.arena_max=2"}, {"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"}},
      // The user's own choice stands.
      {{"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0"}},
      {{}, {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
  };
  for (const Case& c : cases) {
    // child_environment reads a NULL-terminated char* array like environ, so the strings are
    // copied into storage, whose data() pointers stay valid for the call.
    std::vector<char*> parent;
    std::vector<std::string> storage = c.parent;
    for (std::string& entry : storage) parent.push_back(entry.data());
    parent.push_back(nullptr);
    EXPECT_EQ(child_environment(parent.data()), c.child);
  }
}

// A missing program fails in spawn itself rather than at wait, and the message carries "os error
// 2", the errno for a missing file.
TEST(FfmpegChild, StartFailureIsReported) {
  const auto child = FfmpegChild::spawn({"/nonexistent/ffmpeg"});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message().find("os error 2"), std::string::npos) << child.error().message();
}

// The background sleep inherits the error pipe, and no child pid is given to the collector, so
// join returns only when the whole group, not just the script, has been killed.
TEST(FfmpegChild, DroppingKillsTheWholeGroup) {
  TempDir dir;
  // The script leaves a grandchild holding standard error open.
  const std::string script = write_script(dir / "stuck", "sleep 60 &\nsleep 60\n");
  pid_t pid = -1;
  {
    auto child = FfmpegChild::spawn({script});
    ASSERT_TRUE(child);
    pid = child->pid();
    // spawn puts the child in a new process group whose id is its own pid.
    EXPECT_EQ(::getpgid(pid), pid);
    auto text = std::make_shared<SharedText>();
    std::thread collector = start_error_collector(child->take_error_output(), text);
    child->kill();
    collector.join();  // returns because the grandchild died too
  }
  EXPECT_TRUE(group_gone(pid));
}

// exec turns the script into the sleep itself, so only cancel can end the wait; 50 ms in, the flag
// flips and wait kills the group and returns an empty optional.
TEST(FfmpegChild, WaitStopsOnCancel) {
  TempDir dir;
  const std::string script = write_script(dir / "slow", "exec sleep 60\n");
  auto child = FfmpegChild::spawn({script});
  ASSERT_TRUE(child);
  std::atomic<bool> cancel{false};
  std::thread flip([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel = true;
  });
  const auto waited = child->wait(&cancel);
  flip.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->has_value());
  EXPECT_TRUE(group_gone(child->pid()));
}

// The script backgrounds a sleep, records its pid in a file and exits 4; wait has to kill and reap
// that leftover sleep before it returns.
TEST(FfmpegChild, WaitEndsWhatItLeftBehind) {
  TempDir dir;
  const std::string left = dir / "left";
  const std::string script = write_script(dir / "leaves", "sleep 60 &\necho $! > '" + left + "'\nexit 4\n");
  auto child = FfmpegChild::spawn({script});
  ASSERT_TRUE(child);
  auto text = std::make_shared<SharedText>();
  // With the child's pid, ended is set once the script exits, while the leftover sleep may still
  // hold the pipe.
  std::thread collector = start_error_collector(child->take_error_output(), text, child->pid());
  const auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ(WEXITSTATUS(**status), 4);
  // Reaped already: not even a zombie is left of it.
  const pid_t pid = std::stoi(read_text_testonly(left));
  // Signal 0 only probes whether the pid exists; failure means not even a zombie remains.
  EXPECT_NE(::kill(pid, 0), 0);
  collector.join();  // the pipe it held is closed
  EXPECT_TRUE(text->ended);
}

// What ffmpeg leaves outside its group (a session of its own, a double fork
// into one) is handed to the engine and ended with it; a child the engine
// had before ffmpeg started is not ffmpeg's and keeps running.
TEST(FfmpegChild, WaitEndsWhatLeftItsGroupAndSparesOtherChildren) {
  // The bystander is started before spawn, so it is among the children kept; the escapee uses
  // setsid to leave ffmpeg's group and session, once directly and once from a subshell that exits,
  // so the engine inherits it either way.
  if (!std::filesystem::exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
  TempDir dir;
  const std::string left = dir / "left";
  pid_t bystander = -1;
  const char* sleeper[] = {"/bin/sleep", "60", nullptr};
  ASSERT_EQ(posix_spawn(&bystander, sleeper[0], nullptr, nullptr, const_cast<char**>(sleeper), environ), 0);
  const std::string escapee = "/usr/bin/setsid sh -c 'echo $$ > \"$1\"; exec sleep 300' escapee '" + left + "' &";
  // The script waits until the escapee has written its pid, so the escapee exists before the
  // script exits.
  const std::string wait_for_it = "\nwhile [ ! -s '" + left + "' ]; do sleep 0.01; done\nexit 0\n";
  for (const std::string& leaves : {escapee, "( " + escapee + " )"}) {
    SCOPED_TRACE(leaves);
    std::filesystem::remove(left);
    const std::string script = write_script(dir / "leaves", leaves + wait_for_it);
    auto child = FfmpegChild::spawn({script});
    ASSERT_TRUE(child);
    child->close_input();
    const auto status = child->wait();
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ(WEXITSTATUS(**status), 0);
    // Killed and reaped: not even a zombie is left of it.
    const pid_t pid = std::stoi(read_text_testonly(left));
    EXPECT_NE(::kill(pid, 0), 0);
    // Runs only when the expectation above failed, so a surviving escapee is still ended and does
    // not outlive the test.
    if (::kill(pid, 0) == 0) {  // ours, adopted: safe to end here
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int status = 0;
  // WNOHANG returning 0 means the bystander is still running and unreaped, spared by wait; it is
  // ended here afterwards.
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0);
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &status, 0);
}

// ffmpeg gets none of what the engine holds: a signal it ignores or blocks,
// a descriptor opened without close-on-exec. Its stand-in's own commands
// report what they were handed.
TEST(FfmpegChild, StartsWithDefaultSignalsAndOnlyTheStandardStreams) {
  // The script writes its blocked and ignored signal masks, its open descriptors and the target of
  // its standard output into three files.
  TempDir dir;
  const std::string signals = dir / "signals";
  const std::string descriptors = dir / "descriptors";
  const std::string output = dir / "output";
  const std::string script = write_script(
      dir / "report", "grep -E '^Sig(Blk|Ign):' /proc/self/status > '" + signals + "'\nls -l /proc/self/fd > '" +
                          descriptors + "'\nout=$(readlink /proc/$$/fd/1)\necho \"$out\" > '" + output + "'\n");
  // The engine ignores SIGPIPE and SIGXFSZ; SIGRTMAX is the last of the set.
  const int ignored[] = {SIGUSR1, SIGXFSZ, SIGRTMAX};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before[std::size(ignored)]{};
  for (std::size_t i = 0; i < std::size(ignored); ++i) ASSERT_EQ(::sigaction(ignored[i], &ignore, &before[i]), 0);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // Opened without O_CLOEXEC, so only spawn's own closing keeps it out of the child; it must be 3
  // or above for the check to mean anything.
  const int held = ::open((dir / "held").c_str(), O_RDWR | O_CREAT, 0600);
  auto child = FfmpegChild::spawn({script});
  ::close(held);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  for (std::size_t i = 0; i < std::size(ignored); ++i) ::sigaction(ignored[i], &before[i], nullptr);
  ASSERT_GE(held, 3);
  ASSERT_TRUE(child) << child.error().message();
  child->close_input();
  const auto status = child->wait();
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ(WEXITSTATUS(**status), 0);

  EXPECT_EQ(read_text_testonly(signals), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // Standard output goes nowhere, never into the engine's events.
  EXPECT_EQ(read_text_testonly(output), "/dev/null\n");
  // ls holds one descriptor of its own: the folder it lists.
  const std::string listed = read_text_testonly(descriptors);
  EXPECT_EQ(listed.find("held"), std::string::npos) << listed;
  // Each ls -l line with " -> " has the descriptor number as the word before the arrow; any number
  // above 2 must point into /proc, the folder ls itself holds open.
  for (const std::string& line : lines_testonly(listed)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const int fd = std::stoi(line.substr(line.rfind(' ', arrow - 1) + 1));
    if (fd > 2) {
      EXPECT_TRUE(line.substr(arrow + 4).starts_with("/proc/")) << line;
    }
  }
}

// The write end stays open, so end of file never comes; stop alone ends the reading, and what was
// read is still stored with finished set.
TEST(ErrorCollector, StopsWhenToldThoughThePipeStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto text = std::make_shared<SharedText>();
  std::thread collector = start_error_collector(fds[0], text);
  ASSERT_EQ(::write(fds[1], "said", 4), 4);
  text->stop = true;
  collector.join();
  EXPECT_TRUE(text->finished);
  EXPECT_EQ(text->text, "said");
  ::close(fds[1]);
}

TEST(ErrorCollector, KeepsValidUtf8Only) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Empty input gives empty text; an incomplete multibyte sequence or invalid bytes give no text
  // at all rather than the valid part.
  const Case cases[] = {{"", ""}, {"bad input\n", "bad input\n"}, {"caf\xc3", ""}, {"\xff\xfe", ""}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto text = std::make_shared<SharedText>();
    std::thread collector = start_error_collector(fds[0], text);
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    collector.join();
    EXPECT_EQ(text->text, c.text);
  }
}

}  // namespace
}  // namespace quenby::export_
