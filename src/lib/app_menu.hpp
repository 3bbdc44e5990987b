#pragma once

#include <string_view>

#include "platform/shell/menu.hpp"
#include "shared/application/event_sink.hpp"

namespace qv::lib {

inline constexpr std::string_view kEditorMenuCommandEvent = "editor-menu-command";
inline constexpr std::string_view kMacroToggleRecordingItemId = "editor_macro_toggle_recording";
inline constexpr std::string_view kMacroReplayItemId = "editor_macro_replay";

// The application's menu bar: the product menu, File, Edit (with the Macro
// submenu last), View and Window. The items only macOS has (Services, Hide
// Others, Show All) are left out here.
platform::MenuBar build_app_menu();

// Sends "editor-menu-command" to every listener when item_id is one of the two
// macro items (matched exactly); any other identifier is ignored. A failed send
// is dropped: with no window listening the choice simply has no effect.
void handle_menu_event(shared::EventSink& app, std::string_view item_id);

}  // namespace qv::lib
