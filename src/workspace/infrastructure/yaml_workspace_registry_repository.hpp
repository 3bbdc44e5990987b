#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/domain/clock.hpp"
#include "workspace/domain/atomic_writer.hpp"
#include "workspace/domain/quorvellin_home_layout.hpp"
#include "workspace/domain/workspace_registry.hpp"

namespace qv::workspace {

// The registry file's records, field for field its keys.
struct PersistedKnownWorkspace {
  std::string root_path;
  std::string display_name;
  std::optional<std::string> last_opened_at;
};

struct PersistedWorkspaceRegistry {
  std::uint32_t version = 1;
  std::string active_workspace_root;
  std::vector<PersistedKnownWorkspace> known_workspaces;
};

// Reads and writes the registry text; the error is the YAML reader's message.
std::expected<PersistedWorkspaceRegistry, std::string> parse_persisted_workspace_registry(std::string_view text);
std::expected<std::string, std::string> serialize_persisted_workspace_registry(
    const PersistedWorkspaceRegistry& registry);

// The registry in ".quorvellin/config.yaml" of the home directory. A stored
// registry whose active root is no longer listed is repaired on load and saved.
class YamlWorkspaceRegistryRepository final : public WorkspaceRegistryRepository {
 public:
  YamlWorkspaceRegistryRepository(const QuorvellinHomeLayout& home, const AtomicWriter& writer,
                                  const shared::Clock& clock = shared::system_clock())
      : home_(home), writer_(writer), clock_(clock) {}

  shared::Result<std::optional<WorkspaceRegistry>> load() const override;
  shared::Result<void> save(const WorkspaceRegistry& registry) const override;
  // The file a save would write must stay within the registry's size limit.
  shared::Result<void> check_storable(const WorkspaceRegistry& registry) const override;
  // An advisory lock (flock) on "config.yaml.lock" beside the registry: the
  // file itself is replaced by every save, so it cannot carry the lock.
  shared::Result<std::unique_ptr<RegistryUpdateLock>> lock_for_update() const override;

 private:
  shared::Result<WorkspaceRegistry> repair(const PersistedWorkspaceRegistry& stored) const;

  const QuorvellinHomeLayout& home_;
  const AtomicWriter& writer_;
  const shared::Clock& clock_;
};

}  // namespace qv::workspace
