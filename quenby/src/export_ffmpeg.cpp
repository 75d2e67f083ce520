#include "quenby/src/export_ffmpeg.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string_view>

#include <fmt/format.h>

#include "common/child_start.hpp"
#include "quenby/src/events.hpp"

extern char** environ;

namespace quenby::export_ {

namespace {

using marlet::fail;
using marlet::Result;

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> executable_dir() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().string();
}

// A descriptor of at least 3 with close-on-exec, so that the child's dup2 onto
// 0..2 always makes a fresh, inheritable copy.
Result<int> above_standard(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(marlet::Error(marlet::system_error_text(err)));
  return moved;
}

Result<std::pair<int, int>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(marlet::Error(marlet::system_error_text(errno)));
  auto read_end = above_standard(fds[0]);
  if (!read_end) {
    ::close(fds[1]);
    return std::unexpected(read_end.error());
  }
  auto write_end = above_standard(fds[1]);
  if (!write_end) {
    ::close(*read_end);
    return std::unexpected(write_end.error());
  }
  return std::pair{*read_end, *write_end};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Every child of this process, adopted ones included: each thread has its
// own list, and an orphan may be handed to any of them.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> found;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return found;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(fmt::format("/proc/self/task/{}/children", task->d_name));
    for (pid_t pid = 0; list >> pid;) found.push_back(pid);
  }
  ::closedir(tasks);
  return found;
}

// Kills and reaps every child of this process but `kept` until none is left.
// Whatever ffmpeg left behind, in whatever session or group, is ours by then:
// we are its subreaper, so it was handed to us when its parent died. One
// killed here may leave children of its own; they are handed to us before
// it can be reaped, so the next look finds them. False when some are still
// there at `deadline`.
bool end_adopted(const std::vector<pid_t>& kept, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    std::vector<pid_t> strays = children_of_this_process();
    std::erase_if(strays, [&](pid_t pid) { return std::ranges::find(kept, pid) != kept.end(); });
    // A child stays ours, dead or alive, until we reap it: its pid cannot
    // name another process between the look and the kill.
    for (const pid_t pid : strays) ::kill(pid, SIGKILL);
    bool left = false;
    for (const pid_t pid : strays) {
      int ignored = 0;
      pid_t reaped = 0;
      while ((reaped = ::waitpid(pid, &ignored, WNOHANG)) < 0 && errno == EINTR) {}
      left = left || reaped == 0;
    }
    if (strays.empty()) {
      if (!kept.empty()) return true;
      // With no child to keep, the kernel's own word ends it: the lists can
      // miss a child that is being handed over at that moment.
      int ignored = 0;
      const pid_t reaped = ::waitpid(-1, &ignored, WNOHANG);
      if (reaped < 0 && errno == ECHILD) return true;
      left = reaped == 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (left) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

FfmpegSearch FfmpegSearch::of_process(std::optional<std::string> option) {
  FfmpegSearch search;
  search.option = std::move(option);
  search.env = environment("KESTRUNE_FFMPEG");
  search.exe_dir = executable_dir();
  search.path_var = environment("PATH");
  return search;
}

std::vector<std::string> ffmpeg_candidates(const FfmpegSearch& search) {
  if (search.option) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(*search.option, error);
    return {error ? *search.option : absolute.string()};
  }
  std::vector<std::string> candidates;
  if (search.env) candidates.push_back(*search.env);
  if (search.exe_dir) {
    candidates.push_back(*search.exe_dir + "/ffmpeg");
    candidates.push_back(*search.exe_dir + "/../libexec/kestrune/ffmpeg");
  }
  std::string path = search.path_var && lossy_utf8(*search.path_var) == *search.path_var ? *search.path_var : "";
  path += ":/usr/bin:/usr/local/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) candidates.push_back(path.substr(start, end - start) + "/ffmpeg");
    start = end + 1;
  }
  return candidates;
}

bool usable_ffmpeg(const std::string& path) {
  if (!path.starts_with('/')) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> find_ffmpeg(const FfmpegSearch& search) {
  for (const std::string& candidate : ffmpeg_candidates(search))
    if (usable_ffmpeg(candidate)) return candidate;
  // The user named one: say which, so a typing slip shows.
  if (search.option) return fail("找不到 ffmpeg：--ffmpeg 給的 {} 不是可執行的檔案", lossy_utf8(*search.option));
  return fail(kFfmpegNotFound);
}

std::string ffmpeg_path(const std::string& absolute_path) { return "file:" + absolute_path; }

std::string descriptor_path(pid_t pid, int fd) { return fmt::format("/proc/{}/fd/{}", pid, fd); }

std::optional<std::string> unreachable_descriptor_text(std::string_view words) {
  // "/proc/<pid>/fd/<n>", which ffmpeg names with the errno of a failed open.
  static const std::regex named(R"(/proc/[0-9]+/fd/[0-9]+)");
  if (!std::regex_search(words.begin(), words.end(), named)) return std::nullopt;
  std::string why;
  if (words.find("No such file or directory") != std::string_view::npos)
    why = "ffmpeg 看不到引擎的程序：啟動它的程式可能讓它在別的程序命名空間裡執行，或那裡沒有 /proc";
  else if (words.find("Permission denied") != std::string_view::npos ||
           words.find("Operation not permitted") != std::string_view::npos)
    why = "ffmpeg 沒有權限：啟動它的程式可能讓它以別的使用者執行";
  else
    return std::nullopt;
  return fmt::format("ffmpeg 經由 /proc 開不了引擎的暫存檔（{}）：{}", why, words);
}

std::string audio_layout(std::uint32_t channels) {
  // The encoder's own layouts: with any other, ffmpeg would remix (3 channels
  // would come out as stereo), while the camera's tracks must pass unmixed.
  static const char* const kLayouts[] = {"mono", "stereo", "3.0", "4.0", "5.0", "5.1", "6.1(back)", "7.1(wide)"};
  if (channels >= 1 && channels <= kMaxAudioChannels) return kLayouts[channels - 1];
  return fmt::format("{}c", channels);
}

std::vector<std::string> ffmpeg_arguments(const EncodeSettings& s) {
  std::vector<std::string> args{s.ffmpeg, "-hide_banner", "-v", "error", "-y"};
  auto add = [&](std::initializer_list<std::string> more) { args.insert(args.end(), more); };
  // The scaling filter would otherwise run a thread per processor.
  if (s.threads > 0) add({"-filter_threads", fmt::format("{}", s.threads)});

  add({"-f", "rawvideo", "-pix_fmt", "rgb48le", "-s", fmt::format("{}x{}", s.source_width, s.source_height), "-r",
       s.rate_text, "-i", "-"});
  if (s.audio) {
    add({"-f", "f32le", "-ar", fmt::format("{}", s.audio->rate), "-ch_layout", audio_layout(s.audio->channels), "-i",
         ffmpeg_path(s.audio->path)});
    // The mp4 muxer of this ffmpeg takes no float PCM: ALAC keeps the samples
    // losslessly (16 bits, or 24 when a track is wider). A shorter audio track
    // is padded with silence and both streams stop at the video's length, so
    // audio never cuts the video short.
    // The padding itself stops at the video's length too (in samples, rounded
    // up), so nothing but the frames can make the file long.
    const double video_seconds = static_cast<double>(s.frames) / s.fps;
    const auto pad_samples = static_cast<std::uint64_t>(std::ceil(video_seconds * s.audio->rate));
    add({"-map", "0:v:0", "-map", "1:a:0", "-c:a", "alac", "-sample_fmt", s.audio->wide ? "s32p" : "s16p", "-af",
         fmt::format("apad=whole_len={}", pad_samples), "-t", fmt::format("{:.6f}", video_seconds)});
  }
  // RGB to 10-bit 4:2:0 with the Rec.709 matrix in limited range, resized in
  // the same pass when the width changes.
  std::string filter =
      s.width != s.source_width
          ? fmt::format("scale={}:{}:flags=lanczos:out_color_matrix=bt709:out_range=tv,", s.width, s.height)
          : std::string("scale=out_color_matrix=bt709:out_range=tv,");
  filter += "format=yuv420p10le,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv";
  add({"-vf", filter});

  // x265 keeps the rate through its VBV: a ceiling of 1.5× the average, or
  // exactly the average for constant bit rate.
  const std::uint64_t max_rate = s.cbr ? s.kbps : (s.kbps > UINT64_MAX - s.kbps / 2 ? UINT64_MAX : s.kbps + s.kbps / 2);
  std::string x265 = fmt::format(
      "log-level=error:vbv-maxrate={0}:vbv-bufsize={0}:colorprim=bt709:transfer=bt709:colormatrix=bt709:range=limited",
      max_rate);
  if (s.cbr) x265 += ":strict-cbr=1";
  // x265 sizes its pool by the machine, not by the process's processors:
  // told the limit, it also takes its frame threads from it (1 up to 3
  // threads, 2 from 4, 3 from 8), so its own choice of those stands.
  if (s.threads > 0) x265 += fmt::format(":pools={}", s.threads);
  add({"-c:v", kEncoder, "-preset", kPreset, "-profile:v", "main10", "-pix_fmt", "yuv420p10le", "-b:v",
       fmt::format("{}k", s.kbps), "-maxrate", fmt::format("{}k", max_rate), "-bufsize", fmt::format("{}k", max_rate),
       "-x265-params", x265});
  add({"-tag:v", "hvc1", "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range",
       "tv", "-movflags", "+write_colr"});
  if (s.timecode) add({"-timecode", *s.timecode});
  add({"-f", "mp4", ffmpeg_path(s.video_path)});
  return args;
}

// ---------------------------------------------------------------------------

std::vector<std::string> child_environment(char* const* parent) {
  // ffmpeg allocates every raw input frame (tens of megabytes) afresh, and
  // with 4 KiB pages the faults cost it as much as the encoding. Huge pages
  // for its large allocations halve its time; glibc reads this at start and
  // other C libraries ignore it. A setting of the user's own stands.
  constexpr std::string_view kName = "GLIBC_TUNABLES=";
  constexpr std::string_view kHugePages = "glibc.malloc.hugetlb=1";
  std::vector<std::string> entries;
  bool found = false;
  for (char* const* entry = parent; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text = *entry;
    if (text.starts_with(kName)) {
      found = true;
      if (text.find("glibc.malloc.hugetlb=") == std::string::npos)
        text += text.size() == kName.size() ? std::string(kHugePages) : ":" + std::string(kHugePages);
    }
    entries.push_back(std::move(text));
  }
  if (!found) entries.push_back(std::string(kName) + std::string(kHugePages));
  return entries;
}

namespace {

// The pipes of a child: its standard input, its standard error, and the one
// through which it reports a failed exec (a successful exec closes it
// unwritten). Each pair is {read end, write end}. Its standard output is the
// null device, never the engine's own.
struct ChildPipes {
  std::pair<int, int> input;
  std::pair<int, int> error_output;
  std::pair<int, int> exec_report;
  int null_output = -1;
};

Result<ChildPipes> make_child_pipes() {
  auto input = MARLET_TRY(make_pipe());
  auto error_output = make_pipe();
  if (!error_output) {
    ::close(input.first);
    ::close(input.second);
    return std::unexpected(error_output.error());
  }
  auto exec_report = make_pipe();
  if (!exec_report) {
    for (const int fd : {input.first, input.second, error_output->first, error_output->second}) ::close(fd);
    return std::unexpected(exec_report.error());
  }
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto null_output = null_fd < 0 ? Result<int>(std::unexpected(marlet::Error(marlet::system_error_text(errno))))
                                 : above_standard(null_fd);
  if (!null_output) {
    for (const int fd : {input.first, input.second, error_output->first, error_output->second, exec_report->first,
                         exec_report->second})
      ::close(fd);
    return std::unexpected(null_output.error());
  }
  // Our end of the input pipe never blocks, so that a stalled child cannot
  // hold the writer past a cancel.
  ::fcntl(input.second, F_SETFL, ::fcntl(input.second, F_GETFL) | O_NONBLOCK);
  // Frames are tens of megabytes: a larger pipe means far fewer wake-ups per
  // frame. Without permission the default size serves as well.
  ::fcntl(input.second, F_SETPIPE_SZ, 1 << 20);
  return ChildPipes{input, *error_output, *exec_report, *null_output};
}

// The errno a child reported through `fd` when its exec failed; 0 when the
// exec closed the pipe unwritten.
int exec_failure(int fd) {
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd, &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof exec_error) ? exec_error : 0;
}

}  // namespace

Result<FfmpegChild> FfmpegChild::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("沒有要執行的程式");
  const ChildPipes pipes = MARLET_TRY(make_child_pipes());

  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  std::vector<std::string> environment_strings = child_environment(environ);
  std::vector<char*> environment_pointers;
  for (std::string& entry : environment_strings) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);

  // Processes that ffmpeg starts and leaves behind become ours when their
  // parent exits, so that they can be killed and waited for. The children
  // this process has already are not ffmpeg's and are left alone.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::vector<pid_t> kept = children_of_this_process();
  // Its own process group, so a terminal's interrupt reaches only the engine,
  // which stops feeding it and kills it; and killed with the engine's thread
  // that started it, however the engine ends (kill -9 included), so it never
  // writes on as an orphan. Nothing the engine ignores or catches carries
  // over (SIGPIPE is ignored here, and an ignored signal would stay so across
  // the exec); no signal starts blocked. A failed step's errno goes through
  // the report pipe.
  kestrune::ChildStart start;
  start.program = pointers[0];
  start.argv = pointers.data();
  start.envp = environment_pointers.data();
  start.streams[0] = pipes.input.first;
  start.streams[1] = pipes.null_output;
  start.streams[2] = pipes.error_output.second;
  start.parent_death_signal = SIGKILL;
  start.new_process_group = true;
  start.report_fd = pipes.exec_report.second;
  const pid_t pid = kestrune::start_forked(start);
  ::close(pipes.null_output);
  ::close(pipes.input.first);
  ::close(pipes.error_output.second);
  ::close(pipes.exec_report.second);
  if (pid < 0) {
    ::close(pipes.input.second);
    ::close(pipes.error_output.first);
    ::close(pipes.exec_report.first);
    return fail(marlet::system_error_text(-pid));
  }
  ::setpgid(pid, pid);  // either side may get there first
  FfmpegChild child;
  child.pid_ = pid;
  child.kept_ = std::move(kept);
  child.input_ = pipes.input.second;
  child.error_output_ = pipes.error_output.first;

  const int exec_error = exec_failure(pipes.exec_report.first);
  ::close(pipes.exec_report.first);
  if (exec_error != 0) return fail(marlet::system_error_text(exec_error));
  return child;
}

FfmpegChild::FfmpegChild(FfmpegChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      kept_(std::move(other.kept_)),
      input_(std::exchange(other.input_, -1)),
      error_output_(std::exchange(other.error_output_, -1)) {}

FfmpegChild::~FfmpegChild() {
  close_fd(input_);
  close_fd(error_output_);
  if (pid_ > 0 && !reaped_) {
    kill();
    (void)end_group();
  }
}

void FfmpegChild::close_input() { close_fd(input_); }

int FfmpegChild::take_error_output() { return std::exchange(error_output_, -1); }

void FfmpegChild::kill() {
  // The pid stays ours until it is reaped, and so does its group.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

Result<bool> FfmpegChild::exited() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
    if (errno != EINTR) return std::unexpected(marlet::Error(marlet::system_error_text(errno)));
  }
}

Result<int> FfmpegChild::end_group() {
  // The child is dead or dying and still unreaped: the group's id is ours.
  kill();
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
  reaped_ = true;
  if (done < 0) return std::unexpected(marlet::Error(marlet::system_error_text(errno)));
  // Not cut short by a cancel: a process left running could still write
  // into the output or hold its pipes after the engine has gone.
  if (!end_adopted(kept_, std::chrono::steady_clock::now() + kGroupGrace)) return fail("ffmpeg 留下的程序殺不掉");
  return status;
}

Result<std::optional<int>> FfmpegChild::wait(const std::atomic<bool>* cancel) {
  if (pid_ <= 0 || reaped_) return fail("子程序已結束");
  for (;;) {
    if (MARLET_TRY(exited())) return MARLET_TRY(end_group());
    // Still running: poll the cancel flag between short sleeps.
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) {
      (void)end_group();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<std::optional<int>> FfmpegChild::exited_within(std::chrono::milliseconds grace,
                                                      const std::atomic<bool>* cancel) {
  if (pid_ <= 0 || reaped_) return fail("子程序已結束");
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (MARLET_TRY(exited())) return MARLET_TRY(end_group());
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (cancel != nullptr && cancel->load(std::memory_order_acquire)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::thread start_error_collector(int fd, std::shared_ptr<SharedText> shared, pid_t child) {
  return std::thread([fd, shared = std::move(shared), child] {
    std::string bytes;
    char buffer[16384];
    // Past the cap the pipe is still drained so ffmpeg never blocks on it.
    const auto keep = [&](ssize_t got) {
      const std::size_t room = kMaxErrorText - std::min(bytes.size(), kMaxErrorText);
      bytes.append(buffer, std::min(static_cast<std::size_t>(got), room));
    };
    // A process ffmpeg left may hold the pipe after it exited: the reading
    // wakes now and then to see whether it is told to stop.
    pollfd waiting{fd, POLLIN, 0};
    bool reading = true;
    const auto note_exit = [&] {
      if (child <= 0 || shared->ended.load(std::memory_order_relaxed)) return;
      siginfo_t info{};
      const int asked = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
      if ((asked == 0 && info.si_pid == child) || (asked < 0 && errno == ECHILD))
        shared->ended.store(true, std::memory_order_release);
    };
    while (reading && !shared->stop.load(std::memory_order_acquire)) {
      note_exit();
      const int ready = ::poll(&waiting, 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) reading = false;
      if (got > 0) keep(got);
    }
    // Told to stop: what is already in the pipe still counts.
    for (ssize_t got = 0; reading && ::poll(&waiting, 1, 0) > 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0;)
      keep(got);
    // A launcher may send ffmpeg's messages elsewhere and close the pipe
    // while ffmpeg runs on: the child is gone only once it has exited.
    while (!reading && child > 0 && !shared->ended.load(std::memory_order_relaxed) &&
           !shared->stop.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      note_exit();
    }
    const bool valid = lossy_utf8(bytes) == bytes;
    {
      std::lock_guard lock(shared->mutex);
      shared->text = valid ? std::move(bytes) : std::string();
    }
    ::close(fd);
    shared->ended.store(true, std::memory_order_release);
    shared->finished.store(true, std::memory_order_release);
  });
}

}  // namespace quenby::export_
