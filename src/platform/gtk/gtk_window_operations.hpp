#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/domain/result.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

namespace qv::platform::gtk {

// The window and web view operations the page may call, answered from GTK on
// the main loop. Sizes and positions are physical pixels, as the page's own
// device pixel ratio expects.
class GtkWindowOperations {
 public:
  GtkWindowOperations() = default;
  GtkWindowOperations(const GtkWindowOperations&) = delete;
  GtkWindowOperations& operator=(const GtkWindowOperations&) = delete;

  // Called once on the main thread when the window and its view exist: the
  // view's pointer presses are remembered, since a window drag must start
  // from the press that asked for it.
  void attach(GtkWindow* window, GtkWidget* view, std::string label);

  // Callable from any thread; runs on the main loop. nullopt for an operation
  // this shell does not provide.
  std::optional<shared::Result<nlohmann::json>> answer(std::string_view plugin, std::string_view operation,
                                                       const nlohmann::json& args);

 private:
  struct PointerPress {
    unsigned button = 0;
    int x_root = 0;
    int y_root = 0;
    unsigned time = 0;
  };

  static int on_button_press(GtkWidget* widget, void* event, void* self);
  std::optional<shared::Result<nlohmann::json>> answer_on_main(std::string_view plugin, std::string_view operation,
                                                               const nlohmann::json& args);
  std::optional<shared::Result<nlohmann::json>> answer_window(std::string_view operation, const nlohmann::json& args);

  GtkWindow* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::string label_;
  std::optional<PointerPress> last_press_;  // main thread only
};

}  // namespace qv::platform::gtk
