/*
 * Checks that a concept id is followed through the alias table to its final id. The tests write
 * alias rows by hand with alias(), which lets them build cycles and damaged rows, then ask
 * resolver_ through resolve(). Ids without an alias come back as they are, and a cycle or an
 * undecodable row gives an error.
 */
#include "knowledge/infrastructure/sqlite_concept_alias_repository.hpp"
#include "knowledge_fixture.hpp"

namespace qv::knowledge {
namespace {

using test::cid;

class AliasResolverTest : public test::KnowledgeWorkspace {
 protected:
  // Alias rows are held to existing concepts by foreign keys, so the four concepts must be saved
  // before alias() is called.
  void SetUp() override {
    for (const char* id : {"a", "b", "c", "d"}) {
      ASSERT_TRUE(
          metadata_.save(test::make_page(id, id, ConceptLevel::Idea, {}, "x").to_metadata_record()).has_value());
    }
  }
  void alias(const char* from, const char* to) {
    auto connection = database_.connection().value();
    ASSERT_TRUE(connection
                    ->execute("INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES (?1, ?2, ?3)",
                              from, to, "2025-01-01T00:00:00+00:00")
                    .has_value());
  }
  shared::Result<std::string> resolve(const char* id) {
    auto resolved = QV_TRY(resolver_.resolve(cid(id)));
    return resolved.as_str();
  }

  SqliteConceptAliasRepository resolver_{database_};
};

TEST_F(AliasResolverTest, FollowsChainsToTheirEnd) {
  EXPECT_EQ(resolve("a").value(), "a") << "empty table";
  EXPECT_EQ(resolve("zzz").value(), "zzz") << "unknown ids come back unchanged";
  // Resolving "a" now takes two steps, a to b to c. "c" has no alias row and ends the walk.
  alias("a", "b");
  alias("b", "c");
  const struct {
    const char* id;
    const char* resolved;
  } cases[] = {{"a", "c"}, {"b", "c"}, {"c", "c"}, {"d", "d"}};
  for (const auto& c : cases) EXPECT_EQ(resolve(c.id).value(), c.resolved) << c.id;
}

TEST_F(AliasResolverTest, CyclesNameTheIdWhereTheWalkReturns) {
  alias("a", "b");
  alias("b", "a");
  // A row pointing to itself is the shortest cycle. From "a" the walk goes a, b, a and names "a";
  // from "b" it goes b, a, b and names "b".
  alias("d", "d");
  const struct {
    const char* id;
    const char* at;
  } cases[] = {{"a", "a"}, {"b", "b"}, {"d", "d"}};
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.id).error(),
              shared::DomainError::validation(fmt::format("concept alias cycle detected at '{}'", c.at)));
  }
}

TEST_F(AliasResolverTest, ABadStoredIdFailsEveryCall) {
  exec(
      "PRAGMA foreign_keys = OFF; INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) VALUES ('Bad', 'c', "
      "'t');");
  // Neither id has an alias row of its own, yet both calls fail: a damaged row anywhere in the
  // table stops each lookup, not just those that pass through it.
  for (const char* id : {"a", "c"}) {
    auto resolved = resolve(id);
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().is_infrastructure());
    EXPECT_TRUE(resolved.error().message().starts_with("failed to decode concept alias row: invalid value in column 0"))
        << resolved.error().message();
  }
}

}  // namespace
}  // namespace qv::knowledge
