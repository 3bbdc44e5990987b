#pragma once

// A test that needs something of the machine (a virtual display, a keyring in
// a private session bus) skips itself when that cannot be had. ctest counts a
// skip as a pass, so under CI, where the suite must really have run, such a
// skip is a failure instead.

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::test {

// Whether the environment variable CI is set (to anything but empty).
inline bool running_under_ci() {
  const char* value = std::getenv("CI");
  return value != nullptr && *value != '\0';
}

}  // namespace qv::test

// Used as GTEST_SKIP() is: QV_SKIP_UNAVAILABLE() << "why";
#define QV_SKIP_UNAVAILABLE()                                                                                   \
  return ::testing::internal::AssertHelper(                                                                     \
             ::qv::test::running_under_ci() ? ::testing::TestPartResult::kFatalFailure                          \
                                            : ::testing::TestPartResult::kSkip,                                 \
             __FILE__, __LINE__,                                                                                \
             ::qv::test::running_under_ci() ? "CI is set, so what this test needs must be there" : "Skipped") = \
             ::testing::Message()
