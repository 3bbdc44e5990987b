#pragma once

#include <string>

#include "platform/shell/app_handle.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace qv::lib {

// The window's GTK menu bar for the application menu: the macro items send
// "editor-menu-command" through the application handle, the predefined items
// act on the window and its web view. Its accelerators are added to the window.
// A menu that cannot be built stops the program, as a failed start does.
GtkWidget* build_app_menu_bar(platform::AppHandle& app, GtkWindow* window, const std::string& product_name,
                              const std::string& version);

}  // namespace qv::lib
