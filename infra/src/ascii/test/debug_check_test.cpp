#include "ascii/debug_check.h"

#include <gtest/gtest.h>

namespace {

// A debug build stops at a broken invariant and says which; a release build
// does not even evaluate the condition, so a check may cost anything.
TEST(DebugCheck, AbortsInDebugBuildsAndVanishesInRelease) {
  int evaluated = 0;
  const auto holds = [&](bool value) {
    ++evaluated;
    return value;
  };
  LUMO_DCHECK(holds(true));
#ifdef NDEBUG
  LUMO_DCHECK(holds(false));
  EXPECT_EQ(evaluated, 0);
#else
  EXPECT_EQ(evaluated, 1);
  EXPECT_DEATH(LUMO_DCHECK(holds(1 + 1 == 3)), "debug check failed: holds\\(1 \\+ 1 == 3\\)");
#endif
}

}  // namespace
