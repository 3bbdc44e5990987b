/*
 * Checks which relationships the cleanup deletes: the weakest narrower_than edge of a cycle, and
 * edges that run the wrong way between concept levels. Small hand-made graphs fix the rules for
 * ties, missing confidence, inactive concepts and cycle length. Random graphs then compare the
 * finder with a slow SQL search that serves as the reference. The last test makes one deletion
 * fail and expects all edges to remain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "maintenance/infrastructure/relationship_cleanup.hpp"
#include "maintenance_run_fixture.hpp"

namespace qv::maintenance {
namespace {

class RelationshipCleanupTest : public run_test::MaintenanceRunWorkspace {
 protected:
  // Rows that name concepts go before the concepts themselves, an order that also holds if foreign
  // keys are enforced.
  void reset_graph() {
    exec(
        "DELETE FROM concept_relationships; DELETE FROM concept_merge_history; "
        "DELETE FROM concept_aliases; DELETE FROM concepts;");
  }
  void ideas(std::initializer_list<const char*> ids) {
    for (const char* id : ids) add_row(id, "Idea");
  }
  // The modulo closes the ring: length 3 gives n00 to n01, n01 to n02 and n02 to n00. Two digits
  // keep text order equal to number order, so the edge from n00 to n01 has the smallest id.
  void ring(int length) {
    for (int i = 0; i < length; ++i) add_row(fmt::format("n{:02}", i), "Idea");
    for (int i = 0; i < length; ++i) add_edge(fmt::format("n{:02}", i), fmt::format("n{:02}", (i + 1) % length));
  }

  // The weakest edge of every cycle as one recursive statement walks every path
  // from every concept: what the cleanup must delete, found the slow way.
  std::set<std::string> weakest_cycle_edges_by_path_walk() {
    // A path starts as one edge and grows only to concepts not yet on it; the commas around both
    // texts keep v1 from matching inside v10. Paths stop at 32 edges and the closing edge makes
    // 33, the longest cycle found. Each edge is written as padded confidence and id, 0.4 as
    // 00000.400000:id, so text order means confidence first, then id.
    static constexpr const char* kSql = R"sql(
WITH RECURSIVE
active_concepts(concept_id) AS (
  SELECT c.concept_id FROM concepts c WHERE c.deleted_at IS NULL
    AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = c.concept_id)
    AND NOT EXISTS (SELECT 1 FROM concept_merge_history h WHERE h.merged_id = c.concept_id)),
paths(root_id, current_id, path, edge_ids, edge_scores, depth) AS (
  SELECT r.from_id, r.to_id, r.from_id || ',' || r.to_id, r.id,
         printf('%012.6f:%s', COALESCE(r.confidence, 1.0), r.id), 1
  FROM concept_relationships r
  WHERE r.relation_type = 'narrower_than'
    AND r.from_id IN (SELECT concept_id FROM active_concepts) AND r.to_id IN (SELECT concept_id FROM active_concepts)
  UNION ALL
  SELECT p.root_id, r.to_id, p.path || ',' || r.to_id, p.edge_ids || ',' || r.id,
         p.edge_scores || ',' || printf('%012.6f:%s', COALESCE(r.confidence, 1.0), r.id), p.depth + 1
  FROM paths p JOIN concept_relationships r ON r.from_id = p.current_id
  WHERE r.relation_type = 'narrower_than' AND r.to_id IN (SELECT concept_id FROM active_concepts)
    AND p.depth < 32 AND instr(',' || p.path || ',', ',' || r.to_id || ',') = 0),
closing_edges(scores) AS (
  SELECT p.edge_scores || ',' || printf('%012.6f:%s', COALESCE(r.confidence, 1.0), r.id)
  FROM paths p JOIN concept_relationships r ON r.from_id = p.current_id AND r.to_id = p.root_id
  WHERE r.relation_type = 'narrower_than'
    AND r.from_id IN (SELECT concept_id FROM active_concepts) AND r.to_id IN (SELECT concept_id FROM active_concepts))
SELECT scores FROM closing_edges)sql";
    auto connection = database_.connection().value();
    auto statement = connection->prepare(kSql).value();
    // A cycle of three is found from each of its three concepts; the set folds these into one id.
    std::set<std::string> ids;
    while (statement.step().value()) {
      std::vector<std::string> parts;
      std::string scores = statement.column_text(0);
      std::size_t start = 0;
      // Works only while edge ids contain no comma. In the last round find returns npos, and
      // substr with that huge count simply runs to the end.
      while (true) {
        const std::size_t comma = scores.find(',', start);
        parts.push_back(scores.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      const std::string weakest = *std::min_element(parts.begin(), parts.end());
      ids.insert(weakest.substr(weakest.find(':') + 1));
    }
    return ids;
  }
};

TEST_F(RelationshipCleanupTest, DeletesTheWeakestCycleEdgeAndMisdirectedEdgesOnly) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    // Empty for the two rings, whose edges are read back and checked by count instead.
    std::vector<std::string> remaining;
  };
  const std::vector<Case> cases = {
      {"weaker of two",
       [&] { ideas({"a", "b"}), add_edge("a", "b", "narrower_than", 0.9), add_edge("b", "a", "narrower_than", 0.4); },
       {"a--narrower_than--b"}},
      {"equal confidence: smallest id",
       [&] {
         // All three have 0.5, so the id decides and a to b goes, though it was added last.
         ideas({"a", "b", "c"}), add_edge("b", "c", "narrower_than", 0.5), add_edge("c", "a", "narrower_than", 0.5),
             add_edge("a", "b", "narrower_than", 0.5);
       },
       {"b--narrower_than--c", "c--narrower_than--a"}},
      {"missing confidence is 1.0, the lowest goes",
       [&] {
         ideas({"a", "b", "c"}), add_edge("a", "b"), add_edge("b", "c", "narrower_than", 0.99), add_edge("c", "a");
       },
       {"a--narrower_than--b", "c--narrower_than--a"}},
      {"missing confidence ties with 1.0: smallest id",
       [&] {
         ideas({"a", "b", "c"}), add_edge("a", "b"), add_edge("b", "c", "narrower_than", 1.0), add_edge("c", "a");
       },
       {"b--narrower_than--c", "c--narrower_than--a"}},
      {"through a deleted concept",
       [&] {
         // The three form a ring, but a deleted concept takes no part in cycles, so no edge goes.
         // The next two cases show the same for alias and merged ids.
         ideas({"a", "b"}), add_row("gone", "Idea"),
             exec("UPDATE concepts SET deleted_at = '2025-01-02T00:00:00+00:00' WHERE concept_id = 'gone'"),
             add_edge("a", "b"), add_edge("b", "gone"), add_edge("gone", "a");
       },
       {"a--narrower_than--b", "b--narrower_than--gone", "gone--narrower_than--a"}},
      {"through an alias id",
       [&] {
         ideas({"a", "b", "old"}), make_alias("old", "a"), add_edge("a", "b"), add_edge("b", "old"),
             add_edge("old", "a");
       },
       {"a--narrower_than--b", "b--narrower_than--old", "old--narrower_than--a"}},
      {"through a merged id",
       [&] {
         ideas({"a", "b", "old"}), make_merged("old", "a"), add_edge("a", "b"), add_edge("b", "old"),
             add_edge("old", "a");
       },
       {"a--narrower_than--b", "b--narrower_than--old", "old--narrower_than--a"}},
      {"33 edges are a cycle", [&] { ring(33); }, {}},
      {"34 edges are not", [&] { ring(34); }, {}},
      {"level direction",
       [&] {
         // Twelve edges, eight kept. Here narrower_than survives from an Idea to an Idea or Theme,
         // but not from an Example or between Themes. example_of survives from an Example to an
         // Idea or Theme, so x1 to x2 and i1 to t1 go.
         add_row("t1", "Theme"), add_row("t2", "Theme"), add_row("i1", "Idea"), add_row("i2", "Idea");
         add_row("x1", "Example"), add_row("x2", "Example");
         add_edge("x1", "i1"), add_edge("t1", "t2"), add_edge("i1", "i2"), add_edge("i2", "t1");
         add_edge("x1", "x2", "example_of"), add_edge("i1", "t1", "example_of"), add_edge("x2", "t2", "example_of");
         add_edge("x2", "i2", "example_of");
         // The level rule does not apply to these types, so they stay even from a Theme to an
         // Example.
         add_edge("t1", "x1", "related_to"), add_edge("t2", "x2", "similar_to"), add_edge("i1", "x1", "contrasts_with");
         add_edge("i2", "x2", "duplicate_candidate", 0.8);
       },
       {"i1--narrower_than--i2", "i2--duplicate_candidate--x2", "i1--contrasts_with--x1", "i2--narrower_than--t1",
        "t1--related_to--x1", "t2--similar_to--x2", "x2--example_of--i2", "x2--example_of--t2"}},
      {"a misdirected cycle edge is deleted once",
       [&] {
         // The edge from t to i is both misdirected and the weakest of its cycle. Counting it
         // twice would report 2 removed for one missing row.
         add_row("t", "Theme"), add_row("i", "Idea"), add_edge("t", "i", "narrower_than", 0.1), add_edge("i", "t");
       },
       {"i--narrower_than--t"}},
      {"nothing to do", [&] { ideas({"a", "b"}), add_edge("a", "b"); }, {"a--narrower_than--b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_graph();
    c.setup();
    const std::size_t before = edge_ids().size();
    const auto outcome = cleanup_relationships(database_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    std::vector<std::string> remaining = c.remaining;
    // All edges tie at 1.0, so the smallest id goes and 32 of 33 stay. A ring of 34 is past the
    // length limit and stays whole.
    if (std::string_view(c.name).starts_with("33")) {
      remaining = edge_ids();  // all but the smallest id
      EXPECT_EQ(remaining.size(), 32u);
      EXPECT_EQ(std::count(remaining.begin(), remaining.end(), "n00--narrower_than--n01"), 0);
    } else if (std::string_view(c.name).starts_with("34")) {
      remaining = edge_ids();
      EXPECT_EQ(remaining.size(), 34u);
    }
    std::sort(remaining.begin(), remaining.end());
    EXPECT_EQ(edge_ids(), remaining);
    EXPECT_EQ(outcome->relationships_retyped, 0u);
    EXPECT_EQ(outcome->relationships_removed, before - remaining.size());
  }
}

TEST_F(RelationshipCleanupTest, FindsWhatAWalkOfEveryPathFindsOnRandomGraphs) {
  // The fixed seed and plain remainders, in place of library distributions, give the same graphs
  // on each platform, so a failing graph number can be run again.
  std::mt19937 random(20250601);
  const std::optional<double> confidences[] = {std::nullopt, 0.2, 0.5, 0.9, 1.0};
  std::size_t graphs_with_cycles = 0;
  for (int graph = 0; graph < 150; ++graph) {
    // One batch per graph: the rows as the fixture writes them, without a commit per row.
    std::string sql =
        "PRAGMA ignore_check_constraints = ON; BEGIN; DELETE FROM concept_relationships; "
        "DELETE FROM concept_aliases; DELETE FROM concepts;";
    // Three to eight concepts: v1 and v2 exist for the alias row below, and no cycle comes near
    // the limit of 33 edges.
    const int size = 3 + static_cast<int>(random() % 6);
    for (int v = 0; v < size; ++v) {
      sql += fmt::format(
          "INSERT INTO concepts (concept_id, name, level, created_at, updated_at) VALUES "
          "('v{0}', 'v{0}', 'Idea', '2025-01-01', '2025-01-01');",
          v);
    }
    if (random() % 3 == 0) sql += "UPDATE concepts SET deleted_at = '2025-01-02' WHERE concept_id = 'v0';";
    if (random() % 4 == 0) sql += "INSERT INTO concept_aliases VALUES ('v1', 'v2', '2025-01-02');";
    for (int from = 0; from < size; ++from) {
      for (int to = 0; to < size; ++to) {
        if (from == to || random() % 100 >= 35) continue;
        const auto confidence = confidences[random() % 5];
        sql += fmt::format(
            "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, confidence, "
            "created_at, updated_at) VALUES ('v{0}--narrower_than--v{1}', 'v{0}', 'v{1}', "
            "'narrower_than', {2}, '2025-01-01', '2025-01-01');",
            from, to, confidence ? fmt::format("{}", *confidence) : "NULL");
      }
    }
    exec(sql + "COMMIT; PRAGMA ignore_check_constraints = OFF;");
    // All concepts are Ideas, between which narrower_than is allowed, so cycle edges are the whole
    // expected answer.
    const std::set<std::string> expected = weakest_cycle_edges_by_path_walk();
    graphs_with_cycles += expected.empty() ? 0 : 1;
    const auto found = find_inconsistent_relationships(database_);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::set<std::string>(found->begin(), found->end()), expected) << "graph " << graph;
  }
  // Without enough cycles the test would mostly compare two empty sets.
  EXPECT_GT(graphs_with_cycles, 50u);
}

TEST_F(RelationshipCleanupTest, AFailedDeletionDeletesNothing) {
  ideas({"a", "b", "c"});
  add_row("x", "Example");
  add_edge("a", "b", "narrower_than", 0.1);
  add_edge("b", "a");
  add_edge("x", "c");
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the cleanup
  // has to roll back its earlier deletions itself.
  exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON concept_relationships WHEN old.id = 'x--narrower_than--c' "
      "BEGIN SELECT RAISE(ABORT, 'delete refused'); END;");
  const auto outcome = cleanup_relationships(database_);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "failed to remove inconsistent relationship: delete refused");
  // The weak edge from a to b was due to go as well and nothing refused it, yet it must still be
  // there.
  EXPECT_EQ(edge_ids().size(), 3u);
}

}  // namespace
}  // namespace qv::maintenance
