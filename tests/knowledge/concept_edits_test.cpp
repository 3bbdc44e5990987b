/*
 * Checks edits to a concept that lives in two places, a wiki page and a metadata row. Tag edits
 * write the page first and then the row, and put the old page back if the row fails; a surprise
 * edit touches the row alone. Both begin by checking that the concept is active. The tests compare
 * page_on_disk() with row_of() after each edit, and use the fixture's wiki_ to count page saves or
 * make one fail.
 */
#include "knowledge/application/update_concept_surprise.hpp"
#include "knowledge/application/update_concept_tags.hpp"
#include "knowledge_fixture.hpp"

#include <span>

namespace qv::knowledge {
namespace {

using test::at;
using test::cid;

// Passed to each edit made here, so updated_at can be compared exactly wherever an edit was
// written.
const shared::Timestamp kEditTime = at("2025-06-01T12:00:00Z");

class ConceptEditsTest : public test::KnowledgeWorkspace {
 protected:
  void SetUp() override { add_fixture_concepts(); }

  shared::Result<void> add_tag(std::string_view id, std::string_view tag) {
    return add_concept_tag(cid(id), tag, kEditTime, metadata_, wiki_);
  }
  shared::Result<void> remove_tag(std::string_view id, std::string_view tag) {
    return remove_concept_tag(cid(id), tag, kEditTime, metadata_, wiki_);
  }
};

TEST_F(ConceptEditsTest, TagEditsWritePageAndRowTogether) {
  // The tag is trimmed but keeps its case, and tags compare case-sensitively: "Memory" is new
  // beside "memory" and goes to the end of the list.
  ASSERT_TRUE(add_tag("spaced-repetition", "  Memory ").has_value());
  const std::vector<std::string> expected{"memory", "study", "Memory"};
  EXPECT_EQ(page_on_disk("spaced-repetition").tags(), expected);
  EXPECT_EQ(page_on_disk("spaced-repetition").updated_at(), kEditTime);
  EXPECT_EQ(row_of("spaced-repetition").tags, expected);
  EXPECT_EQ(row_of("spaced-repetition").updated_at, kEditTime);

  ASSERT_TRUE(remove_tag("spaced-repetition", "study").has_value());
  EXPECT_EQ(page_on_disk("spaced-repetition").tags(), (std::vector<std::string>{"memory", "Memory"}));
  EXPECT_EQ(row_of("spaced-repetition").tags, (std::vector<std::string>{"memory", "Memory"}));
}

TEST_F(ConceptEditsTest, NoChangeWritesNothingAndADriftedRowIsRewrittenAlone) {
  const auto page_before = page_on_disk("learning");
  const auto row_before = row_of("learning");
  // "mind" is already there and "absent" is not, so neither call changes the tags. The row must
  // stay equal as a whole, including updated_at.
  ASSERT_TRUE(add_tag("learning", "mind").has_value());
  ASSERT_TRUE(remove_tag("learning", "absent").has_value());
  EXPECT_EQ(wiki_.saves(), 0);
  EXPECT_EQ(row_of("learning"), row_before);

  // Makes the row disagree with the page. Adding "mind" again leaves the page alone but rewrites
  // the row's tags from the page, so repeating an edit also brings a stale row back in line.
  ConceptMetadataRecord drifted = row_before;
  drifted.tags = {"old"};
  ASSERT_TRUE(metadata_.save(drifted).has_value());
  ASSERT_TRUE(add_tag("learning", "mind").has_value());
  EXPECT_EQ(wiki_.saves(), 0) << "the page already had the tags";
  EXPECT_EQ(page_on_disk("learning"), page_before);
  EXPECT_EQ(row_of("learning").tags, (std::vector<std::string>{"mind"}));
  EXPECT_EQ(row_of("learning").updated_at, kEditTime);
}

TEST_F(ConceptEditsTest, ConceptChecksComeBeforeTheTagCheck) {
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("flashcards"), at("2025-02-01T00:00:00Z")).has_value());
  // Saves a row without a page. Such a concept is reported as not found, just like an unknown id.
  ASSERT_TRUE(metadata_.save(test::make_page("row-only", "Row Only", ConceptLevel::Idea, {}, "x").to_metadata_record())
                  .has_value());
  const struct {
    const char* id;
    const char* tag;
    const char* message;
  } cases[] = {
      {"unknown", " ", "concept 'unknown' was not found"},
      {"row-only", "t", "concept 'row-only' was not found"},
      {"flashcards", "t", "concept 'flashcards' was deleted"},
      {"learning", " \t", "concept tag must not be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_tag(c.id, c.tag).error(), shared::DomainError::validation(c.message)) << c.id;
    EXPECT_EQ(remove_tag(c.id, c.tag).error(), shared::DomainError::validation(c.message)) << c.id;
  }
  // Leaves out the last case, which is about tags. "nonsense" is no valid level, yet the concept's
  // error is expected, so the concept is checked before the value here too.
  for (const auto& c : std::span(cases).first(3)) {
    EXPECT_EQ(update_concept_surprise(cid(c.id), "nonsense", kEditTime, metadata_, wiki_).error(),
              shared::DomainError::validation(c.message))
        << c.id;
  }
  EXPECT_EQ(wiki_.saves(), 0);
}

TEST_F(ConceptEditsTest, AFailedRowWritePutsThePreviousPageBack) {
  const auto page_before = page_on_disk("spaced-repetition");
  const auto row_before = row_of("spaced-repetition");
  // From here on the page write succeeds and the row write fails, which is what sets off the
  // rollback.
  refuse_row_updates();

  auto restored = add_tag("spaced-repetition", "new");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(),
            shared::DomainError::infrastructure("failed to save concept metadata after wiki update; wiki rollback "
                                                "applied: infrastructure error: failed to save concept metadata "
                                                "record: row write refused"));
  EXPECT_EQ(page_on_disk("spaced-repetition"), page_before) << "including its updated_at";
  EXPECT_EQ(row_of("spaced-repetition"), row_before);

  // Within one edit, save 1 writes the new page and save 2 puts the old one back. Failing the
  // second leaves the page with "new" and the row without it, so the error has to carry both
  // causes.
  wiki_.fail_save_number(2);
  auto unrestored = add_tag("spaced-repetition", "new");
  ASSERT_FALSE(unrestored);
  EXPECT_EQ(unrestored.error().message(),
            "failed to save concept metadata after wiki update: infrastructure error: failed to save concept metadata "
            "record: row write refused; wiki rollback failed: infrastructure error: wiki disk refused the page");
  EXPECT_EQ(page_on_disk("spaced-repetition").tags(), (std::vector<std::string>{"memory", "study", "new"}));
  EXPECT_EQ(row_of("spaced-repetition"), row_before);

  // A failed page write stops the edit before the row.
  wiki_.fail_save_number(1);
  // Row writes are still refused, but that message does not appear: the edit ended at the page,
  // and with nothing written there was nothing to roll back.
  EXPECT_EQ(remove_tag("spaced-repetition", "memory").error(),
            shared::DomainError::infrastructure("wiki disk refused the page"));
}

TEST_F(ConceptEditsTest, SurpriseOverrideChangesOnlyTheRow) {
  const auto page_before = page_on_disk("learning");
  // The value is trimmed before it is matched and stored. The row is marked as overridden even
  // when the level stays the same, so this edit has no shortcut for unchanged values.
  ASSERT_TRUE(update_concept_surprise(cid("learning"), "  Medium ", kEditTime, metadata_, wiki_).has_value());
  auto row = row_of("learning");
  EXPECT_EQ(row.surprise, "Medium");
  EXPECT_TRUE(row.surprise_overridden);
  EXPECT_EQ(row.updated_at, kEditTime) << "written even though the value did not change";
  EXPECT_EQ(page_on_disk("learning"), page_before);

  // Any case is the same level, stored in its own form.
  ASSERT_TRUE(update_concept_surprise(cid("learning"), " low", kEditTime, metadata_, wiki_).has_value());
  EXPECT_EQ(row_of("learning").surprise, "Low");

  // Only outer space is forgiven, so "lo w" is refused. The message quotes the input as it was
  // given.
  for (const char* bad : {"", "Very High", "lo w"}) {
    EXPECT_EQ(
        update_concept_surprise(cid("learning"), bad, kEditTime, metadata_, wiki_).error(),
        shared::DomainError::validation(fmt::format("surprise level must be one of High, Medium, Low: '{}'", bad)));
  }
}

TEST_F(ConceptEditsTest, TheRowDecidesThePagesLevel) {
  // Only the row is saved, so the page file knows nothing of the new level. The page that is
  // returned takes its level from the row and its updated_at from the file.
  auto row = row_of("spaced-repetition");
  row.level = ConceptLevel::Theme;
  ASSERT_TRUE(metadata_.save(row).has_value());
  const auto active = require_active_concept_page(cid("spaced-repetition"), metadata_, wiki_).value();
  EXPECT_EQ(active.page.level(), ConceptLevel::Theme);
  EXPECT_EQ(active.page.updated_at(), page_on_disk("spaced-repetition").updated_at());
  EXPECT_EQ(require_active_concept_metadata(cid("spaced-repetition"), metadata_).value(), row);
}

}  // namespace
}  // namespace qv::knowledge
