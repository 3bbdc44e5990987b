/*
 * Runs concept extraction against a temporary directory and an SQLite database, with chosen calls
 * made to fail. A test seeds notes, concepts and annotations through the bare stores, arms the
 * failure plan, calls run(), then compares snapshots or reads records back. Extraction reaches
 * wiki pages, metadata, relationships and annotations through wrappers that ask one shared plan
 * before passing a counted call on, so a refused call changes nothing underneath. Seeding bypasses
 * those wrappers and leaves the counters alone. The counters belong to the fixture, not to a run,
 * and carry over between runs until they are armed again.
 */
#pragma once

// A workspace for the extraction tests: real notes, wiki files and database,
// repositories wrapped so that the N-th call of a chosen operation fails, a
// scripted provider, and a snapshot of everything an extraction may write.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "extraction/application/source_scoped_extraction.hpp"
#include "ingest/infrastructure/sqlite_data_source_repository.hpp"
#include "knowledge/infrastructure/sqlite_annotation_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_alias_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "knowledge/infrastructure/sqlite_prompt_concept_catalog.hpp"
#include "shared/domain/content_hash.hpp"
#include "support/scripted_extraction_provider.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"
#include "workspace/infrastructure/markdown_imported_file_repository.hpp"
#include "workspace/infrastructure/markdown_journal_entry_repository.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace qv::extraction::test {

// Which call of which operation fails: "wiki.save" 2 fails the second page save.
class FailurePlan {
 public:
  // Only this failure, counting calls from now on.
  void arm(const std::string& operation, int nth) {
    // Both maps are emptied so that nth is relative to this moment: after three page saves, arming
    // "wiki.save" 1 fails the fourth.
    armed_.clear();
    counts_.clear();
    also(operation, nth);
  }
  // One more failure, counted from now on.
  void also(const std::string& operation, int nth) {
    // An operation has one planned failure at a time, so a second call with the same name replaces
    // the earlier nth and restarts its count, leaving other operations as they were.
    armed_[operation] = nth;
    counts_[operation] = 0;
  }
  // The counters keep running, which does no harm because arm() and also() set them back to zero
  // before a new nth is compared.
  void disarm() { armed_.clear(); }
  shared::Result<void> check(const std::string& operation) const {
    // Counts the call whether or not a failure is armed. The increment comes first, so the first
    // call is number 1 and an nth of 0 is not reached by counting up from zero.
    const int count = ++counts_[operation];
    const auto found = armed_.find(operation);
    // Equality rather than "at least" makes the failure happen once: with nth 2, call 1 passes,
    // call 2 is refused and call 3 passes again, so code that retries or cleans up after the
    // refusal can succeed.
    if (found != armed_.end() && found->second == count) {
      return std::unexpected(shared::DomainError::infrastructure(operation + " refused by the test"));
    }
    return {};
  }

 private:
  std::map<std::string, int> armed_;
  // Mutable because the repository methods are const and the wrappers hold the plan by const
  // reference, yet each check must advance a count.
  mutable std::map<std::string, int> counts_;
};

// The four ways of writing page text share the "wiki.save" counter, while deletion has its own.
// Reads go straight through uncounted, so an extra lookup does not shift which write fails. Both
// references must outlive the wrapper.
class PlannedWiki final : public knowledge::ConceptWikiRepository {
 public:
  PlannedWiki(const knowledge::ConceptWikiRepository& inner, const FailurePlan& plan) : inner_(inner), plan_(plan) {}
  shared::Result<knowledge::ConceptWikiFileMetadata> save(const knowledge::StoredConceptWiki& page) const override {
    QV_TRY(plan_.check("wiki.save"));
    return inner_.save(page);
  }
  shared::Result<knowledge::ConceptWikiFileMetadata> save_new(const knowledge::StoredConceptWiki& page) const override {
    QV_TRY(plan_.check("wiki.save"));
    return inner_.save_new(page);
  }
  shared::Result<std::optional<knowledge::ConceptWikiFileMetadata>> save_if_unchanged(
      const knowledge::StoredConceptWiki& page, const knowledge::GuardedPageSave& guard) const override {
    // The refusal is an error, distinct from the empty optional that this return type also allows,
    // and it comes before the guard is looked at.
    QV_TRY(plan_.check("wiki.save"));
    return inner_.save_if_unchanged(page, guard);
  }
  shared::Result<void> restore_text(const shared::ConceptId& id, std::string_view text) const override {
    // Restoring a page counts as a save. If a run saves one page and then puts it back,
    // "wiki.save" 2 refuses the restore, which is how a failing clean-up can be tested.
    QV_TRY(plan_.check("wiki.save"));
    return inner_.restore_text(id, text);
  }
  shared::Result<std::optional<knowledge::ConceptWikiPageRead>> find_with_hash(
      const shared::ConceptId& id) const override {
    return inner_.find_with_hash(id);
  }
  shared::Result<std::optional<std::string>> read_text(const shared::ConceptId& id) const override {
    return inner_.read_text(id);
  }
  shared::Result<bool> is_not_a_page(const shared::ConceptId& id) const override { return inner_.is_not_a_page(id); }
  shared::Result<void> delete_by_id(const shared::ConceptId& id) const override {
    QV_TRY(plan_.check("wiki.delete"));
    return inner_.delete_by_id(id);
  }
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_id(const shared::ConceptId& id) const override {
    return inner_.find_by_id(id);
  }
  shared::Result<std::optional<knowledge::StoredConceptWiki>> find_by_file_path(std::string_view path) const override {
    return inner_.find_by_file_path(path);
  }
  shared::Result<std::vector<knowledge::StoredConceptWiki>> search(std::string_view query,
                                                                   std::size_t limit) const override {
    return inner_.search(query, limit);
  }

 private:
  const knowledge::ConceptWikiRepository& inner_;
  const FailurePlan& plan_;
};

// Saving, marking deleted and listing are counted under separate names, so arming one does not
// disturb the others.
class PlannedMetadata final : public knowledge::ConceptMetadataRepository {
 public:
  PlannedMetadata(const knowledge::ConceptMetadataRepository& inner, const FailurePlan& plan)
      : inner_(inner), plan_(plan) {}
  shared::Result<void> save(const knowledge::ConceptMetadataRecord& record) const override {
    QV_TRY(plan_.check("metadata.save"));
    return inner_.save(record);
  }
  shared::Result<std::optional<knowledge::ConceptMetadataRecord>> find_by_id(
      const shared::ConceptId& id) const override {
    return inner_.find_by_id(id);
  }
  shared::Result<void> mark_deleted_by_id(const shared::ConceptId& id, shared::Timestamp at) const override {
    QV_TRY(plan_.check("metadata.mark_deleted"));
    return inner_.mark_deleted_by_id(id, at);
  }
  shared::Result<std::vector<knowledge::ConceptMetadataRecord>> list_all() const override {
    // A read that is counted, which lets a test fail the listing itself and not just the writes.
    QV_TRY(plan_.check("metadata.list_all"));
    return inner_.list_all();
  }
  shared::Result<std::vector<knowledge::DescendantConcept>> find_descendants(const shared::ConceptId& id,
                                                                             std::uint32_t depth) const override {
    return inner_.find_descendants(id, depth);
  }

 private:
  const knowledge::ConceptMetadataRepository& inner_;
  const FailurePlan& plan_;
};

// Saving, removing and looking up by id can be made to fail; the other calls are forwarded without
// touching the plan.
class PlannedRelationships final : public knowledge::ConceptRelationshipRepository {
 public:
  PlannedRelationships(const knowledge::ConceptRelationshipRepository& inner, const FailurePlan& plan)
      : inner_(inner), plan_(plan) {}
  shared::Result<void> save(const knowledge::ConceptRelationship& relationship) const override {
    QV_TRY(plan_.check("relationships.save"));
    return inner_.save(relationship);
  }
  shared::Result<std::optional<knowledge::ConceptRelationship>> find_by_id(
      const knowledge::ConceptRelationshipId& id) const override {
    // Counted although it is a read, so each lookup by id advances this number, including lookups
    // made while undoing earlier work.
    QV_TRY(plan_.check("relationships.find_by_id"));
    return inner_.find_by_id(id);
  }
  shared::Result<std::vector<knowledge::ConceptRelationship>> find_for_concept(
      const shared::ConceptId& id) const override {
    return inner_.find_for_concept(id);
  }
  shared::Result<std::vector<knowledge::ConceptRelationship>> list_all() const override { return inner_.list_all(); }
  shared::Result<std::vector<knowledge::ConceptRelationship>> find_duplicate_candidates() const override {
    return inner_.find_duplicate_candidates();
  }
  shared::Result<bool> has_narrower_path(const shared::ConceptId& a, const shared::ConceptId& b) const override {
    return inner_.has_narrower_path(a, b);
  }
  shared::Result<void> remove(const knowledge::ConceptRelationshipId& id) const override {
    QV_TRY(plan_.check("relationships.remove"));
    return inner_.remove(id);
  }
  shared::Result<void> rewrite_endpoint(const shared::ConceptId& a, const shared::ConceptId& b) const override {
    return inner_.rewrite_endpoint(a, b);
  }

 private:
  const knowledge::ConceptRelationshipRepository& inner_;
  const FailurePlan& plan_;
};

// Saving is the one counted operation here. New annotations and updates to existing ones both go
// through save(), so they share the count.
class PlannedAnnotations final : public knowledge::AnnotationRepository {
 public:
  PlannedAnnotations(const knowledge::AnnotationRepository& inner, const FailurePlan& plan)
      : inner_(inner), plan_(plan) {}
  shared::Result<knowledge::AnnotationRecord> save(const knowledge::AnnotationRecord& record) const override {
    QV_TRY(plan_.check("annotations.save"));
    return inner_.save(record);
  }
  shared::Result<std::vector<knowledge::AnnotationRecord>> list_by_concept(const shared::ConceptId& id) const override {
    return inner_.list_by_concept(id);
  }
  shared::Result<std::vector<knowledge::AnnotationRecord>> list_pending(const shared::ConceptId& id) const override {
    return inner_.list_pending(id);
  }
  shared::Result<std::vector<knowledge::AnnotationRecord>> list_pending_of(
      const std::vector<shared::ConceptId>& ids) const override {
    return inner_.list_pending_of(ids);
  }

 private:
  const knowledge::AnnotationRepository& inner_;
  const FailurePlan& plan_;
};

// Records each use of a concept; fails on the planned call.
class PlannedScoring final : public knowledge::ScoringEventRecorder {
 public:
  explicit PlannedScoring(const FailurePlan& plan) : plan_(plan) {}
  shared::Result<void> update_scoring_event_in_transaction(shared::sqlite::Connection&, const shared::ConceptId& id,
                                                           knowledge::ConceptReferenceEvent event,
                                                           shared::Timestamp) const override {
    // The check precedes the recording, so a refused call leaves no entry in events.
    QV_TRY(plan_.check("scoring.update"));
    // The connection and the time are ignored and nothing is written to the database, so rolling
    // back a transaction does not remove the entry.
    events.emplace_back(id.as_str(), event);
    return {};
  }
  // Kept in call order and added up over the runs of one test. Mutable because the recorder
  // interface is const.
  mutable std::vector<std::pair<std::string, knowledge::ConceptReferenceEvent>> events;

 private:
  const FailurePlan& plan_;
};

// Forwards to a provider the fixture keeps, so a run can own its provider.
class ForwardingProvider final : public llm::LlmProvider {
 public:
  // Holds a reference, not ownership: destroying this object at the end of a run leaves the inner
  // provider and its state for the test to inspect.
  explicit ForwardingProvider(llm::LlmProvider& inner) : inner_(inner) {}
  llm::LlmProviderKind provider_kind() const override { return inner_.provider_kind(); }
  llm::LlmResult<llm::ExtractConceptsResponse> extract(const llm::ExtractConceptsRequest& request) override {
    return inner_.extract(request);
  }
  llm::LlmResult<llm::SummarizeTextResponse> summarize(const llm::SummarizeTextRequest& request) override {
    return inner_.summarize(request);
  }
  llm::LlmResult<llm::RespondResponse> respond(const llm::RespondRequest& request) override {
    return inner_.respond(request);
  }

 private:
  llm::LlmProvider& inner_;
};

// Everything an extraction can change, in a comparable form.
struct WorkspaceSnapshot {
  // Maps a file name to the full text, so a changed character shows up as well as an added or
  // missing page.
  std::map<std::string, std::string> wiki_files;
  std::vector<std::string> active_rows;
  // Holds ids alone: equality notices a relationship that appears or vanishes, not a changed
  // column in one that stays.
  std::vector<std::string> relationships;
  // Holds id and status, so an annotation that leaves the pending state makes two snapshots
  // differ.
  std::vector<std::string> annotations;
  friend bool operator==(const WorkspaceSnapshot&, const WorkspaceSnapshot&) = default;
};

// For ids known to be valid: the result is unwrapped without a check, so a rejected id has no
// value to return.
inline shared::ConceptId concept_id(std::string_view text) {
  return shared::ConceptId::try_new(text).value();
}

// Members are protected so that the classes TEST_F derives from this one can reach the stores, the
// plan and the provider directly.
class ExtractionWorkspace : public ::testing::Test {
 protected:
  ExtractionWorkspace()
      : database_(shared::AppDatabase::initialize(dir_ / ".system/quorvellin.db").value()),
        files_(dir_.path()),
        journal_(dir_.path()),
        imported_(dir_.path()),
        snapshots_(dir_.path()),
        data_sources_(database_),
        metadata_store_(database_),
        relationship_store_(database_),
        annotation_store_(database_),
        aliases_(database_),
        prompt_concepts_(database_),
        wiki_(files_, plan_),
        metadata_(metadata_store_, plan_),
        relationships_(relationship_store_, plan_),
        annotations_(annotation_store_, plan_),
        scoring_(plan_) {
    // The wiki directory must exist even before a page does, because snapshot() iterates over it
    // and directory_iterator throws on a missing path.
    std::filesystem::create_directories(dir_ / "notes");
    std::filesystem::create_directories(dir_ / "wiki");
  }

  // Hands out the wrapped versions of four repositories. Aliases and prompt concepts are passed
  // bare, so no planned failure applies to them.
  ExtractionRepositories repositories() const {
    return {wiki_, metadata_, annotations_, relationships_, aliases_, prompt_concepts_};
  }
  PendingSourceReaders readers() const { return {journal_, imported_, snapshots_, dir_.path()}; }

  // A journal note at "notes/{id}.md" with its pending data source record.
  ingest::DataSourceRecord add_note(const std::string& id, const std::string& body,
                                    shared::Timestamp at = shared::Timestamp::from_unix_seconds(1'700'000'000)) {
    auto entry = ingest::StoredJournalEntry::try_new_with_policy_state(shared::SourceId::from_string(id), "Note " + id,
                                                                       body, ingest::PipelinePolicyState::Normal,
                                                                       ingest::PipelinePolicy::Normal, at, at)
                     .value();
    // The page is written first because the record needs the path that the journal repository
    // returns.
    const std::string path = journal_.save(entry).value();
    ingest::DataSourceRecord record;
    record.source_id = shared::SourceId::from_string(id);
    record.source_type = ingest::DataSourceType::JournalEntry;
    record.pipeline_policy_state = ingest::PipelinePolicyState::Normal;
    record.pipeline_policy = ingest::PipelinePolicy::Normal;
    // Hash and length come from the entry, not from the body argument, so the record describes the
    // text as the entry holds it.
    record.content_hash = shared::sha256_hex(entry.body()).value();
    record.file_path = path;
    record.title = entry.title();
    record.char_count = static_cast<std::int64_t>(entry.body().size());
    record.created_at = at;
    record.updated_at = at;
    // EXPECT rather than ASSERT, since ASSERT can be used only in functions that return void.
    EXPECT_TRUE(data_sources_.save(record).has_value());
    return record;
  }

  // Writes the page and its metadata row from the same object so that the two agree. The bare
  // stores are used, so a failure already armed neither hits this setup nor advances its count.
  // The fixed time lies before those of the annotations and default notes.
  void add_concept(std::string_view id, std::string name, knowledge::ConceptLevel level, std::string body) {
    const auto when = shared::Timestamp::from_unix_seconds(1'690'000'000);
    auto page = knowledge::StoredConceptWiki::try_new_with_level(concept_id(id), std::move(name), level, std::nullopt,
                                                                 "Medium", {}, body, when, when)
                    .value();
    // A failed ASSERT leaves this helper only; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_TRUE(files_.save(page).has_value());
    ASSERT_TRUE(metadata_store_.save(page.to_metadata_record()).has_value());
  }

  std::int64_t add_pending_annotation(std::string_view id, std::string text) {
    // The id is left empty for the store to assign, and the caller gets the assigned one back.
    knowledge::AnnotationRecord record{std::nullopt,
                                       concept_id(id),
                                       std::move(text),
                                       knowledge::AnnotationStatus::Pending,
                                       shared::Timestamp::from_unix_seconds(1'695'000'000),
                                       std::nullopt};
    return annotation_store_.save(record).value().id.value();
  }

  // Inserts just the alias row; the pages and metadata of the two concepts are not touched here,
  // so a test must add those it needs.
  void exec_alias(std::string_view alias, std::string_view canonical) {
    auto connection = database_.connection().value();
    const auto sql = "INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES ('" + std::string(alias) +
                     "', '" + std::string(canonical) + "', '2025-01-01T00:00:00+00:00')";
    ASSERT_TRUE(connection->execute_batch(sql).has_value());
  }

  // Reads the record afresh from the database, so it shows what a run has changed. The first
  // value() unwraps the result and the second the optional, so the id must have been added before.
  ingest::DataSourceRecord source(const std::string& id) const {
    return data_sources_.find_by_id(shared::SourceId::from_string(id)).value().value();
  }

  // Built anew for each run from the fixture's current settings. Both callbacks capture this, so
  // the services must not outlive the fixture.
  ConceptExtractionRunServices services() {
    return ConceptExtractionRunServices{
        data_sources_,
        readers(),
        repositories(),
        database_,
        ExtractionSchemaPolicy{std::string("policy text"), custom_headings_},
        [this]() -> shared::Result<LoadedConceptExtractionRuntime> {
          // Looked up when the runtime is loaded, not when the services are built, so a test sets
          // runtime_error_ to make loading fail.
          if (runtime_error_) return std::unexpected(*runtime_error_);
          LoadedConceptExtractionRuntime runtime;
          // The runtime owns its provider and scoring through unique_ptr, so it gets thin
          // forwarders while the script and the recorded events stay in the fixture.
          runtime.provider = std::make_unique<ForwardingProvider>(provider_);
          runtime.locale = llm::LlmLocale::En;
          runtime.scoring = std::make_unique<ForwardingScoring>(scoring_);
          return runtime;
        },
        [this](shared::sqlite::Connection& connection, const shared::SourceId& id, std::string_view hash,
               shared::Timestamp at) -> shared::Result<void> {
          // Lets a test refuse the step that marks the source processed, before the database is
          // touched.
          QV_TRY(plan_.check("source.mark_processed"));
          // Uses the connection passed in rather than a new one from database_, so the mark takes
          // part in a transaction open on that connection.
          return ingest::mark_processed_with_connection(connection, id, hash, at);
        },
    };
  }

  // The default time is 100 seconds after the default time of add_note(). Counts in the plan are
  // not reset here: with "wiki.save" 2 armed and one save in the first run, the first save of the
  // second run fails.
  shared::Result<ingest::RunConceptExtractionForSourceResponse> run(
      const std::string& id, ingest::DataSourceUpdateTrigger trigger = ingest::DataSourceUpdateTrigger::Explicit,
      shared::Timestamp now = shared::Timestamp::from_unix_seconds(1'700'000'100)) {
    return run_concept_extraction_for_source_with_services({id, trigger}, services(), now);
  }

  WorkspaceSnapshot snapshot() const {
    WorkspaceSnapshot shot;
    // The iteration order is unspecified, but the map sorts by file name, so equal directories
    // give equal snapshots.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "wiki")) {
      std::ifstream in(entry.path());
      std::ostringstream text;
      text << in.rdbuf();
      shot.wiki_files[entry.path().filename().string()] = text.str();
    }
    // Rows marked deleted are left out, so a concept that was created and then marked deleted
    // compares the same as one that never existed. In SQL, || yields NULL if an operand is NULL,
    // so a nullable column added here would need COALESCE.
    shot.active_rows = rows(
        "SELECT concept_id || '|' || name || '|' || level || '|' || surprise FROM concepts WHERE deleted_at IS NULL "
        "ORDER BY concept_id");
    // ORDER BY matters in these queries because the vectors are compared element by element.
    shot.relationships = rows("SELECT id FROM concept_relationships ORDER BY id");
    shot.annotations = rows("SELECT id || '|' || status FROM annotations ORDER BY id");
    return shot;
  }

  // Reads column 0 alone, so a query that needs several columns must join them into one string, as
  // snapshot() does.
  std::vector<std::string> rows(const char* sql) const {
    // Declared before the statement so that it is destroyed after it; the statement needs its
    // connection for as long as it steps.
    auto connection = database_.connection().value();
    auto statement = connection->prepare(sql).value();
    std::vector<std::string> out;
    while (statement.step().value()) out.push_back(statement.column_text(0));
    return out;
  }

  // Lets the runtime own a recorder while scoring_ keeps the events after the run has ended.
  class ForwardingScoring final : public knowledge::ScoringEventRecorder {
   public:
    explicit ForwardingScoring(const knowledge::ScoringEventRecorder& inner) : inner_(inner) {}
    shared::Result<void> update_scoring_event_in_transaction(shared::sqlite::Connection& connection,
                                                             const shared::ConceptId& id,
                                                             knowledge::ConceptReferenceEvent event,
                                                             shared::Timestamp at) const override {
      return inner_.update_scoring_event_in_transaction(connection, id, event, at);
    }

   private:
    const knowledge::ScoringEventRecorder& inner_;
  };

  // Declaration order is construction order: the directory comes before the database and file
  // repositories that use its path, and members are destroyed in reverse, so the directory goes
  // last.
  qv::test::TempDir dir_;
  shared::AppDatabase database_;
  // Declared ahead of the wrappers, which keep a reference to it.
  FailurePlan plan_;
  workspace::MarkdownConceptWikiRepository files_;
  workspace::MarkdownJournalEntryRepository journal_;
  workspace::MarkdownImportedFileRepository imported_;
  workspace::MarkdownWebSnapshotRepository snapshots_;
  ingest::SqliteDataSourceRepository data_sources_;
  knowledge::SqliteConceptMetadataRepository metadata_store_;
  knowledge::SqliteConceptRelationshipRepository relationship_store_;
  knowledge::SqliteAnnotationRepository annotation_store_;
  knowledge::SqliteConceptAliasRepository aliases_;
  knowledge::SqlitePromptConceptCatalog prompt_concepts_;
  // The wrappers follow the bare stores they refer to, so that each reference points to a finished
  // object and stays good until the wrapper is gone.
  PlannedWiki wiki_;
  PlannedMetadata metadata_;
  PlannedRelationships relationships_;
  PlannedAnnotations annotations_;
  PlannedScoring scoring_;
  qv::test::ScriptedExtractionProvider provider_;
  // Passed to the schema policy each time services() is called, so set it before run().
  std::vector<std::string> custom_headings_;
  // Empty means that the runtime loads normally. Once set, it applies to later runs too until it
  // is reset.
  std::optional<shared::DomainError> runtime_error_;
};

}  // namespace qv::extraction::test
