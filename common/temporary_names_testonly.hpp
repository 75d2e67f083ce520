// Sample outputs and every temporary file the engine makes beside each, with
// export's random tag written as kSampleTag_testonly. The engine's tests check
// that it makes exactly these; the application's that it recognises each.
#pragma once

#include <array>
#include <string_view>

namespace kestrune::temporary_names {

inline constexpr std::string_view kSampleTag_testonly = "a1b2c3";

struct SampleOutput_testonly {
  std::string_view output;  // a file name
  std::string_view partial;
  std::string_view export_video;
  std::string_view export_audio;
};

inline constexpr std::array kSampleOutputs_testonly = {
    SampleOutput_testonly{"A001C002.CRM", "A001C002.CRM.partial", "A001C002.CRM.a1b2c3.tolvane.tmp",
                          "A001C002.CRM.a1b2c3.audio.tmp"},
    SampleOutput_testonly{"A001C002.mp4", "A001C002.mp4.partial", "A001C002.mp4.a1b2c3.tolvane.tmp",
                          "A001C002.mp4.a1b2c3.audio.tmp"},
    // No extension, a hidden name, an extension that is not UTF-8: the
    // partial file takes "CRM".
    SampleOutput_testonly{"A001C002", "A001C002.CRM.partial", "A001C002.a1b2c3.tolvane.tmp",
                          "A001C002.a1b2c3.audio.tmp"},
    SampleOutput_testonly{".hidden", ".hidden.CRM.partial", ".hidden.a1b2c3.tolvane.tmp", ".hidden.a1b2c3.audio.tmp"},
    SampleOutput_testonly{"A001.\xff", "A001.CRM.partial", "A001.\xff.a1b2c3.tolvane.tmp",
                          "A001.\xff.a1b2c3.audio.tmp"},
    SampleOutput_testonly{"片段 1-2.v2.mov", "片段 1-2.v2.mov.partial", "片段 1-2.v2.mov.a1b2c3.tolvane.tmp",
                          "片段 1-2.v2.mov.a1b2c3.audio.tmp"},
};

}  // namespace kestrune::temporary_names
