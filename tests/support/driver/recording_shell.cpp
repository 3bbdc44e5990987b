#include "support/driver/recording_shell.hpp"

#include "shared/infrastructure/strict_json.hpp"

namespace qv::test {

RecordingShell::RecordingShell(std::unique_ptr<platform::PathResolver> paths, EventListener listener)
    : paths_(std::move(paths)), listener_(std::move(listener)) {}

shared::Result<void> RecordingShell::emit(std::string_view event, std::string_view payload_json) {
  auto payload = shared::parse_ordered_json(payload_json);
  if (!payload) return std::unexpected(shared::DomainError::infrastructure("event payload is not JSON"));
  Event recorded{std::string(event), std::move(*payload)};
  // Recorded and passed on in one step: a wait that sees the event (the
  // driver's "$await_event") also sees its line written, so the lines of work
  // started after the wait never come before it.
  std::lock_guard lock(mutex_);
  events_.push_back(recorded);
  if (listener_) listener_(recorded);
  return {};
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace qv::test
