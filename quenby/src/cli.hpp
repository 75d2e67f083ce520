// The command line: argument helpers, dispatch and exit statuses.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "quenby/src/arguments.hpp"

namespace quenby {

// Process-wide cancel flag: set by SIGINT, SIGTERM and SIGHUP (and by
// compress when its pipeline fails), polled by the compress and export loops.
// Never reset.
extern std::atomic<bool> CANCELLED;
// Set with CANCELLED by SIGTERM and SIGHUP only: a request to end that serve,
// which keeps running through an interrupt, honours between requests.
extern std::atomic<bool> TERMINATED;

// A descriptor that turns readable at the first SIGTERM or SIGHUP and stays
// so, for waits that must end with the process: poll it beside the
// descriptor waited on. -1 before install_signal_handlers() (or when it could
// not be made); then only the flag tells.
int termination_fd();

// What SIGTERM does, for a run that must stop for a cause of its own (its
// report cannot be written): sets TERMINATED and CANCELLED and makes
// termination_fd() readable. Async-signal-safe; keeps errno.
void request_end();

// Installs the cancel handler for SIGINT, SIGTERM and SIGHUP, ignores SIGPIPE
// and SIGXFSZ (a write past the file-size limit fails with EFBIG instead of
// ending the process) and unblocks the three signals, so that one sent before the program got
// here (and left pending by a parent that blocked it) is a cancel too. Safe
// to call more than once.
void install_signal_handlers();

inline constexpr const char* kCancelledText = "已取消";

extern const char* const kUsage;

// The whole program: returns the exit status.
int run(int argc, char** argv);

}  // namespace quenby
