#pragma once

// A small workspace for the maintenance tests: a real database and real wiki
// pages, concepts and relationships written straight into their tables (so a
// test can hold what the repositories would refuse, such as a cycle), and a
// wiki whose N-th save fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"

namespace qv::maintenance::run_test {

inline shared::Timestamp at(const char* text) { return shared::Timestamp::parse_rfc3339(text).value(); }
inline shared::ConceptId cid(std::string_view text) { return shared::ConceptId::try_new(text).value(); }

// Forwards to a real wiki; the save numbered fail_save (1 = the first after arming) fails.
class FaultyWiki final : public knowledge::ConceptWikiRepository {
 public:
  explicit FaultyWiki(const knowledge::ConceptWikiRepository& inner) : inner_(inner) {}
  void fail_save_number(int number) {
    fail_save_ = number;
    saves_ = 0;
  }
  void fail_deletes() { fail_deletes_ = true; }
  int saves() const { return saves_; }

  shared::Result<knowledge::ConceptWikiFileMetadata> save(const knowledge::StoredConceptWiki& page) const override {
    if (++saves_ == fail_save_) return std::unexpected(shared::DomainError::infrastructure("wiki disk refused"));
    return inner_.save(page);
  }
  shared::Result<void> delete_by_id(const shared::ConceptId& id) const override {
    if (fail_deletes_) return std::unexpected(shared::DomainError::infrastructure("wiki delete refused"));
    return inner_.delete_by_id(id);
  }
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_id(const shared::ConceptId& id) const override {
    return inner_.find_by_id(id);
  }
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_file_path(
      std::string_view path) const override {
    return inner_.find_by_file_path(path);
  }
  shared::Result<std::vector<knowledge::StoredConceptWiki>> search(std::string_view query,
                                                                   std::size_t limit) const override {
    return inner_.search(query, limit);
  }

 private:
  const knowledge::ConceptWikiRepository& inner_;
  int fail_save_ = 0;
  bool fail_deletes_ = false;
  mutable int saves_ = 0;
};

class MaintenanceRunWorkspace : public ::testing::Test {
 protected:
  MaintenanceRunWorkspace()
      : database_(shared::AppDatabase::initialize(dir_ / ".system/quorvellin.db").value()),
        files_(dir_.path()),
        wiki_(files_),
        metadata_(database_),
        relationships_(database_) {
    std::filesystem::create_directories(dir_ / "wiki");
  }

  void exec(const std::string& sql) {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection->execute_batch(sql).has_value()) << sql;
  }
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
  // A page and its row.
  void add_concept(std::string_view id, knowledge::ConceptLevel level,
                   std::optional<std::string> description = std::nullopt) {
    const auto page = knowledge::StoredConceptWiki::try_new_with_level(
                          cid(id), std::string(id), level, description, "Low", {}, "## Definition\nText.\n",
                          at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z"))
                          .value();
    ASSERT_TRUE(files_.save(page).has_value());
    ASSERT_TRUE(metadata_.save(page.to_metadata_record()).has_value());
  }
  // A relationship row as stored, confidence included whatever its type
  // (rows written before the schema checked that still carry one).
  void add_edge(std::string_view from, std::string_view to, std::string_view type = "narrower_than",
                std::optional<double> confidence = std::nullopt, std::optional<std::string> id = std::nullopt) {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection->execute_batch("PRAGMA ignore_check_constraints = ON;").has_value());
    const std::string edge_id = id ? *id : std::string(from) + "--" + std::string(type) + "--" + std::string(to);
    auto inserted = connection->execute(
        "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, confidence, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
        edge_id, from, to, type, confidence);
    ASSERT_TRUE(connection->execute_batch("PRAGMA ignore_check_constraints = OFF;").has_value());
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  }
  // The merge's marks: an alias row, or a merge history row, naming the id.
  void make_alias(std::string_view alias, std::string_view canonical) {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection
                    ->execute("INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES (?1, ?2, "
                              "'2025-01-01T00:00:00+00:00')",
                              alias, canonical)
                    .has_value());
  }
  void make_merged(std::string_view merged, std::string_view canonical) {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection
                    ->execute("INSERT INTO concept_merge_history (id, canonical_id, merged_id, rationale, "
                              "proposed_by, triggered_by, applied_at, archive_until, archived_snapshot) VALUES "
                              "(?1 || '-merge', ?2, ?1, 'same', 'System', 'ScheduledMaintenance', "
                              "'2025-01-01T00:00:00+00:00', '2025-02-01T00:00:00+00:00', '{}')",
                              merged, canonical)
                    .has_value());
  }

  std::vector<std::string> edge_ids() {
    auto connection = database_.connection().value();
    auto statement = connection->prepare("SELECT id FROM concept_relationships ORDER BY id").value();
    std::vector<std::string> ids;
    while (statement.step().value()) ids.push_back(statement.column_text(0));
    return ids;
  }
  std::string level_of(std::string_view id) {
    auto connection = database_.connection().value();
    auto statement = connection->prepare("SELECT level FROM concepts WHERE concept_id = ?1").value();
    EXPECT_TRUE(statement.bind_all(id).has_value());
    return statement.step().value() ? statement.column_text(0) : std::string("<none>");
  }
  std::string page_text(std::string_view id) {
    const auto path = dir_ / ("wiki/" + std::string(id) + ".md");
    return std::filesystem::exists(path) ? qv::test::read_file(path) : std::string("<none>");
  }

  qv::test::TempDir dir_;
  shared::AppDatabase database_;
  workspace::MarkdownConceptWikiRepository files_;
  FaultyWiki wiki_;
  knowledge::SqliteConceptMetadataRepository metadata_;
  knowledge::SqliteConceptRelationshipRepository relationships_;
};

}  // namespace qv::maintenance::run_test
