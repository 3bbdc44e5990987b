/*
 * Runs the duplicate scan with the real pair filter and a scripted judge, then checks what is left
 * in concept_relationships. A test seeds concepts and perhaps stored proposals, sets the judge's
 * answer and scans; the judge records its requests, so both the question and the writes can be
 * checked. Pairs come from two sources, the filter and proposals already stored, and the answer
 * has to cover them exactly before a row changes. A row counts as confirmed while judged_at equals
 * updated_at.
 */
#include "maintenance/application/cross_source_dedupe_scan.hpp"

#include <cmath>

#include "maintenance_fixture.hpp"
#include "support/stepped_clock.hpp"

namespace qv::maintenance {
namespace {

using test::at;

class CrossSourceDedupeScanTest : public test::MaintenanceWorkspace {
 protected:
  // Two concepts share a tag and differ by one final letter, so the filter pairs them. The third
  // has a tag of its own and an unlike name, so it reaches the judge only through a stored
  // proposal.
  void SetUp() override {
    add_concept({.id = "spaced-repetition", .name = "Spaced Repetition", .tags = {"memory"}});
    add_concept({.id = "spaced-repetitions", .name = "Spaced Repetitions", .tags = {"memory"}});
    add_concept({.id = "flashcards", .name = "Flashcards", .tags = {"cards"}});
  }

  // A fresh clock is built from now on each call, so a test can scan twice at two dates and tell
  // the first detection from the refresh.
  shared::Result<CrossSourceDedupeScanOutcome> scan(const char* now = "2025-04-01T00:00:00Z",
                                                    DupeFilterSettings settings = {}) {
    const shared::Timestamp time = at(now);
    return cross_source_dedupe_scan(std::optional<std::string>("## Workspace Description\nA study wiki.\n"), settings,
                                    metadata_, relationships_, filter_, judge_, confirmations_,
                                    qv::test::SteppedClock(time));
  }

  // The last column is the SQL comparison itself: it reads 1 when the row has not been written
  // since it was judged. Ordering by id keeps the dumps comparable before and after a scan.
  std::vector<std::string> candidate_rows() const {
    return rows(
        "SELECT id, confidence, source_evidence, created_at, updated_at, judged_at = updated_at "
        "FROM concept_relationships WHERE relation_type = 'duplicate_candidate' ORDER BY id");
  }

  static RawDuplicateJudgement judgement(std::string a, std::string b, bool duplicate = true, double confidence = 0.9,
                                         std::string reason = "same idea") {
    return RawDuplicateJudgement{std::move(a), std::move(b), std::move(reason), confidence, duplicate};
  }

  AlgorithmicDuplicateCandidateFilter filter_;
  test::ScriptedJudge judge_;
};

TEST_F(CrossSourceDedupeScanTest, StoresAJudgedDuplicateAsAConfirmedCandidate) {
  // The judge names the pair the other way round; that is accepted.
  judge_.answer = {judgement("spaced-repetitions", "spaced-repetition", true, 0.93, "same  idea\n twice")};
  const auto outcome = scan().value();
  // Three concepts give three possible pairs, but flashcards is dropped from both of its pairs by
  // the filter, so one pair is asked, judged and stored as new.
  EXPECT_EQ(outcome, (CrossSourceDedupeScanOutcome{3, 1, 1, 1, 0, 0}));

  ASSERT_EQ(judge_.requests.size(), 1u);
  const DuplicateJudgementRequest& request = judge_.requests[0];
  // The description went in with a single line break and comes out with a blank line after its
  // heading, followed by a policy section that the input did not have.
  EXPECT_NE(request.workspace_schema_fragment.find("## Workspace Description\n\nA study wiki."), std::string::npos);
  EXPECT_LT(request.workspace_schema_fragment.find("## Workspace Description"),
            request.workspace_schema_fragment.find("## Duplicate Judgment Policy"));
  ASSERT_EQ(request.candidates.size(), 1u);
  EXPECT_EQ(request.candidates[0].concept_id_a, "spaced-repetition");
  EXPECT_EQ(request.candidates[0].concept_b.name, "Spaced Repetitions");
  // Seventeen characters match in names of 17 and 18, so Jaro alone is (1 + 17/18 + 1) / 3 =
  // 0.981, and the shared tag adds its full weight.
  EXPECT_GT(request.candidates[0].similarity, 0.9);

  // The id is built from the pair in sorted order, whichever way the judge named it, and the runs
  // of whitespace in the reason shrink to single spaces.
  EXPECT_EQ(candidate_rows(),
            (std::vector<std::string>{"spaced-repetition--duplicate_candidate--spaced-repetitions|0.93|same idea twice|"
                                      "2025-04-01T00:00:00+00:00|2025-04-01T00:00:00+00:00|1"}));
}

TEST_F(CrossSourceDedupeScanTest, AnAnswerThatDoesNotMatchTheRequestWritesNothing) {
  // An extraction proposal that a valid answer would dismiss (and delete).
  add_candidate("flashcards", "spaced-repetition", 0.6, false);
  // Most cases mix valid entries with the bad one, often ahead of it. A scan that wrote while
  // still checking would store good or delete the proposal, and the rows would no longer equal
  // this snapshot.
  const auto before = candidate_rows();
  const auto good = judgement("spaced-repetition", "spaced-repetitions");
  const auto dismiss = judgement("flashcards", "spaced-repetition", false);
  const struct {
    const char* label;
    std::vector<RawDuplicateJudgement> answer;
    const char* error;
  } cases[] = {
      {"confidence above 1, last",
       {good, judgement("flashcards", "spaced-repetition", false, 1.2)},
       "duplicate judgement confidence must be between 0 and 1, got 1.2"},
      {"confidence NaN",
       {judgement("spaced-repetition", "spaced-repetitions", true, std::nan("")), dismiss},
       "duplicate judgement confidence must be between 0 and 1, got NaN"},
      {"self pair",
       {dismiss, judgement("flashcards", "flashcards")},
       "duplicate candidate pair cannot refer to itself"},
      {"unknown concept", {dismiss, good, judgement("ghost", "flashcards")}, "concept 'ghost' does not exist"},
      {"unrequested pair",
       {dismiss, good, judgement("flashcards", "spaced-repetitions")},
       "duplicate judgement pair 'flashcards--spaced-repetitions' was not requested"},
      {"repeated pair",
       {dismiss, good, judgement("spaced-repetitions", "spaced-repetition")},
       "duplicate judgement pair 'spaced-repetition--spaced-repetitions' was returned more than once"},
      {"missing pair", {dismiss}, "duplicate judgement pair 'spaced-repetition--spaced-repetitions' was not returned"},
  };
  // The proposal is still stored after each refusal, so every round requests the same two pairs:
  // the filter's and the flashcards one. That is why an answer with dismiss alone is one pair
  // short.
  for (const auto& c : cases) {
    judge_.answer = c.answer;
    const auto result = scan();
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_TRUE(result.error().is_validation()) << c.label;
    EXPECT_EQ(result.error().message(), c.error) << c.label;
    EXPECT_EQ(candidate_rows(), before) << c.label;
  }
  // A malformed id has to fail as well; only the refusal and the untouched rows are checked here,
  // not the wording.
  judge_.answer = {judgement("Bad_Id", "flashcards")};
  EXPECT_FALSE(scan().has_value());
  EXPECT_EQ(candidate_rows(), before);
}

TEST_F(CrossSourceDedupeScanTest, AJudgedAgainPairIsRefreshedAndKeepsItsFirstDetection) {
  judge_.answer = {judgement("spaced-repetition", "spaced-repetitions", true, 0.8, "first")};
  EXPECT_EQ(scan("2025-04-01T00:00:00Z")->duplicates_created, 1u);
  // The filter proposes the pair again although its row is confirmed. The second answer replaces
  // confidence, reason and updated_at, while created_at stays at the April scan.
  judge_.answer = {judgement("spaced-repetition", "spaced-repetitions", true, 0.95, "second")};
  const auto second = scan("2025-05-01T00:00:00Z").value();
  EXPECT_EQ(second.duplicates_created, 0u);
  EXPECT_EQ(second.duplicates_refreshed, 1u);
  EXPECT_EQ(candidate_rows(),
            (std::vector<std::string>{"spaced-repetition--duplicate_candidate--spaced-repetitions|0.95|second|"
                                      "2025-04-01T00:00:00+00:00|2025-05-01T00:00:00+00:00|1"}));
}

TEST_F(CrossSourceDedupeScanTest, ProposalsOfExtractionAreJudgedAndADismissedPairLosesItsRow) {
  // The filter never pairs these two (disjoint tags, unlike names); extraction did.
  add_candidate("flashcards", "spaced-repetitions", 0.99, false);
  // A confirmed pair rewritten by extraction since is a proposal again.
  add_candidate("flashcards", "spaced-repetition", 0.7, true);
  // Moving updated_at away from judged_at is what turns the confirmed row back into a proposal.
  exec(
      "UPDATE concept_relationships SET updated_at = '2025-03-02T00:00:00+00:00', confidence = 1.0 "
      "WHERE id = 'flashcards--duplicate_candidate--spaced-repetition'");

  judge_.answer = {judgement("spaced-repetition", "spaced-repetitions", true, 0.9),
                   judgement("flashcards", "spaced-repetitions", false, 0.1),
                   judgement("flashcards", "spaced-repetition", true, 0.4)};
  const auto outcome = scan().value();
  // Three concepts and three pairs: the filter's pair is created, the rewritten one is refreshed
  // and the dismissed one is removed.
  EXPECT_EQ(outcome, (CrossSourceDedupeScanOutcome{3, 3, 3, 1, 1, 1}));
  ASSERT_EQ(judge_.requests.size(), 1u);
  ASSERT_EQ(judge_.requests[0].candidates.size(), 3u);
  EXPECT_EQ(judge_.requests[0].candidates[1].concept_id_a, "flashcards");  // stored proposals after the filter's pairs

  // The query has no filter on the relation type, so it also shows that no other row remains. The
  // pair judged at 0.4 stays because the duplicate flag decides, not the confidence, and 0.4
  // replaces the 1.0 from extraction.
  EXPECT_EQ(rows("SELECT id, confidence, judged_at = updated_at FROM concept_relationships ORDER BY id"),
            (std::vector<std::string>{"flashcards--duplicate_candidate--spaced-repetition|0.4|1",
                                      "spaced-repetition--duplicate_candidate--spaced-repetitions|0.9|1"}));
}

TEST_F(CrossSourceDedupeScanTest, NothingToJudgeAsksNoOne) {
  // One active concept is left, which can form no pair, so the scan succeeds without a request.
  exec("UPDATE concepts SET deleted_at = '2025-01-05T00:00:00+00:00' WHERE concept_id <> 'flashcards'");
  EXPECT_EQ(scan().value(), (CrossSourceDedupeScanOutcome{1, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(judge_.requests.empty());

  // The weights add up to 0.5 + 0.6 = 1.1. They are refused even though there is nothing to pair,
  // so the settings are checked regardless of the work to do.
  const auto refused = scan("2025-04-01T00:00:00Z", DupeFilterSettings{0.5, 0.6, 200});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "dupe_filter weights must sum to 1.0 +/- 0.01, got 1.1");
}

TEST_F(CrossSourceDedupeScanTest, AFailedJudgeFailsTheScan) {
  // The judge's error has to come out with its message unchanged, and no row may be stored for the
  // pair that was asked about.
  judge_.failure = shared::DomainError::infrastructure("duplicate judgement provider failed: offline");
  const auto result = scan();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "duplicate judgement provider failed: offline");
  EXPECT_TRUE(candidate_rows().empty());
}

}  // namespace
}  // namespace qv::maintenance
