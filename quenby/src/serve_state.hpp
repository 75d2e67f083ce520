// The records the Server keeps between requests. Internal to the serve_*.cpp
// files.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "marlet/src/container.hpp"
#include "marlet/src/frame.hpp"
#include "marlet/src/quality.hpp"
#include "quenby/src/serve.hpp"

namespace serve {

// Container::open, refusing a path that an embedded NUL would cut short.
Result<marlet::Container> open_clip(const std::string& path);

// The bytes of video sample `index` of a clip already described by `meta`.
Result<std::vector<std::uint8_t>> read_sample(const std::string& path, const ClipMeta& meta, std::uint64_t index);

// The last valid frame index for a requested one.
inline std::uint64_t clamp_frame(const ClipMeta& meta, std::uint64_t frame) {
  return std::min<std::uint64_t>(frame, meta.frames() - 1);
}

struct Server::Developed {
  std::string path;  // path_key of the request's path
  marlet::LinearImage image;
  std::uint64_t index = 0;
  std::uint32_t level = 0;
};

// One background decode of a next develop frame. The thread owns copies of
// everything it reads and hands its result over only through `state`, read
// after the thread was joined.
struct Server::Prefetch {
  struct State {
    std::atomic<bool> abandoned{false};  // set when let go: skip the decode if not begun
    std::atomic<bool> finished{false};   // the thread body has returned
    std::optional<Result<marlet::LinearImage>> result;
  };

  std::string path;  // path_key
  std::uint64_t index = 0;
  double fraction = 0;
  std::uint32_t level = 0;
  std::shared_ptr<State> state;
  std::thread thread;

  Prefetch() = default;
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  // Every owner joins before it lets go of the record.
  ~Prefetch() {
    if (thread.joinable()) {
      state->abandoned.store(true, std::memory_order_relaxed);
      thread.join();
    }
  }
};

// The frame of the last preview, decoded at full resolution.
struct Server::Source {
  std::string path;  // path_key
  marlet::DecodedFrame decoded;
  std::vector<std::uint8_t> frame_bytes;  // the sample as stored
  std::vector<std::uint16_t> samples;     // f_width × f_height Bayer samples
  marlet::LinearImage before;
  marlet::Planes planes;
  std::optional<marlet::NoiseFit> noise;  // absent when the fit failed
  std::uint64_t index = 0;
  std::uint64_t frame_count = 0;
  marlet::ImageHeader header;
  marlet::RenderLook look;  // both preview images are rendered with it
  std::uint16_t display_width = 0;
  std::uint16_t display_height = 0;
};

// The source compressed for one target.
struct Server::Output {
  std::string key;  // debug text of the optional target
  marlet::LinearImage after;
  // Not computed, failed with a message, or the map.
  std::variant<std::monostate, std::string, marlet::SigmaMap> sigma;
  std::uint64_t size = 0;  // bytes of the compressed frame
};

}  // namespace serve
