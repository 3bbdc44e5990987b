#include "platform/gtk/render_device.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qv::platform::gtk {
namespace {

TEST(RenderDevice, SoftwareWhereNoDeviceRendersOrMesaIsToldTo) {
  struct Case {
    std::vector<std::string> devices;  // files below the devices directory
    std::string always_software;       // LIBGL_ALWAYS_SOFTWARE
    bool software;
  };
  const Case cases[] = {
      // A container or a virtual machine without a GPU: no dri directory at all.
      {{}, "", true},
      // A display-only device (a firmware framebuffer) renders nothing.
      {{"dri/card0"}, "", true},
      {{"dri/card0", "dri/renderD128"}, "", false},
      {{"dri/by-path/pci-0000:00:02.0-render", "dri/renderD129"}, "", false},
      // The NVIDIA driver without its DRM module has no render node.
      {{"nvidiactl", "nvidia0"}, "", false},
      {{"dri/renderD128"}, "1", true},
      {{"dri/renderD128"}, "TRUE", true},
      {{"dri/renderD128"}, "yes", true},
      {{"dri/renderD128"}, "0", false},
      {{"dri/renderD128"}, "false", false},
      {{}, "0", true},
  };
  for (const auto& c : cases) {
    test::TempDir dev;
    for (const auto& name : c.devices) {
      std::filesystem::create_directories((dev / name).parent_path());
      test::write_file(dev / name, "");
    }
    std::string listed;
    for (const auto& name : c.devices) listed += name + " ";
    EXPECT_EQ(renders_in_software(dev.path(), c.always_software), c.software)
        << "devices: " << listed << "LIBGL_ALWAYS_SOFTWARE=" << c.always_software;
  }
}

TEST(RenderDevice, AnUnreadableDeviceDirectoryCountsAsNoDevice) {
  test::TempDir dev;
  EXPECT_TRUE(renders_in_software(dev / "missing", ""));
}

}  // namespace
}  // namespace qv::platform::gtk
