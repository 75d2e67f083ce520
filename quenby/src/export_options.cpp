// Option parsing of `quenby export`.
#include <sched.h>

#include <algorithm>

#include "quenby/src/export.hpp"

namespace quenby::export_ {

namespace {

using marlet::fail;
using marlet::Result;

Result<std::uint64_t> integer_option(const Args& args, const std::string& name, std::uint64_t fallback) {
  const std::optional<std::string> text = option(args, name);
  if (!text) return fallback;
  const std::optional<std::uint64_t> value = parse_unsigned(*text);
  if (!value) return fail("{} 要是整數", name);
  return *value;
}

}  // namespace

std::uint64_t default_jobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const auto half = static_cast<std::uint64_t>(CPU_COUNT(&set)) / 2;
  return half == 0 ? 1 : std::min<std::uint64_t>(half, 4);
}

Result<Options> parse_options(const Args& args) {
  Options options;
  const std::optional<std::string> output = option(args, "--output");
  if (!output) return fail("export 要給 --output");
  options.output = *output;

  if (const std::optional<std::string> params = option(args, "--params")) {
    try {
      options.params = Json::parse(*params);
    } catch (const Json::exception& error) {
      return fail("--params 不是合法的 JSON：{}", error.what());
    }
  }
  options.width = MARLET_TRY(integer_option(args, "--width", 3840));
  options.kbps = MARLET_TRY(integer_option(args, "--kbps", 0));
  // ffmpeg's bit rate is an int of bits per second, and its kbit/s a 32-bit
  // int too: found here, not once the encoding has begun.
  if (options.kbps > kMaxKbps) return fail("--kbps 最多 {}", kMaxKbps);
  options.cbr = flag(args, "--cbr");
  options.no_replace = flag(args, "--no-replace");
  options.jobs = MARLET_TRY(integer_option(args, "--jobs", default_jobs()));
  // The frame window is a multiple of the workers: bounded as compress bounds them.
  if (options.jobs > kMaxJobs) return fail("--jobs 最多 {}", kMaxJobs);
  options.ffmpeg = option(args, "--ffmpeg");
  if (option(args, "--limit")) {
    options.limit = MARLET_TRY(integer_option(args, "--limit", 0));
    if (*options.limit == 0) return fail("--limit 要至少 1");
  }
  return options;
}

}  // namespace quenby::export_
