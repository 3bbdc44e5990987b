#pragma once

#include "platform/shell/shell_services.hpp"
#include "platform/shell/state_registry.hpp"
#include "shared/application/event_sink.hpp"

namespace qv::platform {

// What commands and workers get of the running application: application-wide
// events, the registered state objects and the shell's services. It lives as
// long as the process and may be used from any thread.
class AppHandle : public shared::EventSink {
 public:
  virtual StateRegistry& state() = 0;
  virtual PathResolver& paths() = 0;
  virtual ProcessControl& process() = 0;
  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
};

}  // namespace qv::platform
