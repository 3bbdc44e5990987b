/*
 * Parses each emitted payload and appends it to a list that events() hands out as a copy, with one
 * mutex over the list and the failure switch so that a test can look while other threads emit.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/application/event_sink.hpp"

namespace qv::test {

// Keeps every emitted event in order; optionally fails every emit.
class RecordingEventSink final : public shared::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  shared::Result<void> emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    // Returns before storing, so events() keeps only what was emitted before fail_every_emit;
    // nothing turns the switch back.
    if (fail_) return std::unexpected(shared::DomainError::infrastructure("event sink is closed"));
    // ordered_json keeps the payload's keys in their written order; a payload that is not JSON
    // makes parse throw.
    events_.push_back({std::string(event), nlohmann::ordered_json::parse(payload_json)});
    return {};
  }

  void fail_every_emit() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  bool fail_ = false;
};

}  // namespace qv::test
