/*
 * Runs the concept metadata repository against the workspace database and checks what a saved row
 * reads back as, which rows are hidden, how damaged values are reported and how descendants are
 * collected. Ordinary rows go in through save. Aliases, merges, links and damaged columns are
 * written with raw SQL, and the repository is then asked to read the result. Failures are checked
 * by the start or the whole of their message, which names the step that failed.
 */
#include "knowledge_fixture.hpp"

namespace qv::knowledge {
namespace {

using test::at;
using test::cid;

// A plain row with no description, no tags and no deletion time, both times on 2025-01-01. Saving
// it over a deleted row with the same id therefore also restores that row.
ConceptMetadataRecord record(std::string_view id, std::string name, ConceptLevel level = ConceptLevel::Idea) {
  return ConceptMetadataRecord{cid(id),
                               std::move(name),
                               level,
                               std::nullopt,
                               {},
                               "Low",
                               false,
                               at("2025-01-01T00:00:00Z"),
                               at("2025-01-01T00:00:00Z"),
                               std::nullopt};
}

class ConceptMetadataRepositoryTest : public test::KnowledgeWorkspace {};

TEST_F(ConceptMetadataRepositoryTest, SavedRowsReadBackEqualAndUpsertKeepsTheFirstCreationTime) {
  // Every optional field is set, and the values are chosen to show losses: the tags are not in
  // alphabetical order, and the times carry a millisecond and a single nanosecond, which a coarser
  // stored format would drop.
  ConceptMetadataRecord full{cid("alpha"),
                             "Alpha",
                             ConceptLevel::Theme,
                             "About alpha",
                             {"b", "a"},
                             "High",
                             true,
                             at("2025-01-01T00:00:00.123Z"),
                             at("2025-01-02T00:00:00Z"),
                             at("2025-01-03T00:00:00.000000001Z")};
  ASSERT_TRUE(metadata_.save(full).has_value());
  EXPECT_EQ(row_of("alpha"), full);

  ConceptMetadataRecord second = record("alpha", "Alpha again", ConceptLevel::Example);
  // Far from the first creation time, so it would be noticed if the second save took it over.
  second.created_at = at("2030-01-01T00:00:00Z");
  ASSERT_TRUE(metadata_.save(second).has_value());
  ConceptMetadataRecord expected = second;
  expected.created_at = full.created_at;
  EXPECT_EQ(row_of("alpha"), expected) << "deleted_at absent restores the row, created_at stays";
  EXPECT_EQ(metadata_.find_by_id(cid("missing")).value(), std::nullopt);
}

TEST_F(ConceptMetadataRepositoryTest, DeletedAliasedAndMergedRowsAreHiddenAsTheRulesSay) {
  // Two rows share a name, so the id decides their order.
  for (const char* id : {"b-two", "a-one"}) ASSERT_TRUE(metadata_.save(record(id, "Same")).has_value());
  for (const char* id : {"deleted", "alias", "merged", "canon"})
    ASSERT_TRUE(metadata_.save(record(id, id)).has_value());
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("deleted"), at("2025-02-01T00:00:00Z")).has_value());
  // Marking an id that has no row is a success and creates nothing, as the list below shows.
  ASSERT_TRUE(metadata_.mark_deleted_by_id(cid("never-there"), at("2025-02-01T00:00:00Z")).has_value());
  // One concept is only in the alias table and another only in the merge history, so each table
  // has to hide its concept without help from the other.
  exec(
      "INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES ('alias', 'canon', '2025-01-01');"
      "INSERT INTO concept_merge_history (id, canonical_id, merged_id, rationale, proposed_by, triggered_by, "
      "applied_at, archive_until, archive_status, archived_snapshot) VALUES ('m1', 'canon', 'merged', 'r', 'System', "
      "'Manual', '2025-01-01', '2025-02-01', 'Pending', '{}');");

  // A deleted row can still be read by its id, with the deletion time also set as its update time.
  // It is the list that leaves it out.
  const auto deleted = row_of("deleted");
  EXPECT_EQ(deleted.deleted_at, at("2025-02-01T00:00:00Z"));
  EXPECT_EQ(deleted.updated_at, at("2025-02-01T00:00:00Z"));
  EXPECT_EQ(metadata_.find_by_id(cid("alias")).value(), std::nullopt);
  EXPECT_EQ(metadata_.find_by_id(cid("merged")).value(), std::nullopt);

  std::vector<std::string> listed;
  const auto rows = metadata_.list_all().value();
  for (const auto& row : rows) listed.push_back(row.concept_id.as_str());
  // The two rows with the same name were saved with b-two first, so the order of insertion cannot
  // give this result.
  EXPECT_EQ(listed, (std::vector<std::string>{"a-one", "b-two", "canon"}));
}

TEST_F(ConceptMetadataRepositoryTest, StoredValuesDecodeOrFailTheWholeRead) {
  ASSERT_TRUE(metadata_.save(record("plain", "Plain")).has_value());
  // Covers stored forms that save does not write itself: missing tags read as an empty list, and a
  // flag other than 0 reads as true.
  exec("UPDATE concepts SET tags = NULL, surprise_overridden = 2 WHERE concept_id = 'plain'");
  const auto plain = row_of("plain");
  EXPECT_TRUE(plain.tags.empty());
  EXPECT_TRUE(plain.surprise_overridden);
  ASSERT_TRUE(metadata_.save(plain).has_value());
  auto connection = database_.connection().value();
  // Reads the raw integer, because the decoded flag is true for 1 and for 2 alike. Saving the row
  // again has turned the 2 into a 1.
  auto stored = connection->prepare("SELECT surprise_overridden FROM concepts WHERE concept_id = 'plain'").value();
  ASSERT_TRUE(stored.step().value());
  EXPECT_EQ(stored.column_int64(0), 1);

  // Three values that the column accepts but the decoder does not: a JSON object where an array is
  // expected, a time that is no time, and an id with a capital letter.
  const struct {
    const char* sql;
  } corruptions[] = {
      {"UPDATE concepts SET tags = '{\"a\":1}' WHERE concept_id = 'plain'"},
      {"UPDATE concepts SET created_at = 'yesterday' WHERE concept_id = 'plain'"},
      {"UPDATE concepts SET concept_id = 'Plain' WHERE concept_id = 'plain'"},
  };
  for (const auto& corruption : corruptions) {
    // Starts each case from one fresh row, so exactly one value is damaged at a time.
    exec("DELETE FROM concepts");
    ASSERT_TRUE(metadata_.save(record("plain", "Plain")).has_value());
    exec(corruption.sql);
    // When the id itself is changed, no row is left under "plain" and a lookup would just find
    // nothing. Only the list meets that damage, so the lookup is checked for the other two cases
    // alone.
    const std::string id = std::string(corruption.sql).find("'Plain'") != std::string::npos ? "Plain" : "plain";
    if (id == "plain") {
      auto found = metadata_.find_by_id(cid("plain"));
      ASSERT_FALSE(found) << corruption.sql;
      EXPECT_TRUE(
          found.error().message().starts_with("failed to query concept metadata by id: invalid value in column"))
          << found.error().message();
    }
    // One bad row fails the whole list; it is not skipped, so a caller never gets a list that is
    // silently short.
    auto listed = metadata_.list_all();
    ASSERT_FALSE(listed) << corruption.sql;
    EXPECT_TRUE(listed.error().message().starts_with("failed to decode concept metadata row: invalid value in column"))
        << listed.error().message();
    EXPECT_TRUE(listed.error().is_infrastructure());
  }
}

TEST_F(ConceptMetadataRepositoryTest, SaveFailuresCarryTheStepMessage) {
  // The row has to exist first, because it is updates that are refused below; the second save of
  // the same id becomes one.
  ASSERT_TRUE(metadata_.save(record("x", "X")).has_value());
  refuse_row_updates();
  auto refused = metadata_.save(record("x", "Y"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to save concept metadata record: row write refused");
}

// Links point from the narrower concept to the wider one, so the walk goes against their
// direction. The grandchild is reached through the child at depth 2 and by its own link to root at
// depth 1, and must be listed once with 1. Link 5 closes a cycle back to root, and link 6 is of a
// type the walk does not follow.
TEST_F(ConceptMetadataRepositoryTest, DescendantsFollowNarrowerAndExampleLinksOnceAtTheirSmallestDepth) {
  for (const char* id : {"root", "child", "grandchild", "example", "other"}) {
    ASSERT_TRUE(metadata_.save(record(id, id)).has_value());
  }
  exec(
      "UPDATE concepts SET level = 'Example' WHERE concept_id = 'example';"
      "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, created_at, updated_at) VALUES"
      " ('1', 'child', 'root', 'narrower_than', 't', 't'),"
      " ('2', 'grandchild', 'child', 'narrower_than', 't', 't'),"
      " ('3', 'grandchild', 'root', 'narrower_than', 't', 't'),"
      " ('4', 'example', 'grandchild', 'example_of', 't', 't'),"
      " ('5', 'root', 'grandchild', 'narrower_than', 't', 't'),"
      " ('6', 'other', 'root', 'related_to', 't', 't');");
  // Writes each descendant as id, level and depth, so one comparison checks the content and the
  // order together.
  const auto entries = [&](std::uint32_t depth) {
    std::vector<std::string> out;
    const auto found = metadata_.find_descendants(cid("root"), depth).value();
    for (const auto& d : found) {
      out.push_back(fmt::format("{}:{}:{}", d.concept_id.as_str(), d.level.as_str(), d.depth));
    }
    return out;
  };
  EXPECT_TRUE(entries(0).empty());
  // The example hangs below the grandchild, whose smallest depth is 1, so it is at depth 2 and
  // falls outside a limit of 1.
  EXPECT_EQ(entries(1), (std::vector<std::string>{"child:Idea:1", "grandchild:Idea:1"}));
  EXPECT_EQ(entries(5), (std::vector<std::string>{"child:Idea:1", "grandchild:Idea:1", "example:Example:2"}))
      << "the cycle back to root leaves root out";
  EXPECT_TRUE(metadata_.find_descendants(cid("nobody"), 3).value().empty());

  // A query that merely profits from an index still prepares without it. This one fails, so it
  // depends on the index by name, and renaming the index in the schema means changing the query as
  // well.
  exec("DROP INDEX idx_cr_to_id_relation_type");
  auto missing_index = metadata_.find_descendants(cid("root"), 1);
  ASSERT_FALSE(missing_index);
  EXPECT_TRUE(missing_index.error().message().starts_with("failed to prepare descendant concept query: "));
}

}  // namespace
}  // namespace qv::knowledge
