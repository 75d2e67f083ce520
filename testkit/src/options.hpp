// The crmkit command line: `crmkit OUT.CRM [options]`, parsed strictly.
#pragma once

#include <string>
#include <vector>

#include "testkit/src/clip.hpp"

namespace testkit {

struct CrmkitCommand {
  std::string output;
  ClipSpec spec;
  bool header_seed = false;  // write the header-fuzz input instead of a clip
  bool help = false;
};

extern const char* const kCrmkitUsage;

// The deepest samples the codec decodes; header seeds may go to 16.
inline constexpr std::uint32_t kMaxClipBits = 14;

// Every option at most once, every value checked; an unknown option, a bad
// value, a missing or second output path is an error.
marlet::Result<CrmkitCommand> parse_crmkit_args(const std::vector<std::string>& args);

}  // namespace testkit
