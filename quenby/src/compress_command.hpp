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

using marlet::Weights;

// The options of steps that need no clip, in the order they are checked.
struct Options {
  bool json = false;
  bool quiet = false;
  std::string output;
  bool lossless = false;  // --lossless: every frame kept, none decoded
  // The codec's defaults with the options' fields set by name; the border
  // margins come from the clip.
  marlet::RateSettings rate;
  std::size_t jobs = 1;

  friend bool operator==(const Options& a, const Options& b);
};

// min(cpus / 2, 4), at least 1; `cpus` 0 when unknown.
std::size_t default_jobs(std::uint64_t cpus);
// How many frames a run works on at once: one per job, but one fewer for a
// σ target from 3 jobs up. Each σ trial spreads its picture over the pool, so
// the cores stay as busy, and each frame in flight holds its reference
// picture beside its coefficients.
std::size_t frames_in_flight(const marlet::Target& target, std::size_t jobs);
// Steps 1 to 9: flags, output, the existing-output refusal, the amount,
// --black, --max-shift, --cap-margin, --weights and --jobs. Given the
// source, an existing output is refused only after the leftover under its
// temporary's name has been swept (see rewrite::refuse_taken_output).
marlet::Result<Options> parse_options(const std::optional<std::string>& second, const Args& args, std::uint64_t cpus,
                                      const std::optional<std::string>& source = std::nullopt);

}  // namespace quenby::compression
