// Subcommands whose work has not landed yet answer with a clear failure.
#include "commands.hpp"

namespace quenby {

namespace {
// Each pending subcommand returns this one failing Status, with its own name put into the message,
// so a caller gets an error rather than an empty result.
marlet::Status not_built(const char* name) { return marlet::fail("{} 指令尚未完成（not built yet）", name); }
}  // namespace

// The arguments are accepted and ignored: each of these returns the failure without reading any
// file.
Status decode_command(const std::string&, const Args&) { return not_built("decode"); }
Status roundtrip_command(const std::string&, const Args&) { return not_built("roundtrip"); }
Status rewrite_command(const std::string&, const std::string&, const Args&) { return not_built("rewrite"); }
Status compress(const std::string&, const std::optional<std::string>&, const Args&) { return not_built("compress"); }
Status compare(const std::string&, const std::string&, const Args&) { return not_built("compare"); }
Status reduced_check(const std::string&, const Args&) { return not_built("reduced-check"); }

}  // namespace quenby
