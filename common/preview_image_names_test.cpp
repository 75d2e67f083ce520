/*
 * Checks that is_temporary accepts exactly the names temporary_name builds, "<image>.<tag>.tmp"
 * for a listed image, and rejects the images themselves, other names and malformed tags.
 */
#include "common/preview_image_names.hpp"

#include <gtest/gtest.h>

namespace kestrune::preview_image_names {
namespace {

TEST(PreviewImageNames, TemporariesAreToldFromEverythingElse) {
  EXPECT_EQ(temporary_name(kBefore, "ab12cd"), "before.rgba.ab12cd.tmp");
  struct Case {
    std::string_view name;
    bool temporary;
  };
  // Each false case breaks one part of that shape: the tag's length or characters, the suffix, the
  // separator or the image name.
  const Case cases[] = {
      {"before.rgba.ab12cd.tmp", true},
      {"sigma.f32.000000.tmp", true},
      {"developed.rgba.zzzzzz.tmp", true},
      {"before.rgba", false},             // the image itself
      {"before.rgba.AB12CD.tmp", false},  // not a tag of ours
      {"before.rgba.ab12c.tmp", false},
      {"before.rgba.ab12cde.tmp", false},
      {"before.rgba.ab-2cd.tmp", false},
      {"before.rgba.ab12cd.tmpx", false},
      {"before.rgba.ab12cd", false},
      {"notes.rgba.ab12cd.tmp", false},  // not an image's name
      {"xbefore.rgba.ab12cd.tmp", false},
      {"before.rgbaxab12cd.tmp", false},
      {"lock", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary(c.name), c.temporary) << c.name;
  // A round trip over all of kAll, so each listed image is covered.
  for (const std::string_view name : kAll) EXPECT_TRUE(is_temporary(temporary_name(name, "q1w2e3"))) << name;
}

}  // namespace
}  // namespace kestrune::preview_image_names
