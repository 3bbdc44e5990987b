/*
 * Gives each test a temporary directory with the database under .system and the pages under wiki,
 * and short ways to write and read both. A concept is saved as a page and as a metadata row, and a
 * seeded handoff takes its base from the two, so a concept has to exist before a handoff is seeded
 * on it. worker_runtime builds repositories of its own over the same directory and database, which
 * lets a test check through the fixture's members what a worker wrote. The helpers unwrap results
 * with value(), so a broken set-up stops the test at once.
 */
#pragma once

// A workspace for the revision tests: a real database and real wiki pages with
// two concepts, helpers to seed threads in any state, and a scripted responder.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/application/apply_revision_request_handoff.hpp"
#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "revision/application/revision_intent_guard.hpp"
#include "revision/application/revision_request_processor.hpp"
#include "revision/infrastructure/sqlite_revision_request_repository.hpp"
#include "revision/infrastructure/sqlite_revision_request_store.hpp"
#include "scoring/application/transaction_score_updater.hpp"
#include "scoring/domain/concept_score.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::revision::test {

inline shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}
inline shared::ConceptId cid(std::string_view text) {
  return shared::ConceptId::try_new(text).value();
}

// kRevisedBody keeps these three headings and changes only the line under Definition. It can
// therefore pass as a valid revision and is still unequal to kBody, which is how tests see that a
// page changed.
inline constexpr const char* kBody = "## Definition\nReview at growing intervals.\n\n## Evidence\n\n## History\n";
inline constexpr const char* kRevisedBody =
    "## Definition\nReview at growing intervals, timed to forgetting.\n\n## Evidence\n\n## History\n";

inline scoring::ScoringParameters scoring_parameters() {
  return scoring::ScoringParameters::from_settings(0.5, 0.6, 0.3).value();
}

// A worker's runtime as the program builds it, answering from the responder.
inline RevisionWorkerRuntime worker_runtime(std::unique_ptr<RevisionRequestResponder> responder,
                                            const std::filesystem::path& root, const shared::AppDatabase& database) {
  // The service is built from *metadata and *wiki, so these come first. Moving the unique_ptrs
  // into the runtime moves only the pointers; the objects keep their addresses, and references to
  // them stay valid.
  auto wiki = std::make_unique<workspace::MarkdownConceptWikiRepository>(root);
  auto metadata = std::make_unique<knowledge::SqliteConceptMetadataRepository>(database);
  auto knowledge = std::make_unique<knowledge::KnowledgeRevisionService>(*metadata, *wiki);
  // The values are matched by position, so their order has to follow that of the runtime type.
  return RevisionWorkerRuntime{std::move(responder),
                               std::move(wiki),
                               scoring_parameters(),
                               llm::LlmLocale::En,
                               std::move(metadata),
                               std::move(knowledge),
                               std::make_unique<scoring::TransactionScoreUpdater>()};
}

class RevisionWorkspace : public ::testing::Test {
 protected:
  RevisionWorkspace()
      : database_(shared::AppDatabase::initialize(dir_ / ".system/quorvellin.db").value()),
        wiki_(dir_.path()),
        metadata_(database_),
        repository_(database_) {
    std::filesystem::create_directories(dir_ / "wiki");
    add_concept("spaced-repetition", "Spaced Repetition", kBody);
    add_concept("flashcards", "Flashcards", "## Definition\nCards with prompts.\n");
  }

  // Saving an id that exists replaces the concept, which tests use to reset a page between cases.
  // ASSERT needs a void function and returns from this one only, so the caller carries on after a
  // failure.
  void add_concept(std::string_view id, std::string name, std::string body) {
    const auto page = knowledge::StoredConceptWiki::try_new_with_level(
                          cid(id), std::move(name), knowledge::ConceptLevel::Idea, std::nullopt, "Medium", {},
                          std::move(body), at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z"))
                          .value();
    // The page and the row come from one object, so their fields agree; the row's updated_at later
    // becomes part of a handoff's base.
    ASSERT_TRUE(wiki_.save(page).has_value());
    ASSERT_TRUE(metadata_.save(page.to_metadata_record()).has_value());
  }

  void exec(const std::string& sql) {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection->execute_batch(sql).has_value()) << sql;
  }

  // Reads the first column of the first row, so the query must yield a row, as SELECT COUNT(*)
  // does even on an empty table.
  std::int64_t count(const std::string& sql) {
    auto connection = database_.connection().value();
    auto statement = connection->prepare(sql).value();
    EXPECT_TRUE(statement.step().value()) << sql;
    return statement.column_int64(0);
  }

  // A stored thread in the given state with one user message; a pending handoff
  // in the given handoff status when asked for.
  std::int64_t seed_thread(RevisionRequestStatus status, std::optional<RevisionHandoffStatus> handoff = std::nullopt,
                           std::string message = "Please sharpen the definition.",
                           std::string_view concept_id = "spaced-repetition") {
    const auto created = at("2025-03-01T10:00:00Z");
    auto thread = RevisionRequestThread::create(cid(concept_id), created);
    // With a handoff the thread is first stored as AwaitingLlm, whatever status was asked for,
    // because the save below names that status as the thread's own; the wanted one is then written
    // by SQL. Without a handoff the status is stored directly.
    thread.status = handoff ? RevisionRequestStatus::AwaitingLlm : status;
    const auto first = RevisionRequestMessage::user(message, created).value();
    const auto stored = repository_.create_thread(thread, first).value();
    if (!handoff) return *stored.id;
    auto proposed = pending_handoff(*stored.id, cid(concept_id), "Sharpened the definition", "The user asked",
                                    kRevisedBody, RevisionHandoffProposedBy::Assistant, created)
                        .value();
    // Overwriting the status lets a test begin with a handoff that is already Applying or Applied
    // without running an apply.
    proposed.status = *handoff;
    // Taken from the page as it stands now; a test that wants another base has to save the page
    // before it seeds.
    proposed.base = base_of(concept_id);
    const auto saved =
        repository_.save_thread_and_create_handoff(stored, RevisionRequestStatus::AwaitingLlm, created, proposed);
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    if (status != RevisionRequestStatus::AwaitingLlm) {
      exec("UPDATE revision_request_threads SET status = '" + std::string(as_str(status)) +
           "' WHERE id = " + std::to_string(*stored.id));
    }
    return *stored.id;
  }

  // The page as a model is shown it now.
  RevisionHandoffBase base_of(std::string_view concept_id) const {
    // Body and hash come from one read, so they describe the same text. The first value() opens
    // the result and the second the optional inside it, so a missing page or row throws.
    const auto read = wiki_.find_with_hash(cid(concept_id)).value().value();
    return RevisionHandoffBase{read.page.body(), read.content_hash,
                               metadata_.find_by_id(cid(concept_id)).value().value().updated_at};
  }

  RevisionRequestThread thread(std::int64_t id) const { return repository_.find_thread(id).value().value(); }
  RevisionRequestHandoff handoff(std::int64_t id) const { return repository_.find_handoff(id).value().value(); }
  std::string page_body(std::string_view id) const { return wiki_.find_by_id(cid(id)).value().value().body(); }

  // The order of declaration matters: the database path is built from dir_, and the repositories
  // are built on database_. Destruction runs the other way, so the database is closed before dir_
  // goes.
  qv::test::TempDir dir_;
  shared::AppDatabase database_;
  workspace::MarkdownConceptWikiRepository wiki_;
  knowledge::SqliteConceptMetadataRepository metadata_;
  SqliteRevisionRequestRepository repository_;
  // Shared, because spawning a worker takes the pointer itself, while direct calls take a
  // reference to the factory.
  std::shared_ptr<const RevisionRequestStoreFactory> stores_ = std::make_shared<SqliteRevisionRequestStoreFactory>();
  const scoring::TransactionScoreUpdater score_updater_;
};

// Answers from a script, in order; records what it was asked.
class ScriptedResponder final : public RevisionRequestResponder {
 public:
  void answer(shared::Result<RevisionRequestResponse> response) { script_.push_back(std::move(response)); }
  shared::Result<RevisionRequestResponse> respond(const RevisionRequestThread& thread,
                                                  const std::vector<StoredRevisionRequestMessage>& messages,
                                                  const RevisionRequestConceptSnapshot& snapshot) override {
    asked_threads.push_back(thread);
    asked_messages.push_back(messages);
    asked_snapshots.push_back(snapshot);
    // Running out of answers is an error and not a wait, so an unplanned model call shows up as a
    // failed thread. The call has been recorded by then and still counts in asked_threads.
    if (script_.empty()) return std::unexpected(shared::DomainError::infrastructure("no scripted answer"));
    // Moved out first, since pop_front destroys the slot.
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::vector<RevisionRequestThread> asked_threads;
  std::vector<std::vector<StoredRevisionRequestMessage>> asked_messages;
  std::vector<RevisionRequestConceptSnapshot> asked_snapshots;

 private:
  std::deque<shared::Result<RevisionRequestResponse>> script_;
};

// Attributed to User, while the handoffs that seed_thread stores are attributed to Assistant.
inline RevisionProposal proposal(std::string body = kRevisedBody) {
  return RevisionProposal{"Sharpened the definition", "The user asked", std::move(body),
                          RevisionHandoffProposedBy::User};
}

}  // namespace qv::revision::test
