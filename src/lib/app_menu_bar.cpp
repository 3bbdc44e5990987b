#include "lib/app_menu_bar.hpp"

#include <gtk/gtk.h>

#include "lib/app_menu.hpp"
#include "platform/fatal_exit.hpp"
#include "platform/gtk/gtk_menu_bar.hpp"

namespace qv::lib {

GtkWidget* build_app_menu_bar(platform::AppHandle& app, GtkWindow* window, const std::string& product_name,
                              const std::string& version) {
  GtkAccelGroup* accel_group = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel_group);
  g_object_unref(accel_group);  // the window holds it from now on

  platform::gtk::GtkMenuBarActions actions;
  actions.on_custom_item = [&app](std::string_view id) { handle_menu_event(app, id); };
  actions.on_predefined_item = [window, product_name, version](platform::PredefinedMenuItem item) {
    platform::gtk::perform_predefined_menu_action(window, item, product_name.c_str(), version.c_str());
  };
  auto bar = platform::gtk::build_gtk_menu_bar(build_app_menu(), accel_group, std::move(actions));
  if (!bar) platform::fatal_exit("failed to build the application menu: " + bar.error().display());

  // On Linux the menu bar sits inside the window rather than at the top of the
  // screen. The window grows by its height so that the page keeps the
  // configured size.
  gint width = 0;
  gint height = 0;
  gtk_window_get_default_size(window, &width, &height);
  gint bar_height = 0;
  gtk_widget_show_all(*bar);
  gtk_widget_get_preferred_height(*bar, nullptr, &bar_height);
  if (width > 0 && height > 0 && bar_height > 0) gtk_window_set_default_size(window, width, height + bar_height);
  return *bar;
}

}  // namespace qv::lib
