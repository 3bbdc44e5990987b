#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>
#include <utility>

#include "platform/shell/menu.hpp"
#include "shared/domain/result.hpp"

namespace qv::platform::gtk {

// What the menu bar does when an item is chosen (by click or accelerator). Both
// run on the GTK main thread, once per activation.
struct GtkMenuBarActions {
  // A custom item, reported by its identifier.
  std::function<void(std::string_view id)> on_custom_item;
  // A predefined item; perform_window_menu_action serves the window-level ones.
  std::function<void(PredefinedMenuItem item)> on_predefined_item;
};

// A key and modifiers for GTK.
struct GtkAccelerator {
  guint key = 0;
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
};

// Reads an accelerator in the shell's syntax: modifiers and one key joined by
// "+", such as "CmdOrCtrl+Alt+KeyM" or "Shift+F11". On Linux CmdOrCtrl is
// Control. The key is "KeyA".."KeyZ", "Digit0".."Digit9", a single character or
// a GDK key name.
shared::Result<GtkAccelerator> parse_accelerator(std::string_view text);

// Builds a GtkMenuBar from the menu description, with the accelerators of its
// items added to accel_group (which the caller adds to the window). The actions
// live as long as the menu bar.
shared::Result<GtkWidget*> build_gtk_menu_bar(const MenuBar& menu, GtkAccelGroup* accel_group,
                                              GtkMenuBarActions actions);

// Performs the predefined items that act on the window itself: close, quit,
// hide (iconify), minimize, maximize (toggle), full screen (toggle). Returns
// false for the others (about and the editing items), which need the web view.
bool perform_window_menu_action(GtkWindow* window, PredefinedMenuItem item);

// Performs any predefined item for a window that holds the application's web
// view: the window-level ones as above, the editing items (undo, redo, cut,
// copy, paste, select all) as editing commands of the web view found in the
// window, and About as the standard about dialog with the program's name and
// version.
void perform_predefined_menu_action(GtkWindow* window, PredefinedMenuItem item, const char* program_name,
                                    const char* version);

}  // namespace qv::platform::gtk
