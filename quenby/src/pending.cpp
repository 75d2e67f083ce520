// Subcommands whose work has not landed yet answer with a clear failure.
#include "commands.hpp"

namespace quenby {

std::expected<void, ExportFailure> export_command(const std::string&, const Args&) {
  return std::unexpected(ExportFailure{"export 指令尚未完成（not built yet）", 1, false});
}

}  // namespace quenby
