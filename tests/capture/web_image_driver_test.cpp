#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/driver/driver_test_fixture.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace qv::capture {
namespace {

using nlohmann::json;

// The editor preview's "load image": the program fetches the web image and
// answers a data URL whose type the bytes give, whatever the server says.
TEST(WebImageThroughTheDriver, AWebImageComesBackAsADataUrlOfItsOwnType) {
  qv::test::LoopbackHttpServer web;
  web.server().Get("/a.png", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string("\x89PNG\r\n\x1a\n", 8), "text/html");
  });
  web.server().Get("/page", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<p>not an image</p>", "image/png");
  });
  web.start();
  qv::test::TempDir home;
  const auto driver = qv::test::started_driver(home.path());

  const auto image = driver->call("load_remote_image_data_url", {{"url", web.url("/a.png")}});
  ASSERT_TRUE(image.ok) << image.error_text();
  EXPECT_EQ(image.value, "data:image/png;base64,iVBORw0KGgo=");

  for (const auto& url : {web.url("/page"), web.url("/missing"), std::string("javascript:alert(1)")}) {
    const auto refused = driver->call("load_remote_image_data_url", {{"url", url}});
    EXPECT_FALSE(refused.ok) << url << " answered " << refused.value.dump();
  }
}

}  // namespace
}  // namespace qv::capture
