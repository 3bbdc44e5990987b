#pragma once

#include <filesystem>

#include "maintenance/domain/maintenance_records.hpp"
#include "workspace/domain/atomic_writer.hpp"

namespace qv::maintenance {

// The records as small JSON files beside the database: "merge-in-progress.json"
// and "theme-synthesis-in-progress.json". Each is written whole and durably
// before the change it describes begins.
class FileMaintenanceRecords final : public MaintenanceRecords {
 public:
  FileMaintenanceRecords(std::filesystem::path system_dir, const workspace::AtomicWriter& writer)
      : system_dir_(std::move(system_dir)), writer_(writer) {}

  shared::Result<void> record_merge(const InterruptedMerge& merge) const override;
  shared::Result<std::optional<InterruptedMerge>> interrupted_merge() const override;
  shared::Result<void> clear_merge() const override;

  shared::Result<void> record_theme_synthesis(const InterruptedThemeSynthesis& theme) const override;
  shared::Result<std::optional<InterruptedThemeSynthesis>> interrupted_theme_synthesis() const override;
  shared::Result<void> clear_theme_synthesis() const override;

 private:
  std::filesystem::path merge_path() const { return system_dir_ / "merge-in-progress.json"; }
  std::filesystem::path theme_path() const { return system_dir_ / "theme-synthesis-in-progress.json"; }

  std::filesystem::path system_dir_;
  const workspace::AtomicWriter& writer_;
};

}  // namespace qv::maintenance
