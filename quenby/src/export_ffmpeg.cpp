#include "quenby/src/export_ffmpeg.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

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
  return fail(kFfmpegNotFound);
}

std::string ffmpeg_path(const std::string& absolute_path) { return "file:" + absolute_path; }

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

  add({"-f", "rawvideo", "-pix_fmt", "rgb48le", "-s", fmt::format("{}x{}", s.source_width, s.source_height), "-r",
       s.rate_text, "-i", "-"});
  if (s.audio) {
    add({"-f", "f32le", "-ar", fmt::format("{}", s.audio->rate), "-ch_layout", audio_layout(s.audio->channels), "-i",
         ffmpeg_path(s.audio->path)});
    // The mp4 muxer of this ffmpeg takes no float PCM: ALAC keeps the samples
    // losslessly (16 bits, or 24 when a track is wider). A shorter audio track
    // is padded with silence and both streams stop at the video's length, so
    // audio never cuts the video short.
    add({"-map", "0:v:0", "-map", "1:a:0", "-c:a", "alac", "-sample_fmt", s.audio->wide ? "s32p" : "s16p", "-af",
         "apad", "-t", fmt::format("{:.6f}", static_cast<double>(s.frames) / s.fps)});
  }
  // RGB to 10-bit 4:2:0 with the Rec.709 matrix in limited range, resized in
  // the same pass when the width changes.
  std::string filter = s.width != s.source_width
                           ? fmt::format("scale={}:{}:flags=lanczos:out_color_matrix=bt709:out_range=tv,", s.width,
                                         s.height)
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

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("沒有要執行的程式");
  auto input = MARLET_TRY(make_pipe());
  auto error_output = make_pipe();
  if (!error_output) {
    ::close(input.first);
    ::close(input.second);
    return std::unexpected(error_output.error());
  }
  // Our end of the input pipe never blocks, so that a stalled child cannot
  // hold the writer past a cancel.
  ::fcntl(input.second, F_SETFL, ::fcntl(input.second, F_GETFL) | O_NONBLOCK);
  // Frames are tens of megabytes: a larger pipe means far fewer wake-ups per
  // frame. Without permission the default size serves as well.
  ::fcntl(input.second, F_SETPIPE_SZ, 1 << 20);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, input.first, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, error_output->second, 2);
  // The engine ignores SIGPIPE and catches SIGINT; the child gets the defaults.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  std::vector<std::string> environment_strings = child_environment(environ);
  std::vector<char*> environment_pointers;
  for (std::string& entry : environment_strings) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);

  pid_t pid = -1;
  const int err =
      posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input.first);
  ::close(error_output->second);
  if (err != 0) {
    ::close(input.second);
    ::close(error_output->first);
    return fail(marlet::system_error_text(err));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.input_ = input.second;
  child.error_output_ = error_output->first;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      input_(std::exchange(other.input_, -1)),
      error_output_(std::exchange(other.error_output_, -1)) {}

ChildProcess::~ChildProcess() {
  close_fd(input_);
  close_fd(error_output_);
  if (pid_ > 0 && !reaped_) {
    kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::close_input() { close_fd(input_); }

int ChildProcess::take_error_output() { return std::exchange(error_output_, -1); }

void ChildProcess::kill() {
  // The pid stays ours until it is reaped, and so does its group.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

Result<std::optional<int>> ChildProcess::wait(const std::atomic<bool>* cancel) {
  if (pid_ <= 0 || reaped_) return fail("子程序已結束");
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, cancel ? WNOHANG : 0);
    if (done == pid_) {
      reaped_ = true;
      return status;
    }
    if (done < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(marlet::Error(marlet::system_error_text(errno)));
    }
    // Still running: poll the cancel flag between short sleeps.
    if (cancel->load(std::memory_order_acquire)) {
      kill();
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::thread start_error_collector(int fd, std::shared_ptr<SharedText> shared) {
  return std::thread([fd, shared = std::move(shared)] {
    std::string bytes;
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Past the cap the pipe is still drained so ffmpeg never blocks on it.
      const std::size_t room = kMaxErrorText - std::min(bytes.size(), kMaxErrorText);
      bytes.append(buffer, std::min(static_cast<std::size_t>(got), room));
    }
    const bool valid = lossy_utf8(bytes) == bytes;
    {
      std::lock_guard lock(shared->mutex);
      shared->text = valid ? std::move(bytes) : std::string();
    }
    ::close(fd);
  });
}

}  // namespace quenby::export_
