/*
 * Checks how maintenance asks a model for Theme concepts that group existing Ideas, and what it
 * stores of the answer. Most workspace tests use a provider with fixed proposals, to show when the
 * question is asked, which Ideas are sent and which proposals become a row, a page and three
 * relationships. The prompt and the parsing are tested on the production provider with a scripted
 * model. The final test joins both halves: a malformed answer has to fail the run and leave
 * neither a Theme row nor a page.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "maintenance/application/theme_synthesis.hpp"
#include "maintenance/infrastructure/theme_synthesis_provider.hpp"
#include "maintenance/infrastructure/theme_synthesis_store.hpp"
#include "maintenance_run_fixture.hpp"
#include "support/scripted_extraction_provider.hpp"
#include "support/stepped_clock.hpp"

namespace qv::maintenance {
namespace {

using run_test::at;
using run_test::cid;

// The text is fixed, so a case varies only the id, the confidence and the children.
ThemeSynthesisProposal shelf(std::string id, double confidence, std::vector<std::string> children) {
  ThemeSynthesisProposal proposal{cid(id),    "Shelf " + id, "A shelf", "Definition.",
                                  "Context.", {"shelf"},     {},        confidence};
  for (const auto& child : children) proposal.child_ids.push_back(cid(child));
  return proposal;
}

// Hands back its proposals unchecked on each call, so what becomes of them is up to the synthesis
// step alone. The recorded requests also tell whether it was asked at all.
struct FixedThemes final : ThemeSynthesisProvider {
  std::vector<ThemeSynthesisProposal> proposals;
  std::vector<ThemeSynthesisRequest> requests;
  shared::Result<std::vector<ThemeSynthesisProposal>> synthesize_themes(const ThemeSynthesisRequest& request) override {
    requests.push_back(request);
    return proposals;
  }
};

class ThemeSynthesisTest : public run_test::MaintenanceRunWorkspace {
 protected:
  // Rows of the given level named prefix00, prefix01, … in one transaction.
  void rows(const char* prefix, int count, const char* level) {
    // The width of 02 is a minimum: 170 rows run from i00 past i99 to i169, and from i100 on text
    // order is no longer number order.
    std::string sql = "BEGIN;";
    for (int i = 0; i < count; ++i) {
      sql += fmt::format(
          "INSERT INTO concepts (concept_id, name, level, created_at, updated_at) VALUES "
          "('{0}{1:02}', '{0}{1:02}', '{2}', '2025-01-01T00:00:00+00:00', "
          "'2025-01-01T00:00:00+00:00');",
          prefix, i, level);
    }
    exec(sql + "COMMIT;");
  }
  // The provider is a parameter, so the same call serves the fixed proposals and the production
  // provider. Each run gets a new clock set to the same instant.
  shared::Result<ThemeSynthesisOutcome> synthesize(ThemeSynthesisProvider& provider) {
    const qv::test::SteppedClock clock(at("2025-06-01T03:00:08Z"));
    const ThemeSynthesisServices services{store_, metadata_, relationships_, wiki_, provider, records_, clock};
    return synthesize_missing_themes("## Level Judgment Policy\nShelves.", services);
  }
  // Reads the table itself, so the tests do not rest on the counts in the outcome. Sorted by id to
  // match the expected lists; deleted rows would show up too.
  std::vector<std::string> themes() {
    auto connection = database_.connection().value();
    auto statement =
        connection->prepare("SELECT concept_id FROM concepts WHERE level = 'Theme' ORDER BY concept_id").value();
    std::vector<std::string> ids;
    while (statement.step().value()) ids.push_back(statement.column_text(0));
    return ids;
  }

  SqliteThemeSynthesisStore store_{database_};
  FixedThemes provider_;
};

TEST_F(ThemeSynthesisTest, AsksOnlyWhenAGrownWorkspaceHasNoTheme) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  // Each case misses a condition: too few concepts, a Theme already present, or enough concepts
  // but too few Ideas. Later tests do get a request with 10 Ideas, so 7 is under the limit and 10
  // is not.
  const std::vector<Case> cases = {
      {"7 active concepts", [&] { rows("i", 7, "Idea"); }},
      {"20 active with a Theme", [&] { rows("i", 19, "Idea"), rows("t", 1, "Theme"); }},
      {"20 active, only 7 Ideas", [&] { rows("i", 7, "Idea"), rows("x", 13, "Example"); }},
      {"deleted and merged rows do not count",
       [&] {
         // Ten Idea rows, less the deleted z00, the alias z01 and the merged z02, leave 7, which
         // the first case shows to be too few.
         rows("i", 7, "Idea"), rows("z", 3, "Idea");
         exec("UPDATE concepts SET deleted_at = '2025-01-02T00:00:00+00:00' WHERE concept_id = 'z00'");
         make_alias("z01", "i00"), make_merged("z02", "i00");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows and recorded requests outlive a case. Without clearing, the Ideas would add up and
    // cross the limit.
    exec("DELETE FROM concept_merge_history; DELETE FROM concept_aliases; DELETE FROM concepts;");
    provider_.requests.clear();
    c.setup();
    const auto outcome = synthesize(provider_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    // Not asking is no error: the run succeeds with an empty outcome.
    EXPECT_EQ(*outcome, ThemeSynthesisOutcome{});
    EXPECT_TRUE(provider_.requests.empty());
  }
}

TEST_F(ThemeSynthesisTest, SendsAtMost160IdeasParentlessAndLongestFirst) {
  // Ten more than the cap, so the sort order decides which Ideas are dropped.
  rows("i", 170, "Idea");
  exec(
      "UPDATE concepts SET description = 'a much longer description than the rest' WHERE concept_id = 'i150';"
      "UPDATE concepts SET description = '   short   ' WHERE concept_id = 'i151';");
  // A parent link starts at the child, so i00 and i02 now have a parent, while i01 and i03 still
  // have none. Both narrower_than and example_of count.
  add_edge("i00", "i01");
  add_edge("i02", "i03", "example_of");
  add_edge("i04", "i05", "related_to");  // not a parent link
  ASSERT_TRUE(synthesize(provider_).has_value());
  ASSERT_EQ(provider_.requests.size(), 1u);
  const auto& sent = provider_.requests[0].concepts;
  ASSERT_EQ(sent.size(), 160u);
  // The longest description leads, then the short one. Those without a description follow by id,
  // and i00 and i02 are missing there because Ideas with a parent come last.
  EXPECT_EQ(sent[0].concept_id.as_str(), "i150");
  EXPECT_EQ(sent[1].concept_id.as_str(), "i151");
  EXPECT_EQ(sent[2].concept_id.as_str(), "i01");
  EXPECT_EQ(sent[3].concept_id.as_str(), "i03");
  EXPECT_EQ(sent[4].concept_id.as_str(), "i04");
  const auto has = [&](const char* id) {
    return std::any_of(sent.begin(), sent.end(), [&](const auto& c) { return c.concept_id.as_str() == id; });
  };
  // The last ten of 170 are cut, and the two with a parent are among them.
  EXPECT_FALSE(has("i00"));
  EXPECT_FALSE(has("i02"));
  EXPECT_EQ(provider_.requests[0].workspace_schema, "## Level Judgment Policy\nShelves.");
}

TEST_F(ThemeSynthesisTest, HandlesTheFirstEightQualifyingProposalsThatNameThreeCandidates) {
  const std::vector<std::string> three = {"i00", "i01", "i02"};
  struct Case {
    const char* name;
    std::vector<ThemeSynthesisProposal> proposals;
    std::vector<std::string> created;
  };
  std::vector<ThemeSynthesisProposal> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(shelf(fmt::format("shelf-{}", i), 0.9, three));
  // half-known lists four children, but only i00 and i01 are candidates, so it is skipped. It
  // still uses one of the eight places: shelf-0 to shelf-6 are made and shelf-7 is not.
  std::vector<ThemeSynthesisProposal> spent = {shelf("half-known", 0.9, {"i00", "i01", "elsewhere", "nowhere"})};
  for (int i = 0; i < 8; ++i) spent.push_back(shelf(fmt::format("shelf-{}", i), 0.9, three));
  // 0.649 is just under the 0.65 named in the prompt. A repeated child counts once, so i00, i01,
  // i00 makes two. An id already used by a deleted, alias or merged row is passed over without an
  // error.
  const std::vector<Case> cases = {
      {"below the threshold", {shelf("low", 0.649, three)}, {}},
      {"at the top", {shelf("top", 1.0, three)}, {"top"}},
      {"two children", {shelf("small", 0.9, {"i00", "i01"})}, {}},
      {"a child repeated", {shelf("repeat", 0.9, {"i00", "i01", "i00"})}, {}},
      {"a soft-deleted id", {shelf("gone", 0.9, three)}, {}},
      {"an alias id", {shelf("alias", 0.9, three)}, {}},
      {"a merged id", {shelf("merged", 0.9, three)}, {}},
      {"ten qualifying", ten, {"shelf-0", "shelf-1", "shelf-2", "shelf-3", "shelf-4", "shelf-5", "shelf-6", "shelf-7"}},
      {"a skipped proposal uses up its place",
       spent,
       {"shelf-0", "shelf-1", "shelf-2", "shelf-3", "shelf-4", "shelf-5", "shelf-6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "DELETE FROM concept_relationships; DELETE FROM concept_merge_history; DELETE FROM concept_aliases; "
        "DELETE FROM concepts;");
    // A page without a row is not written over, so a leftover shelf-0 page would keep the next
    // case from making shelf-0.
    std::filesystem::remove_all(dir_ / "wiki");  // the pages of the case before
    std::filesystem::create_directories(dir_ / "wiki");
    rows("i", 10, "Idea");
    add_row("gone", "Example");
    exec("UPDATE concepts SET deleted_at = '2025-01-02T00:00:00+00:00' WHERE concept_id = 'gone'");
    add_row("alias", "Example"), make_alias("alias", "i09");
    add_row("merged", "Example"), make_merged("merged", "i09");
    provider_.proposals = c.proposals;

    const auto outcome = synthesize(provider_);

    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    // Candidates counts the proposals returned, whether they qualify or not. The last case gives 9
    // candidates, 7 Themes and 3 * 7 = 21 relationships.
    EXPECT_EQ(outcome->candidates, c.proposals.size());
    EXPECT_EQ(outcome->themes_synthesized, c.created.size());
    EXPECT_EQ(outcome->relationships_created, 3 * c.created.size());
    EXPECT_EQ(themes(), c.created);
    for (const char* taken : {"gone", "alias", "merged"}) EXPECT_EQ(page_text(taken), "<none>");
  }
  // Reads what the last case left behind, so that case has to create shelf-6.
  const auto children = relationships_.find_for_concept(cid("shelf-6")).value();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0].from_id().as_str(), "i00");
  EXPECT_EQ(children[0].source_evidence(), "Synthesized Theme shelf during knowledge maintenance.");
  // An opening fence at the very start has no line break before it, so the search finds the
  // closing fence and the rest is the body.
  EXPECT_EQ(page_text("shelf-6").substr(page_text("shelf-6").find("\n---\n")),
            "\n---\n\n## Definition\nDefinition.\n\n## Context\nContext.\n");
}

TEST_F(ThemeSynthesisTest, APageFileWithoutARowIsNeverWrittenOver) {
  rows("i", 10, "Idea");
  // Written by hand and unreadable to the program, so start-up made no row of it.
  const std::string by_hand = "My own notes about shelves, no frontmatter at all.\n";
  qv::test::write_file(dir_ / "wiki/shelf.md", by_hand);
  // tray comes after the blocked shelf to show that one skipped proposal does not stop the others.
  provider_.proposals = {shelf("shelf", 0.9, {"i00", "i01", "i02"}), shelf("tray", 0.9, {"i03", "i04", "i05"})};
  const auto outcome = synthesize(provider_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->themes_synthesized, 1u);
  EXPECT_EQ(page_text("shelf"), by_hand);
  EXPECT_EQ(themes(), (std::vector<std::string>{"tray"}));
}

TEST_F(ThemeSynthesisTest, AFailedRowSaveTakesThePageAwayAgain) {
  rows("i", 10, "Idea");
  // The proposal itself qualifies, so the failure comes from the database and not from a rule of
  // the synthesis.
  exec(
      "CREATE TRIGGER refuse_shelf BEFORE INSERT ON concepts WHEN new.concept_id = 'shelf' "
      "BEGIN SELECT RAISE(ABORT, 'row refused'); END;");
  provider_.proposals = {shelf("shelf", 0.9, {"i00", "i01", "i02"})};
  const auto outcome = synthesize(provider_);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().message().find("row refused"), std::string::npos) << outcome.error().message();
  // A page left without its row would also block this id in later runs, since such pages are not
  // written over.
  EXPECT_EQ(page_text("shelf"), "<none>");
  EXPECT_TRUE(edge_ids().empty());
}

ThemeSynthesisRequest three_candidates() {
  // The three differ in what the JSON has to show: a missing description, a filled tag list and
  // non-ASCII text.
  return ThemeSynthesisRequest{
      "## Level Judgment Policy\nShelves.",
      {ThemeSynthesisConcept{cid("a"), "A", std::nullopt, {}}, ThemeSynthesisConcept{cid("b"), "B", "Bee", {"x"}},
       ThemeSynthesisConcept{cid("c"), "C", "シー", {}}}};
}

TEST(ThemeSynthesisPrompt, IsTheFixedTextWithTheLanguageThePolicyAndTheInput) {
  for (const auto& [locale, language] : {std::pair{llm::LlmLocale::En, "English"}, {llm::LlmLocale::Ja, "Japanese"}}) {
    // The first piece is a std::string because language is a plain character pointer and cannot be
    // added to a literal. A missing description is sent as null, not left out, and シー goes out
    // unescaped.
    EXPECT_EQ(theme_synthesis_prompt(three_candidates(), locale),
              std::string("Task: synthesize a small number of Theme concepts for Browse.\nRules:\n"
                          "- Write all human-facing text in ") +
                  language +
                  ".\n- Return only JSON.\n"
                  "- Propose Theme concepts only when they are useful durable shelves for multiple existing Idea "
                  "concepts.\n"
                  "- Do not restate a single input concept as a Theme.\n"
                  "- The input may be a representative capped subset of a larger workspace.\n"
                  "- Theme concepts should reduce browse fragmentation and make parentless Ideas easier to scan.\n"
                  "- Use lowercase kebab-case conceptIds that do not collide with input conceptIds.\n"
                  "- Each Theme must have at least 3 childConceptIds from the input.\n"
                  "- Set confidence from 0 to 1; use at least 0.65 only when the shelf is clearly useful.\n"
                  "- Keep the Theme definition broad, explanatory, and suitable as a standalone Wiki page.\n"
                  "- Follow the SCHEMA.md Level Judgment Policy below.\n\n"
                  "SCHEMA.md Level Judgment Policy:\n## Level Judgment Policy\nShelves.\n\n"
                  "Return JSON shaped as {\"themes\":[{\"conceptId\":\"...\",\"name\":\"...\",\"description\":\"...\","
                  "\"definition\":\"...\",\"contextDescription\":\"...\",\"tags\":[\"...\"],"
                  "\"childConceptIds\":[\"existing-idea-id\"],\"confidence\":0.0}]}.\n\n"
                  "Input JSON:\n"
                  "{\n  \"concepts\": [\n    {\n      \"conceptId\": \"a\",\n      \"description\": null,\n"
                  "      \"name\": \"A\",\n      \"tags\": []\n    },\n    {\n      \"conceptId\": \"b\",\n"
                  "      \"description\": \"Bee\",\n      \"name\": \"B\",\n      \"tags\": [\n        \"x\"\n"
                  "      ]\n    },\n    {\n      \"conceptId\": \"c\",\n      \"description\": \"シー\",\n"
                  "      \"name\": \"C\",\n      \"tags\": []\n    }\n  ]\n}");
  }
}

std::string theme_answer(const std::string& id, const std::string& extra) {
  // extra lands before the closing brace, so it must be empty or begin with a comma. Tags and
  // confidence are present only if it brings them.
  return R"({"conceptId":")" + id +
         R"(","name":"N","description":"D","definition":"Def","contextDescription":"Ctx","childConceptIds":["a","b","c"])" +
         extra + "}";
}

TEST(ThemeSynthesisProvider, ReadsProposalsWithDefaultsAndClampedConfidence) {
  qv::test::ScriptedExtractionProvider llm;
  // 1.7 is cut to 1.0 and -0.5 raised to 0.0. The second theme gives neither tags nor confidence
  // and gets an empty list and 0.0, which is below the limit for making a Theme.
  llm.respond_with(R"({"themes":[)" + theme_answer("one", R"(,"confidence":1.7,"tags":["t"])") + "," +
                   theme_answer("two", "") + "," + theme_answer("three", R"(,"confidence":-0.5)") + "]}");
  ProductionThemeSynthesisProvider provider(llm, llm::LlmLocale::En);
  const auto proposals = provider.synthesize_themes(three_candidates());
  ASSERT_TRUE(proposals.has_value()) << proposals.error().message();
  ASSERT_EQ(proposals->size(), 3u);
  EXPECT_EQ((*proposals)[0].confidence, 1.0);
  EXPECT_EQ((*proposals)[0].tags, std::vector<std::string>{"t"});
  EXPECT_EQ((*proposals)[1].confidence, 0.0);
  EXPECT_TRUE((*proposals)[1].tags.empty());
  EXPECT_EQ((*proposals)[2].confidence, 0.0);
  EXPECT_EQ((*proposals)[0].child_ids, (std::vector<shared::ConceptId>{cid("a"), cid("b"), cid("c")}));
}

TEST_F(ThemeSynthesisTest, MalformedAnswersWriteNothing) {
  struct Case {
    const char* name;
    std::string answer;
    llm::LlmFinishReason finish;
    std::string message_start;
  };
  // Unlike tags and confidence, childConceptIds has no default. An id that was in the request,
  // such as i00, fails the run, whereas the taken ids in the earlier test were only skipped. The
  // repeated s is refused although its second copy has no confidence. The last answer is
  // well-formed JSON, so its finish reason alone refuses it.
  const std::vector<Case> cases = {
      {"not JSON", "Here you go", llm::LlmFinishReason::Completed, "theme synthesis provider returned invalid JSON: "},
      {"no children",
       R"({"themes":[{"conceptId":"s","name":"N","description":"D","definition":"Def",)"
       R"("contextDescription":"C","confidence":0.9}]})",
       llm::LlmFinishReason::Completed,
       "theme synthesis provider returned invalid JSON: missing field `childConceptIds`"},
      {"an existing id", R"({"themes":[)" + theme_answer("i00", R"(,"confidence":0.9)") + "]}",
       llm::LlmFinishReason::Completed, "theme synthesis returned an existing concept id"},
      {"a repeated id",
       R"({"themes":[)" + theme_answer("s", R"(,"confidence":0.9)") + "," + theme_answer("s", "") + "]}",
       llm::LlmFinishReason::Completed, "theme synthesis returned a duplicate theme concept"},
      {"a bad child id",
       R"({"themes":[{"conceptId":"s","name":"N","description":"D","definition":"Def",)"
       R"("contextDescription":"C","childConceptIds":["i00","No Slug"]}]})",
       llm::LlmFinishReason::Completed, "concept id must be slug formatted"},
      {"cut short", R"({"themes":[)" + theme_answer("s", R"(,"confidence":0.9)") + "]}", llm::LlmFinishReason::Failed,
       "theme synthesis provider did not complete"},
  };
  // Written once for all cases, since none of them may change anything.
  rows("i", 10, "Idea");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::ScriptedExtractionProvider llm;
    llm.respond_with(c.answer, c.finish);
    ProductionThemeSynthesisProvider provider(llm, llm::LlmLocale::En);
    const auto outcome = synthesize(provider);
    ASSERT_FALSE(outcome.has_value());
    // Only the start is compared, because the parser's own wording can follow it.
    EXPECT_TRUE(outcome.error().message().starts_with(c.message_start)) << outcome.error().message();
    EXPECT_TRUE(themes().empty());
    // rows() writes to the table alone, so the folder starts empty and a file in it could only
    // come from a run.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "wiki"));
  }
}

}  // namespace
}  // namespace qv::maintenance
