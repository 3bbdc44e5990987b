#pragma once

// The maintenance workspace with rows and relationships written straight into
// their tables, so that a test can hold what the repositories would refuse (a
// cycle, a confidence on a hierarchy edge, a misdirected edge).

#include <optional>
#include <string>
#include <vector>

#include "maintenance_fixture.hpp"

namespace qv::maintenance::run_test {

using test::at;
using test::cid;

class MaintenanceRunWorkspace : public test::MaintenanceWorkspace {
 protected:
  using MaintenanceWorkspace::add_concept;

  // A row only (no page).
  void add_row(std::string_view id, std::string_view level, std::optional<std::string> description = std::nullopt,
               std::string_view tags = "[]") {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection
                    ->execute("INSERT INTO concepts (concept_id, name, level, description, tags, surprise, "
                              "created_at, updated_at) VALUES (?1, ?1, ?2, ?3, ?4, 'Low', "
                              "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
                              id, level, description, tags)
                    .has_value());
  }
  // A page and its row, named by the id.
  void add_concept(std::string_view id, knowledge::ConceptLevel level) {
    const std::string name(id);
    add_concept(ConceptSpec{.id = name.c_str(), .name = name.c_str(), .level = level});
  }
  // A relationship row as stored, confidence included whatever its type
  // (rows written before the schema checked that still carry one).
  void add_edge(std::string_view from, std::string_view to, std::string_view type = "narrower_than",
                std::optional<double> confidence = std::nullopt) {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection->execute_batch("PRAGMA ignore_check_constraints = ON;").has_value());
    const std::string edge_id = std::string(from) + "--" + std::string(type) + "--" + std::string(to);
    auto inserted = connection->execute(
        "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, confidence, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        edge_id, from, to, type, confidence);
    ASSERT_TRUE(connection->execute_batch("PRAGMA ignore_check_constraints = OFF;").has_value());
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  }
  // The merge's marks: an alias row, or a merge history row, naming the id.
  void make_alias(std::string_view alias, std::string_view canonical) {
    exec("INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES ('" + std::string(alias) + "', '" +
         std::string(canonical) + "', '2025-01-01T00:00:00+00:00')");
  }
  void make_merged(std::string_view merged, std::string_view canonical) {
    exec(
        "INSERT INTO concept_merge_history (id, canonical_id, merged_id, rationale, proposed_by, triggered_by, "
        "applied_at, archive_until, archived_snapshot) VALUES ('" +
        std::string(merged) + "-merge', '" + std::string(canonical) + "', '" + std::string(merged) +
        "', 'same', 'System', 'ScheduledMaintenance', '2025-01-01T00:00:00+00:00', '2025-02-01T00:00:00+00:00', "
        "'{}')");
  }

  std::vector<std::string> edge_ids() const { return rows("SELECT id FROM concept_relationships ORDER BY id"); }
  std::string level_of(std::string_view id) const {
    const std::string level = one("SELECT level FROM concepts WHERE concept_id = '" + std::string(id) + "'");
    return level.empty() ? "<none>" : level;
  }
  std::string page_text(std::string_view id) const {
    const auto path = dir_ / ("wiki/" + std::string(id) + ".md");
    return std::filesystem::exists(path) ? qv::test::read_file(path) : std::string("<none>");
  }
};

}  // namespace qv::maintenance::run_test
