// Subcommands whose work has not landed yet answer with a clear failure.
#include "commands.hpp"

namespace quenby {

namespace {
marlet::Status not_built(const char* name) { return marlet::fail("{} 指令尚未完成（not built yet）", name); }
}  // namespace

std::expected<void, ExportFailure> export_command(const std::string&, const Args&) {
  return std::unexpected(ExportFailure{"export 指令尚未完成（not built yet）", 1, false});
}

}  // namespace quenby
