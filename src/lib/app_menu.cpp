/*
 * Builds the application's menu bar and turns a click on one of its macro items into an event for
 * the page. Both halves read the same table, kMacroItems: build_app_menu makes an entry from each
 * row, and handle_menu_event finds the row again by the id it is given and emits that row's
 * payload. A new row therefore gets its menu entry and its event together.
 */
#include "lib/app_menu.hpp"

#include <string>

namespace qv::lib {

namespace {

using platform::MenuEntry;
using platform::PredefinedMenuItem;

// The fields are views, so they must point at text that lives as long as the program, as string
// literals do.
struct MacroItem {
  std::string_view id;
  std::string_view label;
  std::string_view accelerator;
  // The event payload: a bare JSON string.
  std::string_view payload_json;
};

// The ids must differ, since the first match wins. Payloads are sent as they stand and need their
// inner quotes: the second is the 14 characters "replay_macro" with its quotes, not the bare 12.
constexpr MacroItem kMacroItems[] = {
    {kMacroToggleRecordingItemId, "Start/Stop Macro Recording", "CmdOrCtrl+Alt+KeyM", "\"toggle_macro_recording\""},
    {kMacroReplayItemId, "Replay Macro", "CmdOrCtrl+Shift+KeyM", "\"replay_macro\""},
};

}  // namespace

// Submenus are pushed in the order they are to appear.
platform::MenuBar build_app_menu() {
  std::vector<MenuEntry> macro;
  for (const auto& item : kMacroItems) {
    macro.push_back(MenuEntry::custom(std::string(item.id), std::string(item.label), std::string(item.accelerator)));
  }

  platform::MenuBar bar;
  bar.submenus.push_back(MenuEntry::submenu("quorvellin", {
                                                              MenuEntry::item(PredefinedMenuItem::About),
                                                              MenuEntry::separator(),
                                                              MenuEntry::item(PredefinedMenuItem::Hide),
                                                              MenuEntry::separator(),
                                                              MenuEntry::item(PredefinedMenuItem::Quit),
                                                          }));
  bar.submenus.push_back(MenuEntry::submenu("File", {MenuEntry::item(PredefinedMenuItem::CloseWindow)}));
  // The macro entries are moved into the nested submenu here, so `macro` must not be read
  // afterwards.
  bar.submenus.push_back(MenuEntry::submenu("Edit", {
                                                        MenuEntry::item(PredefinedMenuItem::Undo),
                                                        MenuEntry::item(PredefinedMenuItem::Redo),
                                                        MenuEntry::separator(),
                                                        MenuEntry::item(PredefinedMenuItem::Cut),
                                                        MenuEntry::item(PredefinedMenuItem::Copy),
                                                        MenuEntry::item(PredefinedMenuItem::Paste),
                                                        MenuEntry::item(PredefinedMenuItem::SelectAll),
                                                        MenuEntry::separator(),
                                                        MenuEntry::submenu("Macro", std::move(macro)),
                                                    }));
  bar.submenus.push_back(MenuEntry::submenu("View", {MenuEntry::item(PredefinedMenuItem::Fullscreen)}));
  bar.submenus.push_back(MenuEntry::submenu("Window",
                                            {
                                                MenuEntry::item(PredefinedMenuItem::Minimize),
                                                MenuEntry::item(PredefinedMenuItem::Maximize),
                                                MenuEntry::separator(),
                                            },
                                            platform::kWindowMenuId));
  return bar;
}

// An id that is not in the table, such as one from another menu item, falls through the loop
// without an event.
void handle_menu_event(shared::EventSink& app, std::string_view item_id) {
  for (const auto& item : kMacroItems) {
    if (item_id == item.id) {
      // A page that cannot take the event misses one menu command; the menu stays usable.
      (void)app.emit(kEditorMenuCommandEvent, item.payload_json);
      return;
    }
  }
}

}  // namespace qv::lib
