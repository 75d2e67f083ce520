// The one argument reader of the commands: how the option list splits into
// positionals, flags and options, which names each subcommand knows, and the
// number forms the options take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenby {

using Args = std::vector<std::string>;

// True when any element equals `name` exactly.
bool flag(const Args& args, const std::string& name);
// The element after the first one equal to `name`, or the text after
// "name=" of the first element that starts so; none when absent or last.
std::optional<std::string> option(const Args& args, const std::string& name);
// The option list with flags and options (and their values) taken out. An
// option written "--name=value" takes no further element.
Args positionals(const Args& options);

// The first flag or option of `options` (split as `positionals` splits them)
// that `command` does not know; none when all are known or the command is not
// one that checks (version ignores what follows it).
std::optional<std::string> unknown_option(std::string_view command, const Args& options);

// The first option of `options` that takes a value and has none: it is the
// last element or the next one starts with "--" (such a value is given as
// "--name=--value"). None for commands that do not check their options.
std::optional<std::string> missing_value(std::string_view command, const Args& options);

// An option value that no input could make useful, found before the command
// opens anything: the whole message, naming the option. None when every value
// is acceptable (or malformed: the command itself names that).
std::optional<std::string> refused_value(std::string_view command, const Args& options);

// The smallest picture side the video encoder accepts.
inline constexpr std::uint64_t kMinEncodedSide = 16;

// The most workers --jobs may ask for: each holds frames in memory, and more
// than this only costs memory.
inline constexpr std::size_t kMaxJobs = 64;

// Decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);
// A signed 32-bit decimal with an optional sign.
std::optional<std::int32_t> parse_int32(std::string_view text);
// A finite decimal floating-point number: optional sign, fraction and
// exponent; nothing else around it. "nan", "inf" and values too large for a
// double are refused.
std::optional<double> parse_number(std::string_view text);

// The shared pool's size: KESTRUNE_POOL_THREADS when it is valid UTF-8 and an
// unsigned decimal, else the CPU count, else 2. 0 leaves it to the pool.
std::size_t pool_size(const char* variable, std::uint64_t cpus);
// The CPUs this process may run on (its affinity), else the online CPUs, 0
// when both queries fail.
std::uint64_t usable_cpus();

}  // namespace quenby
