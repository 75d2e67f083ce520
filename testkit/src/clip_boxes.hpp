// The boxes of a kit clip around its media data: the vendor boxes of the
// camera layout (clip_vendor_boxes.cpp) and moov (clip_moov_boxes.cpp).
#pragma once

#include "testkit/src/box_writer.hpp"
#include "testkit/src/clip_plan.hpp"

namespace testkit::detail {

// moov's vendor uuid box: CNCV, CCTP, CTBO (from `finals`), free, CMT1..4,
// THMB and CNOP.
void write_vendor_uuid(BoxWriter& w, const Finals& finals);
// The two top-level uuid boxes of the camera layout: XMP and a preview.
Bytes xmp_uuid();
Bytes preview_uuid();
Bytes ftyp();

// moov with every track; `finals` holds the sizes and offsets known so far.
BoxWriter write_moov(const Plan& plan, const Finals& finals);

}  // namespace testkit::detail
