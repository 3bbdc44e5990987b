/*
 * Weighs the evidence in a fixed order and stops at the first that decides: the switch value, then
 * the NVIDIA control device, then a scan for a DRM render node.
 */
#include "platform/gtk/render_device.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "shared/domain/ascii_case.hpp"

namespace qv::platform::gtk {

namespace {

// Mesa reads its boolean switches this way: "1", "y", "yes" and "true", in any case.
bool is_true(std::string_view value) {
  static constexpr std::array<std::string_view, 4> kTrue = {"1", "y", "yes", "true"};
  return std::ranges::any_of(kTrue,
                             [value](std::string_view word) { return shared::equals_ignoring_case(value, word); });
}

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code error;
  // A missing or unreadable directory sets error and ends the loop, so it counts as having no
  // render node instead of throwing.
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

bool renders_in_software(const std::filesystem::path& devices, std::string_view libgl_always_software) {
  if (is_true(libgl_always_software)) return true;
  std::error_code error;
  // When this check itself fails, exists returns false and the scan below decides.
  if (std::filesystem::exists(devices / "nvidiactl", error)) return false;
  return !has_render_node(devices / "dri");
}

}  // namespace qv::platform::gtk
