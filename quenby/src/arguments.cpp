#include "quenby/src/arguments.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include <fmt/format.h>

#include "quenby/src/events.hpp"

namespace quenby {

namespace {

// Flags never take a value, whatever the command.
constexpr std::string_view kFlags[] = {"--qp", "--cbr", "--no-replace", "--json", "--quiet", "--show-qp", "--lossless"};

bool is_flag(std::string_view element) {
  return std::find(std::begin(kFlags), std::end(kFlags), element) != std::end(kFlags);
}

// "--name=value": an option with its value in the same word, the way to give
// a value that itself starts with "--".
bool has_inline_value(std::string_view element) {
  return element.starts_with("--") && element.find('=', 2) != std::string_view::npos;
}

std::string_view name_of(std::string_view element) {
  return has_inline_value(element) ? element.substr(0, element.find('=', 2)) : element;
}

struct Known {
  std::string_view command;
  std::initializer_list<std::string_view> names;  // flags and options alike
};

// "--json" is read by dispatch for every command. compress takes
// "--resolution" because the application writes it; the engine has no use
// for it.
const Known kKnown[] = {
    {"serve", {"--json"}},
    {"probe", {"--json", "--frame", "--qp"}},
    {"decode", {"--json", "--frame", "--out"}},
    {"roundtrip", {"--json", "--frame", "--frames", "--show-qp"}},
    {"rewrite", {"--json", "--coarsen-fine", "--coarsen-detail"}},
    {"compress",
     {"--json", "--quiet", "--output", "--lossless", "--preset", "--sigma", "--bpp", "--percent", "--black",
      "--max-shift", "--cap-margin", "--weights", "--jobs", "--limit", "--resolution"}},
    {"compare", {"--json", "--every", "--black"}},
    {"reduced-check", {"--json", "--frame"}},
    {"export",
     {"--json", "--output", "--params", "--width", "--kbps", "--cbr", "--no-replace", "--jobs", "--ffmpeg", "--limit"}},
};

// Strips one leading "+" that a sign-less parser would refuse; "+-1" stays
// refused because the minus is then seen as a second sign.
std::optional<std::string_view> without_plus(std::string_view text) {
  if (!text.starts_with('+')) return text;
  text.remove_prefix(1);
  if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  return text;
}

}  // namespace

bool flag(const Args& args, const std::string& name) { return std::find(args.begin(), args.end(), name) != args.end(); }

std::optional<std::string> option(const Args& args, const std::string& name) {
  for (auto a = args.begin(); a != args.end(); ++a) {
    if (*a == name) {
      if (a + 1 == args.end()) return std::nullopt;
      return *(a + 1);
    }
    if (has_inline_value(*a) && name_of(*a) == name) return a->substr(name.size() + 1);
  }
  return std::nullopt;
}

Args positionals(const Args& options) {
  Args kept;
  bool skip = false;
  for (const auto& a : options) {
    if (skip) {
      skip = false;
      continue;
    }
    if (a.starts_with("--")) {
      skip = !is_flag(a) && !has_inline_value(a);
      continue;
    }
    kept.push_back(a);
  }
  return kept;
}

std::optional<std::string> unknown_option(std::string_view command, const Args& options) {
  const auto known =
      std::find_if(std::begin(kKnown), std::end(kKnown), [&](const Known& k) { return k.command == command; });
  if (known == std::end(kKnown)) return std::nullopt;
  bool skip = false;
  for (const auto& a : options) {
    if (skip) {
      skip = false;
      continue;
    }
    if (!a.starts_with("--")) continue;
    skip = !is_flag(a) && !has_inline_value(a);
    // A flag takes no value, not even one in its own word.
    if (has_inline_value(a) && is_flag(name_of(a))) return a;
    if (std::find(known->names.begin(), known->names.end(), name_of(a)) == known->names.end()) return a;
  }
  return std::nullopt;
}

std::optional<std::string> missing_value(std::string_view command, const Args& options) {
  const auto known =
      std::find_if(std::begin(kKnown), std::end(kKnown), [&](const Known& k) { return k.command == command; });
  if (known == std::end(kKnown)) return std::nullopt;
  for (auto a = options.begin(); a != options.end(); ++a) {
    if (!a->starts_with("--") || is_flag(*a) || has_inline_value(*a)) continue;
    if (a + 1 == options.end() || (a + 1)->starts_with("--")) return *a;
    ++a;  // its value, whatever it looks like
  }
  return std::nullopt;
}

std::optional<std::string> refused_value(std::string_view command, const Args& options) {
  if (command == "export") {
    // Any width below the encoder's smallest picture would fail in ffmpeg only
    // after every frame had been developed.
    const auto width = option(options, "--width");
    const auto value = width ? parse_unsigned(*width) : std::nullopt;
    if (value && *value != 0 && *value < kMinEncodedSide)
      return fmt::format("export 的選項 --width 太小：要是 0（原尺寸）或至少 {}（H.265 的畫面至少 {} × {}）",
                         kMinEncodedSide, kMinEncodedSide, kMinEncodedSide);
  }
  if (command == "roundtrip") {
    // A range that holds no frame would check nothing and still succeed.
    const auto range = option(options, "--frames");
    const auto dots = range ? range->find("..") : std::string::npos;
    if (dots != std::string::npos) {
      const auto start = parse_unsigned(std::string_view(*range).substr(0, dots));
      const std::string_view end_text = std::string_view(*range).substr(dots + 2);
      const auto end = end_text.empty() ? std::nullopt : parse_unsigned(end_text);
      if (start && end && *end <= *start)
        return fmt::format("roundtrip 的選項 --frames {} 沒有任何幀：終點要大於起點", lossy_utf8(*range));
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take no sign here anyway; digits only.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parse_int32(std::string_view text) {
  const auto body = without_plus(text);
  if (!body || body->empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(body->data(), body->data() + body->size(), value);
  if (error != std::errc() || end != body->data() + body->size()) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  const auto unsigned_text = without_plus(text);
  if (!unsigned_text || unsigned_text->empty()) return std::nullopt;
  const std::string_view body = *unsigned_text;
  // from_chars checks the form; the value of an out-of-range text (tiny or
  // huge) comes from strtod, which gives 0 or infinity for it.
  double value = 0.0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    const std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::size_t pool_size(const char* variable, std::uint64_t cpus) {
  if (variable != nullptr) {
    const std::string_view text(variable);
    if (lossy_utf8(text) == text)
      if (const auto value = parse_unsigned(text)) return static_cast<std::size_t>(*value);
  }
  return cpus == 0 ? 2 : static_cast<std::size_t>(cpus);
}

std::uint64_t usable_cpus() {
  // A process pinned to some cores (taskset, a container's cpuset) runs
  // there only: a pool sized for the whole machine would crowd them.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::uint64_t>(count);
  }
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

}  // namespace quenby
