#include "quenby/src/cli.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "quenby/src/commands.hpp"
#include "quenby/src/events.hpp"

namespace quenby {

std::atomic<bool> CANCELLED{false};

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
    "  quenby compare <原檔.CRM> <重寫檔.CRM> [--every N]";

bool flag(const Args& args, const std::string& name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

std::optional<std::string> option(const Args& args, const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

Args positionals(const Args& options) {
  static const char* const kFlags[] = {"--qp", "--cbr", "--json", "--quiet", "--show-qp", "--lossless"};
  Args kept;
  bool skip = false;
  for (const auto& a : options) {
    if (skip) {
      skip = false;
      continue;
    }
    if (a.starts_with("--")) {
      bool is_flag = false;
      for (const char* f : kFlags) is_flag = is_flag || a == f;
      if (!is_flag) skip = true;
      continue;
    }
    kept.push_back(a);
  }
  return kept;
}

namespace {

extern "C" void on_sigint(int) { CANCELLED.store(true, std::memory_order_release); }

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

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

int finish(const Status& result, bool json) {
  if (result) return 0;
  const std::string& message = result.error().message();
  if (json)
    emit(error_event(message));
  else
    print_stderr(message);
  return message == kCancelledText ? 3 : 1;
}

}  // namespace

int run(int argc, char** argv) {
  Args all;
  for (int i = 1; i < argc; ++i) all.emplace_back(argv[i]);
  const bool json = flag(all, "--json");
  install_signal_handlers();
  // Line-buffered standard output: every event reaches the reader at its newline.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);

  if (all.empty()) return usage_error(json);
  const std::string command = all.front();
  const Args options(all.begin() + 1, all.end());
  const Args pos = positionals(options);

  auto needs = [&](std::size_t count) { return pos.size() >= count; };

  if (command == "version") {
    if (json)
      emit(Json{{"event", "version"}, {"version", std::string(kVersion)}});
    else
      print_line(std::string(kVersion) + "\n");
    return 0;
  }
  if (command == "serve") return finish(serve(), json);
  if (command == "probe") return needs(1) ? finish(probe(pos[0], options), json) : usage_error(json);
  if (command == "decode") return needs(1) ? finish(decode_command(pos[0], options), json) : usage_error(json);
  if (command == "roundtrip") return needs(1) ? finish(roundtrip_command(pos[0], options), json) : usage_error(json);
  if (command == "rewrite")
    return needs(2) ? finish(rewrite_command(pos[0], pos[1], options), json) : usage_error(json);
  if (command == "compress") {
    if (!needs(1)) return usage_error(json);
    std::optional<std::string> output;
    if (pos.size() >= 2) output = pos[1];
    return finish(compress(pos[0], output, options), json);
  }
  if (command == "compare") return needs(2) ? finish(compare(pos[0], pos[1], options), json) : usage_error(json);
  if (command == "reduced-check") return needs(1) ? finish(reduced_check(pos[0], options), json) : usage_error(json);
  if (command == "export") {
    if (!needs(1)) return usage_error(json);
    auto result = export_command(pos[0], options);
    if (result) return 0;
    const ExportFailure& failure = result.error();
    if (!failure.during_export) return finish(marlet::fail(failure.message), json);
    if (failure.status == 3) return finish(marlet::fail(kCancelledText), json);
    Json event = error_event(failure.message);
    event["input"] = lossy_utf8(pos[0]);
    emit(event);
    std::fflush(nullptr);
    std::_Exit(failure.status);
  }
  return usage_error(json);
}

}  // namespace quenby
