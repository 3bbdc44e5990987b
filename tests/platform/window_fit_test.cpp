#include <gtest/gtest.h>

#include "platform/gtk/window_fit.hpp"

namespace qv::platform::gtk {
namespace {

TEST(WindowFit, KeepsTheWantedSizeWhereItFitsAndShrinksOnlyTheSideThatDoesNot) {
  struct Case {
    WindowExtent work_area;
    WindowExtent decorations;
    WindowExtent expected;
  };
  const WindowExtent wanted{1280, 800};
  const Case cases[] = {
      {{1920, 1080}, {0, 25}, {1280, 800}},
      // A 1280x800 screen with a title bar: the bottom edge stays on screen.
      {{1280, 800}, {0, 25}, {1280, 775}},
      {{1280, 800}, {0, 0}, {1280, 800}},
      // Panels take height, a narrow screen takes width.
      {{1366, 741}, {2, 27}, {1280, 714}},
      {{1024, 768}, {0, 0}, {1024, 768}},
      // An unknown work area keeps the wanted size; a silly one keeps a pixel.
      {{0, 0}, {0, 25}, {1280, 800}},
      {{10, 10}, {20, 20}, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_window_to_work_area(wanted, c.work_area, c.decorations), c.expected)
        << c.work_area.width << "x" << c.work_area.height;
  }
}

}  // namespace
}  // namespace qv::platform::gtk
