#pragma once

namespace qv::platform::gtk {

struct WindowExtent {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowExtent&, const WindowExtent&) = default;
};

// The size a window of the wanted content size gets on a monitor whose work
// area (the screen less its panels) is given: the wanted size where the
// window and its decorations fit, else each side shrunk to what is left once
// the decorations are taken off. A work area of no size (unknown) keeps the
// wanted size.
WindowExtent fit_window_to_work_area(WindowExtent wanted, WindowExtent work_area, WindowExtent decorations = {});

}  // namespace qv::platform::gtk
