#pragma once

// The headless driver over a fresh temporary home, for tests that call
// commands in-process through the real start-up and dispatcher.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/infrastructure/app_database.hpp"
#include "support/driver/headless_driver.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

// A driver whose documents directory is home/Documents and whose home
// directory is home, not started yet.
std::unique_ptr<HeadlessDriver> driver_for_home(const std::filesystem::path& home);
// The same driver, started; a failed start fails the calling test.
std::unique_ptr<HeadlessDriver> started_driver(const std::filesystem::path& home);

// The payloads of the events of that name the driver's shell has recorded so
// far, in order.
std::vector<nlohmann::json> event_payloads(HeadlessDriver& driver, std::string_view name);

// A started driver over a temporary home for each test, with the database its
// start-up opened. A derived fixture that adds to SetUp calls this one first.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // The default workspace that the first start registers.
  std::filesystem::path workspace() const { return home_ / "Documents" / "quorvellin"; }
  // Calls a command that is expected to succeed; its result.
  nlohmann::json ok(const std::string& command, nlohmann::json args = nlohmann::json::object());
  std::vector<nlohmann::json> events(std::string_view name) const { return event_payloads(*driver_, name); }

  TempDir home_;
  std::unique_ptr<HeadlessDriver> driver_;
  std::shared_ptr<shared::AppDatabase> database_;
};

}  // namespace qv::test
