#pragma once

// The reason kept with a revision thread whose last run stopped: an error
// code, set when the run fails and cleared when the thread is worked on again.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "shared/domain/concept_id.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/sqlite.hpp"

namespace qv::revision {

shared::Result<void> set_thread_failure_code_in_connection(shared::sqlite::Connection& connection,
                                                           std::int64_t thread_id,
                                                           const std::optional<std::string>& code);
shared::Result<void> set_thread_failure_code(const shared::AppDatabase& database, std::int64_t thread_id,
                                             const std::optional<std::string>& code);
// The codes of the concept's threads that hold one, by thread id.
shared::Result<std::map<std::int64_t, std::string>> thread_failure_codes(const shared::AppDatabase& database,
                                                                         const shared::ConceptId& concept_id);
shared::Result<std::optional<std::string>> thread_failure_code(const shared::AppDatabase& database,
                                                               std::int64_t thread_id);

}  // namespace qv::revision
