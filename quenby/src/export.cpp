// `quenby export`: finds ffmpeg, checks the clip, writes the audio, runs
// ffmpeg on the frame pipeline and moves the finished file into place.
#include "quenby/src/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "marlet/src/container.hpp"
#include "marlet/src/crx/header.hpp"
#include "quenby/src/export_audio.hpp"
#include "quenby/src/export_develop.hpp"
#include "quenby/src/export_ffmpeg.hpp"
#include "quenby/src/export_pipeline.hpp"
#include "quenby/src/export_plan.hpp"

namespace quenby {

std::expected<void, ExportFailure> export_command(const std::string& source, const Args& options) {
  auto parsed = export_::parse_options(options);
  if (!parsed) return std::unexpected(ExportFailure{parsed.error().message(), 1, false});
  return export_::export_(source, *parsed);
}

namespace export_ {

namespace {

using marlet::Container;
using marlet::ImageHeader;
using marlet::Track;

std::unexpected<ExportFailure> failure(std::string message, int status = 1) {
  return std::unexpected(ExportFailure{std::move(message), status, true});
}
std::unexpected<ExportFailure> failure(const marlet::Error& error) { return failure(error.message()); }

template <typename... Args>
std::unexpected<ExportFailure> failure_of(fmt::format_string<Args...> format, Args&&... args) {
  return failure(fmt::format(format, std::forward<Args>(args)...));
}

// Propagates a codec error as an export failure with status 1.
#define EXPORT_TRY(...)                                                        \
  ({                                                                           \
    auto&& export_try_result_ = (__VA_ARGS__);                                 \
    if (!export_try_result_) return failure(export_try_result_.error());       \
    std::move(export_try_result_).value();                                     \
  })

std::string absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  return error ? path : full.string();
}

// True when `path` names (through any links) the file open as `fd`.
bool same_file(int fd, const std::string& path) {
  struct stat open_file {}, named {};
  if (::fstat(fd, &open_file) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Creates `path` afresh (an old file or link of that name is removed first)
// and writes all of `bytes`; returns 0 or an errno.
int write_new_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const std::atomic<bool> never{false};
  int err = write_all(fd, bytes.data(), bytes.size(), never);
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

int sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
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

// Joins the standard-error collector however the run ends.
struct Joined {
  std::thread thread;
  ~Joined() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

Cleanup::~Cleanup() {
  for (const std::string& path : paths_) ::unlink(path.c_str());
}

void Cleanup::take_out(const std::string& path) { std::erase(paths_, path); }

std::expected<void, ExportFailure> export_(const std::string& input, const Options& options) {
  const std::string input_text = lossy_utf8(input);
  const std::string output_text = lossy_utf8(options.output);

  const std::string ffmpeg = EXPORT_TRY(find_ffmpeg(FfmpegSearch::of_process(options.ffmpeg)));

  // The clip and what follows from it.
  const Container clip = EXPORT_TRY(Container::open(input));
  const Track& video = *EXPORT_TRY(clip.video_track());
  const ImageHeader header = EXPORT_TRY(ImageHeader::parse(*video.cmp1));
  EXPORT_TRY(header.check_supported());
  const std::vector<std::uint64_t> offsets = EXPORT_TRY(video.sample_offsets());
  const std::vector<std::uint32_t>& sizes = video.sample_sizes;
  std::uint64_t frames = sizes.size();
  if (options.limit) frames = std::min(frames, *options.limit);
  if (frames == 0) return failure("片段沒有視訊幀");

  const double fps = frame_rate(video);
  const Size source = source_size(header, video);
  if (source.width < 2 || source.height < 2) return failure_of("畫面太小，無法輸出：{}×{}", source.width, source.height);
  const Size output = output_size(source, options.width);
  const std::uint64_t kbps = options.kbps != 0 ? options.kbps : automatic_kbps(output, fps);

  // Every name this run writes, absolute; none may be the clip itself.
  const std::string output_path = absolute(options.output);
  const std::string video_temp = output_path + ".tolvane.tmp";
  const std::string audio_temp = output_path + ".audio.tmp";
  if (same_file(clip.fd(), output_path)) return failure_of("輸出檔就是來源檔：{}", output_text);
  for (const std::string& temp : {video_temp, audio_temp})
    if (same_file(clip.fd(), temp)) return failure_of("暫存檔會蓋掉來源檔：{}", lossy_utf8(temp));

  const std::uint64_t middle = frames / 2;
  const marlet::RenderLook look =
      EXPORT_TRY(clip_look(clip, header, {offsets[middle], sizes[middle]}, options.params));

  // Temporary files: a stale video temporary goes first.
  ::unlink(video_temp.c_str());
  Cleanup cleanup({video_temp});

  std::optional<Audio> audio = EXPORT_TRY(interleaved_audio(clip));
  // A clip whose audio has no samples is exported without an audio stream.
  if (audio && audio->frames() == 0) audio.reset();
  if (audio && audio->channels > kMaxAudioChannels)
    return failure_of("音訊有 {} 個聲道，最多只能輸出 {} 個", audio->channels, kMaxAudioChannels);
  if (audio) {
    cleanup.add(audio_temp);
    if (const int err = write_new_file(audio_temp, audio->bytes); err != 0)
      return failure_of("無法寫音訊暫存檔：{}", marlet::system_error_text(err));
    audio->bytes = {};
  }
  const std::uint32_t audio_channels = audio ? audio->channels : 0;

  const std::optional<marlet::Timecode> timecode = EXPORT_TRY(clip.start_timecode());
  const std::optional<std::string> timecode_text =
      timecode ? std::optional<std::string>(timecode->to_string()) : std::nullopt;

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
  if (audio) settings.audio = AudioInput{audio->rate, audio->channels, audio->widest_bits > 16, audio_temp};
  settings.timecode = timecode_text;
  settings.video_path = video_temp;

  if (CANCELLED.load(std::memory_order_acquire)) return failure(kCancelledText, 3);

  // ffmpeg runs from here on; every way out kills and reaps it. The child is
  // declared after the collector so that it goes first: the collector's
  // thread ends only when ffmpeg is gone.
  Joined collector;
  auto spawned = ChildProcess::spawn(ffmpeg_arguments(settings));
  if (!spawned) return failure_of("無法啟動 ffmpeg：{}", spawned.error().message());
  ChildProcess child = std::move(*spawned);
  auto error_text = std::make_shared<SharedText>();
  collector.thread = start_error_collector(child.take_error_output(), error_text);

  const auto start = std::chrono::steady_clock::now();
  const DevelopFrame develop = [&](std::uint64_t index, std::vector<std::uint8_t>& frame) {
    return develop_sample(clip, header, {offsets[index], sizes[index]}, look, source, frame);
  };
  const PipelineRun run{frames, options.jobs, input_text, start, child.input()};
  const marlet::Result<std::uint64_t> written = run_pipeline(run, develop, CANCELLED, emit);
  child.close_input();

  const auto stop = [&] {
    child.kill();
    (void)child.wait();
    if (collector.thread.joinable()) collector.thread.join();
  };
  if (!written) {
    stop();
    return failure(written.error());
  }
  if (CANCELLED.load(std::memory_order_acquire) || *written < frames) {
    stop();
    if (CANCELLED.load(std::memory_order_acquire)) return failure(kCancelledText, 3);
    return failure("沒有處理完全部的幀");
  }

  // ffmpeg still encodes what it holds; a cancel meanwhile stops it too.
  const marlet::Result<std::optional<int>> waited = child.wait(&CANCELLED);
  if (!waited) {
    stop();
    return failure_of("等 ffmpeg 結束失敗：{}", waited.error().message());
  }
  collector.thread.join();
  if (!*waited) return failure(kCancelledText, 3);
  const int status = **waited;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string text;
    {
      std::lock_guard lock(error_text->mutex);
      text = trimmed(error_text->text);
    }
    return failure_of("編碼失敗：{}", text.empty() ? std::string("ffmpeg 異常結束") : text);
  }

  // The finished file is on disk before it takes the output's name.
  if (const int err = sync_file(video_temp); err != 0)
    return failure_of("無法把暫存檔寫入磁碟：{}", marlet::system_error_text(err));
  if (::rename(video_temp.c_str(), output_path.c_str()) != 0)
    return failure_of("無法把暫存檔改名為輸出檔：{}", marlet::system_error_text(errno));
  cleanup.take_out(video_temp);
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
