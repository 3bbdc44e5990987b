#pragma once

#include <memory>

#include "settings/domain/settings_model.hpp"
#include "shared/domain/mutex.hpp"
#include "shared/domain/result.hpp"

namespace qv::settings {

// The one shared in-memory copy of the workspace settings. The handle is cheap
// to copy; copies share the value. Every operation that needs settings calls
// load() once at its start and works on that copy, so a later replace() does
// not change work already under way. The settings file is written before
// replace() is called, so the two agree after a successful save.
class SettingsRuntimeState {
 public:
  explicit SettingsRuntimeState(PersistedSettingsConfig config)
      : shared_(std::make_shared<Shared>(std::move(config))) {}

  shared::Result<PersistedSettingsConfig> load() const {
    const shared::ReaderLock lock(shared_->mutex);
    return shared_->config;
  }

  shared::Result<void> replace(PersistedSettingsConfig config) const {
    const shared::WriterLock lock(shared_->mutex);
    shared_->config = std::move(config);
    return {};
  }

 private:
  struct Shared {
    explicit Shared(PersistedSettingsConfig c) : config(std::move(c)) {}
    shared::SharedMutex mutex;
    PersistedSettingsConfig config GUARDED_BY(mutex);
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::settings
