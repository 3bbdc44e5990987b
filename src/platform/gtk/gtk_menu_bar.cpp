/*
 * Turns a menu description into a GTK menu bar and carries out the predefined items. Building
 * walks the description recursively; each activatable item gets a small target record that leads
 * its "activate" signal to one of the two callbacks in the state attached to the bar. Accelerators
 * come in two notations: custom items use the shell's, read by parse_accelerator, and predefined
 * items use GTK's own. When a predefined item is performed, the window-level actions are tried
 * first, then About, then the editing commands of the web view.
 */
#include "platform/gtk/gtk_menu_bar.hpp"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "shared/domain/ascii_case.hpp"

namespace qv::platform::gtk {

namespace {

using shared::DomainError;
using shared::equals_ignoring_case;

// How a predefined item's shortcut works. The web view must see the editing
// keys first (the editor keeps its own undo history and selection), so those are
// only shown beside the item; the window-level ones are real accelerators.
enum class Shortcut { None, Bound, ShownOnly };

// The underscore in a label marks the mnemonic key, and the accelerator is written for
// gtk_accelerator_parse, not for parse_accelerator.
struct PredefinedLabel {
  PredefinedMenuItem item;
  const char* label;
  const char* accelerator;
  Shortcut shortcut;
};

constexpr PredefinedLabel kPredefined[] = {
    {PredefinedMenuItem::About, "_About quorvellin", nullptr, Shortcut::None},
    {PredefinedMenuItem::Hide, "_Hide quorvellin", nullptr, Shortcut::None},
    {PredefinedMenuItem::Quit, "_Quit quorvellin", "<Control>q", Shortcut::Bound},
    {PredefinedMenuItem::CloseWindow, "_Close Window", "<Control>w", Shortcut::Bound},
    {PredefinedMenuItem::Undo, "_Undo", "<Control>z", Shortcut::ShownOnly},
    {PredefinedMenuItem::Redo, "_Redo", "<Control><Shift>z", Shortcut::ShownOnly},
    {PredefinedMenuItem::Cut, "Cu_t", "<Control>x", Shortcut::ShownOnly},
    {PredefinedMenuItem::Copy, "_Copy", "<Control>c", Shortcut::ShownOnly},
    {PredefinedMenuItem::Paste, "_Paste", "<Control>v", Shortcut::ShownOnly},
    {PredefinedMenuItem::SelectAll, "Select _All", "<Control>a", Shortcut::ShownOnly},
    {PredefinedMenuItem::Fullscreen, "Toggle _Full Screen", "F11", Shortcut::Bound},
    {PredefinedMenuItem::Minimize, "Mi_nimize", nullptr, Shortcut::None},
    {PredefinedMenuItem::Maximize, "_Maximize", nullptr, Shortcut::None},
};

// An item without a row gets the first row, so a new enumerator needs its own row or it will carry
// the About label.
const PredefinedLabel& predefined(PredefinedMenuItem item) {
  for (const auto& entry : kPredefined) {
    if (entry.item == item) return entry;
  }
  return kPredefined[0];
}

// Owned by the menu bar; freed with it.
struct MenuBarState {
  GtkMenuBarActions actions;
  // Activation targets point at these strings. Each is allocated on its own so that its address
  // stays the same when the vector grows.
  std::vector<std::unique_ptr<std::string>> custom_ids;
};

// One record per connected item. Both pointers borrow from the MenuBarState, so the state must
// outlive every activation.
struct ActivationTarget {
  MenuBarState* state;
  const std::string* custom_id;  // null for a predefined item
  PredefinedMenuItem item;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* target = static_cast<const ActivationTarget*>(data);
  if (target->custom_id != nullptr) {
    if (target->state->actions.on_custom_item) target->state->actions.on_custom_item(*target->custom_id);
  } else if (target->state->actions.on_predefined_item) {
    target->state->actions.on_predefined_item(target->item);
  }
}

// GObject calls this when the closure is released, so the target lives exactly as long as the
// signal connection.
void free_target(gpointer data, GClosure*) {
  delete static_cast<ActivationTarget*>(data);
}

void connect_activation(GtkWidget* item, ActivationTarget target) {
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new ActivationTarget(target), free_target,
                        static_cast<GConnectFlags>(0));
}

// Key 0 is what gtk_accelerator_parse leaves after a failure; such an item stays usable by click,
// only without a shortcut.
void add_accelerator(GtkWidget* item, GtkAccelGroup* accel_group, const GtkAccelerator& accelerator) {
  if (accel_group == nullptr || accelerator.key == 0) return;
  gtk_widget_add_accelerator(item, "activate", accel_group, accelerator.key, accelerator.modifiers, GTK_ACCEL_VISIBLE);
}

// Declared ahead because build_entry and append_entries call each other for nested menus.
shared::Result<void> append_entries(GtkWidget* menu_shell, const std::vector<MenuEntry>& entries,
                                    GtkAccelGroup* accel_group, MenuBarState& state);

// Returns a floating widget, which the append in append_entries takes over. The accelerators go
// into accel_group and the identifiers into state while the tree is being built.
shared::Result<GtkWidget*> build_entry(const MenuEntry& entry, GtkAccelGroup* accel_group, MenuBarState& state) {
  switch (entry.kind) {
    case MenuEntry::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuEntry::Kind::Predefined: {
      const auto& known = predefined(entry.predefined);
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(known.label);
      if (known.accelerator != nullptr) {
        GtkAccelerator accelerator;
        gtk_accelerator_parse(known.accelerator, &accelerator.key, &accelerator.modifiers);
        if (known.shortcut == Shortcut::Bound) {
          // Only displays the keys next to the text and registers nothing in the accelerator
          // group, so the key press still reaches the web view.
          add_accelerator(item, accel_group, accelerator);
        } else if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accelerator.key, accelerator.modifiers);
        }
      }
      connect_activation(item, ActivationTarget{&state, nullptr, entry.predefined});
      return item;
    }
    case MenuEntry::Kind::Custom: {
      // A custom label is shown literally, underscores included, whereas submenu labels are read
      // with mnemonics.
      GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      if (!entry.accelerator.empty()) {
        auto accelerator = parse_accelerator(entry.accelerator);
        if (!accelerator) {
          gtk_widget_destroy(item);
          return std::unexpected(std::move(accelerator).error());
        }
        add_accelerator(item, accel_group, *accelerator);
      }
      // The identifier is copied because the description may be gone when the item is chosen. It
      // has to be stored before connecting, as the target takes the address of the stored string.
      state.custom_ids.push_back(std::make_unique<std::string>(entry.id));
      connect_activation(item, ActivationTarget{&state, state.custom_ids.back().get(), entry.predefined});
      return item;
    }
    case MenuEntry::Kind::Submenu: {
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(entry.label.c_str());
      GtkWidget* submenu = gtk_menu_new();
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
      // Descends to any depth. A bad accelerator deep inside comes back through every level, so
      // one failing item fails the whole bar.
      if (auto added = append_entries(submenu, entry.children, accel_group, state); !added) {
        gtk_widget_destroy(item);
        return std::unexpected(std::move(added).error());
      }
      return item;
    }
  }
  return std::unexpected(DomainError::infrastructure("unknown menu entry kind"));
}

shared::Result<void> append_entries(GtkWidget* menu_shell, const std::vector<MenuEntry>& entries,
                                    GtkAccelGroup* accel_group, MenuBarState& state) {
  for (const auto& entry : entries) {
    auto item = build_entry(entry, accel_group, state);
    if (!item) return std::unexpected(std::move(item).error());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_shell), *item);
  }
  return {};
}

}  // namespace

// "CmdOrCtrl+Alt+KeyM" splits into three parts: the first two set the Control and Alt masks, and
// the last becomes the key "m". Modifier names ignore case, but the prefixes "Key" and "Digit"
// must be written exactly so.
shared::Result<GtkAccelerator> parse_accelerator(std::string_view text) {
  GtkAccelerator accelerator;
  auto invalid = [&](std::string_view why) {
    return std::unexpected(DomainError::validation(fmt::format("invalid accelerator '{}': {}", text, why)));
  };
  std::vector<std::string_view> parts;
  // Every "+" separates, so the parts number one more than the plus signs and there is at least
  // one. The plus key itself therefore has to be given by its GDK name, as in "Ctrl+plus".
  for (std::size_t start = 0;;) {
    const auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Catches the empty text only. "Ctrl+" has two parts and fails further down, where its empty key
  // has no keyval.
  if (parts.size() < 2 && parts.front().empty()) return invalid("no key");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto part = parts[i];
    int modifier = 0;
    for (const char* name : {"CmdOrCtrl", "CommandOrControl", "Ctrl", "Control", "Cmd", "Command"}) {
      if (equals_ignoring_case(part, name)) modifier = GDK_CONTROL_MASK;
    }
    for (const char* name : {"Alt", "Option"}) {
      if (equals_ignoring_case(part, name)) modifier = GDK_MOD1_MASK;
    }
    if (equals_ignoring_case(part, "Shift")) modifier = GDK_SHIFT_MASK;
    if (equals_ignoring_case(part, "Super") || equals_ignoring_case(part, "Meta")) modifier = GDK_SUPER_MASK;
    if (modifier == 0) return invalid(fmt::format("unknown modifier '{}'", part));
    // Combined by OR, so the order of modifiers does not matter and a repeated one changes
    // nothing.
    accelerator.modifiers = static_cast<GdkModifierType>(accelerator.modifiers | modifier);
  }
  const auto key = parts.back();
  std::string key_name;
  // Letters are lowered so that "KeyM", "M" and "m" give the same keyval; Shift is expressed by
  // the modifier alone.
  if (key.size() == 4 && key.starts_with("Key") && std::isalpha(static_cast<unsigned char>(key[3]))) {
    key_name = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[3]))));
  } else if (key.size() == 6 && key.starts_with("Digit") && std::isdigit(static_cast<unsigned char>(key[5]))) {
    key_name = std::string(1, key[5]);
  } else if (key.size() == 1) {
    key_name = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(key[0]))));
  } else {
    key_name = std::string(key);
  }
  // A single character is converted by its code, since the GDK name of a sign such as "/" is a
  // word ("slash"). Longer keys, such as "F11", are looked up by name.
  accelerator.key = key_name.size() == 1 ? gdk_unicode_to_keyval(static_cast<guint32>(key_name[0]))
                                         : gdk_keyval_from_name(key_name.c_str());
  // gdk_keyval_from_name answers an unknown name with VoidSymbol rather than zero.
  if (accelerator.key == 0 || accelerator.key == GDK_KEY_VoidSymbol) {
    return invalid(fmt::format("unknown key '{}'", key));
  }
  return accelerator;
}

shared::Result<GtkWidget*> build_gtk_menu_bar(const MenuBar& menu, GtkAccelGroup* accel_group,
                                              GtkMenuBarActions actions) {
  // On the heap from the start, because the targets made during the build keep its address, and
  // that must not change when the bar takes it over.
  auto state = std::make_unique<MenuBarState>();
  state->actions = std::move(actions);
  GtkWidget* bar = gtk_menu_bar_new();
  if (auto added = append_entries(bar, menu.submenus, accel_group, *state); !added) {
    // The new bar has only a floating reference. Sinking it gives this function a real one to drop
    // after the destroy; the state is freed afterwards, when the unique_ptr leaves scope.
    g_object_ref_sink(bar);
    gtk_widget_destroy(bar);
    g_object_unref(bar);
    return std::unexpected(std::move(added).error());
  }
  // From here the bar owns the state, and GObject runs the deleter when the bar is finalized.
  g_object_set_data_full(G_OBJECT(bar), "qv-menu-bar-state", state.release(),
                         [](gpointer data) { delete static_cast<MenuBarState*>(data); });
  // Returned floating: packing it into the window takes ownership as usual.
  return bar;
}

bool perform_window_menu_action(GtkWindow* window, PredefinedMenuItem item) {
  switch (item) {
    // One window is the whole application: closing it ends the program.
    case PredefinedMenuItem::CloseWindow:
    case PredefinedMenuItem::Quit:
      // Asks for the close as the title bar's button does, so a delete-event handler can still
      // refuse it.
      gtk_window_close(window);
      return true;
    case PredefinedMenuItem::Hide:
    case PredefinedMenuItem::Minimize:
      gtk_window_iconify(window);
      return true;
    case PredefinedMenuItem::Maximize:
      if (gtk_window_is_maximized(window)) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      return true;
    case PredefinedMenuItem::Fullscreen: {
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
      // The full-screen state is read from the GDK window. Before the widget is realized there is
      // none, which counts as not full screen.
      const bool full = surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      if (full) {
        gtk_window_unfullscreen(window);
      } else {
        gtk_window_fullscreen(window);
      }
      return true;
    }
    default:
      return false;
  }
}

namespace {

// Searches depth first and returns the first web view, or null when the tree has none. The list
// from GTK is a copy that must be freed; the widgets in it are only borrowed.
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_web_view(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

const char* editing_command(PredefinedMenuItem item) {
  switch (item) {
    case PredefinedMenuItem::Undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedMenuItem::Redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedMenuItem::Cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedMenuItem::Copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedMenuItem::Paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedMenuItem::SelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

}  // namespace

void perform_predefined_menu_action(GtkWindow* window, PredefinedMenuItem item, const char* program_name,
                                    const char* version) {
  if (perform_window_menu_action(window, item)) return;
  if (item == PredefinedMenuItem::About) {
    // The properties are passed as name and value pairs, and the null ends the list.
    gtk_show_about_dialog(window, "program-name", program_name, "version", version, nullptr);
    return;
  }
  // An item that has no editing command, or a window without a web view, leaves this without any
  // effect.
  if (const char* command = editing_command(item)) {
    if (WebKitWebView* view = find_web_view(GTK_WIDGET(window))) webkit_web_view_execute_editing_command(view, command);
  }
}

}  // namespace qv::platform::gtk
