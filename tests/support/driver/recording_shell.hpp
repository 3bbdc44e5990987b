#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/app_handle.hpp"
#include "support/fake_app_handle.hpp"

namespace qv::test {

// The window shell without a window, for the headless driver: every emitted
// event is recorded and handed to a listener as it happens; the process
// control, opener and dialogs are the shared test fakes (restarts and opened
// addresses are recorded, pickers answer as cancelled). Safe from any thread.
class RecordingShell final : public platform::AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  // Called for every emitted event, after it is recorded.
  using EventListener = std::function<void(const Event&)>;

  explicit RecordingShell(std::unique_ptr<platform::PathResolver> paths, EventListener listener = {});

  shared::Result<void> emit(std::string_view event, std::string_view payload_json) override;
  platform::StateRegistry& state() override { return state_; }
  platform::PathResolver& paths() override { return *paths_; }
  platform::ProcessControl& process() override { return process_control; }
  platform::Opener& opener() override { return url_opener; }
  platform::Dialogs& dialogs() override { return dialog_boxes; }

  std::vector<Event> events() const;

  FakeProcessControl process_control;
  FakeOpener url_opener;
  FakeDialogs dialog_boxes;

 private:
  platform::StateRegistry state_;
  std::unique_ptr<platform::PathResolver> paths_;
  EventListener listener_;

  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace qv::test
