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

// True when `path` names (through any links) the file open as `fd`.
bool names_file(int fd, const std::string& path) {
  struct stat open_file {
  }, named{};
  if (::fstat(fd, &open_file) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return same_file(open_file, named);
}

void sync_parent(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::uint64_t file_size(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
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

// A temporary file beside the output under a name no other run takes (made
// with O_EXCL), locked for the life of the run so that another export can
// tell it from a leftover of a run that was killed. Open for reading too: the
// finished file is read through this descriptor, since on a network share
// closing any other descriptor of it would drop the lock.
class LockedTemp {
 public:
  static Result<LockedTemp> create(const std::string& output_path, names::Kind kind, mode_t mode) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::string path = names::export_name(output_path, kind, names::random_tag());
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return fail("無法在輸出檔旁建立暫存檔 {}：{}", lossy_utf8(path), marlet::system_error_text(errno));
      }
      LockedTemp temp(std::move(path), fd);
      // A leftover sweep of another run may have taken the new file for a
      // leftover between its creation and the lock: then try another name.
      // A look for a live writer holds the lock a moment only.
      struct stat opened {
      }, named{};
      if (kestrune::lock_exclusive_briefly(fd) == 0 && ::fstat(fd, &opened) == 0 &&
          ::lstat(temp.path_.c_str(), &named) == 0 && same_file(opened, named))
        return temp;
    }
    return fail("無法在輸出檔旁建立暫存檔：{}", lossy_utf8(output_path));
  }

  LockedTemp(LockedTemp&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  LockedTemp& operator=(LockedTemp&&) = delete;
  ~LockedTemp() {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  LockedTemp(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Removes the temporary files of earlier exports to this output that no
// running export holds locked (left behind by a killed run), never the clip.
void remove_leftovers(const std::string& output_path, int clip_fd) {
  const std::filesystem::path output(output_path);
  const std::string folder = output.has_parent_path() ? output.parent_path().string() : ".";
  const std::string base = output.filename().string();
  if (base.empty()) return;
  const kestrune::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  struct stat clip {};
  const bool have_clip = ::fstat(clip_fd, &clip) == 0;
  std::vector<std::string> found;
  kestrune::for_each_entry(dir.get(), [&](const char* name) {
    const auto parsed = names::parse(name, base);
    if (parsed && parsed->kind != names::Kind::partial) found.emplace_back(name);
  });
  for (const std::string& name : found)
    kestrune::remove_leftover(dir.get(), name.c_str(), have_clip ? &clip : nullptr, base.c_str());
}

// ffmpeg's file: the temporary's name must still be the file this run made,
// which is read through the run's own locked descriptor (opening it again
// and closing that would drop the lock on a network share), and must be a
// complete MP4 of all the frames.
Status check_written(const LockedTemp& temp, std::uint64_t frames) {
  struct stat named {
  }, ours{};
  if (::lstat(temp.path().c_str(), &named) != 0)
    return fail("編碼失敗：讀不到 ffmpeg 寫的暫存檔：{}", marlet::system_error_text(errno));
  const bool same = ::fstat(temp.fd(), &ours) == 0 && same_file(named, ours);
  const Status checked = same ? check_mp4(temp.fd(), frames) : fail("暫存檔被換掉了");
  if (!checked) return fail("編碼失敗：ffmpeg 寫出的不是完整的 MP4（{}）", checked.error().message());
  return {};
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
// there already must be a regular file: the rename would put the video in
// the place of a device or a FIFO (run by root, of /dev/null itself).
Status check_output(const std::string& given, const std::string& output_path) {
  if (given.empty()) return fail("輸出路徑是空的");
  struct stat info {};
  const bool exists = ::stat(output_path.c_str(), &info) == 0;
  if (given.ends_with('/') || (exists && S_ISDIR(info.st_mode)))
    return fail("輸出路徑是資料夾，不是檔案：{}", lossy_utf8(given));
  if (exists && !S_ISREG(info.st_mode)) return fail("輸出路徑不是一般檔案，不取代它：{}", lossy_utf8(given));
  struct stat link {};
  if (!exists && ::lstat(output_path.c_str(), &link) == 0 && !S_ISLNK(link.st_mode))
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
  if (options.limit) plan.frames = std::min(plan.frames, *options.limit);
  if (plan.frames == 0) return fail(marlet::kNoVideoFrames);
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
struct OutputTarget {
  std::string given;  // as the user gave it
  std::string path;   // absolute
  std::string text;   // as messages show it
  kestrune::StartFile start;
};

Result<OutputTarget> check_output_target(const Options& options, const marlet::Container& clip) {
  OutputTarget target{options.output, absolute(options.output), lossy_utf8(options.output), {}};
  MARLET_TRY(check_output(target.given, target.path));
  if (names_file(clip.fd(), target.path)) return fail("輸出檔就是來源檔：{}", target.text);
  return target;
}

// Takes the file at the output now as the start file. Called after the
// sweep of leftovers, which may remove a second name of it and so move its
// change time.
Status hold_start_file(const Options& options, OutputTarget& target) {
  // The name itself, not what a link there leads to: that is what a rename
  // replaces.
  auto found = kestrune::StartFile::find(AT_FDCWD, target.path);
  if (!found) return fail("讀不到輸出路徑 {}：{}", target.text, marlet::system_error_text(found.error()));
  if (found->present() && options.no_replace) return fail(kestrune::already_exists_text(target.text));
  target.start = std::move(*found);
  return {};
}

// Reads the clip's audio and writes it to a temporary of its own for ffmpeg
// to read; nothing when the clip has none.
Result<std::optional<AudioInput>> write_audio(const ClipPlan& plan, const std::string& output_path,
                                              std::optional<LockedTemp>& temp, Cleanup& cleanup,
                                              const std::atomic<bool>& cancel) {
  const std::optional<Audio> audio = MARLET_TRY(interleaved_audio(plan.clip(), &cancel));
  // A clip whose audio has no samples is exported without an audio stream.
  if (!audio || audio->frames() == 0) return std::nullopt;
  if (audio->channels > kMaxAudioChannels)
    return fail("音訊有 {} 個聲道，最多只能輸出 {} 個", audio->channels, kMaxAudioChannels);
  temp.emplace(MARLET_TRY(LockedTemp::create(output_path, names::Kind::export_audio, 0600)));
  cleanup.add(temp->path());
  MARLET_TRY(write_all_to(*temp, audio->bytes, cancel));
  return AudioInput{audio->rate, audio->channels, audio->widest_bits > 16, temp->path()};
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

EncodeSettings encode_settings(const std::string& ffmpeg, const ClipPlan& plan, const Options& options,
                               const std::optional<AudioInput>& audio, const std::optional<std::string>& timecode,
                               const std::string& video_path) {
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
      return fail("編碼失敗：{}",
                  reason.empty() ? fmt::format("ffmpeg 沒讀完畫面就結束了（{}）", exit_text(**ended)) : reason);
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
    return fail("編碼失敗：{}", reason.empty() ? std::string("ffmpeg 異常結束") : reason);
  // It runs with only its errors shown, and some (a full disk while it
  // wrote the index) still end in status 0.
  if (!reason.empty()) return fail("編碼失敗：{}", reason);
  return {};
}

Status finish_ffmpeg(Encoder& encoder, const Result<std::uint64_t>& written, std::uint64_t frames,
                     const std::atomic<bool>& cancel) {
  if (written && *written >= frames && !cancel.load(std::memory_order_acquire))
    return wait_for_encoding(encoder, cancel);
  return stop_unfinished(encoder, written, frames, cancel);
}

// The finished file is on disk, and is a whole MP4, before it takes the
// output's name; then the name is made durable.
Status publish(const LockedTemp& temp, const OutputTarget& target, std::uint64_t frames, Cleanup& cleanup,
               const std::atomic<bool>& cancel) {
  if (::fsync(temp.fd()) != 0) return fail("無法把暫存檔寫入磁碟：{}", marlet::system_error_text(errno));
  MARLET_TRY(check_written(temp, frames));
  MARLET_TRY(check_output(target.given, target.path));
  if (cancel.load(std::memory_order_acquire)) return fail(kCancelledText);
  const kestrune::Published moved =
      kestrune::publish_replacing(AT_FDCWD, temp.path(), temp.fd(), target.path, target.start, target.text);
  if (!moved) {
    // The temporary's name is removed with the run's files only while it
    // still holds this run's file: never a displaced file's last name.
    if (moved.error().kind == kestrune::PublishFailure::Kind::displaced ||
        !kestrune::still_named(AT_FDCWD, temp.path().c_str(), temp.fd()))
      cleanup.take_out(temp.path());
    return fail("{}", moved.error().message);
  }
  cleanup.take_out(temp.path());
  sync_parent(target.path);
  return {};
}

void report_done(const ClipPlan& plan, const std::string& input_text, const OutputTarget& target, std::uint64_t written,
                 const std::optional<AudioInput>& audio, const std::optional<std::string>& timecode,
                 std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  emit(Json{{"audio_channels", audio ? audio->channels : 0},
            {"encoder", kEncoder},
            {"event", "done"},
            {"frames", written},
            {"height", plan.output.height},
            {"input", input_text},
            {"kbps", plan.kbps},
            {"output", target.text},
            {"output_bytes", file_size(target.path)},
            {"renderer", "marlet"},
            {"seconds", seconds},
            {"timecode", timecode ? Json(*timecode) : Json(nullptr)},
            {"width", plan.output.width}});
}

}  // namespace

Cleanup::~Cleanup() {
  for (const std::string& path : paths_) ::unlink(path.c_str());
}

void Cleanup::take_out(const std::string& path) { std::erase(paths_, path); }

int status_of(const marlet::Error& error) { return error.message() == kCancelledText ? 3 : 1; }

Status export_(const std::string& input, const Options& options, const std::atomic<bool>& cancel) {
  const std::string input_text = lossy_utf8(input);
  const std::string ffmpeg = MARLET_TRY(find_ffmpeg(FfmpegSearch::of_process(options.ffmpeg)));
  ClipPlan plan = MARLET_TRY(open_clip(input, options));
  MARLET_TRY(plan_encoding(plan, options));
  OutputTarget target = MARLET_TRY(check_output_target(options, plan.clip()));
  // Temporary files: leftovers of killed runs go first; this run's names are
  // its own and stay locked until it ends.
  remove_leftovers(target.path, plan.clip().fd());
  MARLET_TRY(hold_start_file(options, target));
  const marlet::RenderLook look =
      MARLET_TRY(clip_look(plan.clip(), plan.header(), plan.sample(plan.frames / 2), options.params));

  const LockedTemp video_temp = MARLET_TRY(LockedTemp::create(target.path, names::Kind::export_video, 0666));
  // Declared before the cleanup so that every name goes while its file is
  // still open and locked: a FUSE mount told of an unlink just after a
  // close may keep the file under a hidden name of its own.
  std::optional<LockedTemp> audio_temp;
  Cleanup cleanup({video_temp.path()});
  const std::optional<AudioInput> audio = MARLET_TRY(write_audio(plan, target.path, audio_temp, cleanup, cancel));
  const std::optional<std::string> timecode = MARLET_TRY(timecode_for(plan.clip(), plan.fps));
  const EncodeSettings settings = encode_settings(ffmpeg, plan, options, audio, timecode, video_temp.path());
  if (cancel.load(std::memory_order_acquire)) return fail(kCancelledText);

  // ffmpeg runs from here on; every way out kills it and ends what it left.
  Encoder encoder(MARLET_TRY(start_ffmpeg(settings)), cancel);
  const auto start = std::chrono::steady_clock::now();
  const Result<std::uint64_t> written = develop_frames(plan, look, options, input_text, start, encoder, cancel);
  MARLET_TRY(finish_ffmpeg(encoder, written, plan.frames, cancel));
  MARLET_TRY(publish(video_temp, target, plan.frames, cleanup, cancel));
  report_done(plan, input_text, target, *written, audio, timecode, start);
  return {};
}

}  // namespace export_
}  // namespace quenby
