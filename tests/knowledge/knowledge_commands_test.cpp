/*
 * Runs the knowledge commands against a real database and real pages and checks their replies,
 * their JSON key order and their error code. Commands that follow merges turn an old id into the
 * concept it now stands for, then read that concept's page, row or links. Commands that value
 * concepts load the scoring settings on the way and fail if those are unusable, while plain lists
 * and tag edits do without them. Each test first builds its pages, rows and links through the
 * fixture.
 */
#include "knowledge/commands/alias_aware_reads.hpp"
#include "knowledge/commands/knowledge_browse_commands.hpp"
#include "knowledge/commands/knowledge_edit_commands.hpp"
#include "read_model_fixture.hpp"
#include "scoring/application/transaction_score_updater.hpp"
#include "scoring/infrastructure/sqlite_concept_score_repository.hpp"
#include "scoring/infrastructure/sqlite_core_registry_repository.hpp"
#include "scoring/infrastructure/sqlite_day_score_reader.hpp"

namespace qv::knowledge::commands {
namespace {

using nlohmann::ordered_json;
using test::at;
using test::cid;
using test::make_page;

// load() hands out a copy of values as they are at the time of the call, so a test can change
// settings_.values between two commands and the next one sees it.
class FixedScoringSettings final : public scoring::ScoringSettingsSource {
 public:
  shared::Result<scoring::ScoringSettings> load() const override { return values; }
  scoring::ScoringSettings values;
};

// ordered_json keeps keys in the order they were written, so the returned list pins the order of a
// reply's top-level fields and not just their presence.
std::vector<std::string> keys_of(const ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  return keys;
}

class KnowledgeCommandsTest : public test::ReadModelWorkspace {
 protected:
  // Pages and rows for alpha (a Theme) and beta, with beta's old ids merged into it.
  void add_pages() {
    add_concept(make_page("alpha", "Alpha", ConceptLevel::Theme, {"mind"}, "## Definition\nA.\n"));
    add_concept(make_page("beta", "Beta", ConceptLevel::Idea, {}, "## Definition\nB.\n"));
  }
  // Builds one id for each way a lookup can end. The chain older-beta, old-beta, beta needs two
  // steps; purged-beta has an alias to beta too, but the true in its history makes it purged;
  // dead-end is deleted with nothing to lead on from it, and to-dead-end points there.
  void add_merges() {
    concept_row("old-beta", "Old Beta");
    mark_deleted("old-beta");
    alias("old-beta", "beta", "2025-03-01T00:00:00+00:00");
    merge_history("old-beta", "beta", false, R"({"name":"Old Beta","level":"Idea"})", "2025-03-02T00:00:00+00:00");
    concept_row("older-beta", "Older Beta");
    mark_deleted("older-beta");
    alias("older-beta", "old-beta");  // merged into old-beta before old-beta went into beta
    concept_row("purged-beta", "Purged Beta");
    mark_deleted("purged-beta");
    alias("purged-beta", "beta");
    merge_history("purged-beta", "beta", true);
    // An alias without a history row still leads to its target, and the alias row then supplies
    // the merge time.
    concept_row("no-history", "No History");
    mark_deleted("no-history");
    alias("no-history", "beta", "2025-04-01T00:00:00+00:00");
    concept_row("dead-end", "Dead End");
    mark_deleted("dead-end");
    concept_row("to-dead-end", "To Dead End");
    mark_deleted("to-dead-end");
    alias("to-dead-end", "dead-end");
    merge_history("to-dead-end", "dead-end", false, "not json");
  }

  FixedScoringSettings settings_;
  const scoring::SqliteConceptScoreRepository scores_{database_};
  const scoring::SqliteCoreRegistryRepository registry_{database_};
  const scoring::SqliteDayScoreReader day_scores_{database_};
  const scoring::TransactionScoreUpdater score_updater_;
};

TEST_F(KnowledgeCommandsTest, AliasResolutionTellsEveryKindOfIdApart) {
  add_pages();
  add_merges();
  // Blanks around an id are trimmed and the trimmed form is echoed as the requested id. beta comes
  // twice and gets two answers, so results line up with requests by position.
  const auto items = resolve_concept_aliases({" beta ", "old-beta", "older-beta", "purged-beta", "no-history",
                                              "dead-end", "to-dead-end", "nothing-here", "beta"},
                                             database_)
                         .value();
  // A deleted concept with no alias resolves to itself with status missing, while an id whose
  // chain ends at such a concept, or that has no row at all, gets no resolved id.
  const struct {
    const char* requested;
    std::optional<std::string> resolved;
    const char* status;
  } expected[] = {
      {"beta", "beta", "canonical"},
      {"old-beta", "beta", "alias"},
      {"older-beta", "beta", "alias"},
      {"purged-beta", std::nullopt, "purged"},
      {"no-history", "beta", "alias"},
      {"dead-end", "dead-end", "missing"},
      {"to-dead-end", std::nullopt, "missing"},
      {"nothing-here", std::nullopt, "missing"},
      {"beta", "beta", "canonical"},
  };
  // Stops the test on a wrong count, because the loop below indexes expected with the same number.
  ASSERT_EQ(items.size(), std::size(expected));
  for (std::size_t index = 0; index < items.size(); ++index) {
    EXPECT_EQ(items[index].requested_id, expected[index].requested);
    EXPECT_EQ(items[index].resolved_id, expected[index].resolved) << expected[index].requested;
    EXPECT_EQ(items[index].status, expected[index].status) << expected[index].requested;
  }
  EXPECT_EQ(ordered_json(items[1]).dump(), R"({"requestedId":"old-beta","resolvedId":"beta","status":"alias"})");
  // One malformed id, here with a capital letter or empty, refuses the whole call even beside a
  // good one.
  EXPECT_EQ(resolve_concept_aliases({"beta", "Bad"}, database_).error(), "validation.request.invalid");
  EXPECT_EQ(resolve_concept_aliases({"beta", ""}, database_).error(), "validation.request.invalid");
  // Past the stated cap the call is refused before any lookup.
  EXPECT_EQ(resolve_concept_aliases(std::vector<std::string>(kMaxResolvedAliasIds, "beta"), database_).value().size(),
            kMaxResolvedAliasIds);
  // Repeated ids count towards the cap: one more copy of beta than allowed is refused.
  EXPECT_EQ(resolve_concept_aliases(std::vector<std::string>(kMaxResolvedAliasIds + 1, "beta"), database_).error(),
            "validation.request.invalid");
  EXPECT_TRUE(resolve_concept_aliases({}, database_).value().empty());

  // older-beta reaches beta through old-beta, but the notice names older-beta and its own merge.
  // Without a history row there is no old name and no rationale to report.
  const auto older = resolve_alias_for_read(database_, "older-beta").value();
  ASSERT_TRUE(older.merge_notice.has_value());
  EXPECT_EQ(*older.merge_notice,
            (MergedFromConceptDto{"older-beta", std::nullopt, "2025-03-01T00:00:00+00:00", std::nullopt}))
      << "the notice tells of the requested id's own merge, from its alias row when it has no history";
  // With a history row the name comes from its snapshot and the time from the history, 2 March,
  // not from the alias row's 1 March.
  EXPECT_EQ(resolve_alias_for_read(database_, "old-beta").value().merge_notice,
            (MergedFromConceptDto{"old-beta", "Old Beta", "2025-03-02T00:00:00+00:00", "same idea"}));
  EXPECT_EQ(archived_snapshot_name(R"({"name":7})"), std::nullopt);
  EXPECT_EQ(archived_snapshot_name("[1]"), std::nullopt);

  // older-beta already points to old-beta, so this closes a loop: old-beta, older-beta, old-beta
  // again, with no concept at its end.
  sql("UPDATE concept_aliases SET canonical_id = 'older-beta' WHERE alias_id = 'old-beta'");
  const auto cycle = resolve_concept_aliases({"beta", "old-beta"}, database_);
  EXPECT_EQ(cycle.error(), "validation.request.invalid") << "a cycle fails the whole answer";
}

TEST_F(KnowledgeCommandsTest, FetchConceptReadsTheConceptAnIdStandsFor) {
  add_pages();
  add_merges();
  const auto fetched = fetch_concept(" old-beta ", wiki_, database_, scores_, day_scores_, settings_);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  const ordered_json reply(*fetched);
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"canonicalId", "mergedFrom", "name", "description", "body",
                                                      "level", "relatedConceptIds", "tags", "annotations",
                                                      "cachedImportance", "currentImportance", "displayImportance",
                                                      "isCore", "surprise", "createdAt", "updatedAt"}));
  EXPECT_EQ(reply["canonicalId"], "beta");
  EXPECT_EQ(
      reply["mergedFrom"].dump(),
      R"([{"oldId":"old-beta","oldName":"Old Beta","mergedAt":"2025-03-02T00:00:00+00:00","rationale":"same idea"}])");
  EXPECT_EQ(reply["name"], "Beta");
  EXPECT_EQ(reply["level"], "Idea");
  EXPECT_EQ(reply["relatedConceptIds"], ordered_json::array());
  // The reply gives a plain 0.0 where the calculation has no value, so clients get a number for an
  // unscored concept.
  EXPECT_EQ(reply["cachedImportance"], 0.0) << "no score row";
  EXPECT_EQ(reply["displayImportance"], 0.0);
  EXPECT_EQ(reply["isCore"], false);
  EXPECT_EQ(reply["updatedAt"], "2025-01-02T00:00:00+00:00");

  const auto canonical = fetch_concept("alpha", wiki_, database_, scores_, day_scores_, settings_).value();
  EXPECT_EQ(canonical.canonical_id, "alpha");
  EXPECT_TRUE(canonical.merged_from.empty());
  EXPECT_EQ(canonical.level, "Theme");
  EXPECT_EQ(canonical.tags, std::vector<std::string>{"mind"});

  // Purged, deleted, unknown, malformed and blank ids share one code, so a caller cannot tell them
  // apart from the error.
  for (const char* id : {"purged-beta", "dead-end", "nothing-here", "Beta", "  "}) {
    EXPECT_EQ(fetch_concept(id, wiki_, database_, scores_, day_scores_, settings_).error(),
              "validation.request.invalid")
        << id;
  }
  std::filesystem::remove(dir_ / "wiki/alpha.md");
  EXPECT_EQ(fetch_concept("alpha", wiki_, database_, scores_, day_scores_, settings_).error(),
            "validation.request.invalid")
      << "a row without its page is not found";
}

TEST_F(KnowledgeCommandsTest, RelationshipsOfAnAliasAndTheirFailures) {
  add_pages();
  add_merges();
  link("alpha", "beta", "related_to");
  link("beta", "alpha", "narrower_than");
  // beta is narrower than alpha, so seen from beta the link puts alpha under broader. The
  // related_to link was stored from alpha to beta and still shows up on beta's side.
  const ordered_json groups(fetch_concept_relationships("old-beta", database_).value());
  // All seven groups are present even when empty, as exampleOf shows with its [].
  EXPECT_EQ(keys_of(groups), (std::vector<std::string>{"broader", "narrowerThan", "exampleOf", "similarTo",
                                                       "contrastsWith", "duplicateCandidate", "relatedTo"}));
  EXPECT_EQ(groups["broader"].dump(),
            R"([{"id":"alpha","name":"Alpha","description":"","confidence":null,"evidence":null}])");
  EXPECT_EQ(groups["relatedTo"].size(), 1u);
  EXPECT_EQ(groups["exampleOf"], ordered_json::array());
  EXPECT_EQ(fetch_concept_relationships("dead-end", database_).error(), "validation.request.invalid");
  EXPECT_EQ(fetch_concept_relationships("nothing-here", database_).error(), "validation.request.invalid");
}

TEST_F(KnowledgeCommandsTest, ABadDecayFailsTheScoredCommandsOnly) {
  add_pages();
  // A decay of 0.0 is not usable. The commands up to the view take settings_ and fail on it; those
  // after it are not given the settings and still succeed.
  settings_.values.act_r_decay = 0.0;
  EXPECT_EQ(list_themes(std::nullopt, std::nullopt, std::nullopt, database_, day_scores_, settings_).error(),
            "validation.request.invalid");
  EXPECT_EQ(list_top_level_concepts("bogus", std::nullopt, std::nullopt, database_, day_scores_, settings_).error(),
            "validation.request.invalid");
  EXPECT_EQ(list_children("alpha", database_, day_scores_, settings_).error(), "validation.request.invalid");
  EXPECT_EQ(fetch_concept("alpha", wiki_, database_, scores_, day_scores_, settings_).error(),
            "validation.request.invalid");
  EXPECT_EQ(record_concept_view("alpha", wiki_, database_, settings_, score_updater_).error(),
            "validation.request.invalid");
  EXPECT_TRUE(list_concepts(std::nullopt, std::nullopt, std::nullopt, database_).has_value());
  EXPECT_TRUE(list_orphans(std::nullopt, std::nullopt, std::nullopt, database_).has_value());
  EXPECT_TRUE(list_duplicate_candidates(std::nullopt, database_).has_value());
  EXPECT_TRUE(list_concept_sidebar_counts(database_).has_value());
  EXPECT_TRUE(fetch_core_concepts(database_, registry_).has_value());
  EXPECT_TRUE(add_tag("alpha", "new", wiki_, database_).has_value());
  // The decay is put back first, so that the negative weight is what makes the next call fail.
  settings_.values.act_r_decay = 0.5;
  settings_.values.importance_weight_storage = -1.0;
  EXPECT_EQ(list_themes(std::nullopt, std::nullopt, std::nullopt, database_, day_scores_, settings_).error(),
            "validation.request.invalid");
}

TEST_F(KnowledgeCommandsTest, ListRepliesKeepTheirKeyOrderAndArgumentRules) {
  add_pages();
  concept_row("gamma", "Gamma", Row{.level = "Example"});
  // The example_of link makes gamma a child of alpha, which gives alpha its childCount of 1 below.
  link("gamma", "alpha", "example_of");
  for (int index = 0; index < 3; ++index) {
    const std::string id = "dup-" + std::to_string(index);
    concept_row(id, id);
    if (index > 0) link("dup-0", id, "duplicate_candidate", 0.5);
  }
  // An empty list and a blank search text do not filter everything out, so there is a first row to
  // look at.
  EXPECT_EQ(keys_of(ordered_json(list_concepts("updated_at", std::vector<std::string>{}, " ", database_).value()[0])),
            (std::vector<std::string>{"conceptId", "name", "description", "tags", "cachedImportance",
                                      "displayImportance", "isCore", "surprise", "updatedAt"}));
  const ordered_json theme(
      list_themes(std::nullopt, std::nullopt, "alp", database_, day_scores_, settings_).value().at(0));
  EXPECT_EQ(keys_of(theme).back(), "childCount");
  EXPECT_EQ(theme["childCount"], 1);
  const ordered_json top(
      list_top_level_concepts(std::nullopt, std::nullopt, std::nullopt, database_, day_scores_, settings_)
          .value()
          .at(0));
  EXPECT_EQ(keys_of(top),
            (std::vector<std::string>{"conceptId", "name", "description", "tags", "cachedImportance",
                                      "displayImportance", "isCore", "surprise", "updatedAt", "level", "childCount"}));
  const ordered_json child(list_children(" alpha ", database_, day_scores_, settings_).value().at(0));
  EXPECT_EQ(keys_of(child), (std::vector<std::string>{"conceptId", "childLevel", "viaRelation", "name", "description",
                                                      "tags", "cachedImportance", "displayImportance", "isCore",
                                                      "surprise", "updatedAt", "relatedAt"}));
  const ordered_json orphan(list_orphans("oldest", std::nullopt, std::nullopt, database_).value().at(0));
  EXPECT_EQ(keys_of(orphan), (std::vector<std::string>{"conceptId", "level", "name", "description", "tags",
                                                       "cachedImportance", "isCore", "surprise", "updatedAt"}));
  EXPECT_EQ(list_orphans("latest", std::nullopt, std::nullopt, database_).error(), "validation.request.invalid");
  EXPECT_EQ(list_children("Alpha", database_, day_scores_, settings_).error(), "validation.request.invalid");

  // A limit of zero is refused, while a very large one is accepted and gives the two pairs that
  // exist.
  EXPECT_EQ(list_duplicate_candidates(0u, database_).error(), "validation.request.invalid");
  EXPECT_EQ(list_duplicate_candidates(100000u, database_).value().size(), 2u);
  const ordered_json pair(list_duplicate_candidates(1u, database_).value().at(0));
  EXPECT_EQ(keys_of(pair),
            (std::vector<std::string>{"conceptIdA", "nameA", "descriptionA", "conceptIdB", "nameB", "descriptionB",
                                      "confidence", "evidence", "firstDetectedAt", "lastSeenAt"}));
  // Six concepts: alpha, beta, gamma and three dups. alpha and gamma are joined by example_of;
  // beta has no link, and the dups have duplicate_candidate links alone, which do not save them
  // from being orphans, hence four.
  EXPECT_EQ(ordered_json(list_concept_sidebar_counts(database_).value()).dump(),
            R"({"themes":1,"allConcepts":6,"duplicates":2,"orphans":4})");
  EXPECT_EQ(ordered_json(knowledge_foundation_status().value()).dump(),
            R"({"id":"walking-skeleton","name":"Walking Skeleton","definition":"Knowledge bounded context skeleton"})");
  EXPECT_EQ(
      ordered_json(fetch_core_concepts(database_, registry_).value()).dump(),
      R"({"budget":{"budgetTokens":8000,"usedTokens":0,"coreConceptCount":0,"totalConceptCount":6},"concepts":[]})");
}

TEST_F(KnowledgeCommandsTest, EditsCheckTheIdAndAViewNeedsThePage) {
  add_pages();
  EXPECT_EQ(add_tag("  ", "x", wiki_, database_).error(), "validation.request.invalid");
  EXPECT_EQ(add_tag("alpha", "  ", wiki_, database_).error(), "validation.request.invalid");
  // Blanks are trimmed from both id and tag, and adding fresh again succeeds without a second
  // copy: the page ends up with mind and fresh.
  EXPECT_TRUE(add_tag(" alpha ", " fresh ", wiki_, database_).has_value());
  EXPECT_TRUE(add_tag("alpha", "fresh", wiki_, database_).has_value());
  EXPECT_EQ(page_on_disk("alpha").tags(), (std::vector<std::string>{"mind", "fresh"}));
  EXPECT_TRUE(remove_tag("alpha", "mind", wiki_, database_).has_value());
  // Earlier the page was checked, here the row: an edit has to reach both.
  EXPECT_EQ(row_of("alpha").tags, std::vector<std::string>{"fresh"});
  EXPECT_EQ(update_surprise("alpha", "higher", wiki_, database_).error(), "validation.request.invalid");
  // Lower case is accepted and stored in its standard form, High; higher is no level and is
  // refused above.
  EXPECT_TRUE(update_surprise("alpha", "high", wiki_, database_).has_value());
  EXPECT_EQ(row_of("alpha").surprise, "High");

  EXPECT_TRUE(record_concept_view(" beta ", wiki_, database_, settings_, score_updater_).has_value());
  std::filesystem::remove(dir_ / "wiki/alpha.md");
  EXPECT_EQ(record_concept_view("alpha", wiki_, database_, settings_, score_updater_).error(),
            "validation.request.invalid");
  auto connection = database_.connection().value();
  auto views = connection->prepare("SELECT concept_id FROM reference_logs WHERE event_type = 'Viewed'").value();
  // A statement must be stepped onto a row before its columns can be read. The second step finds
  // no further row, so beta's view is the only one logged.
  ASSERT_TRUE(views.step().value());
  EXPECT_EQ(views.column_text(0), "beta");
  EXPECT_FALSE(views.step().value()) << "no view is recorded for a concept without its page";
}

}  // namespace
}  // namespace qv::knowledge::commands
