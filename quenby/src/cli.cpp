#include "quenby/src/cli.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "quenby/src/commands.hpp"
#include "quenby/src/events.hpp"
#include "marlet/src/parallel.hpp"

namespace quenby {

std::atomic<bool> CANCELLED{false};
std::atomic<bool> TERMINATED{false};

const char* const kUsage =
    "用法：\n"
    "  quenby version [--json]\n"
    "  quenby serve\n"
    "  quenby probe <檔案.CRM> [--frame N] [--qp] [--json]\n"
    "  quenby decode <檔案.CRM> --frame N --out X.pgm\n"
    "  quenby roundtrip <檔案.CRM> [--frame N | --frames A..B]\n"
    "  quenby rewrite <來源.CRM> <輸出.CRM> [--coarsen-fine F | --coarsen-detail F]\n"
    "  quenby compress <來源.CRM> (<輸出.CRM> | --output <輸出.CRM>) (--lossless | --preset P | --sigma S | --bpp X | "
    "--percent P) [--json]\n"
    "  quenby export <來源.CRM> --output <輸出.mp4> [--width W] [--kbps K] [--cbr] [--no-replace] [--json]\n"
    "  quenby compare <原檔.CRM> <重寫檔.CRM> [--every N]";

namespace {

// Written by the handler, never read: it stays readable once signalled.
std::atomic<int> termination_event{-1};

extern "C" void on_sigint(int) { CANCELLED.store(true, std::memory_order_release); }

}  // namespace

void request_end() {
  const int saved = errno;
  TERMINATED.store(true, std::memory_order_release);
  CANCELLED.store(true, std::memory_order_release);
  // Handlers restart the calls they interrupt, and the signal may land on any
  // thread: a wait learns of it through this descriptor instead.
  const int event = termination_event.load(std::memory_order_acquire);
  if (event >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(event, &one, sizeof one);
  }
  errno = saved;
}

namespace {

extern "C" void on_sigterm(int) { request_end(); }

void print_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

int usage_error(bool json) {
  if (json)
    emit(error_event(kUsage));
  else
    print_stderr(kUsage);
  return 2;
}

// A report that could not be written stopped the run (as SIGTERM would) or
// came after its work was done: either way the command failed, said where
// it can still be read. A failure of its own, other than the stop, is said
// first.
int output_failure(const Status& result, int error) {
  if (!result && result.error().message() != kCancelledText) print_stderr(result.error().message());
  print_stderr(fmt::format("無法寫出標準輸出：{}", marlet::system_error_text(error)));
  return 1;
}

int finish(const Status& result, bool json) {
  if (const int error = output_error_since_start(); error != 0) return output_failure(result, error);
  if (result) return 0;
  const std::string& message = result.error().message();
  if (json)
    emit(error_event(message));
  else
    print_stderr(message);
  return message == kCancelledText ? 3 : 1;
}

int option_error(const std::string& message, bool json) {
  if (json)
    emit(error_event(message));
  else
    print_stderr(message);
  return 2;
}

int unknown_option_error(std::string_view command, const std::string& name, bool json) {
  return option_error(fmt::format("{} 不認得選項 {}", command, lossy_utf8(name)), json);
}

int missing_value_error(std::string_view command, const std::string& name, bool json) {
  return option_error(
      fmt::format("{} 的選項 {} 少了值（以 -- 開頭的值寫成 {}=值）", command, lossy_utf8(name), lossy_utf8(name)),
      json);
}

// A command's work with an allocation that fails (a size no check foresaw)
// turned into its failure rather than an abort.
template <typename Work>
auto guarded(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return std::unexpected(marlet::Error("記憶體不足"));
  }
}

}  // namespace

int termination_fd() { return termination_event.load(std::memory_order_acquire); }

void install_signal_handlers() {
  // A standard stream closed at the start would be taken by the next
  // descriptor opened (this event, the clip), and what is meant for the
  // stream written into that: each gets /dev/null, the lowest first.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened > 2) ::close(opened);
  }
  // Before the handlers: a signal left pending until they are in place must
  // find it.
  static const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  termination_event.store(event, std::memory_order_release);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = on_sigint;
  sigaction(SIGINT, &action, nullptr);
  // What `timeout`, service managers and a closing session send: a cancel
  // too, so that no command leaves its temporary files behind.
  action.sa_handler = on_sigterm;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) is then an error of its
  // own (EFBIG), which each command reports and cleans up after like a
  // full disk, instead of a kill that leaves its files half written.
  std::signal(SIGXFSZ, SIG_IGN);
  sigset_t cancels;
  sigemptyset(&cancels);
  sigaddset(&cancels, SIGINT);
  sigaddset(&cancels, SIGTERM);
  sigaddset(&cancels, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &cancels, nullptr);
}

namespace {

int run_command(int argc, char** argv);

}  // namespace

int run(int argc, char** argv) {
  forget_output_error();
  const int status = run_command(argc, argv);
  // A last report cut short after the work was done (its file past the size
  // limit, a full disk) is a failed write like any other.
  if (const int error = output_error_since_start(); error != 0 && status == 0) return output_failure({}, error);
  return status;
}

namespace {

int run_command(int argc, char** argv) {
  // Before anything else: an early interrupt must be a cancel, not a kill.
  install_signal_handlers();
  Args all;
  for (int i = 1; i < argc; ++i) all.emplace_back(argv[i]);
  const bool json = flag(all, "--json");
  // Line-buffered standard output: every event reaches the reader at its newline.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);

  if (all.empty()) return usage_error(json);
  const std::string command = all.front();
  const Args options(all.begin() + 1, all.end());
  const Args pos = positionals(options);

  // Every command shares one pool, sized by the user's setting.
  marlet::set_pool_threads(pool_size(std::getenv("KESTRUNE_POOL_THREADS"), usable_cpus()));

  // Too few positionals are a usage error first; then a mistyped option must
  // not let the command run as if it had not been given.
  std::optional<std::string> unknown, missing, refused;
  auto needs = [&](std::size_t count) {
    if (pos.size() < count) return false;
    unknown = unknown_option(command, options);
    missing = missing_value(command, options);
    refused = refused_value(command, options);
    return true;
  };

  if (command == "version") {
    if (json)
      emit(Json{{"event", "version"}, {"version", std::string(kVersion)}});
    else
      print_line(std::string(kVersion) + "\n");
    return 0;
  }
  // Each command: the positionals it needs, then what runs.
  auto command_with = [&](std::size_t count, auto&& run_command) {
    if (!needs(count)) return usage_error(json);
    if (unknown) return unknown_option_error(command, *unknown, json);
    if (missing) return missing_value_error(command, *missing, json);
    if (refused) return option_error(*refused, json);
    return finish(guarded(run_command), json);
  };
  if (command == "serve") return command_with(0, [&] { return serve(json); });
  if (command == "probe") return command_with(1, [&] { return probe(pos[0], options); });
  if (command == "decode") return command_with(1, [&] { return decode_command(pos[0], options); });
  if (command == "roundtrip") return command_with(1, [&] { return roundtrip_command(pos[0], options); });
  if (command == "rewrite") return command_with(2, [&] { return rewrite_command(pos[0], pos[1], options); });
  if (command == "compress") {
    return command_with(1, [&] {
      std::optional<std::string> output;
      if (pos.size() >= 2) output = pos[1];
      return compress(pos[0], output, options);
    });
  }
  if (command == "compare") return command_with(2, [&] { return compare(pos[0], pos[1], options); });
  if (command == "reduced-check") return command_with(1, [&] { return reduced_check(pos[0], options); });
  if (command == "export") {
    if (!needs(1)) return usage_error(json);
    if (unknown) return unknown_option_error(command, *unknown, json);
    if (missing) return missing_value_error(command, *missing, json);
    if (refused) return option_error(*refused, json);
    auto result = [&]() -> std::expected<void, ExportFailure> {
      try {
        return export_command(pos[0], options);
      } catch (const std::bad_alloc&) {
        return std::unexpected(ExportFailure{"記憶體不足", 1, true});
      }
    }();
    if (result) return 0;
    const ExportFailure& failure = result.error();
    if (!failure.during_export || output_error_since_start() != 0) return finish(marlet::fail(failure.message), json);
    if (failure.status == 3) return finish(marlet::fail(kCancelledText), json);
    Json event = error_event(failure.message);
    event["input"] = lossy_utf8(pos[0]);
    emit(event);
    std::fflush(nullptr);
    std::_Exit(failure.status);
  }
  return usage_error(json);
}

}  // namespace

}  // namespace quenby
