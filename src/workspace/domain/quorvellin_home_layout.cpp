/*
 * Builds the per-user layout from a home directory path, refusing an empty one; whether the
 * directory exists is not checked.
 */
#include "workspace/domain/quorvellin_home_layout.hpp"

namespace qv::workspace {

shared::Result<QuorvellinHomeLayout> QuorvellinHomeLayout::create(std::filesystem::path home_dir) {
  if (home_dir.empty()) {
    return std::unexpected(shared::DomainError::validation("home directory path must not be empty"));
  }
  return QuorvellinHomeLayout(std::move(home_dir));
}

}  // namespace qv::workspace
