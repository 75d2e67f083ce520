// The compress command: its options, the checks made before any frame is
// touched, the pool and worker sizing, and the final report. The frame work
// itself is the pipeline (compress_pipeline.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenby/src/cli.hpp"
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
  double black = marlet::kBlackLevel;
  std::int32_t max_shift = marlet::kMaxShift;
  std::optional<std::int32_t> cap_margin = marlet::kCapMargin;
  Weights weights;
  std::size_t jobs = 1;

  friend bool operator==(const Options&, const Options&) = default;
};

// A finite decimal floating-point number: optional sign, fraction and
// exponent; nothing else around it. "nan", "inf" and values too large for a
// double are refused.
std::optional<double> parse_number(std::string_view text);
// A signed 32-bit decimal with an optional sign.
std::optional<std::int32_t> parse_int32(std::string_view text);
// Decimal digits with an optional leading "+", up to 2^64 − 1.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The rate-control target of an amount.
marlet::Target target_of(const Amount& amount);

// min(cpus / 2, 4), at least 1; `cpus` 0 when unknown.
std::size_t default_jobs(std::uint64_t cpus);
// The shared pool's size: KESTRUNE_POOL_THREADS when it is valid UTF-8 and an
// unsigned decimal, else the CPU count, else 2. 0 leaves it to the pool.
std::size_t pool_size(const char* variable, std::uint64_t cpus);
// Online CPUs, 0 when the query fails.
std::uint64_t online_cpus();

// Steps 1 to 9: flags, output, the existing-output refusal, the amount,
// --black, --max-shift, --cap-margin, --weights and --jobs.
marlet::Result<Options> parse_options(const std::optional<std::string>& second, const Args& args,
                                      std::uint64_t cpus);

}  // namespace quenby::compression
