// One function per subcommand. Each returns success or one message; only
// dispatch turns results into output and exit statuses.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "quenby/src/cli.hpp"
#include "marlet/src/error.hpp"

namespace quenby {

using marlet::Status;

Status probe(const std::string& path, const Args& options);
Status decode_command(const std::string& path, const Args& options);
Status roundtrip_command(const std::string& path, const Args& options);
Status rewrite_command(const std::string& source, const std::string& output, const Args& options);
Status compress(const std::string& source, const std::optional<std::string>& output, const Args& options);
Status compare(const std::string& source, const std::string& rewritten, const Args& options);
Status reduced_check(const std::string& path, const Args& options);
// Serves requests on standard input until it ends. A request abandoned by
// SIGTERM or SIGHUP ends the process with status 3; otherwise it succeeds.
Status serve(bool json);

// Export's failures carry an exit status. Option errors found before the
// export proper starts take the ordinary failure path (`during_export` false).
struct ExportFailure {
  std::string message;
  int status = 1;
  bool during_export = true;
};
std::expected<void, ExportFailure> export_command(const std::string& source, const Args& options);

}  // namespace quenby
