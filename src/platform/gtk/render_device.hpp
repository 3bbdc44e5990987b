#pragma once

#include <filesystem>
#include <string_view>

namespace qv::platform::gtk {

// Whether the page's drawing would go through a software rasterizer: Mesa is
// told to render in software (LIBGL_ALWAYS_SOFTWARE set to a true value), or
// the machine offers no graphics device to render on (no DRM render node
// under `devices`/dri and no NVIDIA control device). There the web view's
// accelerated compositing only emulates a GPU on the processor: every shader
// is compiled with LLVM on first use, and the first frame can wait hundreds
// of milliseconds for it, so the page is drawn without it.
bool renders_in_software(const std::filesystem::path& devices, std::string_view libgl_always_software);

}  // namespace qv::platform::gtk
