/*
 * Answers the page's questions about its window, web view and monitors, and carries out its
 * maximize and drag requests. A call enters on the caller's thread, is carried to the main loop
 * with its own copies of the arguments, and is then matched by name, first against the view's
 * operations or the window's, depending on the plugin. Each answer has three outcomes: a JSON
 * value, an error, or nullopt for a name that matches nothing. attach must come first, because
 * until then there is no window to ask and every call ends in an error. The last pointer press is
 * the only state that changes between calls.
 */
#include "platform/gtk/gtk_window_operations.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/gtk/main_loop.hpp"

namespace qv::platform::gtk {

namespace {

using nlohmann::json;
using shared::DomainError;
using Answer = std::optional<shared::Result<json>>;

// GTK counts in application pixels, so each length is multiplied by the whole-number scale: 800 by
// 600 at scale 2 becomes 1600 by 1200.
json physical_size(int width, int height, int scale) { return {{"width", width * scale}, {"height", height * scale}}; }
json physical_position(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }

// A null monitor becomes JSON null, so callers can pass on GDK's result unchecked. The scale is
// the monitor's own, not the window's.
json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? json(model) : json(nullptr)},
          {"size", physical_size(geometry.width, geometry.height, scale)},
          {"position", physical_position(geometry.x, geometry.y, scale)},
          {"scaleFactor", static_cast<double>(scale)}};
}

// Matches "dark" anywhere in the name, whatever its case, so "Adwaita-dark" counts. The lambda
// takes unsigned char because std::tolower is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool mentions_dark(const char* theme_name) {
  if (theme_name == nullptr) return false;
  std::string lower(theme_name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("dark") != std::string::npos;
}

std::string current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  // g_object_get hands over a newly allocated copy of the theme name, so it is freed below, after
  // the last read of it.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  const bool dark = prefer_dark || mentions_dark(theme_name);
  g_free(theme_name);
  return dark ? "dark" : "light";
}

}  // namespace

void GtkWindowOperations::attach(GtkWindow* window, GtkWidget* view, std::string label) {
  window_ = window;
  view_ = view;
  label_ = std::move(label);
  // Without this mask GDK may not deliver presses to the view. The handler keeps a bare pointer to
  // this object, so the object must stay alive as long as the view can emit the signal.
  gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkWindowOperations::on_button_press), this);
}

int GtkWindowOperations::on_button_press(GtkWidget*, void* raw_event, void* self) {
  const auto* event = static_cast<GdkEventButton*>(raw_event);
  // A double click also sends a GDK_2BUTTON_PRESS event after its ordinary presses; only the
  // ordinary ones are recorded. Root coordinates are kept because the move drag expects them.
  if (event->type == GDK_BUTTON_PRESS) {
    static_cast<GtkWindowOperations*>(self)->last_press_ =
        PointerPress{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  }
  return FALSE;  // the page still gets the press
}

Answer GtkWindowOperations::answer(std::string_view plugin, std::string_view operation, const json& args) {
  return call_on_main([this, plugin = std::string(plugin), operation = std::string(operation), args] {
    return answer_on_main(plugin, operation, args);
  });
}

Answer GtkWindowOperations::answer_on_main(std::string_view plugin, std::string_view operation, const json& args) {
  if (window_ == nullptr || view_ == nullptr) {
    return std::unexpected(DomainError::infrastructure("the window does not exist yet"));
  }
  // Any plugin name other than "window" falls through to the view operations below.
  if (plugin == "window") return answer_window(operation, args);
  const int scale = gtk_widget_get_scale_factor(view_);
  if (operation == "webview_size") {
    return physical_size(gtk_widget_get_allocated_width(view_), gtk_widget_get_allocated_height(view_), scale);
  }
  if (operation == "webview_position") {
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(view_, GTK_WIDGET(window_), 0, 0, &x, &y);
    return physical_position(x, y, scale);
  }
  if (operation == "get_all_webviews") return json::array({{{"label", label_}, {"windowLabel", label_}}});
  // The web inspector is switched off in this program.
  return std::nullopt;
}

Answer GtkWindowOperations::answer_window(std::string_view operation, const json& args) {
  GtkWidget* widget = GTK_WIDGET(window_);
  // The GdkWindow is null until the widget is realized. The state flags then read as unset, and
  // the positions and outer size come back as zeros.
  GdkWindow* surface = gtk_widget_get_window(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  const GdkWindowState state = surface != nullptr ? gdk_window_get_state(surface) : GdkWindowState{};
  const auto has_state = [state](GdkWindowState flag) { return (state & flag) != 0; };

  if (operation == "title") {
    const char* title = gtk_window_get_title(window_);
    return json(title != nullptr ? title : "");
  }
  if (operation == "get_all_windows") return json::array({label_});
  if (operation == "scale_factor") return json(static_cast<double>(scale));
  if (operation == "inner_size") {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    return physical_size(width, height, scale);
  }
  if (operation == "inner_position") {
    int x = 0;
    int y = 0;
    if (surface != nullptr) gdk_window_get_origin(surface, &x, &y);
    return physical_position(x, y, scale);
  }
  if (operation == "outer_size" || operation == "outer_position") {
    GdkRectangle frame{0, 0, 0, 0};
    // The frame extents include the window manager's borders and title bar, which the inner size
    // leaves out.
    if (surface != nullptr) gdk_window_get_frame_extents(surface, &frame);
    return operation == "outer_size" ? physical_size(frame.width, frame.height, scale)
                                     : physical_position(frame.x, frame.y, scale);
  }
  if (operation == "is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(window_)));
  if (operation == "is_minimized") return json(has_state(GDK_WINDOW_STATE_ICONIFIED));
  if (operation == "is_fullscreen") return json(has_state(GDK_WINDOW_STATE_FULLSCREEN));
  if (operation == "is_always_on_top") return json(has_state(GDK_WINDOW_STATE_ABOVE));
  if (operation == "is_focused") return json(static_cast<bool>(gtk_window_is_active(window_)));
  if (operation == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (operation == "is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(window_)));
  if (operation == "is_resizable" || operation == "is_maximizable") {
    return json(static_cast<bool>(gtk_window_get_resizable(window_)));
  }
  if (operation == "is_minimizable") return json(true);
  if (operation == "is_closable") return json(static_cast<bool>(gtk_window_get_deletable(window_)));
  if (operation == "is_enabled") return json(static_cast<bool>(gtk_widget_get_sensitive(widget)));
  if (operation == "theme") return json(current_theme());
  if (operation == "internal_toggle_maximize") {
    // A window that cannot be resized is left as it is, yet the call still succeeds with null.
    // This matches is_maximizable, which reports the same resizable flag.
    if (gtk_window_get_resizable(window_)) {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    }
    return json(nullptr);
  }
  if (operation == "start_dragging") {
    if (!last_press_) {
      return std::unexpected(DomainError::validation("a window drag needs a pointer press in the window"));
    }
    // The window manager takes over the pointer using the button, root position and timestamp of
    // the recorded press.
    gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), last_press_->x_root,
                               last_press_->y_root, last_press_->time);
    // One press allows one drag: a second request without a new press gets the validation error
    // above.
    last_press_.reset();
    return json(nullptr);
  }

  GdkDisplay* display = gtk_widget_get_display(widget);
  if (operation == "current_monitor") {
    return surface != nullptr ? monitor_json(gdk_display_get_monitor_at_window(display, surface)) : json(nullptr);
  }
  if (operation == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (operation == "available_monitors") {
    json monitors = json::array();
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, index)));
    }
    return monitors;
  }
  if (operation == "monitor_from_point") {
    const auto x = args.find("x");
    const auto y = args.find("y");
    // If args is not a JSON object, find returns end(), so null or an array is rejected here too.
    if (x == args.end() || y == args.end() || !x->is_number() || !y->is_number()) {
      return std::unexpected(DomainError::validation("expected a point with numbers x and y"));
    }
    // The point is in physical pixels; GDK counts in application pixels.
    const int px = static_cast<int>(x->get<double>() / scale);
    // The cast drops the fraction: at scale 2, a y of 1501 becomes 750.
    const int py = static_cast<int>(y->get<double>() / scale);
    return monitor_json(gdk_display_get_monitor_at_point(display, px, py));
  }
  if (operation == "cursor_position") {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (pointer == nullptr) return std::unexpected(DomainError::infrastructure("there is no pointer device"));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return physical_position(x, y, scale);
  }
  // nullopt means the name is unknown, unlike JSON null, which is a successful answer without a
  // value.
  return std::nullopt;
}

}  // namespace qv::platform::gtk
