#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/domain/settings_config_repository.hpp"
#include "shared/infrastructure/yaml_document.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/port.hpp"
#include "workspace/domain/workspace_layout.hpp"

namespace qv::settings {

// The settings file ".system/config.yaml" of one workspace; an older
// "config.yaml" in the workspace root is read while the canonical file is
// missing and is never written. Built per operation; holds no state.
class YamlSettingsConfigRepository final : public SettingsConfigRepository {
 public:
  YamlSettingsConfigRepository(const workspace::WorkspaceLayout& layout, const workspace::AtomicWriter& writer)
      : layout_(layout), writer_(writer) {}

  shared::Result<PersistedSettingsConfig> load() const override;
  shared::Result<void> save(const PersistedSettingsConfig& config) const override;

  // The top-level mapping of the file to read (canonical, else legacy), or an
  // empty mapping when neither exists or the file holds nothing.
  shared::Result<shared::YamlValue> read_raw_document() const;

  std::filesystem::path canonical_path() const { return layout_.settings_file(); }
  std::filesystem::path legacy_path() const { return layout_.legacy_settings_file(); }

 private:
  const workspace::WorkspaceLayout& layout_;
  const workspace::AtomicWriter& writer_;
};

// Whether a settings text loads as the settings of the workspace at `root`,
// with the errors a load of it would give.
shared::Result<void> check_settings_text(std::string_view text, const std::filesystem::path& root);

// The check a workspace bootstrap asks before it takes over the settings file
// an older version left in the workspace root.
class YamlLegacySettingsCheck final : public workspace::LegacySettingsCheck {
 public:
  shared::Result<void> check(std::string_view text, const workspace::WorkspaceLayout& layout) const override;
};

}  // namespace qv::settings
