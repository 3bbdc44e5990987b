#pragma once

// A small workspace for the maintenance tests: a real database and real wiki
// files, concepts whose pages and rows agree, and stand-ins for the judge, the
// body writer, the wiki and the archive that fail on request.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "maintenance/domain/duplicate_judgement.hpp"
#include "maintenance/domain/merge_body_generator.hpp"
#include "maintenance/infrastructure/file_maintenance_records.hpp"
#include "maintenance/infrastructure/sqlite_duplicate_confirmation_store.hpp"
#include "maintenance/infrastructure/sqlite_merge_store.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/fs_archive_file_store.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::maintenance::test {

inline shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}
inline shared::ConceptId cid(std::string_view text) {
  return shared::ConceptId::try_new(text).value();
}

// Answers every judge call with the judgements given, keeping the requests.
class ScriptedJudge final : public DuplicateJudgementProvider {
 public:
  std::vector<RawDuplicateJudgement> answer;
  std::optional<shared::DomainError> failure;
  std::vector<DuplicateJudgementRequest> requests;

  shared::Result<std::vector<RawDuplicateJudgement>> judge(DuplicateJudgementRequest request) override {
    requests.push_back(std::move(request));
    if (failure) return std::unexpected(*failure);
    return answer;
  }
};

// Writes "merged body N" (or a fixed body) for each request.
class ScriptedBodies final : public MergeBodyGenerator {
 public:
  std::optional<std::string> body;
  std::optional<shared::DomainError> failure;
  std::vector<MergeBodyRequest> requests;
  // Runs while the call is under way (numbered from 1), as a user's edit would.
  std::function<void(std::size_t)> during_call;

  shared::Result<std::string> generate(const MergeBodyRequest& request) override {
    requests.push_back(request);
    if (during_call) during_call(requests.size());
    if (failure) return std::unexpected(*failure);
    if (body) return *body;
    return kept_merge(request.canonical_body, request.merged_body, requests.size());
  }

  // What a faithful writer answers: the canonical page, then the merged page's
  // lines under headings the canonical page does not have yet, then "merged body N".
  static std::string kept_merge(const std::string& canonical, const std::string& merged, std::size_t n) {
    std::string answer = canonical;
    std::size_t start = 0;
    while (start < merged.size()) {
      std::size_t end = merged.find('\n', start);
      if (end == std::string::npos) end = merged.size();
      const std::string line = merged.substr(start, end - start);
      start = end + 1;
      if (line.starts_with('#') && canonical.find(line + "\n") != std::string::npos) continue;
      if (!line.empty() && answer.find(line + "\n") == std::string::npos) answer += line + "\n";
    }
    return answer + "merged body " + std::to_string(n) + "\n";
  }
};

// Forwards to the real wiki; the save numbered fail_save (1 = the first save
// after arming) fails instead of writing.
class FaultyWiki final : public knowledge::ConceptWikiRepository {
 public:
  explicit FaultyWiki(const knowledge::ConceptWikiRepository& inner) : inner_(inner) {}

  // Runs after each page written, as a kill right after the write would.
  std::function<void(const knowledge::StoredConceptWiki&)> after_save;
  // Runs in a guarded save once its record is written, right before the page
  // is replaced: where a kill or an outside editor's save can still land.
  std::function<void(const knowledge::StoredConceptWiki&)> before_replace;

  void fail_saves(std::set<int> numbers) {
    failing_ = std::move(numbers);
    saves_ = 0;
  }

  shared::Result<knowledge::ConceptWikiFileMetadata> save(const knowledge::StoredConceptWiki& page) const override {
    return write(page, &knowledge::ConceptWikiRepository::save);
  }
  shared::Result<knowledge::ConceptWikiFileMetadata> save_new(const knowledge::StoredConceptWiki& page) const override {
    return write(page, &knowledge::ConceptWikiRepository::save_new);
  }
  shared::Result<std::optional<knowledge::ConceptWikiFileMetadata>> save_if_unchanged(
      const knowledge::StoredConceptWiki& page, const knowledge::GuardedPageSave& guard) const override {
    if (failing_.contains(++saves_)) {
      return std::unexpected(shared::DomainError::infrastructure("wiki disk refused the page"));
    }
    knowledge::GuardedPageSave hooked = guard;
    hooked.before_replace = [&](const knowledge::ConceptWikiFileMetadata& written) -> shared::Result<bool> {
      if (guard.before_replace && !QV_TRY(guard.before_replace(written))) return false;
      if (before_replace) before_replace(page);
      return true;
    };
    auto saved = inner_.save_if_unchanged(page, hooked);
    if (saved && *saved && after_save) after_save(page);
    return saved;
  }
  // A page put back counts as a save.
  shared::Result<void> restore_text(const shared::ConceptId& id, std::string_view text) const override {
    if (failing_.contains(++saves_)) {
      return std::unexpected(shared::DomainError::infrastructure("wiki disk refused the page"));
    }
    return inner_.restore_text(id, text);
  }
  shared::Result<void> delete_by_id(const shared::ConceptId& id) const override { return inner_.delete_by_id(id); }
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_id(const shared::ConceptId& id) const override {
    return inner_.find_by_id(id);
  }
  shared::Result<std::optional<knowledge::ConceptWikiPageRead>> find_with_hash(
      const shared::ConceptId& id) const override {
    return inner_.find_with_hash(id);
  }
  shared::Result<std::optional<std::string>> read_text(const shared::ConceptId& id) const override {
    return inner_.read_text(id);
  }
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_file_path(std::string_view path) const override {
    return inner_.find_by_file_path(path);
  }
  shared::Result<std::vector<knowledge::StoredConceptWiki>> search(std::string_view query,
                                                                   std::size_t limit) const override {
    return inner_.search(query, limit);
  }

 private:
  using Write = shared::Result<knowledge::ConceptWikiFileMetadata> (knowledge::ConceptWikiRepository::*)(
      const knowledge::StoredConceptWiki&) const;
  shared::Result<knowledge::ConceptWikiFileMetadata> write(const knowledge::StoredConceptWiki& page, Write how) const {
    if (failing_.contains(++saves_)) {
      return std::unexpected(shared::DomainError::infrastructure("wiki disk refused the page"));
    }
    auto saved = (inner_.*how)(page);
    if (saved && after_save) after_save(page);
    return saved;
  }

  const knowledge::ConceptWikiRepository& inner_;
  std::set<int> failing_;
  mutable int saves_ = 0;
};

// Forwards to the real archive store; the ids listed fail.
class FaultyArchive final : public knowledge::ArchiveFileStore {
 public:
  explicit FaultyArchive(const knowledge::ArchiveFileStore& inner) : inner_(inner) {}

  std::set<std::string> failing_archive;
  std::set<std::string> failing_purge;
  // Runs before each purge, as another writer would.
  std::function<void(const std::string&)> before_purge;
  // Runs before each archive move.
  std::function<void(const std::string&)> before_archive;
  mutable std::vector<std::string> purged;

  shared::Result<void> archive(const shared::ConceptId& id) const override {
    if (failing_archive.contains(id.as_str())) {
      return std::unexpected(shared::DomainError::infrastructure("archive move refused"));
    }
    if (before_archive) before_archive(id.as_str());
    return inner_.archive(id);
  }
  shared::Result<void> purge(const shared::ConceptId& id) const override {
    if (failing_purge.contains(id.as_str())) {
      return std::unexpected(shared::DomainError::infrastructure("purge refused"));
    }
    if (before_purge) before_purge(id.as_str());
    purged.push_back(id.as_str());
    return inner_.purge(id);
  }

 private:
  const knowledge::ArchiveFileStore& inner_;
};

class MaintenanceWorkspace : public ::testing::Test {
 protected:
  MaintenanceWorkspace()
      : database_(shared::AppDatabase::initialize(dir_ / ".system/quorvellin.db").value()),
        files_(dir_.path()),
        wiki_(files_),
        archive_files_(dir_.path()),
        archive_(archive_files_),
        metadata_(database_),
        relationships_(database_),
        store_(database_),
        records_(dir_ / ".system", writer_),
        confirmations_(database_) {
    std::filesystem::create_directories(dir_ / "wiki");
  }

  struct ConceptSpec {
    const char* id;
    const char* name;
    knowledge::ConceptLevel level = knowledge::ConceptLevel::Idea;
    std::vector<std::string> tags = {};
    const char* surprise = "Medium";
    std::optional<std::string> description = std::nullopt;
    const char* created_at = "2025-01-01T00:00:00Z";
  };

  // Writes page and row (the row derived from the page).
  void add_concept(const ConceptSpec& spec) {
    const std::string body = std::string("## Definition\nAbout ") + spec.name + ".\n";
    const auto page = knowledge::StoredConceptWiki::try_new_with_level(cid(spec.id), spec.name, spec.level,
                                                                       spec.description, spec.surprise, spec.tags, body,
                                                                       at(spec.created_at), at("2025-02-01T00:00:00Z"))
                          .value();
    ASSERT_TRUE(files_.save(page).has_value());
    ASSERT_TRUE(metadata_.save(page.to_metadata_record()).has_value());
  }

  // A stored duplicate candidate; confirmed as the judgement would leave it.
  void add_candidate(std::string_view a, std::string_view b, double confidence, bool confirmed = true,
                     const char* updated_at = "2025-03-01T00:00:00Z") {
    const auto relationship =
        knowledge::ConceptRelationship::try_new(cid(a), cid(b), knowledge::ConceptRelationshipType::DuplicateCandidate,
                                                confidence, "same thing", at("2025-03-01T00:00:00Z"), at(updated_at))
            .value();
    ASSERT_TRUE(relationships_.save(relationship).has_value());
    if (confirmed) {
      ASSERT_TRUE(confirmations_.record_confirmation(relationship).value());
    }
  }

  void exec(const std::string& sql) {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection->execute_batch(sql).has_value()) << sql;
  }

  // The rows of a query, each as its columns joined by "|" (NULL as "-").
  std::vector<std::string> rows(const std::string& sql) const {
    auto connection = database_.connection().value();
    auto statement = connection->prepare(sql).value();
    std::vector<std::string> result;
    while (statement.step().value()) {
      std::string line;
      for (int column = 0; column < statement.column_count(); ++column) {
        if (column > 0) line += "|";
        line += statement.column_is_null(column) ? "-" : statement.column_text(column);
      }
      result.push_back(std::move(line));
    }
    return result;
  }
  std::string one(const std::string& sql) const {
    const auto result = rows(sql);
    return result.empty() ? "" : result.front();
  }

  // Every file under wiki/, relative, with its bytes.
  std::map<std::string, std::string> wiki_tree() const {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "wiki")) {
      if (!entry.is_regular_file()) continue;
      tree[std::filesystem::relative(entry.path(), dir_.path()).generic_string()] = qv::test::read_file(entry.path());
    }
    return tree;
  }

  qv::test::TempDir dir_;
  shared::AppDatabase database_;
  workspace::MarkdownConceptWikiRepository files_;
  FaultyWiki wiki_;
  workspace::FsArchiveFileStore archive_files_;
  FaultyArchive archive_;
  knowledge::SqliteConceptMetadataRepository metadata_;
  knowledge::SqliteConceptRelationshipRepository relationships_;
  SqliteMergeStore store_;
  workspace::StdAtomicFileWriter writer_;
  FileMaintenanceRecords records_;
  SqliteDuplicateConfirmationStore confirmations_;
};

}  // namespace qv::maintenance::test
