/*
 * Builds concepts, stores them as a page and a row, and puts a wrapper between the code under test
 * and the real page files. Setup writes through files_ directly, so the saves counted and made to
 * fail are those that go through wiki_. A failure can be set on either side: fail_save_number for
 * a page, refuse_row_updates for a row. Page and row are read back separately, so a test can see
 * whether they still agree after a failure.
 */
#pragma once

#include <functional>

// A small workspace for the knowledge tests: a real database and real wiki
// files, with a few concepts whose pages and rows agree, plus wrappers that make
// a chosen write fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::knowledge::test {

// Throws on malformed text, so a mistyped literal in a test fails at once; cid below does the same
// for ids.
inline shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}
inline shared::ConceptId cid(std::string_view text) {
  return shared::ConceptId::try_new(text).value();
}

// The default update time is one day after the fixed creation time. value() throws if the parts do
// not form a valid page.
inline StoredConceptWiki make_page(std::string_view id, std::string name, ConceptLevel level,
                                   std::vector<std::string> tags, std::string body,
                                   shared::Timestamp updated_at = at("2025-01-02T00:00:00Z")) {
  return StoredConceptWiki::try_new_with_level(cid(id), std::move(name), level, std::nullopt, "Medium", std::move(tags),
                                               body, at("2025-01-01T00:00:00Z"), updated_at)
      .value();
}

// Forwards to a real wiki repository; the save numbered fail_save (1 = the first
// save after arming) fails instead of writing.
class FaultyWiki final : public ConceptWikiRepository {
 public:
  explicit FaultyWiki(const ConceptWikiRepository& inner) : inner_(inner) {}

  // Starts the count anew. With 2, the first save passes, the second fails and the third passes
  // again; 0 disarms, since the count is raised before it is compared.
  void fail_save_number(int number) {
    fail_save_ = number;
    saves_ = 0;
  }
  int saves() const { return saves_; }

  shared::Result<ConceptWikiFileMetadata> save(const StoredConceptWiki& page) const override {
    if (++saves_ == fail_save_) {
      return std::unexpected(shared::DomainError::infrastructure("wiki disk refused the page"));
    }
    return inner_.save(page);
  }
  shared::Result<ConceptWikiFileMetadata> save_new(const StoredConceptWiki& page) const override {
    if (++saves_ == fail_save_) {
      return std::unexpected(shared::DomainError::infrastructure("wiki disk refused the page"));
    }
    return inner_.save_new(page);
  }
  shared::Result<std::optional<ConceptWikiFileMetadata>> save_if_unchanged(
      const StoredConceptWiki& page, const GuardedPageSave& guard) const override {
    if (++saves_ == fail_save_) {
      return std::unexpected(shared::DomainError::infrastructure("wiki disk refused the page"));
    }
    // Works on a copy so that the caller's guard stays as it was. The new hook refers to the
    // original guard, so it is valid just for the length of this call.
    GuardedPageSave hooked = guard;
    hooked.before_replace = [&](const ConceptWikiFileMetadata& written) -> shared::Result<bool> {
      // The caller's check runs first, and if it says no the test's hook does not run. An edit
      // made by the hook thus lands after that check and before the replacement.
      if (guard.before_replace && !QV_TRY(guard.before_replace(written))) return false;
      if (before_replace) before_replace();
      return true;
    };
    return inner_.save_if_unchanged(page, hooked);
  }
  // Runs right before a guarded save replaces the page, where an outside
  // editor's save can still land.
  std::function<void()> before_replace;
  // Not counted as a save, so putting a page's text back can still succeed when a save was made to
  // fail.
  shared::Result<void> restore_text(const shared::ConceptId& id, std::string_view text) const override {
    return inner_.restore_text(id, text);
  }
  shared::Result<std::optional<ConceptWikiPageRead>> find_with_hash(const shared::ConceptId& id) const override {
    return inner_.find_with_hash(id);
  }
  shared::Result<std::optional<std::string>> read_text(const shared::ConceptId& id) const override {
    return inner_.read_text(id);
  }
  shared::Result<void> delete_by_id(const shared::ConceptId& id) const override { return inner_.delete_by_id(id); }
  shared::Result<std::optional<StoredConceptWiki>> find_by_id(const shared::ConceptId& id) const override {
    return inner_.find_by_id(id);
  }
  shared::Result<std::optional<StoredConceptWiki>> find_by_file_path(std::string_view path) const override {
    return inner_.find_by_file_path(path);
  }
  shared::Result<std::vector<StoredConceptWiki>> search(std::string_view query, std::size_t limit) const override {
    return inner_.search(query, limit);
  }

 private:
  const ConceptWikiRepository& inner_;
  int fail_save_ = 0;
  mutable int saves_ = 0;
};

class KnowledgeWorkspace : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: the directory, the database in it, the page
  // files, then the wrapper and the row repository that use them. Changing that order would use
  // members before they exist.
  KnowledgeWorkspace()
      : database_(shared::AppDatabase::initialize(dir_ / ".system/quorvellin.db").value()),
        files_(dir_.path()),
        wiki_(files_),
        metadata_(database_) {
    std::filesystem::create_directories(dir_ / "wiki");
  }

  // Writes page and row (the row derived from the page).
  void add_concept(const StoredConceptWiki& page) {
    ASSERT_TRUE(files_.save(page).has_value());
    ASSERT_TRUE(metadata_.save(page.to_metadata_record()).has_value());
  }
  void add_fixture_concepts() {
    add_concept(make_page("learning", "Learning", ConceptLevel::Theme, {"mind"},
                          "## Definition\nHow we learn.\n\n## Evidence\n- [s1] first quote\n\n## History\n"));
    add_concept(make_page("spaced-repetition", "Spaced Repetition", ConceptLevel::Idea, {"memory", "study"},
                          "## Definition\nReview at growing intervals.\n\n## Evidence\n\n## History\n"));
    add_concept(
        make_page("flashcards", "Flashcards", ConceptLevel::Example, {}, "## Definition\nCards with prompts.\n"));
  }
  void exec(const char* sql) {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection->execute_batch(sql).has_value()) << sql;
  }
  // Every later update of a `concepts` row fails inside SQLite.
  void refuse_row_updates() {
    // ABORT undoes the refused statement and reports an error. A plain insert does not fire this
    // trigger, so new rows can still be written.
    exec(
        "CREATE TRIGGER refuse_concept_update BEFORE UPDATE ON concepts BEGIN SELECT RAISE(ABORT, 'row write "
        "refused'); END;");
  }
  // This and row_of throw when the concept is absent, so they suit concepts a test knows to exist.
  StoredConceptWiki page_on_disk(std::string_view id) const { return files_.find_by_id(cid(id)).value().value(); }
  ConceptMetadataRecord row_of(std::string_view id) const { return metadata_.find_by_id(cid(id)).value().value(); }

  qv::test::TempDir dir_;
  shared::AppDatabase database_;
  workspace::MarkdownConceptWikiRepository files_;
  FaultyWiki wiki_;
  SqliteConceptMetadataRepository metadata_;
};

}  // namespace qv::knowledge::test
