// The command line: argument helpers, dispatch and exit statuses.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace quenby {

using Args = std::vector<std::string>;

// Process-wide cancel flag: set by SIGINT (and by compress when its pipeline
// fails), polled by the compress and export loops. Never reset.
extern std::atomic<bool> CANCELLED;

inline constexpr const char* kCancelledText = "已取消";

// True when any element equals `name` exactly.
bool flag(const Args& args, const std::string& name);
// The element after the first one equal to `name`; none when absent or last.
std::optional<std::string> option(const Args& args, const std::string& name);
// The option list with flags and options (and their values) taken out.
Args positionals(const Args& options);

extern const char* const kUsage;

// The whole program: returns the exit status.
int run(int argc, char** argv);

}  // namespace quenby
