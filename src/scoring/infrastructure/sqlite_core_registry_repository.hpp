#pragma once

#include "scoring/domain/core_registry.hpp"
#include "shared/infrastructure/app_database.hpp"

namespace qv::scoring {

// The core_registry row on the workspace database; each call opens its own
// connection. Cheap to build; one may also be shared between threads.
class SqliteCoreRegistryRepository final : public CoreRegistryRepository {
 public:
  explicit SqliteCoreRegistryRepository(const shared::AppDatabase& database) : database_(database) {}

  shared::Result<CoreRegistryRecord> fetch() const override;
  shared::Result<void> save(const CoreRegistryRecord& record) const override;

 private:
  const shared::AppDatabase& database_;
};

}  // namespace qv::scoring
