/*
 * Checks that a reported line is formatted and goes to the innermost living collector, and that
 * the outer one receives lines again once the inner is destroyed.
 */
#include "shared/domain/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/collected_diagnostics.hpp"

namespace qv::shared {
namespace {

TEST(Diagnostics, ASinkTakesTheLinesWhileItLivesAndHandsBackToTheOneBefore) {
  test::CollectedDiagnostics outer;
  report("before");
  {
    test::CollectedDiagnostics inner;
    report("formatted {} of {} with {{braces}}", 1, std::string("two"));
    EXPECT_EQ(inner.text(), "formatted 1 of two with {braces}\n");
  }
  report("after");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"before", "after"}));
  // take() also empties the collector, hence the empty text() after it.
  EXPECT_EQ(outer.take(), "before\nafter\n");
  EXPECT_EQ(outer.text(), "");
}

}  // namespace
}  // namespace qv::shared
