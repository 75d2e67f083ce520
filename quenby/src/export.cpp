// `quenby export`: finds ffmpeg, checks the clip, writes the audio, runs
// ffmpeg on the frame pipeline and moves the finished file into place.
#include "quenby/src/export.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <filesystem>

#include "marlet/src/clip.hpp"
#include "marlet/src/parallel.hpp"
#include "common/folder_reach.hpp"
#include "common/heartbeat.hpp"
#include "common/leftover_files.hpp"
#include "common/publish.hpp"
#include "common/temporary_names.hpp"
#include "quenby/src/export_audio.hpp"
#include "quenby/src/export_check.hpp"
#include "quenby/src/export_develop.hpp"
#include "quenby/src/export_ffmpeg.hpp"
#include "quenby/src/export_pipeline.hpp"
#include "quenby/src/export_plan.hpp"

namespace quenby {

std::expected<void, ExportFailure> export_command(const std::string& source, const Args& options) {
  auto parsed = export_::parse_options(options);
  if (!parsed) return std::unexpected(ExportFailure{parsed.error().message(), 1, false});
  const marlet::Status done = export_::export_(source, *parsed, CANCELLED);
  if (!done) return std::unexpected(ExportFailure{done.error().message(), export_::status_of(done.error()), true});
  return {};
}

namespace export_ {

namespace {

using kestrune::same_file;
using marlet::fail;
using marlet::ImageHeader;
using marlet::Result;
using marlet::Status;
using marlet::Track;

namespace names = kestrune::temporary_names;

std::string absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  return error ? path : full.string();
}

// True when `name` in `folder` names (through any links) the file open as `fd`.
bool names_file(int fd, int folder, const std::string& name) {
  struct stat open_file {
  }, named{};
  if (::fstat(fd, &open_file) != 0 || ::fstatat(folder, name.c_str(), &named, 0) != 0) return false;
  return same_file(open_file, named);
}

std::uint64_t file_size(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// How long ffmpeg's error output may stay open once ffmpeg and everything it
// left have been ended: only a process that could not be ended, or one that
// was handed the pipe by other means, can hold it then.
constexpr auto kErrorOutputGrace = std::chrono::seconds(2);

// Stops and joins the standard-error collector however the run ends.
struct Joined {
  std::thread thread;
  std::shared_ptr<SharedText> shared;
  ~Joined() {
    if (shared) shared->stop.store(true, std::memory_order_release);
    if (thread.joinable()) thread.join();
  }
};

// A temporary file in the output's folder (`folder`, open for the run) under
// a name no other run takes (made with O_EXCL), locked and touched every
// second for the life of the run so that another export can tell it from a
// leftover of a run that was killed. Open for reading too: the finished file
// is read through this descriptor, since on a network share closing any
// other descriptor of it would drop the lock. Its descriptor is above the
// standard streams, which an engine started without them would otherwise
// write its events into. What its name showed right after it was made is
// recorded (kestrune::OwnFile), and every later look compares the name with
// that record as well as with the descriptor.
//
// Its name goes when the run ends, unless published: removed before the file
// is closed, while it is still open and locked, and only while the name
// still holds the file as recorded (a name that holds another file by then
// stays, see kestrune::holds_own_file), so that no other run's sweep can
// have taken it meanwhile.
class LockedTemp {
 public:
  // `output` is the output's name in `folder`, `shown` the output as messages
  // show it.
  static Result<LockedTemp> create(int folder, const std::string& output, const std::string& shown, names::Kind kind,
                                   mode_t mode) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::string name = names::export_name(output, kind, names::random_tag());
      const std::string name_shown = shown + lossy_utf8(name.substr(output.size()));
      const auto cannot = [&](int err) {
        return fail("無法在輸出檔旁建立暫存檔 {}：{}", name_shown, marlet::system_error_text(err));
      };
      const int made = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (made < 0) {
        if (errno == EEXIST) continue;
        return cannot(errno);
      }
      LockedTemp temp(folder, std::move(name), made);
      // Recorded at once, when the name surely holds the new file. Another
      // program that took the name in that moment keeps it: another name is
      // tried.
      const std::expected<kestrune::OwnFile, int> recorded =
          kestrune::record_own_file(folder, temp.name_.c_str(), made);
      if (!recorded) {
        temp.named_ = false;
        if (recorded.error() == EEXIST || recorded.error() == ENOENT) continue;
        return cannot(recorded.error());
      }
      temp.own_.made = recorded->made;
      if (made <= 2) {
        const int moved = ::fcntl(made, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return cannot(errno);
        temp.own_.fd = moved;
        ::close(made);
      }
      // A leftover sweep of another run may have taken the new file for a
      // leftover between its creation and the lock: then try another name
      // (this one goes with `temp` while it still holds the file). A look for
      // a live writer holds the lock a moment only.
      if (kestrune::lock_exclusive_briefly(temp.fd()) == 0 &&
          kestrune::holds_own_file(folder, temp.name_, temp.own_).value_or(false)) {
        temp.heartbeat_ = kestrune::Heartbeat(temp.fd());
        return temp;
      }
    }
    return fail("無法在輸出檔旁建立暫存檔：{}", shown);
  }

  LockedTemp(LockedTemp&& other) noexcept
      : folder_(other.folder_),
        name_(std::move(other.name_)),
        own_(std::exchange(other.own_, {})),
        named_(std::exchange(other.named_, false)),
        heartbeat_(std::move(other.heartbeat_)) {}
  LockedTemp& operator=(LockedTemp&&) = delete;
  ~LockedTemp() {
    if (own_.fd < 0) return;
    heartbeat_.stop();
    if (named_ && kestrune::holds_own_file(folder_, name_, own_).value_or(false)) ::unlinkat(folder_, name_.c_str(), 0);
    ::close(own_.fd);
  }

  int folder() const { return folder_; }
  const std::string& name() const { return name_; }
  int fd() const { return own_.fd; }
  // The file as it was made, and its descriptor.
  const kestrune::OwnFile& own() const { return own_; }
  // The name is not the run's to remove: it was published, or holds a file
  // that is not ours.
  void give_up_name() { named_ = false; }
  // Before its times are compared, as publishing does: the file is not
  // touched again.
  void stop_touching() { heartbeat_.stop(); }

 private:
  LockedTemp(int folder, std::string name, int fd) : folder_(folder), name_(std::move(name)), own_{fd, {}} {}
  int folder_ = -1;
  std::string name_;
  kestrune::OwnFile own_;
  bool named_ = true;
  kestrune::Heartbeat heartbeat_;
};

// Removes the temporary files of earlier exports to the output `output` in
// `folder` that no running export holds (left behind by a killed run), never
// the clip. Those touched lately are watched side by side, as `rule` says,
// for a live writer that another view of the folder hides; a cancel ends the
// wait. A folder held by O_PATH cannot be listed: nothing is swept then.
void remove_leftovers(int folder, const std::string& output, int clip_fd, const kestrune::QuietRule& rule,
                      const std::atomic<bool>& cancel) {
  struct stat clip {};
  const bool have_clip = ::fstat(clip_fd, &clip) == 0;
  std::vector<std::string> found;
  kestrune::for_each_entry(folder, [&](const char* name) {
    const auto parsed = names::parse(name, output);
    if (parsed && parsed->kind != names::Kind::partial) found.emplace_back(name);
  });
  kestrune::remove_leftovers(folder, found, have_clip ? &clip : nullptr, output.c_str(), rule,
                             [&cancel] { return cancel.load(std::memory_order_acquire); });
}

// Hours of audio are hundreds of megabytes: written in pieces, so that a
// cancel is heard between them.
Status write_all_to(const LockedTemp& temp, const std::vector<std::uint8_t>& bytes, const std::atomic<bool>& cancel) {
  constexpr std::size_t kPiece = 8 << 20;
  for (std::size_t done = 0; done < bytes.size(); done += kPiece) {
    if (cancel.load(std::memory_order_acquire)) return fail(kCancelledText);
    const std::size_t size = std::min(kPiece, bytes.size() - done);
    if (const int err = write_all(temp.fd(), bytes.data() + done, size, cancel); err != 0) {
      if (err == ECANCELED) return fail(kCancelledText);
      return fail("無法寫音訊暫存檔：{}", marlet::system_error_text(err));
    }
  }
  return {};
}

// The output must be a file we can put beside its temporary: caught here,
// before any frame is developed, rather than after the encoding. What is
// there already (`name` in `folder`) must be a regular file: the rename
// would put the video in the place of a device or a FIFO (run by root, of
// /dev/null itself).
Status check_output(int folder, const std::string& name, const std::string& given) {
  struct stat info {};
  const bool exists = ::fstatat(folder, name.c_str(), &info, 0) == 0;
  if (exists && S_ISDIR(info.st_mode)) return fail("輸出路徑是資料夾，不是檔案：{}", lossy_utf8(given));
  if (exists && !S_ISREG(info.st_mode)) return fail("輸出路徑不是一般檔案，不取代它：{}", lossy_utf8(given));
  struct stat link {};
  if (!exists && ::fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(link.st_mode))
    return fail("輸出路徑不是一般檔案，不取代它：{}", lossy_utf8(given));
  return {};
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("結束狀態 {}", WEXITSTATUS(status));
  return fmt::format("狀態 {}", status);
}

// The signal that ended ffmpeg, by name; a file-size limit (ulimit -f), which
// ends it with SIGXFSZ, said as such. ffmpeg's own words follow, if any.
std::string signal_text(int status, const std::string& reason) {
  const int number = WTERMSIG(status);
  const char* abbreviation = ::sigabbrev_np(number);
  const char* description = ::sigdescr_np(number);
  const std::string name = abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("{}", number);
  std::string text = number == SIGXFSZ
                         ? fmt::format("寫出的檔案超過大小上限（ulimit -f），被訊號 {} 結束", name)
                         : fmt::format("被訊號 {}（{}）結束", name, description != nullptr ? description : "?");
  if (!reason.empty()) text += "：" + reason;
  return text;
}

// The clip, and what the run takes from it and from the options before
// anything is written.
struct ClipPlan {
  marlet::VideoClip opened;
  std::vector<std::uint64_t> offsets{};
  std::uint64_t frames = 0;  // to export
  double fps = 0;
  Size source{};  // the frames sent to ffmpeg
  Size output{};  // the encoded frames
  std::uint64_t kbps = 0;

  const marlet::Container& clip() const { return opened.container; }
  const Track& video() const { return *opened.video; }
  const ImageHeader& header() const { return opened.image; }
  SampleSpan sample(std::uint64_t index) const { return {offsets[index], opened.video->sample_sizes[index]}; }
};

// Opens the clip and finds its frames, --limit applied.
Result<ClipPlan> open_clip(const std::string& input, const Options& options) {
  ClipPlan plan{.opened = MARLET_TRY(marlet::open_video_clip(input))};
  plan.offsets = MARLET_TRY(plan.video().sample_offsets());
  plan.frames = plan.video().sample_sizes.size();
  // At least one frame: video_header refused a clip without frames, and
  // --limit is at least 1.
  if (options.limit) plan.frames = std::min(plan.frames, *options.limit);
  return plan;
}

// The frame rate, the sizes and the bit rate, each refused here when the
// encoder or a sane time table would not take it.
Status plan_encoding(ClipPlan& plan, const Options& options) {
  plan.fps = frame_rate(plan.video());
  if (!(plan.fps >= kMinFps && plan.fps <= kMaxFps))
    return fail("影格率 {:.6g} fps 不合理（要在 {} 到 {} 之間），片段的時間表可能損壞", plan.fps, kMinFps, kMaxFps);
  plan.source = source_size(plan.header(), plan.video());
  // Found here, not in ffmpeg once every frame has been developed.
  if (plan.source.width < kMinEncodedSide || plan.source.height < kMinEncodedSide)
    return fail("畫面太小，無法輸出：{}×{}（H.265 的畫面至少 {} × {}）", plan.source.width, plan.source.height,
                kMinEncodedSide, kMinEncodedSide);
  plan.output = output_size(plan.source, options.width);
  // The height follows the width: a wide picture can come out too low.
  if (plan.output.width < kMinEncodedSide || plan.output.height < kMinEncodedSide)
    return fail("--width {} 太小：輸出會是 {}×{}，H.265 的畫面至少 {} × {}", options.width, plan.output.width,
                plan.output.height, kMinEncodedSide, kMinEncodedSide);
  plan.kbps = options.kbps != 0 ? options.kbps : automatic_kbps(plan.output, plan.fps);
  return {};
}

// The output, and the file that was at its path when the run began: only
// that file may be replaced (a user who names an existing output asks for
// that); one that appears meanwhile is somebody else's. The start file is
// held open until the output is published, so that a file deleted and made
// again meanwhile cannot pass for it. With --no-replace nothing may be there.
//
// The output's folder is opened once, here, and the run's every name is
// made, looked at, published and removed in it through that descriptor: a
// folder moved or renamed during the run takes the whole run with it, and
// the output is published where the folder now is.
struct OutputTarget {
  std::string given;  // as the user gave it
  std::string text;   // as messages show it
  kestrune::Descriptor folder;
  std::string name;  // in `folder`
  kestrune::StartFile start;
  std::string folder_text;  // the folder's absolute path at the start, as messages show it
};

Result<OutputTarget> check_output_target(const Options& options, const marlet::Container& clip) {
  OutputTarget target{options.output, lossy_utf8(options.output), {}, {}, {}, {}};
  if (target.given.empty()) return fail("輸出路徑是空的");
  const std::filesystem::path path(absolute(target.given));
  target.name = path.filename().string();
  if (target.given.ends_with('/') || target.name == "." || target.name == "..")
    return fail("輸出路徑是資料夾，不是檔案：{}", target.text);
  const std::string folder_path = path.parent_path().string();
  target.folder_text = lossy_utf8(folder_path);
  std::expected<kestrune::Descriptor, int> folder = kestrune::open_output_folder(folder_path);
  if (!folder)
    return fail("打不開輸出檔所在的資料夾 {}：{}", target.folder_text, marlet::system_error_text(folder.error()));
  target.folder = std::move(*folder);
  MARLET_TRY(check_output(target.folder.get(), target.name, target.given));
  if (names_file(clip.fd(), target.folder.get(), target.name)) return fail("輸出檔就是來源檔：{}", target.text);
  return target;
}

// A folder gone (removed, or moved out of reach) is said as such, not as
// what it made fail: the run's own temporary is looked up in it.
Status folder_still_there(const OutputTarget& target, const LockedTemp& temp) {
  struct stat named {};
  if (::fstatat(target.folder.get(), temp.name().c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 &&
      kestrune::folder_gone(target.folder.get(), errno))
    return fail(kestrune::folder_gone_text(target.folder_text));
  return {};
}

// The run's own file is still under `temp`'s name, as it was made; else the
// run fails saying what became of it: another file there (which stays),
// nothing there, or the folder gone. `unreadable` begins the failure of a
// look that could not tell.
Status still_own(const LockedTemp& temp, const OutputTarget& target, std::string_view unreadable) {
  const std::expected<bool, int> ours = kestrune::holds_own_file(temp.folder(), temp.name(), temp.own());
  if (ours && *ours) return {};
  if (ours) return fail(kestrune::kTemporaryReplacedText);
  if (ours.error() != ENOENT) return fail("{}：{}", unreadable, marlet::system_error_text(ours.error()));
  if (kestrune::folder_gone(target.folder.get(), ENOENT)) return fail(kestrune::folder_gone_text(target.folder_text));
  return fail(kestrune::kTemporaryVanishedText);
}

// ffmpeg's file: the temporary's name must still hold the file this run
// made, which is read through the run's own locked descriptor (opening it
// again and closing that would drop the lock on a network share), and must
// be a complete MP4 of all the frames. The file is no longer touched by then.
Status check_written(const LockedTemp& temp, const OutputTarget& target, std::uint64_t frames) {
  MARLET_TRY(still_own(temp, target, "編碼失敗：讀不到 ffmpeg 寫的暫存檔"));
  if (const Status checked = check_mp4(temp.fd(), frames); !checked)
    return fail("編碼失敗：ffmpeg 寫出的不是完整的 MP4（{}）", checked.error().message());
  return {};
}

// The path through which ffmpeg opens `temp`: the engine's own descriptor
// under /proc, so that whatever takes the temporary's name is never written
// or read, and a moved folder takes the file with it. Checked to lead to the
// file the run made: where it does not (no /proc), no other way is taken,
// since any name could be redirected.
Result<std::string> handed_path(const LockedTemp& temp, const OutputTarget& target) {
  std::string path = descriptor_path(::getpid(), temp.fd());
  struct stat reached {};
  if (::stat(path.c_str(), &reached) != 0)
    return fail("無法把暫存檔交給 ffmpeg：打不開 {}（{}），ffmpeg 只經由 /proc 開啟引擎的暫存檔", path,
                marlet::system_error_text(errno));
  if (same_file(reached, temp.own().made)) return path;
  // A file system that answers for the name rather than the file (bindfs)
  // shows what took the name.
  MARLET_TRY(still_own(temp, target, "無法把暫存檔交給 ffmpeg"));
  return fail("無法把暫存檔交給 ffmpeg：{} 指向的不是引擎的暫存檔", path);
}

// Takes the file at the output now as the start file: called as the user's
// run begins, before the sweep of leftovers may wait; a file that appears
// later is never replaced. With --no-replace a file there is refused at
// once, as compress refuses one: leftovers quiet for long go first (a run
// killed while publishing by a hard link leaves a second name of the output),
// one touched lately stays for a later run, never waited for.
Status hold_start_file(const Options& options, OutputTarget& target, int clip_fd, const std::atomic<bool>& cancel) {
  // The name itself, not what a link there leads to: that is what a rename
  // replaces.
  auto found = kestrune::StartFile::find(target.folder.get(), target.name);
  if (!found) return fail("讀不到輸出路徑 {}：{}", target.text, marlet::system_error_text(found.error()));
  if (found->present() && options.no_replace) {
    remove_leftovers(target.folder.get(), target.name, clip_fd, kestrune::kQuietAtOnce, cancel);
    return fail(kestrune::already_exists_text(target.text));
  }
  target.start = std::move(*found);
  return {};
}

// Reads the clip's audio and writes it to a temporary of its own for ffmpeg
// to read (the path it is handed by is found just before ffmpeg starts);
// nothing when the clip has none.
Result<std::optional<AudioInput>> write_audio(const ClipPlan& plan, const OutputTarget& target,
                                              std::optional<LockedTemp>& temp, const std::atomic<bool>& cancel) {
  const std::optional<Audio> audio = MARLET_TRY(interleaved_audio(plan.clip(), &cancel));
  // A clip whose audio has no samples is exported without an audio stream.
  if (!audio || audio->frames() == 0) return std::nullopt;
  if (audio->channels > kMaxAudioChannels)
    return fail("音訊有 {} 個聲道，最多只能輸出 {} 個", audio->channels, kMaxAudioChannels);
  temp.emplace(
      MARLET_TRY(LockedTemp::create(target.folder.get(), target.name, target.text, names::Kind::export_audio, 0600)));
  MARLET_TRY(write_all_to(*temp, audio->bytes, cancel));
  return AudioInput{audio->rate, audio->channels, audio->widest_bits > 16, {}};
}

// The clip's start timecode as ffmpeg takes it, if it has one. The MP4
// timecode description keeps the frames per second in one byte: ffmpeg,
// asked for more, leaves the description empty and the file unreadable.
// Such a clip is exported without its timecode, and says so.
Result<std::optional<std::string>> timecode_for(const marlet::Container& clip, double fps) {
  const std::optional<marlet::Timecode> timecode = MARLET_TRY(clip.start_timecode());
  if (!timecode) return std::nullopt;
  if (std::floor(fps + 0.5) > kMaxTimecodeFps) {
    const std::string notice =
        fmt::format("{:.6g} fps 超過 MP4 時間碼能記的 {} fps，輸出檔不帶時間碼\n", fps, kMaxTimecodeFps);
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
    return std::nullopt;
  }
  return timecode->to_string();
}

// `video_path` and `audio_path` lead to the run's temporaries (handed_path).
EncodeSettings encode_settings(const std::string& ffmpeg, const ClipPlan& plan, const Options& options,
                               const std::optional<AudioInput>& audio, const std::optional<std::string>& timecode,
                               const std::string& video_path, const std::optional<std::string>& audio_path) {
  EncodeSettings settings;
  settings.ffmpeg = ffmpeg;
  settings.source_width = plan.source.width;
  settings.source_height = plan.source.height;
  settings.width = plan.output.width;
  settings.height = plan.output.height;
  settings.rate_text = frame_rate_text(plan.video());
  settings.fps = plan.fps;
  settings.frames = plan.frames;
  settings.kbps = plan.kbps;
  settings.cbr = options.cbr;
  settings.audio = audio;
  settings.timecode = timecode;
  if (settings.audio && audio_path) settings.audio->path = *audio_path;
  settings.video_path = video_path;
  // The limit every command's pool has (KESTRUNE_POOL_THREADS, else the
  // processors the process may use) holds for the encoder too.
  settings.threads = marlet::pool_threads();
  return settings;
}

Result<FfmpegChild> start_ffmpeg(const EncodeSettings& settings) {
  auto spawned = FfmpegChild::spawn(ffmpeg_arguments(settings));
  if (!spawned) return fail("無法啟動 ffmpeg：{}", spawned.error().message());
  return std::move(*spawned);
}

// ffmpeg at work, with the thread that collects what it says on standard
// error. Dropping it kills ffmpeg and ends what it left. The child is
// declared after the collector so that it goes first: the collector's
// thread ends only when ffmpeg is gone.
class Encoder {
 public:
  Encoder(FfmpegChild child, const std::atomic<bool>& cancel)
      : text_(std::make_shared<SharedText>()), child_(std::move(child)), cancel_(cancel) {
    collector_.shared = text_;
    collector_.thread = start_error_collector(child_.take_error_output(), text_, child_.pid());
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  FfmpegChild& child() { return child_; }
  // Set once ffmpeg is gone, so the frames stop going to a reader that left.
  const std::atomic<bool>& output_ended() const { return text_->ended; }

  // What ffmpeg said on standard error, trimmed. Called once ffmpeg and
  // everything it left have been ended: its error output has ended then,
  // unless something that could not be ended holds it, which is given a
  // short grace that a cancel cuts short.
  std::string collected() {
    const auto until = std::chrono::steady_clock::now() + kErrorOutputGrace;
    while (!text_->finished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until &&
           !cancel_.load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    text_->stop.store(true, std::memory_order_release);
    if (collector_.thread.joinable()) collector_.thread.join();
    std::lock_guard lock(text_->mutex);
    return trimmed(text_->text);
  }

  // Kills ffmpeg before its time and ends what it left; its words are dropped.
  void stop() {
    child_.close_input();
    child_.kill();
    (void)child_.wait();
    (void)collected();
  }

 private:
  Joined collector_;
  std::shared_ptr<SharedText> text_;
  FfmpegChild child_;
  const std::atomic<bool>& cancel_;
};

// Develops the frames into ffmpeg's input, in order; how many went in.
Result<std::uint64_t> develop_frames(const ClipPlan& plan, const marlet::RenderLook& look, const Options& options,
                                     const std::string& input_text, std::chrono::steady_clock::time_point start,
                                     Encoder& encoder, const std::atomic<bool>& cancel) {
  const DevelopFrame develop = [&](std::uint64_t index, std::vector<std::uint8_t>& frame) {
    return develop_sample(plan.clip(), plan.header(), plan.sample(index), look, plan.source, frame);
  };
  PipelineRun run{plan.frames, options.jobs, input_text, start, encoder.child().input()};
  run.output_ended = &encoder.output_ended();
  return run_pipeline(run, develop, cancel, emit);
}

// What ffmpeg said, as a failure shows it: when it could not open the
// engine's files through /proc, that is said first, with why.
std::string ffmpeg_words(const std::string& reason) { return unreachable_descriptor_text(reason).value_or(reason); }

// ffmpeg did not get every frame (a failure or a cancel): it is stopped, and
// the run fails saying why.
Status stop_unfinished(Encoder& encoder, const Result<std::uint64_t>& written, std::uint64_t frames,
                       const std::atomic<bool>& cancel) {
  if (!cancel.load(std::memory_order_acquire) && (!written || *written < frames)) {
    // ffmpeg's input is still open: if it ends now, it stopped of its own
    // accord, and its own words say why better than the broken pipe does.
    const auto grace = std::chrono::milliseconds(encoder.output_ended().load(std::memory_order_acquire) ? 2000 : 300);
    const Result<std::optional<int>> ended = encoder.child().exited_within(grace, &cancel);
    if (ended && *ended) {
      encoder.child().close_input();
      const std::string reason = encoder.collected();
      if (WIFSIGNALED(**ended)) return fail("編碼失敗：ffmpeg 沒讀完畫面，{}", signal_text(**ended, reason));
      return fail("編碼失敗：{}", reason.empty() ? fmt::format("ffmpeg 沒讀完畫面就結束了（{}）", exit_text(**ended))
                                                 : ffmpeg_words(reason));
    }
  }
  encoder.stop();
  if (!written) return std::unexpected(written.error());
  if (cancel.load(std::memory_order_acquire)) return fail(kCancelledText);
  return fail("沒有處理完全部的幀");
}

// ffmpeg got every frame and still encodes what it holds; a cancel
// meanwhile stops it too. Once it has exited, its whole group and whatever
// it left are ended before its file is looked at: nothing of it writes into
// the output after this.
Status wait_for_encoding(Encoder& encoder, const std::atomic<bool>& cancel) {
  encoder.child().close_input();
  const Result<std::optional<int>> waited = encoder.child().wait(&cancel);
  if (!waited) {
    encoder.stop();
    return fail("等 ffmpeg 結束失敗：{}", waited.error().message());
  }
  // Nothing: a cancel came while ffmpeg ran, and it was ended there. One
  // that comes once it has exited cancels the run all the same.
  if (!*waited || cancel.load(std::memory_order_acquire)) {
    (void)encoder.collected();
    return fail(kCancelledText);
  }
  const int status = **waited;
  const std::string reason = encoder.collected();
  if (WIFSIGNALED(status)) return fail("編碼失敗：ffmpeg {}", signal_text(status, reason));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("編碼失敗：{}", reason.empty() ? std::string("ffmpeg 異常結束") : ffmpeg_words(reason));
  // It runs with only its errors shown, and some (a full disk while it
  // wrote the index) still end in status 0.
  if (!reason.empty()) return fail("編碼失敗：{}", ffmpeg_words(reason));
  return {};
}

Status finish_ffmpeg(Encoder& encoder, const Result<std::uint64_t>& written, std::uint64_t frames,
                     const std::atomic<bool>& cancel) {
  if (written && *written >= frames && !cancel.load(std::memory_order_acquire))
    return wait_for_encoding(encoder, cancel);
  return stop_unfinished(encoder, written, frames, cancel);
}

// The finished file is on disk, and is a whole MP4, before it takes the
// output's name; then the name is made durable. ffmpeg read the run's own
// audio file through its descriptor, whatever took its name: another file
// there by now fails the run all the same, and stays.
Status publish(LockedTemp& temp, std::optional<LockedTemp>& audio_temp, const OutputTarget& target,
               std::uint64_t frames, const std::atomic<bool>& cancel) {
  if (::fsync(temp.fd()) != 0) return fail("無法把暫存檔寫入磁碟：{}", marlet::system_error_text(errno));
  temp.stop_touching();
  if (audio_temp) audio_temp->stop_touching();
  MARLET_TRY(folder_still_there(target, temp));
  MARLET_TRY(check_written(temp, target, frames));
  if (audio_temp) MARLET_TRY(still_own(*audio_temp, target, "讀不到音訊暫存檔"));
  const int folder = target.folder.get();
  MARLET_TRY(check_output(folder, target.name, target.given));
  if (cancel.load(std::memory_order_acquire)) return fail(kCancelledText);
  const kestrune::Published moved =
      kestrune::publish_replacing(folder, temp.name(), temp.own(), target.name, target.start, target.text);
  if (!moved) {
    using Kind = kestrune::PublishFailure::Kind;
    const Kind kind = moved.error().kind;
    // The temporary's name is removed with the run's files only while it
    // still holds this run's file: never a displaced file's last name.
    if (kind == Kind::displaced || kind == Kind::replaced) temp.give_up_name();
    if ((kind == Kind::failed || kind == Kind::vanished) && kestrune::folder_gone(folder, moved.error().error))
      return fail(kestrune::folder_gone_text(target.folder_text));
    return fail("{}", moved.error().message);
  }
  temp.give_up_name();
  ::fsync(folder);
  return {};
}

void report_done(const ClipPlan& plan, const std::string& input_text, const OutputTarget& target,
                 const LockedTemp& published, std::uint64_t written, const std::optional<AudioInput>& audio,
                 const std::optional<std::string>& timecode, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  emit(Json{{"audio_channels", audio ? audio->channels : 0},
            {"encoder", kEncoder},
            {"event", "done"},
            {"frames", written},
            {"height", plan.output.height},
            {"input", input_text},
            {"kbps", plan.kbps},
            {"output", target.text},
            {"output_bytes", file_size(published.fd())},
            {"renderer", "marlet"},
            {"seconds", seconds},
            {"timecode", timecode ? Json(*timecode) : Json(nullptr)},
            {"width", plan.output.width}});
}

}  // namespace

int status_of(const marlet::Error& error) { return error.message() == kCancelledText ? 3 : 1; }

Status export_(const std::string& input, const Options& options, const std::atomic<bool>& cancel) {
  const std::string input_text = lossy_utf8(input);
  const std::string ffmpeg = MARLET_TRY(find_ffmpeg(FfmpegSearch::of_process(options.ffmpeg)));
  ClipPlan plan = MARLET_TRY(open_clip(input, options));
  MARLET_TRY(plan_encoding(plan, options));
  OutputTarget target = MARLET_TRY(check_output_target(options, plan.clip()));
  // Temporary files: leftovers of killed runs go first; this run's names are
  // its own and stay locked until it ends, when they go unless published.
  // The start file is taken as the run begins, before the sweep may wait;
  // a sweep that removes a second name of it moves its change time.
  MARLET_TRY(hold_start_file(options, target, plan.clip().fd(), cancel));
  remove_leftovers(target.folder.get(), target.name, plan.clip().fd(), kestrune::kQuietWatched, cancel);
  target.start.swept(target.folder.get(), target.name);
  const marlet::RenderLook look =
      MARLET_TRY(clip_look(plan.clip(), plan.header(), plan.sample(plan.frames / 2), options.params));

  LockedTemp video_temp =
      MARLET_TRY(LockedTemp::create(target.folder.get(), target.name, target.text, names::Kind::export_video, 0666));
  std::optional<LockedTemp> audio_temp;
  const std::optional<AudioInput> audio = MARLET_TRY(write_audio(plan, target, audio_temp, cancel));
  const std::optional<std::string> timecode = MARLET_TRY(timecode_for(plan.clip(), plan.fps));
  if (cancel.load(std::memory_order_acquire)) return fail(kCancelledText);
  const std::string video_path = MARLET_TRY(handed_path(video_temp, target));
  std::optional<std::string> audio_path;
  if (audio_temp) audio_path = MARLET_TRY(handed_path(*audio_temp, target));
  const EncodeSettings settings = encode_settings(ffmpeg, plan, options, audio, timecode, video_path, audio_path);

  // ffmpeg runs from here on; every way out kills it and ends what it left.
  Encoder encoder(MARLET_TRY(start_ffmpeg(settings)), cancel);
  const auto start = std::chrono::steady_clock::now();
  const Result<std::uint64_t> written = develop_frames(plan, look, options, input_text, start, encoder, cancel);
  const Status finished = finish_ffmpeg(encoder, written, plan.frames, cancel);
  // A folder gone meanwhile is the cause, whatever ffmpeg said of it.
  if (!finished && !cancel.load(std::memory_order_acquire)) MARLET_TRY(folder_still_there(target, video_temp));
  MARLET_TRY(finished);
  MARLET_TRY(publish(video_temp, audio_temp, target, plan.frames, cancel));
  report_done(plan, input_text, target, video_temp, *written, audio, timecode, start);
  return {};
}

}  // namespace export_
}  // namespace quenby
