#include "platform/gtk/window_fit.hpp"

#include <algorithm>

namespace qv::platform::gtk {

namespace {

int fit_side(int wanted, int available, int decoration) {
  if (available <= 0) return wanted;
  // A window keeps at least one pixel, however odd the reported area is.
  return std::max(1, std::min(wanted, available - std::max(0, decoration)));
}

}  // namespace

WindowExtent fit_window_to_work_area(WindowExtent wanted, WindowExtent work_area, WindowExtent decorations) {
  return {fit_side(wanted.width, work_area.width, decorations.width),
          fit_side(wanted.height, work_area.height, decorations.height)};
}

}  // namespace qv::platform::gtk
