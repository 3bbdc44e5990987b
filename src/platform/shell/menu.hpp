#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::platform {

// The standard menu items whose action the shell performs itself.
enum class PredefinedMenuItem {
  About,
  Hide,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
};

// One entry of a menu: a predefined item, a separator, a custom item that the
// shell reports by its identifier when chosen, or a submenu.
struct MenuEntry {
  enum class Kind { Predefined, Separator, Custom, Submenu };

  Kind kind = Kind::Separator;
  PredefinedMenuItem predefined = PredefinedMenuItem::About;
  // Custom items: the identifier reported on activation, the label and the
  // accelerator in the shell's syntax ("CmdOrCtrl+Alt+KeyM"; Control on Linux).
  // Submenus: the identifier (may be empty) and the title in label.
  std::string id;
  std::string label;
  std::string accelerator;
  bool enabled = true;
  std::vector<MenuEntry> children;

  static MenuEntry item(PredefinedMenuItem which) {
    MenuEntry entry;
    entry.kind = Kind::Predefined;
    entry.predefined = which;
    return entry;
  }
  static MenuEntry separator() { return MenuEntry{}; }
  static MenuEntry custom(std::string id, std::string label, std::string accelerator, bool enabled = true) {
    MenuEntry entry;
    entry.kind = Kind::Custom;
    entry.id = std::move(id);
    entry.label = std::move(label);
    entry.accelerator = std::move(accelerator);
    entry.enabled = enabled;
    return entry;
  }
  static MenuEntry submenu(std::string title, std::vector<MenuEntry> children, std::string id = {}) {
    MenuEntry entry;
    entry.kind = Kind::Submenu;
    entry.id = std::move(id);
    entry.label = std::move(title);
    entry.children = std::move(children);
    return entry;
  }
};

// The menu bar: its top-level submenus from left to right.
struct MenuBar {
  std::vector<MenuEntry> submenus;
};

// The identifier that marks a submenu as the shell's Window menu.
inline constexpr const char* kWindowMenuId = "__window_menu__";

}  // namespace qv::platform
