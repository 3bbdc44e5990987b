/*
 * Builds in-process drivers whose directories come from a fake resolver instead of the
 * environment, and reads back the events they sent. The fixture keeps one started driver and its
 * database for each test.
 */
#include "support/driver/driver_test_fixture.hpp"

#include <utility>

#include "support/fake_app_handle.hpp"

namespace qv::test {

std::unique_ptr<HeadlessDriver> driver_for_home(const std::filesystem::path& home) {
  auto resolver = std::make_unique<FakePathResolver>();
  resolver->set_documents_dir(home / "Documents");
  resolver->set_home_dir(home);
  return std::make_unique<HeadlessDriver>(std::move(resolver));
}

std::unique_ptr<HeadlessDriver> started_driver(const std::filesystem::path& home) {
  auto driver = driver_for_home(home);
  // EXPECT, because ASSERT cannot be used in a function that returns a value; the driver is
  // returned even when its start failed.
  EXPECT_TRUE(driver->start());
  return driver;
}

std::vector<nlohmann::json> event_payloads(HeadlessDriver& driver, std::string_view name) {
  std::vector<nlohmann::json> payloads;
  for (const auto& event : driver.shell().events()) {
    // The shell keeps the payloads in their written order; tests compare plain JSON.
    if (event.name == name) payloads.push_back(nlohmann::json::parse(event.payload.dump()));
  }
  return payloads;
}

void DriverTest::SetUp() {
  driver_ = driver_for_home(home_.path());
  ASSERT_TRUE(driver_->start());
  // Looked up only after the start, which opens the database.
  database_ = driver_->shell().state().try_get<shared::AppDatabase>();
  ASSERT_TRUE(database_);
}

nlohmann::json DriverTest::ok(const std::string& command, nlohmann::json args) {
  auto reply = driver_->call(command, std::move(args));
  // A failed call does not end the test: the caller then gets the error as the value.
  EXPECT_TRUE(reply.ok) << command << ": " << reply.error_text();
  return reply.value;
}

}  // namespace qv::test
