// Event lines on standard output: one compact JSON object per line, keys
// sorted, flushed at the newline.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenby {

using Json = nlohmann::json;

// Text of a path or argument for JSON: invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Compact text of an event (sorted keys, non-finite floats as null, invalid
// UTF-8 replaced rather than thrown).
std::string event_text(const Json& event);

// Writes one event line to standard output and flushes it.
void emit(const Json& event);

// Writes one text line (already ending in '\n') to standard output and flushes it.
void print_line(std::string_view line);

// The errno of the first line print_line could not write whole (a closed
// reader, a full disk, a file-size limit) since forget_output_error(), or 0.
// That first failure also ends the run as SIGTERM does (request_end()).
int output_error_since_start();
void forget_output_error();

// The version text, also used by serve.
inline constexpr std::string_view kVersion = "quenby 0.1.0";

Json error_event(std::string_view message);

}  // namespace quenby
