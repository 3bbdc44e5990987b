/*
 * Builds a SQLite workspace filled with synthetic rows. Opening the database comes first, then one
 * transaction fills sources, concepts with their scores, and logs in that order, and a second
 * connection finishes the file after the commit. The small helpers turn failed results into
 * exceptions, so a caller sees any failure they check as a std::runtime_error.
 */
#pragma once

// The large workspace the benchmarks open: 10k data sources, 5k concepts with
// scores and 500k reference logs (times QV_BENCH_SCALE), written once into a
// workspace database; every measured run opens the same file.

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "shared/infrastructure/app_database.hpp"

namespace qv::bench {

namespace generator_detail {

namespace sqlite = qv::shared::sqlite;
using qv::shared::AppDatabase;

inline void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Takes the result by value so that the value can be moved out, which also serves types that
// cannot be copied.
template <class T>
T value_or_throw(qv::shared::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

// Runs a statement whose values are already bound, then resets it so the loops can bind the next
// row to the same prepared statement.
inline void execute(sqlite::Statement& statement) {
  auto done = statement.execute();
  check(done.has_value(), done ? "" : done.error().message);
  statement.reset();
}

}  // namespace generator_detail

// Writes the workspace database at path (its folder is made as needed).
inline void generate_workspace(const std::filesystem::path& path, double scale) {
  // The casts drop fractions: a scale of 0.0015 gives 15 sources, 7 concepts and 750 logs.
  const int sources = static_cast<int>(10'000 * scale);
  const int concepts = static_cast<int>(5'000 * scale);
  const int logs = static_cast<int>(500'000 * scale);
  using namespace generator_detail;
  std::filesystem::create_directories(path.parent_path());
  auto database = value_or_throw(AppDatabase::initialize(path));
  // One transaction spans all the inserts, which spares SQLite a commit for each row.
  auto done = database.with_transaction([&](sqlite::Connection& connection) -> qv::shared::Result<void> {
    // The fixed seed makes repeated runs of one build draw the same values.
    std::mt19937_64 random(42);
    auto source = *connection.prepare(
        "INSERT INTO data_sources (source_id, source_type, content_hash, last_processed_hash, file_path, title, "
        "char_count, created_at, updated_at, pipeline_policy, pipeline_policy_state) "
        "VALUES (?1, 'JournalEntry', ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9)");
    for (int i = 0; i < sources; ++i) {
      // Row 0 and each tenth after it are MemoOnly; separately, each third row has a null
      // last_processed_hash.
      const bool memo = i % 10 == 0;
      (void)source.bind_all(fmt::format("source-{:08}", i), fmt::format("{:064x}", random()),
                            i % 3 == 0 ? std::optional<std::string>() : fmt::format("{:064x}", random()),
                            fmt::format("notes/journal/{:08}.md", i), fmt::format("Note {}", i), 1000 + i % 5000,
                            "2024-05-01T10:00:00+00:00", memo ? "MemoOnly" : "Normal", memo ? "MemoOnly" : "Inherit");
      execute(source);
    }
    auto concept_row = *connection.prepare(
        "INSERT INTO concepts (concept_id, name, level, description, tags, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, '[]', '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00')");
    auto score = *connection.prepare(
        "INSERT INTO concept_scores (concept_id, storage_strength, cached_importance, cached_at, token_count, "
        "updated_at) VALUES (?1, ?2, ?3, '2024-05-01T10:00:00+00:00', ?4, '2024-05-01T10:00:00+00:00')");
    static const char* const kLevels[] = {"Theme", "Idea", "Example"};
    for (int i = 0; i < concepts; ++i) {
      const std::string id = fmt::format("concept-{:06}", i);
      (void)concept_row.bind_all(id, fmt::format("Concept {}", i), kLevels[i % 3], "A generated concept.");
      execute(concept_row);
      (void)score.bind_all(id, (random() % 1000) / 100.0, (random() % 1000) / 1000.0, 50 + i % 400);
      execute(score);
    }
    auto log = *connection.prepare(
        "INSERT INTO reference_logs (concept_id, event_type, referenced_at, retrieval_weight) VALUES (?1, ?2, ?3, ?4)");
    static const char* const kEvents[] = {"Viewed",  "Mentioned", "CrossSourceMentioned", "Linked",
                                          "Queried", "Annotated", "RevisionRequested",    "RevisionApplied"};
    // The modulo keeps concept ids among those inserted above, and days within 1 to 28. Log 30 is
    // a RevisionRequested at 2024-05-03T06:00.
    for (int i = 0; i < logs; ++i) {
      (void)log.bind_all(fmt::format("concept-{:06}", random() % concepts), kEvents[i % 8],
                         fmt::format("2024-05-{:02}T{:02}:00:00+00:00", 1 + i % 28, i % 24), 0.15);
      execute(log);
    }
    return {};
  });
  check(done.has_value(), done ? "" : done.error().message());
  // Checkpointing must wait for the commit. It moves the write-ahead log into the main file and
  // empties it, while ANALYZE stores statistics for the query planner.
  auto connection = value_or_throw(AppDatabase::open_connection(path));
  check(connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE); ANALYZE;").has_value(), "checkpoint failed");
}

}  // namespace qv::bench
