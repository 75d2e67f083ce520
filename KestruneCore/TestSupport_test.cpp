#include <gtest/gtest.h>

#include "KestruneCore/StateCheckSubjects_testonly.h"
#include "KestruneCore/TestSupport_testonly.h"

namespace kestrune {
namespace {

KESTRUNE_QT_TESTS();
[[maybe_unused]] const bool kSubjectsRegistered = testing::registerStateCheckSubjects();

// A test that leaves a signal blocked, a disposition, a store value, the
// store, a variable or the directory changed fails under the check; one that
// puts them back passes.
TEST(ProcessStateCheck, FailsATestThatLeavesTheProcessChanged) {
  testing::expectStateCheckVerdicts();
}

}  // namespace
}  // namespace kestrune
