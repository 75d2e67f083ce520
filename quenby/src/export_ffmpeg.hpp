// Everything the export needs of the external ffmpeg: finding it, its
// argument list, and the child process with its standard-error collector.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "marlet/src/error.hpp"

namespace quenby::export_ {

inline constexpr const char* kFfmpegNotFound =
    "找不到 ffmpeg。請安裝 Debian 的 ffmpeg（apt install ffmpeg），或把 ffmpeg 放在 quenby 旁邊或 ../libexec/kestrune";

// Where ffmpeg is looked for, gathered from the command line and the process.
struct FfmpegSearch {
  std::optional<std::string> option;    // --ffmpeg: the only candidate when given
  std::optional<std::string> env;       // KESTRUNE_FFMPEG
  std::optional<std::string> exe_dir;   // folder of the running engine
  std::optional<std::string> path_var;  // PATH

  // The search of this process: the environment and /proc/self/exe.
  static FfmpegSearch of_process(std::optional<std::string> option);
};

// Candidates in order: the option alone; else the variable, exe_dir/ffmpeg,
// exe_dir/../libexec/kestrune/ffmpeg, each piece of PATH, /usr/bin and
// /usr/local/bin. An explicit --ffmpeg that is relative is taken from the
// working directory.
std::vector<std::string> ffmpeg_candidates(const FfmpegSearch& search);

// An absolute path to an executable regular file (links followed).
bool usable_ffmpeg(const std::string& path);

// The first usable candidate, or kFfmpegNotFound.
marlet::Result<std::string> find_ffmpeg(const FfmpegSearch& search);

// The name ffmpeg reads a path by: absolute, with the file protocol, so that
// a name starting with "-" or holding "scheme:" is only a name.
std::string ffmpeg_path(const std::string& absolute_path);

// The path through which another process opens the file that process `pid`
// holds open as `fd`: the file itself, wherever its folder went and whatever
// took its name since, without a descriptor of its own (a launcher may pass
// on none). The kernel lets a process of the same user in the same process
// namespace open it.
std::string descriptor_path(pid_t pid, int fd);

// The failure of an ffmpeg that could not open such a path, when `words`
// (what it said) say so: nothing otherwise. Says why it could not: the
// process that started it took it to another user or process namespace.
std::optional<std::string> unreachable_descriptor_text(std::string_view words);

// The most audio channels the file's audio codec (ALAC) carries.
inline constexpr std::uint32_t kMaxAudioChannels = 8;

// The channel layout that hands `channels` channels to the audio encoder
// unchanged and in order.
std::string audio_layout(std::uint32_t channels);

inline constexpr const char* kEncoder = "libx265";
// x265's speed/quality trade for a delivery file.
inline constexpr const char* kPreset = "medium";

struct AudioInput {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  bool wide = false;  // some track has more than 16 bits per sample
  std::string path;   // absolute: the engine's descriptor path (see descriptor_path)
};

struct EncodeSettings {
  std::string ffmpeg;              // argv[0]
  std::uint64_t source_width = 0;  // frames on standard input
  std::uint64_t source_height = 0;
  std::uint64_t width = 0;  // encoded size
  std::uint64_t height = 0;
  std::string rate_text;  // frame rate as ffmpeg reads it
  double fps = 25;
  std::uint64_t frames = 0;
  std::uint64_t kbps = 0;
  bool cbr = false;
  std::optional<AudioInput> audio;
  std::optional<std::string> timecode;
  std::string video_path;  // absolute temporary output: the engine's descriptor path
  // The engine's thread limit, which ffmpeg's filters and x265's pool take
  // too; 0 leaves both to their own choice.
  std::size_t threads = 0;
};

// The whole argument vector, program first.
std::vector<std::string> ffmpeg_arguments(const EncodeSettings& settings);

// The environment ffmpeg runs with: `parent` (a NULL-terminated list as in
// `environ`) with huge pages asked of glibc's allocator.
std::vector<std::string> child_environment(char* const* parent);

// ffmpeg under the engine: started with an argument vector (never a shell),
// standard input a pipe, standard output the null device, standard error a
// pipe, no other descriptor, every signal at its default and none blocked.
// It runs in its own process group, so a terminal's interrupt reaches only
// the engine, which then stops feeding it and kills it; and it is killed
// when the thread that started it ends, so it never outlives the engine.
// Whatever it started goes with it: once it has exited, its group is killed,
// and then every child of the engine but those it had before ffmpeg started
// (what ffmpeg left is handed to the engine, its subreaper, whatever session
// or group it moved to) is killed and waited for, until none is left. So
// nothing it left behind can hold its pipes or write into its output
// afterwards; the engine starts no other child while ffmpeg runs. Dropping a
// child that was not waited for kills and reaps it.
class FfmpegChild {
 public:
  static marlet::Result<FfmpegChild> spawn(const std::vector<std::string>& argv);

  FfmpegChild(FfmpegChild&& other) noexcept;
  FfmpegChild& operator=(FfmpegChild&&) = delete;
  FfmpegChild(const FfmpegChild&) = delete;
  ~FfmpegChild();

  pid_t pid() const { return pid_; }
  // Write end of the child's standard input, non-blocking; -1 once closed.
  int input() const { return input_; }
  void close_input();
  // Read end of the child's standard error; the caller owns it afterwards.
  int take_error_output();

  // SIGKILL to the child's process group; harmless once it has exited.
  void kill();
  // Waits for the exit, ends what it left and returns the wait status.
  // When `cancel` becomes true first, kills it, ends what it left and
  // returns nothing.
  marlet::Result<std::optional<int>> wait(const std::atomic<bool>* cancel = nullptr);
  // The wait status when the child exits within `grace` (what it left then
  // ended as by wait), else nothing: it keeps running. `cancel` cuts the
  // grace short.
  marlet::Result<std::optional<int>> exited_within(std::chrono::milliseconds grace,
                                                   const std::atomic<bool>* cancel = nullptr);

  // How long what ffmpeg left may take to be gone once killed before the
  // run fails.
  static constexpr std::chrono::seconds kGroupGrace{5};

 private:
  FfmpegChild() = default;

  // True once the child has exited; it stays unreaped, so its pid (the
  // group's id) cannot be taken by another process meanwhile.
  marlet::Result<bool> exited();
  // Kills the group, reaps the child, then kills and reaps every child of
  // the engine but `kept_`; the child's wait status.
  marlet::Result<int> end_group();

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::vector<pid_t> kept_;  // the engine's children from before ffmpeg
  int input_ = -1;
  int error_output_ = -1;
};

// The text ffmpeg wrote on standard error, filled once when the collector
// ends. `ended` is set when ffmpeg is gone (it exited; without a child to
// watch, it closed its error output), so the writer can stop feeding a
// reader that has gone; `finished` when the text is there. Setting `stop`
// ends the reading early.
struct SharedText {
  std::mutex mutex;
  std::string text;
  std::atomic<bool> ended{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> stop{false};
};

// Reads `fd` to its end (or until `stop`) on a new thread, keeping the first
// kMaxErrorText bytes, then stores the bytes when they are valid UTF-8 (else
// nothing) and closes `fd`. With `child`, notes in `ended` when that child
// has exited, though a process it left may still hold the pipe, and not
// before, though the pipe was closed; the text is there once both are so.
inline constexpr std::size_t kMaxErrorText = 1 << 20;
std::thread start_error_collector(int fd, std::shared_ptr<SharedText> shared, pid_t child = -1);

}  // namespace quenby::export_
