#pragma once

#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::shared {

// Emits an application-wide event to every window and listener. The payload is
// JSON text. The window shell implements it; tests record the events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace qv::shared
