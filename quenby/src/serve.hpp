// `quenby serve`: the long-lived preview process. One JSON request per line
// on standard input, one compact JSON reply per line on standard output,
// strictly in turn; images travel as raw files in the request's "out_dir".
//
// The Server keeps what makes the next request cheap: clip information per
// path, the last develop frame with a background decode of the next one, and
// the last preview frame with its compressed version.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "marlet/src/clip.hpp"
#include "marlet/src/crx/header.hpp"
#include "marlet/src/error.hpp"
#include "marlet/src/rate.hpp"
#include "marlet/src/render.hpp"
#include "quenby/src/serve_images.hpp"
#include "quenby/src/serve_look.hpp"

// Its own top-level namespace: `quenby::serve` is the command's entry point.
namespace serve {

using Json = nlohmann::json;
using marlet::Result;

// Longest request line accepted (without its newline) and deepest nesting of
// arrays and objects in it; both keep a hostile client from exhausting the
// process.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
inline constexpr int kMaxDepth = 64;

// ---------------------------------------------------------------------------
// Reading request keys. A request that is not an object has no keys.

// A JSON string; anything else counts as missing.
std::optional<std::string> string_key(const Json& request, const std::string& key);
// string_key, failing with "缺少 {key}" when missing.
Result<std::string> required_string(const Json& request, const std::string& key);
// Any JSON number as a double; anything else counts as missing.
std::optional<double> number_key(const Json& request, const std::string& key);
// A JSON integer ≥ 0; anything else (480.0, -5, "7") counts as missing.
std::optional<std::uint64_t> count_key(const Json& request, const std::string& key);
// JSON true; anything else is false.
bool flag_key(const Json& request, const std::string& key);

// "crop": four numbers x, y, w, h. Any other value, or an array of another
// length, gives the whole frame; four elements that are not all numbers fail.
Result<marlet::Crop> crop_from(const Json& request);

// "target": {"kind": …, "value": …}. None for lossless. No range is
// checked: rate control takes the value as it is.
Result<std::optional<marlet::Target>> target_from(const Json& request);

// Paths are compared by their components: repeated and trailing separators
// and inner "." components do not matter. Nothing is resolved.
std::string path_key(std::string_view path);

// ---------------------------------------------------------------------------
// Develop helpers shared with the export command.

// Wavelet levels to skip so the decoded image still has at least `wanted`
// pixels across a crop of width `crop_width` (a fraction of the frame).
std::uint32_t drop_level(const marlet::ImageHeader& header, double crop_width, std::uint64_t wanted);

// The kelvin and tint adjustments that make the square of about 1 % of the
// width around (x, y) (fractions of width and full height, 0..1) neutral
// under `look`. Only decoded pixels count.
struct WhiteBalance {
  double kelvin = 5600;
  double tint = 0;
};
Result<WhiteBalance> measure_white_balance(const marlet::LinearImage& image, double x, double y,
                                           const marlet::RenderLook& look);

// What the server knows about one clip; built on first use of its path.
struct ClipMeta {
  std::vector<std::uint64_t> sample_offsets;
  std::vector<std::uint32_t> sample_sizes;
  std::optional<std::string> timecode;
  marlet::ImageHeader header;
  double fps = 0;
  std::uint16_t display_width = 0;
  std::uint16_t display_height = 0;
  marlet::RenderLook as_shot;  // automatic look of the middle frame
  bool has_audio = false;

  std::uint64_t frames() const { return sample_offsets.size(); }
  double white() const { return marlet::white_level(header); }
};

// How often the expensive steps ran; tests read these to see what a request
// reused.
struct Counters {
  std::uint64_t clip_loads = 0;       // ClipMeta built
  std::uint64_t develop_decodes = 0;  // fresh decodes of developed_linear
  std::uint64_t prefetch_hits = 0;    // develop frames taken from a prefetch
  std::uint64_t prefetch_starts = 0;  // prefetch threads started
  std::uint64_t source_loads = 0;     // full-resolution preview frames decoded
  std::uint64_t compressions = 0;     // preview outputs built
};

class Server {
 public:
  Server();
  ~Server();  // waits for prefetch threads, which are told to stop early
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs one request; the reply object without "id", "ok" and "error", or the
  // message of a failure.
  Result<Json> handle(const Json& request);

  // One input line (without its "\n") to the text of its reply line (without
  // "\n"); none for a blank line, which gets no reply. The images of a
  // request that succeeded are under their names by then; a failed one
  // leaves none.
  std::optional<std::string> reply_to_line(std::string_view line);

  Result<const ClipMeta*> clip_meta(const std::string& path);
  // The develop cache: the image stays owned by the server and is valid until
  // the next request that changes it.
  Result<const marlet::LinearImage*> developed_linear(const std::string& path, std::uint64_t index, std::uint32_t level,
                                                      double fraction);

  // The images this server writes; abandoning a request goes through it.
  ImageFiles& images() { return images_; }

  // The counters and the let-go prefetch are read by tests (serve_testonly.hpp).
  friend struct ServerView_testonly;

  // The cached records, defined in serve_state.hpp.
  struct Prefetch;
  struct Developed;
  struct Source;
  struct Output;

 private:
  Result<Json> develop_info(const Json& request);
  Result<Json> thumbnail(const Json& request);
  Result<Json> develop(const Json& request);
  Result<Json> preview(const Json& request);
  Result<Json> white_balance(const Json& request);

  // Makes `output_` hold the source compressed for `target`, with its σ map
  // when wanted; a matching output is kept.
  marlet::Status apply(const std::optional<marlet::Target>& target, bool want_sigma);

  void start_prefetch(const std::string& path, const ClipMeta& meta, std::uint64_t index, std::uint32_t level,
                      double fraction);
  // Moves a prefetch out of tracking; its thread finishes unobserved. An
  // earlier one still running is waited for first.
  void let_go(std::unique_ptr<Prefetch> prefetch);
  // Joins a let-go thread that has finished, without waiting.
  void reap_finished();

  ImageFiles images_;
  std::unordered_map<std::string, ClipMeta> clips_;
  std::unique_ptr<Developed> developed_;
  std::unique_ptr<Prefetch> prefetch_;
  std::unique_ptr<Prefetch> let_go_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<Output> output_;
  Counters counters_;
};

// After a request to end, how long a reply waits for the reader to take its
// next piece, and how long it may go on in all.
inline constexpr std::chrono::milliseconds kReplyGrace{1000};
inline constexpr std::chrono::seconds kReplyCap{5};

// Reads requests from `in_fd` and writes replies to `out_fd` until the input
// ends, a read fails, a reply cannot be written or SIGTERM or SIGHUP asks
// it to end. A request is in hand from its reading until its reply is
// written whole; a request to end then calls `abandon` (which ends the
// process) once the request's images are removed, telling whether part of
// the reply line went out. After the end is asked for, a reply goes on being
// written while the reader takes each piece within kReplyGrace of the last,
// for kReplyCap at most; one the reader stalls on is left cut. Without
// `abandon` run returns then, failing with the cancel text. A reply that
// cannot be written removes its request's images and fails with the reason.
// Either way the images the request replaced are put back.
marlet::Status run(int in_fd, int out_fd, std::function<void(bool reply_begun)> abandon = {});
}  // namespace serve
