#include "export_develop.hpp"

namespace quenby::export_ {

marlet::Result<marlet::RenderLook> clip_look(const marlet::Container&, const marlet::ImageHeader&, SampleSpan,
                                             const Json&) {
  return marlet::fail("影格解碼尚未完成（not built yet）");
}

marlet::Status develop_sample(const marlet::Container&, const marlet::ImageHeader&, SampleSpan,
                              const marlet::RenderLook&, Size, std::vector<std::uint8_t>&) {
  return marlet::fail("影格解碼尚未完成（not built yet）");
}

}  // namespace quenby::export_
