/*
 * Checks the choice of concepts to resurface, first stage by stage and then as a whole. Stored
 * rows become metadata with coarse buckets, candidates are sorted by priority and packed under a
 * token budget, a selector picks from the pack, and its answer is filtered against that same pack.
 * The fixture tests run evaluate_resurface on a test database with a scripted selector, so they
 * cover how the stages are joined and how selector errors are reported. Times are measured from
 * the fixed kNow, which keeps ages exact.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "knowledge/infrastructure/sqlite_concept_relationship_repository.hpp"
#include "resurfacing/application/evaluate_resurface.hpp"
#include "scoring/infrastructure/sqlite_reference_log_repository.hpp"
#include "scoring/scoring_fixture.hpp"

namespace qv::resurfacing {
namespace {

// A fixed clock: the boundary cases below are only an hour or a day apart and would drift with the
// real time.
const auto kNow = shared::Timestamp::parse_rfc3339("2026-03-31T12:00:00Z").value();

knowledge::ConceptMetadataRecord concept_row(const std::string& id) {
  return knowledge::ConceptMetadataRecord{.concept_id = shared::ConceptId::try_new(id).value(),
                                          .name = "Name of " + id,
                                          .level = knowledge::ConceptLevel::Idea,
                                          .description = std::nullopt,
                                          .tags = {},
                                          .surprise = "Low",
                                          .surprise_overridden = false,
                                          .created_at = kNow,
                                          .updated_at = kNow,
                                          .deleted_at = std::nullopt};
}

scoring::ReferenceLogRecord log_at(const std::string& id, scoring::ReferenceEventType type, shared::Timestamp at) {
  return scoring::ReferenceLogRecord{std::nullopt, shared::ConceptId::try_new(id).value(), type, 1.0, at};
}

// Only these three fields are set; the others keep their defaults.
scoring::ConceptScoreRecord score_row(const std::string& id, double storage, bool core) {
  scoring::ConceptScoreRecord row;
  row.concept_id = id;
  row.storage_strength = storage;
  row.is_core = core;
  return row;
}

// Storage is low below 0.3, medium from 0.3 and high at 0.8, with "empty" kept for a concept
// without a score. Retrieval is low when negative, medium at 0.0 and high at 1.0. A last view is
// recent up to 6 days, stale from 7 and old at 30. Each limit belongs to the upper bucket.
TEST(ResurfaceCandidateMetadata, BucketsAndBoundaries) {
  using std::chrono::hours;
  struct Case {
    const char* name;
    // Absent means that no score row is passed at all, which is not the same as a strength of
    // zero.
    std::optional<double> storage;
    std::optional<double> retrieval;
    std::vector<scoring::ReferenceLogRecord> logs;
    const char* storage_bucket;
    const char* retrieval_bucket;
    const char* viewed_bucket;
    std::optional<std::int64_t> days;
  };
  const auto viewed = [](shared::Timestamp at) { return log_at("c1", scoring::ReferenceEventType::Viewed, at); };
  // Ages are whole days, rounded down: 24 * 7 - 1 = 167 hours is 6 days and still recent. A view
  // 48 hours ahead gives 0, not -2. With views 40 and 8 days old the answer is 8, and the mention
  // an hour ago changes nothing.
  const std::vector<Case> cases = {
      {"no score, no logs", std::nullopt, std::nullopt, {}, "empty", "none", "never", std::nullopt},
      {"storage just below 0.3", 0.29, -0.1, {}, "low", "low", "never", std::nullopt},
      {"storage exactly 0.3, retrieval 0.0", 0.3, 0.0, {}, "medium", "medium", "never", std::nullopt},
      {"storage exactly 0.8, retrieval 1.0", 0.8, 1.0, {}, "high", "high", "never", std::nullopt},
      {"viewed 6 days ago", 0.5, 0.2, {viewed(kNow - hours(24 * 6))}, "medium", "medium", "recent", 6},
      {"viewed 7 days ago", 0.5, 0.2, {viewed(kNow - hours(24 * 7))}, "medium", "medium", "stale", 7},
      {"viewed 30 days ago", 0.5, 0.2, {viewed(kNow - hours(24 * 30))}, "medium", "medium", "old", 30},
      {"days are truncated", 0.5, 0.2, {viewed(kNow - hours(24 * 7 - 1))}, "medium", "medium", "recent", 6},
      {"the latest view counts, other events do not",
       0.5,
       0.2,
       {viewed(kNow - hours(24 * 40)), viewed(kNow - hours(24 * 8)),
        log_at("c1", scoring::ReferenceEventType::Mentioned, kNow - hours(1))},
       "medium",
       "medium",
       "stale",
       8},
      {"a view in the future counts as today", 0.5, 0.2, {viewed(kNow + hours(48))}, "medium", "medium", "recent", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<scoring::ConceptScoreRecord> score;
    if (c.storage) score = score_row("c1", *c.storage, false);
    // Retrieval strength is passed in beside the score and the logs, so the test can set it
    // without working out logs that would produce it.
    const auto metadata = candidate_metadata(concept_row("c1"), score, c.logs, c.retrieval, {}, kNow).value();
    EXPECT_EQ(as_str(metadata.entry.storage), c.storage_bucket);
    EXPECT_EQ(as_str(metadata.entry.retrieval), c.retrieval_bucket);
    EXPECT_EQ(as_str(metadata.entry.last_viewed), c.viewed_bucket);
    EXPECT_EQ(metadata.days_since_last_view, c.days);
  }
}

// Sets the fields that the priority order depends on; name repeats the id to keep the token cost
// easy to work out.
CandidateMetadata candidate(const std::string& id, std::optional<std::int64_t> days, StrengthBucket storage, bool core,
                            SurpriseBucket surprise) {
  CandidateMetadata c;
  c.days_since_last_view = days;
  c.entry.concept_id = id;
  c.entry.name = id;
  c.entry.level = "Idea";
  c.entry.storage = storage;
  c.entry.core = core;
  c.entry.surprise = surprise;
  return c;
}

TEST(ResurfacePacking, PriorityOrderCostAndBudget) {
  using S = StrengthBucket;
  using P = SurpriseBucket;
  // Each candidate differs from the one before it in one key only, so a key
  // compared in the wrong direction or order moves it.
  std::vector<CandidateMetadata> candidates = {
      candidate("a", 0, S::High, true, P::High),    // viewed recently: last
      candidate("b", 7, S::High, true, P::High),    // 7..29 days
      candidate("c", 30, S::Empty, false, P::Low),  // 30 days or more beats stronger
      candidate("d", std::nullopt, S::Low, true, P::High),
      candidate("e", std::nullopt, S::Medium, false, P::Low),
      candidate("f", std::nullopt, S::Medium, true, P::Low),
      candidate("g", std::nullopt, S::Medium, true, P::Medium),
      candidate("h", std::nullopt, S::Medium, true, P::Medium),  // larger id first
  };
  // The input is the exact reverse of the expected order and the sort is stable, so a comparison
  // that overlooks a key leaves that pair in its input order and fails. Reading upwards, e beats d
  // on storage although d is core and more surprising, f beats e on core, g beats f on surprise,
  // and h beats g on id alone.
  std::stable_sort(candidates.begin(), candidates.end(), compare_candidate_budget_priority);
  std::string order;
  for (const auto& c : candidates) order += c.entry.concept_id;
  EXPECT_EQ(order, "hgfedcba");

  ResurfaceMetadataPackEntry entry;
  entry.concept_id = "0123456789";
  entry.name = "abcdefghij";
  entry.level = "Idea";
  // The cost is the character count plus a fixed 48, divided by 4: id 10, name 10 and level 4 make
  // 24, and (24 + 48) / 4 = 18.
  EXPECT_EQ(entry_token_cost(entry), 18u);
  entry.tags = {"ab"};
  entry.relationship_hints = {"broader: x"};
  // The tag adds 2 and the hint "broader: x" adds 10, so the sum is 84 / 4 = 21.
  EXPECT_EQ(entry_token_cost(entry), (24u + 2 + 10 + 48) / 4);

  // An oversized entry is skipped and a later small one still packed.
  auto big = candidate("big", std::nullopt, S::High, true, P::High);
  // This entry alone costs (3 + 3 + 4 + 5000 + 48) / 4 = 1264 tokens, which has to be more than
  // the whole budget for the case to work.
  big.entry.description = std::string(5000, 'x');
  auto small = candidate("small", std::nullopt, S::Low, false, P::Low);
  const auto pack = pack_under_budget({big, small}, kResurfaceTokenBudget);
  ASSERT_EQ(pack.entries.size(), 1u);
  EXPECT_EQ(pack.entries[0].concept_id, "small");
  // Trimmed reports that something was left out, even though the rest fitted.
  EXPECT_TRUE(pack.trimmed);
  EXPECT_FALSE(pack_under_budget({small}, kResurfaceTokenBudget).trimmed);
  // Exactly at the budget still fits.
  EXPECT_EQ(pack_under_budget({small}, entry_token_cost(small.entry)).entries.size(), 1u);
}

// Name and description are derived from the id, so a test can tell that accepted candidates take
// them from the right pack entry.
std::vector<ResurfaceMetadataPackEntry> pack_of(std::initializer_list<const char*> ids) {
  std::vector<ResurfaceMetadataPackEntry> pack;
  for (const auto* id : ids) {
    ResurfaceMetadataPackEntry entry;
    entry.concept_id = id;
    entry.name = std::string("Name ") + id;
    entry.level = "Theme";
    entry.description = "about " + std::string(id);
    entry.tags = {"t"};
    pack.push_back(entry);
  }
  return pack;
}

// The selector's answer is not taken at its word: an entry needs an id from the pack, a reason
// that is not blank and a finite confidence of at least 0.2. At most five are kept.
TEST(ResurfaceAnswerFilter, KeepsOnlyValidPackedCandidates) {
  const auto pack = pack_of({"a", "b", "c", "d", "e", "f", "g"});
  struct Case {
    const char* name;
    std::vector<RawResurfaceCandidate> answer;
    std::vector<std::string> ids;
  };
  // Results follow the order of the answer, not of the pack, as the case with seven entries shows:
  // g to c remain, b and a are dropped. An id counts as used only once an entry for it has been
  // accepted, so a rejected entry leaves room for a later valid one.
  const std::vector<Case> cases = {
      {"confidence 0.19 dropped, 0.2 kept", {{"a", "r", 0.19}, {"b", "r", 0.2}}, {"b"}},
      {"not finite dropped", {{"a", "r", std::nan("")}, {"b", "r", INFINITY}}, {}},
      {"id outside the pack dropped", {{"zz", "r", 0.9}, {"a", "r", 0.9}}, {"a"}},
      {"repeat dropped", {{"a", "r", 0.9}, {"a", "again", 0.9}}, {"a"}},
      {"blank reason dropped and does not block a later one", {{"a", "  \n", 0.9}, {"a", "r", 0.5}}, {"a"}},
      {"low confidence does not block a later one", {{"a", "r", 0.1}, {"a", "r", 0.5}}, {"a"}},
      {"seven valid give the first five",
       {{"g", "r", 0.9},
        {"f", "r", 0.9},
        {"e", "r", 0.9},
        {"d", "r", 0.9},
        {"c", "r", 0.9},
        {"b", "r", 0.9},
        {"a", "r", 0.9}},
       {"g", "f", "e", "d", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& accepted : filter_selector_answer(c.answer, pack)) ids.push_back(accepted.concept_id);
    EXPECT_EQ(ids, c.ids);
  }

  // The reason is trimmed before it is cut to 180; cutting first would let the two leading spaces
  // use up part of the limit and leave 178 letters. A confidence of 1.7 is lowered to 1.0 instead
  // of being dropped.
  const auto accepted =
      filter_selector_answer({{"b", "  " + std::string(250, 'x') + "  ", 1.7}, {"c", " é ", 0.5}}, pack);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].reason, std::string(180, 'x'));
  EXPECT_EQ(accepted[0].confidence, 1.0);
  EXPECT_EQ(accepted[0].name, "Name b");
  EXPECT_EQ(accepted[0].description, "about b");
  EXPECT_EQ(accepted[0].tags, std::vector<std::string>{"t"});
  EXPECT_EQ(accepted[1].reason, "é");
  // Characters, not bytes, are cut.
  std::string accents;
  // Each é takes two bytes in UTF-8, so 180 kept characters make 360 bytes. A cut at 180 bytes
  // would keep only 90.
  for (int i = 0; i < 200; ++i) accents += "\u00e9";
  const auto wide = filter_selector_answer({{"a", accents, 0.5}}, pack);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].reason.size(), 360u);
}

// A selector that records its request and answers as scripted.
class ScriptedSelector final : public ResurfaceRelevanceSelector {
 public:
  explicit ScriptedSelector(SelectionResult<ResurfaceRelevanceResponse> answer) : answer_(std::move(answer)) {}
  SelectionResult<ResurfaceRelevanceResponse> select(const ResurfaceRelevanceRequest& request) override {
    requests.push_back(request);
    return answer_;
  }
  // Left public so that a test can check both what was asked and, when empty, that the selector
  // was not asked at all.
  std::vector<ResurfaceRelevanceRequest> requests;

 private:
  SelectionResult<ResurfaceRelevanceResponse> answer_;
};

// googletest builds a new fixture object for each test, so every test has its own db_ member. Rows
// have to be added before run, which reads them through repositories opened on that database.
class ResurfaceEvaluation : public ::testing::Test {
 protected:
  shared::Result<ResurfaceResult> run(ResurfaceRelevanceSelector& selector) {
    const auto& database = db_.database();
    const knowledge::SqliteConceptMetadataRepository concepts(database);
    const knowledge::SqliteConceptRelationshipRepository relationships(database);
    const scoring::SqliteConceptScoreRepository scores(database);
    const scoring::SqliteReferenceLogRepository logs(database);
    // The passage has spaces around it on purpose: a later test expects the selector to receive
    // them unchanged.
    const ResurfaceEvaluationRequest request{
        ResurfaceContext::try_new("note-1", "  a passage  ", ResurfaceContextKind::CurrentBlock).value(),
        scoring::ImportanceWeights::try_new(0.6, 0.3).value(), 0.5, kResurfaceTokenBudget, kNow};
    return evaluate_resurface(request, concepts, relationships, scores, logs, selector);
  }
  scoring::test::ScoringDatabase db_;
};

// One concept was viewed exactly two days before kNow and has a zero score, the other is deleted,
// so no candidate is left. That is a normal empty result: no selector call, no reason code and
// nothing reported as trimmed.
TEST_F(ResurfaceEvaluation, NothingToOfferSkipsTheSelector) {
  ScriptedSelector selector(ResurfaceRelevanceResponse{});
  db_.add_concept("seen", "Seen");
  db_.add_score("seen", 0.0, 0);
  db_.add_log("seen", "Viewed", "2026-03-29T12:00:00Z", 1.0);
  db_.add_concept("gone", "Gone");
  db_.soft_delete("gone");
  const auto ran = run(selector);
  ASSERT_TRUE(ran) << ran.error().message();
  const auto& result = *ran;
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_FALSE(result.metadata.llm_called);
  EXPECT_FALSE(result.metadata.metadata_pack_trimmed);
  EXPECT_EQ(result.metadata.unavailable_reason, std::nullopt);
  EXPECT_TRUE(selector.requests.empty());
}

TEST_F(ResurfaceEvaluation, AsksTheSelectorWithThePackAndHints) {
  db_.add_concept("broad", "Broad");
  db_.add_concept("narrow", "Narrow");
  db_.add_concept("gone", "Gone");
  // One narrower_than row, from narrow to broad, has to produce a hint on both ends: "broader" for
  // the concept it starts from and "narrower_than" for the one it points to.
  db_.execute(
      "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, created_at, updated_at) "
      "VALUES ('narrow--narrower_than--broad', 'narrow', 'broad', 'narrower_than', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')");
  db_.execute(
      "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, created_at, updated_at) "
      "VALUES ('broad--related_to--narrow', 'broad', 'narrow', 'related_to', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')");
  db_.soft_delete("gone");
  // The answer also names the deleted concept, and with the higher confidence. It is not in the
  // pack, so only "broad" may come back.
  ScriptedSelector selector(ResurfaceRelevanceResponse{{{"broad", "fits", 0.8}, {"gone", "deleted", 0.9}}});
  const auto result = run(selector).value();
  ASSERT_EQ(selector.requests.size(), 1u);
  const auto& request = selector.requests[0];
  EXPECT_EQ(request.context_text, "  a passage  ");
  EXPECT_EQ(request.context_kind, ResurfaceContextKind::CurrentBlock);
  ASSERT_EQ(request.metadata_pack.size(), 2u);
  // The two concepts have neither scores nor views to tell them apart, so the larger id goes
  // first, and "narrow" sorts after "broad".
  EXPECT_EQ(request.metadata_pack[0].concept_id, "narrow");
  // Each concept's hints name the other end, in the order of its own relationship list.
  EXPECT_EQ(request.metadata_pack[0].relationship_hints,
            (std::vector<std::string>{"broader: Broad", "related_to: Broad"}));
  EXPECT_EQ(request.metadata_pack[1].relationship_hints,
            (std::vector<std::string>{"narrower_than: Narrow", "related_to: Narrow"}));
  ASSERT_EQ(result.candidates.size(), 1u);
  EXPECT_EQ(result.candidates[0].concept_id, "broad");
  EXPECT_TRUE(result.metadata.llm_called);
  EXPECT_EQ(result.metadata.unavailable_reason, std::nullopt);
  // Offering a concept must not count as a reference to it, otherwise being suggested would change
  // its later ranking.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM reference_logs"), 0);
}

TEST_F(ResurfaceEvaluation, SelectionErrorsBecomeReasonCodes) {
  using Kind = ResurfaceSelectionError::Kind;
  // At least one candidate is needed, since an empty pack would return before the selector is
  // asked.
  db_.add_concept("one", "One");
  struct Case {
    Kind kind;
    const char* reason;
    bool llm_called;
  };
  // Two kinds share the code llm_unavailable and differ only in llm_called: NotConfigured means
  // that no provider was ever reached.
  for (const auto& c :
       {Case{Kind::ProviderUnavailable, "llm_unavailable", true}, Case{Kind::NotConfigured, "llm_unavailable", false},
        Case{Kind::InvalidResponse, "llm_invalid_response", true}, Case{Kind::Failed, "llm_failed", true}}) {
    SCOPED_TRACE(c.reason);
    // A selector error does not fail the evaluation. The run still succeeds with no candidates,
    // and the caller sees a fixed code in place of the error's own message.
    ScriptedSelector selector(std::unexpected(ResurfaceSelectionError{c.kind, "secret detail"}));
    const auto result = run(selector).value();
    EXPECT_TRUE(result.candidates.empty());
    EXPECT_EQ(result.metadata.unavailable_reason, c.reason);
    EXPECT_EQ(result.metadata.llm_called, c.llm_called);
  }
}

// Whitespace matters only for deciding whether the text is blank; accepted text is stored
// untrimmed. The empty first argument is accepted in both calls.
TEST(ResurfaceContextTest, BlankTextIsRefusedAndTheTextKept) {
  const auto blank = ResurfaceContext::try_new("", " \n\t ", ResurfaceContextKind::Selection);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), shared::DomainError::validation("resurface context text must not be empty"));
  EXPECT_EQ(ResurfaceContext::try_new("", " x ", ResurfaceContextKind::Selection).value().context_text(), " x ");
}

}  // namespace
}  // namespace qv::resurfacing
