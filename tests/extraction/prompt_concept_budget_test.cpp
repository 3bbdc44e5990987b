/*
 * Checks which concepts go into a prompt under a byte budget. Concepts named in the source text
 * come first, then the others; within both groups higher importance goes first, then the name,
 * then the id. The chooser walks that order and takes what still fits, so a large concept is
 * passed over without ending the walk. It has two forms, one over a list in memory and one over
 * the SQLite catalog. The first test covers the list form; the other two store a wiki, run both
 * forms on it and require the same ids.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "extraction/application/prompt_concept_budget.hpp"
#include "knowledge/infrastructure/sqlite_prompt_concept_catalog.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "support/temp_dir.hpp"

namespace qv::extraction::test {
namespace {

// The default description is one byte, so cases can give their budget as a multiple of one small
// concept.
PromptConceptCandidate concept_of(std::string id, std::string name, double importance,
                                  std::vector<std::string> aliases = {}, std::string description = "d") {
  return {{std::move(id), std::move(name), std::move(description)}, std::move(aliases), importance};
}

// `count` unnamed concepts of `description_bytes` each, importance rising with the index.
std::vector<PromptConceptCandidate> many(int count, std::size_t description_bytes) {
  std::vector<PromptConceptCandidate> out;
  for (int i = 0; i < count; ++i) {
    // The source text of the case that uses these is empty, so importance alone decides and the
    // highest index comes out first.
    out.push_back(
        concept_of("c" + std::to_string(i), "zz " + std::to_string(i), i, {}, std::string(description_bytes, 'x')));
  }
  return out;
}

std::vector<std::string> ids(const std::vector<llm::LlmConceptSummary>& chosen) {
  std::vector<std::string> out;
  for (const auto& summary : chosen) out.push_back(summary.concept_id);
  return out;
}

struct BudgetCase {
  const char* what;
  std::vector<PromptConceptCandidate> candidates;
  std::string source;
  std::size_t budget;
  // Only the first ids are compared, so a long result need not be written out; expected_count
  // checks its length.
  std::vector<std::string> expected_prefix;
  std::size_t expected_count;
};

TEST(PromptConceptBudget, SourceNamedFirstThenImportanceWithinTheBudget) {
  // As a budget this has room for Apple alone, while ten times as much holds the two or three
  // small concepts of the other cases.
  const std::size_t one = prompt_concept_bytes({"a", "Apple", "d"});
  // Graph occurs inside `paragraphs`; if that named it, it would come before the more important
  // Tree. C++ and Spaced Practice are both named with importance 0, so the name orders them. In
  // the 64 KB case the chosen ids lie within c1000 to c1999, whose ids and names have equal
  // lengths, so the budget divided by the size of one gives the count.
  const std::vector<BudgetCase> cases{
      {"a named concept outranks a more important one",
       {concept_of("b", "Banana", 9.0), concept_of("a", "Apple", 0.1)},
       "I ate an apple.",
       one,
       {"a"},
       1},
      {"unnamed concepts follow by importance",
       {concept_of("low", "Low", 0.1), concept_of("mid", "Mid", 0.5), concept_of("top", "Top", 0.9)},
       "nothing here",
       10 * one,
       {"top", "mid", "low"},
       3},
      {"an alias names its concept, hyphens read as spaces",
       {concept_of("x", "Other", 9.0), concept_of("ml", "Learning Machines", 0.0, {"machine-learning"})},
       "Notes on Machine Learning today",
       10 * one,
       {"ml", "x"},
       2},
      {"a name inside a longer word names nothing",
       {concept_of("g", "Graph", 0.1), concept_of("t", "Tree", 0.2)},
       "two paragraphs",
       10 * one,
       {"t", "g"},
       2},
      {"a name is found past an earlier partial occurrence, symbols included",
       {concept_of("x", "Other", 9.0), concept_of("sp", "Spaced Practice", 0.0), concept_of("cpp", "C++", 0.0)},
       "spaced out, then spaced practice in C++",
       10 * one,
       {"cpp", "sp", "x"},
       3},
      {"a concept too large is skipped and smaller ones still fit",
       {concept_of("big", "Big", 9.0, {}, std::string(500, 'x')), concept_of("s", "Small", 0.1)},
       "",
       one + 100,
       {"s"},
       1},
      {"64 KB holds only as many concepts as fit",
       many(2000, 100),
       "",
       kPromptConceptBudgetBytes,
       {"c1999", "c1998"},
       kPromptConceptBudgetBytes / prompt_concept_bytes({"c1999", "zz 1999", std::string(100, 'x')})},
      {"no concepts, empty prompt list", {}, "Apple", kPromptConceptBudgetBytes, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto chosen = ids(choose_prompt_concepts(c.candidates, c.source, c.budget));
    ASSERT_EQ(chosen.size(), c.expected_count);
    // Keeps the slice below in range: a prefix longer than the result would move the iterator past
    // the end.
    ASSERT_GE(chosen.size(), c.expected_prefix.size());
    EXPECT_EQ(std::vector(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(c.expected_prefix.size())),
              c.expected_prefix);
    std::size_t used = 0;
    // Chooses a second time because ids() keeps only the ids, while the byte count needs the whole
    // summaries.
    for (const auto& summary : choose_prompt_concepts(c.candidates, c.source, c.budget)) {
      used += prompt_concept_bytes(summary);
    }
    EXPECT_LE(used, c.budget);
  }
}

// One concept row of the workspace database.
struct StoredConcept {
  std::string id;
  std::string name;
  std::optional<double> importance;  // no score row without one
  std::size_t description_bytes = 1;
  bool deleted = false;
};

// An id merged into a concept: the alias row, and the merged concept's own
// row when `with_row` (it is still in the table, invisible).
struct Merge {
  std::string alias;
  std::string canonical;
  bool with_row = false;
};

// A workspace database holding the concepts, read through the catalog.
class StoredWiki {
 public:
  // Builds the same wiki twice, as rows for the catalog and as `candidates_` for the list form.
  // Deleted and merged concepts are filtered out here by hand, so the list does not depend on the
  // catalog's queries.
  StoredWiki(const std::vector<StoredConcept>& concepts, const std::vector<Merge>& merges)
      : database_(shared::AppDatabase::initialize(dir_ / "quorvellin.db").value()), catalog_(database_) {
    // One transaction holds all inserts, which spares SQLite a commit for each of the thousands of
    // rows of the large wiki. A failed step ends the lambda with its error, and the check after it
    // reports that.
    const auto stored = database_.with_transaction([&](shared::sqlite::Connection& connection) -> shared::Result<void> {
      auto row = QV_TRY(shared::sqlite::with_context(
          connection.prepare("INSERT INTO concepts (concept_id, name, level, description, tags, surprise, created_at, "
                             "updated_at, deleted_at) VALUES (?1, ?2, 'Idea', ?3, '[]', 'Low', "
                             "'2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00', ?4)"),
          "prepare"));
      auto score = QV_TRY(shared::sqlite::with_context(
          connection.prepare("INSERT INTO concept_scores (concept_id, cached_importance, cached_at, updated_at) "
                             "VALUES (?1, ?2, '2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00')"),
          "prepare"));
      const auto add = [&](const std::string& id, const std::string& name, std::size_t description_bytes, bool deleted,
                           std::optional<double> importance) -> shared::Result<void> {
        const std::optional<std::string> deleted_at =
            deleted ? std::optional<std::string>("2024-05-02T10:00:00+00:00") : std::nullopt;
        // SQLite refuses new bindings on a statement that has run until it is reset, and both
        // statements are reused for all concepts.
        row.reset();
        QV_TRY(shared::sqlite::with_context(row.bind_all(id, name, std::string(description_bytes, 'x'), deleted_at),
                                            "bind"));
        QV_TRY(shared::sqlite::with_context(row.execute(), "insert concept"));
        // Leaves the concept without a score row, which the table can tell from a stored 0 but the
        // ranking must not.
        if (!importance) return {};
        score.reset();
        QV_TRY(shared::sqlite::with_context(score.bind_all(id, *importance), "bind"));
        QV_TRY(shared::sqlite::with_context(score.execute(), "insert score"));
        return {};
      };
      for (const auto& c : concepts) QV_TRY(add(c.id, c.name, c.description_bytes, c.deleted, c.importance));
      for (const auto& merge : merges) {
        // The merged row is live and has importance 1.0, so it would come out ahead of `x` with
        // its 0.5 if merged ids were not left out.
        if (merge.with_row) QV_TRY(add(merge.alias, "Merged " + merge.alias, 1, false, 1.0));
        QV_TRY(shared::sqlite::with_context(
            connection.execute("INSERT INTO concept_aliases (alias_id, canonical_id, merged_at) "
                               "VALUES (?1, ?2, '2024-05-03T10:00:00+00:00')",
                               merge.alias, merge.canonical),
            "insert alias"));
      }
      return {};
    });
    EXPECT_TRUE(stored.has_value()) << stored.error().display();
    // The list the whole wiki would give: live concepts with their aliases.
    std::set<std::string> merged;
    for (const auto& merge : merges) merged.insert(merge.alias);
    std::map<std::string, std::vector<std::string>> aliases;
    for (const auto& merge : merges) aliases[merge.canonical].push_back(merge.alias);
    for (const auto& c : concepts) {
      // A merged id is dropped even if its own row is live, yet it still names its canonical
      // concept as an alias.
      if (c.deleted || merged.contains(c.id)) continue;
      // Taking a missing score as 0.0 sets the rule that the catalog has to match.
      candidates_.push_back(
          concept_of(c.id, c.name, c.importance.value_or(0.0), aliases[c.id], std::string(c.description_bytes, 'x')));
    }
  }

  std::vector<std::string> chosen(const std::string& source, std::size_t budget) const {
    auto chosen = choose_prompt_concepts(catalog_, source, budget);
    EXPECT_TRUE(chosen.has_value()) << chosen.error().display();
    // The failure is already recorded above; without a value there is nothing to dereference
    // below.
    if (!chosen) return {};
    std::size_t used = 0;
    for (const auto& summary : *chosen) used += prompt_concept_bytes(summary);
    EXPECT_LE(used, budget);
    return ids(*chosen);
  }
  // What the chooser makes of the whole list.
  std::vector<std::string> chosen_from_the_whole_list(const std::string& source, std::size_t budget) const {
    return ids(choose_prompt_concepts(candidates_, source, budget));
  }

 private:
  // The order of these members matters: the directory must exist before the database opens a file
  // in it, and the catalog is built from the database. Destruction runs the other way, so the
  // directory goes last.
  qv::test::TempDir dir_;
  shared::AppDatabase database_;
  knowledge::SqlitePromptConceptCatalog catalog_;
  std::vector<PromptConceptCandidate> candidates_;
};

struct StoredCase {
  const char* what;
  std::vector<StoredConcept> concepts;
  std::vector<Merge> merges;
  std::string source;
  std::size_t budget;
  std::vector<std::string> expected;
};

// The catalog reads only what the prompt takes, and takes what the whole list would give.
TEST(PromptConceptBudget, TheDatabaseGivesTheChoiceOfTheWholeList) {
  // The description `x` is what StoredConcept gives by default, so this is the size of the stored
  // Apple.
  const std::size_t one = prompt_concept_bytes({"a", "Apple", "x"});
  // Half of this is added to the budget of the case with large concepts. Room is left even after
  // `s` and `u`, but less than a 500-byte description needs, so both large ones are skipped for
  // their own size.
  const std::size_t big = prompt_concept_bytes({"big", "Big", std::string(500, 'x')});
  // `C++17` names C++ although a digit follows, but a C alone does not name C#, which ends up
  // behind Top. The five named there all have importance 0 and come by name, `.NET` first. SPACED
  // goes before Spaced Practice because both are named and 0.1 beats 0. `p` and `twin` share name
  // and score, so the id decides.
  const std::vector<StoredCase> cases{
      {"a named concept of low importance beats an important one",
       {{"b", "Banana", 0.9}, {"a", "Apple", 0.1}},
       {},
       "An apple a day.",
       one,
       {"a"}},
      {"a merged id names its concept, '-' and '_' read as spaces; a merged concept is never offered",
       {{"ml", "Learning Machines", 0.0}, {"x", "Other", 0.5}},
       {{"machine-learning", "ml"}, {"old-ml", "ml", true}},
       "Notes on MACHINE_LEARNING today",
       10 * one,
       {"ml", "x"}},
      {"punctuation belongs to the name",
       {{"cpp", "C++", 0.0},
        {"node", "Node.js", 0.0},
        {"net", ".NET", 0.0},
        {"cs", "C#", 0.0},
        {"rs", "Rust::Tokio", 0.0},
        {"tcp", "TCP|IP", 0.0},
        {"top", "Top", 0.5}},
       {},
       "Ported from C++17 to Node.js on .net, with rust::tokio over tcp|ip",
       10 * one,
       {"net", "cpp", "node", "rs", "tcp", "top", "cs"}},
      {"case does not matter, a name inside a longer word names nothing, nor does its first word alone",
       {{"sp", "Spaced Practice", 0.0}, {"sx", "SPACED", 0.1}, {"g", "Graph", 0.2}, {"sr", "Spaced Repetition", 0.3}},
       {},
       "spaced out, then Spaced PRACTICE; two paragraphs",
       10 * one,
       {"sx", "sp", "sr", "g"}},
      {"a concept that does not fit is skipped and smaller ones are still taken",
       {{"big", "Big", 0.9, 500}, {"s", "Small", 0.1}, {"ubig", "Unnamed Big", 0.8, 500}, {"u", "Unnamed", 0.0}},
       {},
       "big and small",
       prompt_concept_bytes({"s", "Small", "x"}) + prompt_concept_bytes({"u", "Unnamed", "x"}) + big / 2,
       {"s", "u"}},
      {"deleted concepts are never offered",
       {{"gone", "Apple", 0.9, 1, true}, {"old", "Old", 0.8, 1, true}, {"kept", "Kept", 0.0}},
       {},
       "apple",
       10 * one,
       {"kept"}},
      {"by importance; without a score a concept stands with those of 0, by name; negative last",
       {{"n", "Negative", -0.5},
        {"z0", "Zero", 0.0},
        {"u", "Unscored", std::nullopt},
        {"a", "Alpha", 0.0},
        {"q", "Quite", 0.3},
        {"p", "Positive", 0.3},
        {"twin", "Positive", 0.3}},
       {},
       "nothing here",
       20 * one,
       {"p", "twin", "q", "a", "u", "z0", "n"}},
      {"no concepts, empty prompt list", {}, {}, "Apple", kPromptConceptBudgetBytes, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StoredWiki wiki(c.concepts, c.merges);
    // Both forms are held to a written list, so a mistake they had in common would still show.
    EXPECT_EQ(wiki.chosen(c.source, c.budget), c.expected);
    EXPECT_EQ(wiki.chosen_from_the_whole_list(c.source, c.budget), c.expected);
  }
}

// Many concepts: a large group of one importance (read in name order), small
// groups (read sorted), concepts without a score, deleted and merged ones,
// names that repeat, sizes that vary; the page boundaries fall inside groups.
TEST(PromptConceptBudget, ALargeWikiGivesTheChoiceOfTheWholeListAtEveryBudget) {
  std::vector<StoredConcept> concepts;
  std::vector<Merge> merges;
  for (int i = 0; i < 2400; ++i) {
    // Names repeat from index 2200 on: c0007 and c2207 are both `Concept 7` with importance 0.5.
    // The source names both, and only the id can order them.
    StoredConcept c{fmt::format("c{:04}", i), fmt::format("Concept {}", i % 2200), 0.5,
                    static_cast<std::size_t>(i * 37 % 300)};
    // Later rules override earlier ones: 33 is divisible by 3 and 11 and ends up without a score,
    // while 143 is divisible by 11 and 13 and gets -0.3. Multiples of 65 get a negative zero,
    // which compares equal to 0.
    if (i % 3 == 0) c.importance = static_cast<double>(i % 97) / 100.0;  // 0 for some of them
    if (i % 11 == 0) c.importance = std::nullopt;
    if (i % 13 == 0) c.importance = -static_cast<double>(i % 5) / 10.0;
    if (i % 17 == 0) c.deleted = true;
    // 404 is a multiple of 101, so `C++ 404` exists and the lower-case `c++ 404` of the source
    // names it.
    if (i % 101 == 0) c.name = "C++ " + std::to_string(i);
    concepts.push_back(std::move(c));
  }
  // Twelve ids from c0005 to c2326 become aliases of c0001. Their rows are already among the
  // concepts, so with_row stays false.
  for (int i = 5; i < 2400; i += 211) merges.push_back({fmt::format("c{:04}", i), "c0001"});
  // This alias has no row at all; `spaced practice` in the source names c0002 through it.
  merges.push_back({"spaced-practice", "c0002"});
  const StoredWiki wiki(concepts, merges);
  const std::string source = "About concept 7, Concept 1200 and c++ 404, then spaced practice.";
  // 3000 bytes end the choice early, while 2 MiB is more than all descriptions together, which
  // stay below 2400 * 300 = 720,000 bytes.
  for (const std::size_t budget : {std::size_t{3000}, kPromptConceptBudgetBytes, std::size_t{2} << 20}) {
    SCOPED_TRACE(budget);
    const auto whole = wiki.chosen_from_the_whole_list(source, budget);
    EXPECT_EQ(wiki.chosen(source, budget), whole);
    // Two empty lists would be equal as well, and the comparison above would then prove nothing.
    EXPECT_FALSE(whole.empty());
  }
}

}  // namespace
}  // namespace qv::extraction::test
