#include <gtest/gtest.h>

#include "KestruneApp/testing/AppTestSupport_testonly.h"
#include "KestruneCore/StateCheckSubjects_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_WIDGET_TESTS();
[[maybe_unused]] const bool kSubjectsRegistered = testing::registerStateCheckSubjects();

// The window tests run under the same check, after the application's own
// start (a widget application, its language and store).
TEST(WindowTestsProcessStateCheck, FailsATestThatLeavesTheProcessChanged) {
  testing::expectStateCheckVerdicts();
}

}  // namespace
}  // namespace kestrune
