#include <gtest/gtest.h>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "workspace/domain/workspace_layout.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

// The knowledge commands through the real start-up and dispatcher, over a
// workspace seeded with pages and rows the way extraction leaves them.
class KnowledgeThroughTheDriver : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    layout_ = driver_->shell().state().try_get<workspace::WorkspaceLayout>();
    ASSERT_TRUE(layout_);
    seed("learning", "Learning", knowledge::ConceptLevel::Theme, "High");
    seed("spaced-repetition", "Spaced Repetition", knowledge::ConceptLevel::Idea, "Medium");
    seed("flashcards", "Flashcards", knowledge::ConceptLevel::Example, "Low");
    sql("INSERT INTO concept_relationships (id, from_id, to_id, relation_type, created_at, updated_at) VALUES "
        "('r1', 'spaced-repetition', 'learning', 'narrower_than', '2025-01-03T00:00:00+00:00', "
        "'2025-01-03T00:00:00+00:00'), "
        "('r2', 'flashcards', 'spaced-repetition', 'example_of', '2025-01-04T00:00:00+00:00', "
        "'2025-01-04T00:00:00+00:00')");
  }

  void seed(const char* id, const char* name, knowledge::ConceptLevel level, const char* surprise) {
    const auto stamp = shared::Timestamp::parse_rfc3339("2025-01-02T00:00:00Z").value();
    auto page = knowledge::StoredConceptWiki::try_new_with_level(shared::ConceptId::try_new(id).value(), name, level,
                                                                 std::string("About ") + name, surprise, {},
                                                                 "## Definition\nText.\n", stamp, stamp)
                    .value();
    ASSERT_TRUE(workspace::MarkdownConceptWikiRepository(layout_->root()).save(page).has_value());
    ASSERT_TRUE(knowledge::SqliteConceptMetadataRepository(*database_).save(page.to_metadata_record()).has_value());
  }
  void sql(const char* text) {
    auto connection = database_->connection().value();
    ASSERT_TRUE(connection->execute_batch(text).has_value()) << text;
  }

  std::shared_ptr<workspace::WorkspaceLayout> layout_;
};

TEST_F(KnowledgeThroughTheDriver, BrowseEditAnnotateViewAndWatchTheDisplayImportance) {
  EXPECT_EQ(ok("list_concept_sidebar_counts"),
            json({{"themes", 1}, {"allConcepts", 3}, {"duplicates", 0}, {"orphans", 0}}));
  const json top = ok("list_top_level_concepts", {{"sortBy", nullptr}});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0]["conceptId"], "learning");
  EXPECT_EQ(top[0]["childCount"], 1);
  const json children = ok("list_children", {{"parentId", "spaced-repetition"}});
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]["viaRelation"], "example_of");
  EXPECT_EQ(ok("list_concepts", {{"searchQuery", "ABOUT FLASH"}}).size(), 1u);
  EXPECT_EQ(ok("list_themes", {{"search", "spaced"}}), json::array());

  ok("add_tag", {{"conceptId", "flashcards"}, {"tag", " memory "}});
  EXPECT_EQ(ok("list_concepts", {{"filterTags", {"memory"}}})[0]["conceptId"], "flashcards");
  const json annotation = ok("add_annotation", {{"conceptId", "flashcards"}, {"text", "  check the deck  "}});
  ASSERT_TRUE(annotation.is_number_integer());
  EXPECT_GT(annotation.get<std::int64_t>(), 0);

  json page = ok("fetch_concept", {{"conceptId", "flashcards"}});
  EXPECT_EQ(page["tags"], json::array({"memory"}));
  ASSERT_EQ(page["annotations"].size(), 1u);
  EXPECT_EQ(page["annotations"][0]["annotationId"], annotation);
  EXPECT_EQ(page["annotations"][0]["text"], "check the deck");
  EXPECT_EQ(page["annotations"][0]["status"], "pending");
  EXPECT_EQ(page["annotations"][0]["resolvedAt"], nullptr);
  const double cached_after_annotation = page["cachedImportance"].get<double>();
  EXPECT_GT(cached_after_annotation, 0.0) << "the annotation was scored";
  EXPECT_EQ(page["displayImportance"], 0.0) << "today's annotation does not count until tomorrow; Low has no bonus";

  EXPECT_EQ(ok("record_concept_view", {{"conceptId", " flashcards "}}), nullptr);
  page = ok("fetch_concept", {{"conceptId", "flashcards"}});
  EXPECT_NE(page["cachedImportance"].get<double>(), cached_after_annotation);
  EXPECT_EQ(page["displayImportance"], 0.0);

  // A use from two days ago counts at once: the display importance moves.
  const auto two_days_ago = shared::Timestamp::now() - std::chrono::hours(48);
  ASSERT_TRUE(
      driver_
          ->call("update_concept_score",
                 {{"request",
                   {{"conceptId", "flashcards"}, {"eventType", "linked"}, {"occurredAt", two_days_ago.to_string()}}}})
          .ok);
  page = ok("fetch_concept", {{"conceptId", "flashcards"}});
  const double display = page["displayImportance"].get<double>();
  EXPECT_GT(display, 0.0);
  EXPECT_EQ(page["currentImportance"], page["displayImportance"]);
  EXPECT_LT(display, page["cachedImportance"].get<double>());
  EXPECT_EQ(ok("list_children", {{"parentId", "spaced-repetition"}})[0]["displayImportance"], display);

  ok("update_surprise", {{"conceptId", "flashcards"}, {"level", "High"}});
  EXPECT_GT(ok("fetch_concept", {{"conceptId", "flashcards"}})["displayImportance"].get<double>(), display)
      << "the surprise bonus is today's";
  EXPECT_EQ(ok("fetch_core_concepts")["budget"]["totalConceptCount"], 3);
}

TEST_F(KnowledgeThroughTheDriver, FailuresAnswerErrorCodes) {
  const struct {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"fetch_concept", {{"conceptId", "Nope"}}, "validation.request.invalid"},
      {"fetch_concept", {{"conceptId", "nobody"}}, "validation.request.invalid"},
      {"add_tag", {{"conceptId", "flashcards"}, {"tag", "  "}}, "validation.request.invalid"},
      {"update_surprise", {{"conceptId", "flashcards"}, {"level", "higher"}}, "validation.request.invalid"},
      {"add_annotation", {{"conceptId", "flashcards"}, {"text", "   "}}, "validation.request.invalid"},
      {"record_concept_view", {{"conceptId", "nobody"}}, "validation.request.invalid"},
      {"list_duplicate_candidates", {{"limit", 0}}, "validation.request.invalid"},
      {"list_concepts", {{"sortBy", "Importance"}}, "validation.request.invalid"},
      {"list_orphans", {{"filterTags", {"ok", " "}}}, "validation.request.invalid"},
      {"fetch_concept_relationships", {{"conceptId", "nobody"}}, "validation.request.invalid"},
  };
  for (const auto& c : cases) {
    auto reply = driver_->call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(reply.error_text(), c.error) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(ok("resolve_concept_aliases", {{"ids", {"flashcards", "nobody"}}})[1]["status"], "missing");
  EXPECT_EQ(ok("knowledge_foundation_status")["id"], "walking-skeleton");
  EXPECT_EQ(ok("fetch_concept_relationships", {{"conceptId", "spaced-repetition"}})["broader"][0]["id"], "learning");
  const auto missing = driver_->call("fetch_concept");
  EXPECT_FALSE(missing.ok) << "a missing argument is refused by the dispatcher";
}

}  // namespace
}  // namespace qv::test
