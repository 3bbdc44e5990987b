/*
 * Loads and stores the core registry record through the shared statement functions; a failed
 * connection is returned as the call's error, before anything is read or written.
 */
#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"

#include "scoring/infrastructure/scoring_statements.hpp"

namespace qv::scoring {

using shared::Result;

Result<CoreRegistryRecord> SqliteCoreRegistryRepository::fetch() const {
  auto connection = QV_TRY(database_.connection());
  return fetch_core_registry(connection.get());
}

Result<void> SqliteCoreRegistryRepository::save(const CoreRegistryRecord& record) const {
  auto connection = QV_TRY(database_.connection());
  return save_core_registry(connection.get(), record);
}

}  // namespace qv::scoring
