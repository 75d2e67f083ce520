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
#include <cstdio>
#include <filesystem>
#include <random>

#include "marlet/src/clip.hpp"
#include "marlet/src/files.hpp"
#include "marlet/src/temporary_names.hpp"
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

using marlet::fail;
using marlet::ImageHeader;
using marlet::Result;
using marlet::same_file;
using marlet::Status;
using marlet::Track;

namespace names = marlet::temporary_names;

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

// How long ffmpeg's error output may stay open once its group is gone: only
// a process that left the group can hold it then, and it is not waited for.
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
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::string tag;
      for (std::size_t i = 0; i < names::kTagLength; ++i)
        tag.push_back(names::kTagLetters[random() % names::kTagLetters.size()]);
      std::string path = names::export_name(output_path, kind, tag);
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
      if (marlet::lock_exclusive_briefly(fd) == 0 && ::fstat(fd, &opened) == 0 &&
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
  const marlet::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  struct stat clip {};
  const bool have_clip = ::fstat(clip_fd, &clip) == 0;
  std::vector<std::string> found;
  marlet::for_each_entry(dir.get(), [&](const char* name) {
    const auto parsed = names::parse(name, base);
    if (parsed && parsed->kind != names::Kind::partial) found.emplace_back(name);
  });
  for (const std::string& name : found) marlet::remove_leftover(dir.get(), name.c_str(), have_clip ? &clip : nullptr);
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
  if (WIFSIGNALED(status)) return fmt::format("訊號 {}", WTERMSIG(status));
  return fmt::format("狀態 {}", status);
}

}  // namespace

Cleanup::~Cleanup() {
  for (const std::string& path : paths_) ::unlink(path.c_str());
}

void Cleanup::take_out(const std::string& path) { std::erase(paths_, path); }

int status_of(const marlet::Error& error) { return error.message() == kCancelledText ? 3 : 1; }

Status export_(const std::string& input, const Options& options, const std::atomic<bool>& cancel) {
  const std::string input_text = lossy_utf8(input);
  const std::string output_text = lossy_utf8(options.output);

  const std::string ffmpeg = MARLET_TRY(find_ffmpeg(FfmpegSearch::of_process(options.ffmpeg)));

  // The clip and what follows from it.
  const marlet::VideoClip opened = MARLET_TRY(marlet::open_video_clip(input));
  const marlet::Container& clip = opened.container;
  const Track& video = *opened.video;
  const ImageHeader& header = opened.image;
  const std::vector<std::uint64_t> offsets = MARLET_TRY(video.sample_offsets());
  const std::vector<std::uint32_t>& sizes = video.sample_sizes;
  std::uint64_t frames = sizes.size();
  if (options.limit) frames = std::min(frames, *options.limit);
  if (frames == 0) return fail("片段沒有視訊幀");

  const double fps = frame_rate(video);
  if (!(fps >= kMinFps && fps <= kMaxFps))
    return fail("影格率 {:.6g} fps 不合理（要在 {} 到 {} 之間），片段的時間表可能損壞", fps, kMinFps, kMaxFps);
  const Size source = source_size(header, video);
  // Found here, not in ffmpeg once every frame has been developed.
  if (source.width < kMinEncodedSide || source.height < kMinEncodedSide)
    return fail("畫面太小，無法輸出：{}×{}（H.265 的畫面至少 {} × {}）", source.width, source.height, kMinEncodedSide,
                kMinEncodedSide);
  const Size output = output_size(source, options.width);
  // The height follows the width: a wide picture can come out too low.
  if (output.width < kMinEncodedSide || output.height < kMinEncodedSide)
    return fail("--width {} 太小：輸出會是 {}×{}，H.265 的畫面至少 {} × {}", options.width, output.width, output.height,
                kMinEncodedSide, kMinEncodedSide);
  const std::uint64_t kbps = options.kbps != 0 ? options.kbps : automatic_kbps(output, fps);

  const std::string output_path = absolute(options.output);
  MARLET_TRY(check_output(options.output, output_path));
  if (names_file(clip.fd(), output_path)) return fail("輸出檔就是來源檔：{}", output_text);

  const std::uint64_t middle = frames / 2;
  const marlet::RenderLook look = MARLET_TRY(clip_look(clip, header, {offsets[middle], sizes[middle]}, options.params));

  // Temporary files: leftovers of killed runs go first; this run's names are
  // its own and stay locked until it ends.
  remove_leftovers(output_path, clip.fd());
  const LockedTemp video_temp = MARLET_TRY(LockedTemp::create(output_path, names::Kind::export_video, 0666));
  Cleanup cleanup({video_temp.path()});

  std::optional<Audio> audio = MARLET_TRY(interleaved_audio(clip, &cancel));
  // A clip whose audio has no samples is exported without an audio stream.
  if (audio && audio->frames() == 0) audio.reset();
  if (audio && audio->channels > kMaxAudioChannels)
    return fail("音訊有 {} 個聲道，最多只能輸出 {} 個", audio->channels, kMaxAudioChannels);
  std::optional<LockedTemp> audio_temp;
  if (audio) {
    audio_temp.emplace(MARLET_TRY(LockedTemp::create(output_path, names::Kind::export_audio, 0600)));
    cleanup.add(audio_temp->path());
    MARLET_TRY(write_all_to(*audio_temp, audio->bytes, cancel));
    audio->bytes = {};
  }
  const std::uint32_t audio_channels = audio ? audio->channels : 0;

  const std::optional<marlet::Timecode> timecode = MARLET_TRY(clip.start_timecode());
  std::optional<std::string> timecode_text =
      timecode ? std::optional<std::string>(timecode->to_string()) : std::nullopt;
  // The MP4 timecode description keeps the frames per second in one byte:
  // ffmpeg, asked for more, leaves the description empty and the file
  // unreadable. Such a clip is exported without its timecode.
  if (timecode_text && std::floor(fps + 0.5) > kMaxTimecodeFps) {
    const std::string notice =
        fmt::format("{:.6g} fps 超過 MP4 時間碼能記的 {} fps，輸出檔不帶時間碼\n", fps, kMaxTimecodeFps);
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
    timecode_text.reset();
  }

  EncodeSettings settings;
  settings.ffmpeg = ffmpeg;
  settings.source_width = source.width;
  settings.source_height = source.height;
  settings.width = output.width;
  settings.height = output.height;
  settings.rate_text = frame_rate_text(video);
  settings.fps = fps;
  settings.frames = frames;
  settings.kbps = kbps;
  settings.cbr = options.cbr;
  if (audio) settings.audio = AudioInput{audio->rate, audio->channels, audio->widest_bits > 16, audio_temp->path()};
  settings.timecode = timecode_text;
  settings.video_path = video_temp.path();

  if (cancel.load(std::memory_order_acquire)) return fail(kCancelledText);

  // ffmpeg runs from here on; every way out kills and reaps it. The child is
  // declared after the collector so that it goes first: the collector's
  // thread ends only when ffmpeg is gone.
  Joined collector;
  auto spawned = FfmpegChild::spawn(ffmpeg_arguments(settings));
  if (!spawned) return fail("無法啟動 ffmpeg：{}", spawned.error().message());
  FfmpegChild child = std::move(*spawned);
  auto error_text = std::make_shared<SharedText>();
  collector.shared = error_text;
  collector.thread = start_error_collector(child.take_error_output(), error_text, child.pid());
  // Called once ffmpeg's group is gone: its error output has ended then, or
  // is held by a process outside the group, whose end is not waited for.
  const auto collected = [&] {
    const auto until = std::chrono::steady_clock::now() + kErrorOutputGrace;
    while (!error_text->finished.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until &&
           !cancel.load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    error_text->stop.store(true, std::memory_order_release);
    if (collector.thread.joinable()) collector.thread.join();
    std::lock_guard lock(error_text->mutex);
    return trimmed(error_text->text);
  };

  const auto start = std::chrono::steady_clock::now();
  const DevelopFrame develop = [&](std::uint64_t index, std::vector<std::uint8_t>& frame) {
    return develop_sample(clip, header, {offsets[index], sizes[index]}, look, source, frame);
  };
  PipelineRun run{frames, options.jobs, input_text, start, child.input()};
  run.output_ended = &error_text->ended;
  const marlet::Result<std::uint64_t> written = run_pipeline(run, develop, cancel, emit);

  const auto stop = [&] {
    child.close_input();
    child.kill();
    (void)child.wait();
    (void)collected();
  };
  const bool cancelled = cancel.load(std::memory_order_acquire);
  if (!cancelled && (!written || *written < frames)) {
    // ffmpeg's input is still open: if it ends now, it stopped of its own
    // accord, and its own words say why better than the broken pipe does.
    const auto grace = std::chrono::milliseconds(error_text->ended.load(std::memory_order_acquire) ? 2000 : 300);
    const marlet::Result<std::optional<int>> ended = child.exited_within(grace, &cancel);
    if (ended && *ended) {
      child.close_input();
      const std::string reason = collected();
      return fail("編碼失敗：{}",
                  reason.empty() ? fmt::format("ffmpeg 沒讀完畫面就結束了（{}）", exit_text(**ended)) : reason);
    }
  }
  if (!written) {
    stop();
    return std::unexpected(written.error());
  }
  if (cancelled || cancel.load(std::memory_order_acquire) || *written < frames) {
    stop();
    if (cancel.load(std::memory_order_acquire)) return fail(kCancelledText);
    return fail("沒有處理完全部的幀");
  }
  child.close_input();

  // ffmpeg still encodes what it holds; a cancel meanwhile stops it too.
  // Once it has exited, its whole group is ended before its file is looked
  // at: nothing it left behind writes into the output after this.
  const marlet::Result<std::optional<int>> waited = child.wait(&cancel);
  if (!waited) {
    stop();
    return fail("等 ffmpeg 結束失敗：{}", waited.error().message());
  }
  // A cancel may also have cut short the wait for its group.
  if (!*waited || cancel.load(std::memory_order_acquire)) {
    collected();
    return fail(kCancelledText);
  }
  const int status = **waited;
  const std::string reason = collected();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("編碼失敗：{}", reason.empty() ? std::string("ffmpeg 異常結束") : reason);
  // It runs with only its errors shown, and some (a full disk while it
  // wrote the index) still end in status 0.
  if (!reason.empty()) return fail("編碼失敗：{}", reason);

  // The finished file is on disk, and is a whole MP4, before it takes the
  // output's name.
  if (::fsync(video_temp.fd()) != 0) return fail("無法把暫存檔寫入磁碟：{}", marlet::system_error_text(errno));
  MARLET_TRY(check_written(video_temp, frames));
  MARLET_TRY(check_output(options.output, output_path));
  if (cancel.load(std::memory_order_acquire)) return fail(kCancelledText);
  if (::rename(video_temp.path().c_str(), output_path.c_str()) != 0)
    return fail("無法把暫存檔改名為輸出檔：{}", marlet::system_error_text(errno));
  cleanup.take_out(video_temp.path());
  sync_parent(output_path);

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  emit(Json{{"audio_channels", audio_channels},
            {"encoder", kEncoder},
            {"event", "done"},
            {"frames", *written},
            {"height", output.height},
            {"input", input_text},
            {"kbps", kbps},
            {"output", output_text},
            {"output_bytes", file_size(output_path)},
            {"renderer", "marlet"},
            {"seconds", seconds},
            {"timecode", timecode_text ? Json(*timecode_text) : Json(nullptr)},
            {"width", output.width}});
  return {};
}

}  // namespace export_
}  // namespace quenby
