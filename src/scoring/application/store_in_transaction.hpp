#pragma once

#include <memory>

#include "scoring/domain/scoring_store.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::scoring {

// The scoring store on the caller's connection, inside the transaction the
// caller holds; the SQLite store of this area's infrastructure provides it.
std::unique_ptr<ScoringStore> scoring_store_in_transaction(shared::sqlite::Connection& connection);

}  // namespace qv::scoring
