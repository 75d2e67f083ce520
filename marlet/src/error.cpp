/*
 * Builds the codec's I/O error messages, pairing a fixed prefix with the system's errno text or an
 * end-of-file note.
 */
#include "marlet/src/error.hpp"

#include "common/system_error_text.hpp"

namespace marlet {

std::string system_error_text(int err) { return kestrune::system_error_text(err); }

Error Error::io(int err) { return Error(fmt::format("讀寫失敗：{}", system_error_text(err))); }

Error Error::io_eof() { return Error("讀寫失敗：failed to fill whole buffer"); }

}  // namespace marlet
