#pragma once

#include <cstdint>

#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::scoring {

// The single core_registry row: the token budget of the core set and what the
// last rebuild used of it.
struct CoreRegistryRecord {
  std::int64_t id = 1;
  std::int64_t budget_tokens = 0;
  std::int64_t used_tokens = 0;
  shared::Timestamp updated_at;

  friend bool operator==(const CoreRegistryRecord&, const CoreRegistryRecord&) = default;
};

class CoreRegistryRepository {
 public:
  virtual ~CoreRegistryRepository();
  // The row with id 1; a missing row is an error.
  virtual shared::Result<CoreRegistryRecord> fetch() const = 0;
  // Inserts the row, or updates budget, usage and time of the row with its id.
  virtual shared::Result<void> save(const CoreRegistryRecord& record) const = 0;
};

}  // namespace qv::scoring
