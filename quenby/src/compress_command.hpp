// The compress command: its options, the checks made before any frame is
// touched, the pool and worker sizing, and the final report. The frame work
// itself is the pipeline (compress_pipeline.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenby/src/arguments.hpp"
#include "marlet/src/error.hpp"
#include "marlet/src/rate.hpp"

namespace quenby::compression {

// What each frame is fitted to.
struct Amount {
  enum class Kind { Bpp, Percent, Sigma };
  Kind kind = Kind::Percent;
  double value = 100.0;
  bool lossless = false;  // --lossless: every frame kept, none decoded

  friend bool operator==(const Amount&, const Amount&) = default;
};

using marlet::Weights;

// The options of steps that need no clip, in the order they are checked.
struct Options {
  bool json = false;
  bool quiet = false;
  std::string output;
  Amount amount;
  double black = 1024.0;
  std::int32_t max_shift = 60;
  std::optional<std::int32_t> cap_margin = 2;
  Weights weights;
  std::size_t jobs = 1;

  friend bool operator==(const Options&, const Options&) = default;
};

// The rate-control target of an amount.
marlet::Target target_of(const Amount& amount);

// min(cpus / 2, 4), at least 1; `cpus` 0 when unknown.
std::size_t default_jobs(std::uint64_t cpus);
// Steps 1 to 9: flags, output, the existing-output refusal, the amount,
// --black, --max-shift, --cap-margin, --weights and --jobs.
marlet::Result<Options> parse_options(const std::optional<std::string>& second, const Args& args,
                                      std::uint64_t cpus);

}  // namespace quenby::compression
