/*
 * Tests MarkdownConceptWikiRepository, which keeps each concept as a Markdown file with front
 * matter under wiki/, on real files in a temporary workspace. The first tests fix the written
 * text, its hash and the messages for pages that do not parse. The search tests compare results
 * with a plain scan of all pages and then stress the threaded path with 1200 files. Throughout, a
 * page that does not parse is skipped and reported, while one that cannot be read fails the whole
 * search. The last tests cover writes that must leave the existing file alone: oversized bodies
 * and guarded saves.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "shared/application/workspace_mutation_lock.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/domain/unicode.hpp"
#include "support/collected_diagnostics.hpp"
#include "support/temp_dir.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::workspace {
namespace {

namespace fs = std::filesystem;
using knowledge::ConceptLevel;
using knowledge::StoredConceptWiki;

shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}

// Builds a valid page with fixed timestamps, so that the same arguments give the same file text
// and hash on every run. The update time has a fraction of a second to show that it survives the
// round trip. The surprise value is passed in lower case but is stored as 'Medium'.
StoredConceptWiki page(std::string id, std::string name, std::optional<std::string> description = std::nullopt,
                       std::vector<std::string> tags = {}, std::string body = "Body.\n",
                       ConceptLevel level = ConceptLevel::Idea) {
  return StoredConceptWiki::try_new_with_level(shared::ConceptId::try_new(id).value(), std::move(name), level,
                                               std::move(description), "medium", std::move(tags), body,
                                               at("2025-03-01T08:15:30Z"), at("2025-03-02T09:00:00.250Z"))
      .value();
}

class ConceptWikiRepositoryTest : public ::testing::Test {
 protected:
  // The repository does not need wiki/ to be constructed, but a search of a missing directory is
  // an error, so each test starts with an empty one.
  void SetUp() override { fs::create_directories(dir_.path() / "wiki"); }
  fs::path wiki() const { return dir_.path() / "wiki"; }
  void write_page(std::string_view name, std::string_view text) { test::write_file(wiki() / name, text); }
  // Returns only the ids, in result order. EXPECT does not stop a failing test, so value_or
  // supplies an empty list rather than reading the value of a failed result.
  std::vector<std::string> search_ids(std::string_view query, size_t limit = 10) {
    auto found = repository_.search(query, limit);
    EXPECT_TRUE(found.has_value()) << found.error().message();
    std::vector<std::string> ids;
    for (const auto& p : found.value_or(std::vector<StoredConceptWiki>{})) ids.push_back(p.id().as_str());
    return ids;
  }

  test::TempDir dir_;
  MarkdownConceptWikiRepository repository_{dir_.path()};
};

TEST_F(ConceptWikiRepositoryTest, SavedPageReadsBackEqualWithTheEightKeysInOrder) {
  // The tags cover the quoting forms: plain text takes single quotes, an apostrophe is doubled
  // inside them, and a line break forces double quotes with an escape.
  const StoredConceptWiki saved =
      page("gradient-descent", "Gradient Descent", std::nullopt, {"optimization", "it's", "line\nbreak"},
           "## Definition\nStep downhill.\n", ConceptLevel::Theme);
  const auto metadata = repository_.save(saved).value();
  const std::string text = test::read_file(wiki() / "gradient-descent.md");
  // The whole text is compared because the content hash covers each byte: a change in key order,
  // quoting or time format would make every stored hash stale. The keys are in alphabetical order,
  // and a missing description is written as null rather than left out.
  EXPECT_EQ(text,
            "---\n"
            "created_at: '2025-03-01T08:15:30+00:00'\n"
            "description: null\n"
            "id: 'gradient-descent'\n"
            "level: 'Theme'\n"
            "name: 'Gradient Descent'\n"
            "surprise: 'Medium'\n"
            "tags: ['optimization', 'it''s', \"line\\nbreak\"]\n"
            "updated_at: '2025-03-02T09:00:00.250+00:00'\n"
            "---\n"
            "\n"
            "## Definition\nStep downhill.\n");
  EXPECT_EQ(metadata.file_path, "wiki/gradient-descent.md");
  EXPECT_EQ(metadata.content_hash, shared::sha256_hex(text).value());
  // This page is pure ASCII, so bytes and characters agree; CountsCharactersNotBytes covers the
  // other case.
  EXPECT_EQ(metadata.char_count, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(repository_.find_by_id(saved.id()).value(), saved);

  // The same page again gives the same metadata; a new updated_at changes the hash.
  EXPECT_EQ(repository_.save(saved).value(), metadata);
  const StoredConceptWiki later = StoredConceptWiki::try_new_with_level(
                                      saved.id(), saved.name(), saved.level(), saved.description(), saved.surprise(),
                                      saved.tags(), saved.body(), saved.created_at(), at("2025-04-01T00:00:00Z"))
                                      .value();
  EXPECT_NE(repository_.save(later).value().content_hash, metadata.content_hash);
}

TEST_F(ConceptWikiRepositoryTest, ANewPageNeverReplacesAFileAndTheHashTellsAChangedFile) {
  const std::string by_hand = "Notes of my own, with no frontmatter.\n";
  write_page("mine.md", by_hand);
  // save_new refuses when the path is taken, whereas save replaces an ordinary file. Without that
  // difference a new concept could wipe out a note the user wrote under the same name.
  const auto refused = repository_.save_new(page("mine", "Mine"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "concept wiki page 'wiki/mine.md' already exists and was not written by the program");
  EXPECT_EQ(test::read_file(wiki() / "mine.md"), by_hand);

  const auto written = repository_.save_new(page("fresh", "Fresh")).value();
  // The outer value is the read's success and the inner one is the page's presence. The hash is
  // that of the file as read, so a caller can keep it and detect a later change.
  const auto read = repository_.find_with_hash(shared::ConceptId::try_new("fresh").value()).value().value();
  EXPECT_EQ(read.content_hash, written.content_hash);
  EXPECT_EQ(read.page, page("fresh", "Fresh"));
  // A page that the program itself wrote blocks save_new just as a foreign file does.
  EXPECT_FALSE(repository_.save_new(page("fresh", "Fresh")).has_value());
  repository_.save(page("fresh", "Fresh", std::string("changed"))).value();
  EXPECT_NE(repository_.find_with_hash(read.page.id()).value().value().content_hash, read.content_hash);
}

TEST_F(ConceptWikiRepositoryTest, CountsCharactersNotBytes) {
  const auto metadata = repository_.save(page("kanji", "漢字", std::string("説明"))).value();
  const std::string text = test::read_file(wiki() / "kanji.md");
  // The name and the description hold four characters of three bytes each in UTF-8: 12 bytes for 4
  // characters, so the count is 8 below the byte size.
  EXPECT_EQ(metadata.char_count, static_cast<std::int64_t>(text.size()) - 8);
}

TEST_F(ConceptWikiRepositoryTest, MissingPagesAreNothingAndDeleteIsIdempotent) {
  const auto id = shared::ConceptId::try_new("absent").value();
  // A missing page is a successful read with an empty optional, not an error, so callers can tell
  // absence from failure.
  EXPECT_FALSE(repository_.find_by_id(id).value().has_value());
  EXPECT_TRUE(repository_.delete_by_id(id).has_value());
  repository_.save(page("present", "Present")).value();
  EXPECT_TRUE(repository_.delete_by_id(shared::ConceptId::try_new("present").value()).has_value());
  EXPECT_FALSE(fs::exists(wiki() / "present.md"));
  // The directory is empty, and std::filesystem::remove would take it away, so the repository has
  // to refuse what is not a page file.
  fs::create_directories(wiki() / "dir.md");
  auto refused = repository_.delete_by_id(shared::ConceptId::try_new("dir").value());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("failed to delete concept wiki ")) << refused.error().message();
}

TEST_F(ConceptWikiRepositoryTest, ReadsHandWrittenPagesLeniently) {
  // Everything here is valid but not as the program writes it: unquoted values, an extra key, a
  // padded lower-case level, a blank description and a body without its last newline. The created
  // time 17:15:30+09:00 is the same instant as 08:15:30Z, so the two times must compare equal.
  write_page("lenient.md",
             "---\nid: lenient\nname: Lenient\nsurprise: low\ntags: []\naliases: [x]\n"
             "level: '  theme '\ndescription: '   '\n"
             "created_at: 2025-03-01T17:15:30+09:00\nupdated_at: 2025-03-01T08:15:30Z\n---\nBody");
  const StoredConceptWiki read = repository_.find_by_file_path("wiki/lenient.md").value().value();
  EXPECT_EQ(read.level(), ConceptLevel::Theme);
  EXPECT_EQ(read.surprise(), "Low");
  EXPECT_FALSE(read.description().has_value());
  EXPECT_EQ(read.body(), "Body\n");
  EXPECT_EQ(read.created_at(), read.updated_at());
  // The program owns the eight keys it writes; the user's own stay as they are.
  repository_.save(read).value();
  // The user's key survives a save with its value, but not with its spelling: [x] comes back in
  // the program's quoting as ['x'].
  EXPECT_NE(test::read_file(wiki() / "lenient.md").find("\naliases: ['x']\n"), std::string::npos)
      << test::read_file(wiki() / "lenient.md");
  // The next write stores the level's own form.
  EXPECT_NE(test::read_file(wiki() / "lenient.md").find("\nsurprise: 'Low'\n"), std::string::npos);

  // A missing, null or unknown level falls back to Idea, and case is ignored. This leniency covers
  // strings and null only; a number such as 3 is refused in the next test.
  const std::pair<const char*, ConceptLevel> levels[] = {{"", ConceptLevel::Idea},
                                                         {"level: null\n", ConceptLevel::Idea},
                                                         {"level: Unknown\n", ConceptLevel::Idea},
                                                         {"level: THEME\n", ConceptLevel::Theme},
                                                         {"level: example\n", ConceptLevel::Example}};
  for (const auto& [level_line, level] : levels) {
    write_page("levels.md", std::string("---\nid: levels\nname: L\nsurprise: low\ntags: []\n") + level_line +
                                "created_at: 2025-03-01T08:15:30Z\nupdated_at: 2025-03-01T08:15:30Z\n---\nB\n");
    EXPECT_EQ(repository_.find_by_file_path("wiki/levels.md").value()->level(), level) << level_line;
  }
}

TEST_F(ConceptWikiRepositoryTest, RefusesMalformedPagesWithTheirMessages) {
  // Holds the valid remainder of the front matter, so that each row using it has one defect and
  // its message cannot come from another key.
  const std::string valid_tail = "created_at: 2025-03-01T08:15:30Z\nupdated_at: 2025-03-01T08:15:30Z\n---\nBody\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\nid: bar\nname: N\nsurprise: s\ntags: []\n" + valid_tail,
       "concept wiki id 'bar' does not match file path 'wiki/foo.md'"},
      {"---\nid: foo\nname: N\nsurprise: s\n" + valid_tail, "frontmatter key 'tags' is required"},
      {"---\nid: foo\nname: N\nsurprise: s\ntags: one\n" + valid_tail, "frontmatter key 'tags' must be a sequence"},
      {"---\nid: foo\nname: N\nsurprise: s\ntags: [a, 1]\n" + valid_tail,
       "frontmatter key 'tags' must contain only strings"},
      {"---\nid: foo\nname: 5\nsurprise: s\ntags: []\n" + valid_tail, "frontmatter key 'name' must be a string"},
      {"---\nid: foo\nname: N\nsurprise: s\ntags: []\nlevel: 3\n" + valid_tail,
       "frontmatter key 'level' must be a string or null"},
      {"---\nid: Foo\nname: N\nsurprise: s\ntags: []\n" + valid_tail, "concept id must be slug formatted"},
      {"---\nid: foo\nname: ' '\nsurprise: s\ntags: []\n" + valid_tail, "concept wiki name must not be empty"},
      {"---\nid: foo\nname: N\nsurprise: s\ntags: [' ']\n" + valid_tail,
       "concept wiki tags must not contain empty values"},
      {"no frontmatter\n", "frontmatter key 'id' is required"},
  };
  for (const auto& [text, message] : cases) {
    // The file is always foo.md, which is why the row with id bar fails on the path check although
    // its id is well formed.
    write_page("foo.md", text);
    auto read = repository_.find_by_file_path("wiki/foo.md");
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_TRUE(read.error().is_validation()) << text;
    EXPECT_EQ(read.error().message(), message) << text;
  }
  write_page("foo.md",
             "---\nid: foo\nname: N\nsurprise: s\ntags: []\ncreated_at: yesterday\n"
             "updated_at: 2025-03-01T08:15:30Z\n---\nBody\n");
  // Only the offending value is looked for, so the wording around it may change.
  EXPECT_NE(repository_.find_by_file_path("wiki/foo.md").error().message().find("yesterday"), std::string::npos);
  // The byte 0xFF never occurs in valid UTF-8, so this fails as a read and not as a parse. Search
  // depends on that difference: it skips pages that do not parse but stops at one it cannot read.
  write_page("foo.md", "---\nid: foo\xff\n---\n");
  EXPECT_TRUE(
      repository_.find_by_file_path("wiki/foo.md").error().message().starts_with("failed to read concept wiki "));
}

TEST_F(ConceptWikiRepositoryTest, APageFileThatIsALinkIsLeftAlone) {
  repository_.save(page("d", "D")).value();
  const std::string target_before = test::read_file(wiki() / "d.md");
  // The relative target is resolved from the link's own directory, so wiki/c.md points to
  // wiki/d.md. Saving through it would overwrite another concept's page.
  fs::create_symlink("d.md", wiki() / "c.md");
  EXPECT_TRUE(repository_.save(page("c", "C")).error().message().ends_with("symbolic links are left alone"));
  EXPECT_TRUE(repository_.delete_by_id(shared::ConceptId::try_new("c").value())
                  .error()
                  .message()
                  .ends_with("symbolic links are left alone"));
  EXPECT_TRUE(fs::is_symlink(wiki() / "c.md"));
  EXPECT_EQ(test::read_file(wiki() / "d.md"), target_before);
}

TEST_F(ConceptWikiRepositoryTest, SaveFailuresLeaveTheOldPageAndNoTemporaryFile) {
  const StoredConceptWiki original = page("stable", "Stable");
  repository_.save(original).value();
  // Kept as bytes, so that a later save of the same page can be shown to restore exactly this
  // text.
  const std::string before = test::read_file(wiki() / "stable.md");
  // A page whose file is a link out of the wiki is refused before anything is written.
  test::write_file(dir_.path() / "outside" / "stable.md", "outside");
  fs::remove(wiki() / "stable.md");
  fs::create_symlink(dir_.path() / "outside" / "stable.md", wiki() / "stable.md");
  auto escaped = repository_.save(page("stable", "Changed"));
  ASSERT_FALSE(escaped.has_value());
  EXPECT_NE(escaped.error().message().find("symbolic link"), std::string::npos);
  EXPECT_EQ(test::read_file(dir_.path() / "outside" / "stable.md"), "outside");
  // A dangling link is left as it is too; nothing is created where it pointed.
  fs::remove(dir_.path() / "outside" / "stable.md");
  // The link's target is gone, so fs::exists would call the path free. The save must look at the
  // link itself, or it would either replace it or create a file outside the wiki.
  EXPECT_FALSE(repository_.save(original).has_value());
  EXPECT_TRUE(fs::is_symlink(wiki() / "stable.md"));
  EXPECT_FALSE(fs::exists(dir_.path() / "outside" / "stable.md"));
  fs::remove(wiki() / "stable.md");
  ASSERT_TRUE(repository_.save(original).has_value());
  EXPECT_EQ(test::read_file(wiki() / "stable.md"), before);
  // A caller that took the lock first (a merge, before its transaction) saves within its own hold.
  {
    auto guard = shared::workspace_mutation_lock().value();
    // The save runs on the thread that already has the lock, so it must neither wait for it nor
    // release it at the end.
    ASSERT_TRUE(repository_.save(page("stable", "Changed")).has_value());
    EXPECT_TRUE(shared::workspace_mutation_lock_held_by_current_thread());
  }
  EXPECT_EQ(repository_.find_by_id(original.id()).value()->name(), "Changed");
  // A write that fails at the rename (a directory holds the page's name) leaves nothing behind.
  fs::create_directories(wiki() / "blocked.md");
  auto blocked = repository_.save(page("blocked", "Blocked"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message().starts_with("failed to rename temp file ")) << blocked.error().message();
  // The two entries are stable.md and the directory blocked.md; a third would be a forgotten
  // temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(wiki()), {}), 2);
  EXPECT_TRUE(fs::is_empty(wiki() / "blocked.md"));
}

TEST_F(ConceptWikiRepositoryTest, SearchScoresAndOrdersPages) {
  repository_
      .save(
          page("gradient-descent", "Gradient Descent", std::nullopt, {"optimization", "ml"}, "Follow the gradient.\n"))
      .value();
  repository_.save(page("ab", "Alpha", std::nullopt, {}, "nothing\n")).value();
  repository_.save(page("a-b", "Alpha", std::nullopt, {}, "nothing\n")).value();
  repository_.save(page("tagged", "Other", std::nullopt, {"Optimization"}, "x\n")).value();

  // The blanks around the query are trimmed and its case is ignored before matching.
  const auto found = repository_.search("  Gradient Descent ", 10).value();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().id().as_str(), "gradient-descent");
  // Fixes the full sum for a page that matches in several fields, so a change to any weight
  // involved shows up here.
  EXPECT_EQ(score_wiki_match(found.front(), "gradient descent", {"gradient", "descent"}), 31u);

  // Both pages score the same, so the id decides: '-' sorts before 'b', which puts a-b first
  // although ab was saved first.
  EXPECT_EQ(search_ids("alpha"), (std::vector<std::string>{"a-b", "ab"}));
  // The limit cuts the ordered list; taking the first page found instead could return ab.
  EXPECT_EQ(search_ids("alpha", 1), (std::vector<std::string>{"a-b"}));
  EXPECT_EQ(search_ids("OPTIMIZATION"), (std::vector<std::string>{"gradient-descent", "tagged"}));
  EXPECT_TRUE(search_ids("zebra").empty());

  const auto japanese = page("jp", "日本語の概念");
  // With no tokens passed, the whole phrase found in the name is worth 8 by itself.
  EXPECT_EQ(score_wiki_match(japanese, "日本語", {}), 8u);
  const auto doubled = page("x", "ai tools");
  // A repeated token counts each time: "ai ai" is not in the name as a phrase, but each "ai" adds
  // 5, which makes 10.
  EXPECT_EQ(score_wiki_match(doubled, "ai ai", {"ai", "ai"}), 10u);
  const auto accented = page("y", "élan");
  // Only ASCII letters are folded, so "Élan" does not match "élan" as a phrase and adds nothing.
  // The 5 comes from the token "lan" alone.
  EXPECT_EQ(score_wiki_match(accented, "Élan", {"lan"}), 5u);
}

// The search done the plain way: every listed page parsed and scored, a page
// that does not parse left out, the rest ordered by score and id.
std::vector<StoredConceptWiki> parse_and_score_every_page(const MarkdownConceptWikiRepository& repository,
                                                          const fs::path& wiki, std::string_view query) {
  std::string lowered(shared::trim_white_space(query));
  // Folds A to Z and leaves other bytes alone, so multi-byte UTF-8 characters pass through
  // unchanged.
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::vector<std::string> tokens;
  std::string token;
  // The added blank ends the last token, so no separate step is needed after the loop. Tokens are
  // runs of ASCII letters, digits and hyphens: "r&d" gives r and d, while "日本語" gives none and can
  // match only as a whole phrase.
  for (const char c : lowered + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      token.push_back(c);
    } else if (!token.empty()) {
      // Moves the finished token out and leaves an empty one to collect the next.
      tokens.push_back(std::exchange(token, {}));
    }
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(wiki)) {
    // Directories and names ending in anything but a lower-case .md are left out, as the search
    // itself must do.
    if (entry.is_regular_file() && entry.path().extension() == ".md") names.push_back(entry.path().filename());
  }
  std::ranges::sort(names);
  std::vector<std::pair<std::uint64_t, StoredConceptWiki>> scored;
  for (const std::string& name : names) {
    auto read = repository.find_by_file_path("wiki/" + name);
    if (!read) {
      // Only a parse failure may be passed over here. A read error would mean that the test's own
      // files are wrong, so it is reported.
      EXPECT_TRUE(read.error().is_validation()) << read.error().message();
      continue;
    }
    const std::uint64_t score = score_wiki_match(read->value(), lowered, tokens);
    if (score > 0) scored.emplace_back(score, read->value());
  }
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) {
    // Higher scores come first and equal scores are ordered by id. Ids are unique within the
    // directory, since each must match its file name, so the order is fully determined.
    return a.first != b.first ? a.first > b.first : a.second.id().as_str() < b.second.id().as_str();
  });
  std::vector<StoredConceptWiki> pages;
  for (auto& [score, found] : scored) pages.push_back(std::move(found));
  return pages;
}

// Pages are read only when their raw text can hold a word of the query; over
// front matter as other tools write it the search must still find exactly
// what parsing every page finds, also where a word appears only once the
// escapes, doubled quotes and line breaks of the file are decoded.
TEST_F(ConceptWikiRepositoryTest, SearchFindsWhatParsingEveryPageFinds) {
  constexpr std::string_view kTimes = "created_at: 2025-03-01T08:15:30Z\nupdated_at: 2025-03-01T08:15:30Z\n";
  // Carries the cases of a file from another tool: a block list of tags, a doubled apostrophe, and
  // a line break between 日本 and 語 in the body.
  std::string crlf = fmt::format(
      "---\nid: crlf-page\nname: Gradient DESCENT\ndescription: 'It''s about descent'\nsurprise: low\ntags:\n"
      "  - \"Optimization\"\n  - 'ml'\n{}---\n\n日本\n語 and the steepest path.\n",
      kTimes);
  std::string with_crlf;
  // Turns each line end into CR LF, so the phrase "日本\n語" is not in the raw bytes of this file
  // although the query list asks for it.
  for (const char c : crlf) with_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_page("crlf-page.md", with_crlf);
  write_page("escaped.md", fmt::format("---\nid: escaped\nname: \"日\\\"本 \\\\ tab\\tstop\"\n"
                                       "description: \"first line\\nsecond gradient\"\nsurprise: \"medium\"\n"
                                       "tags: [\"a\\\"b\", 'c''d']\n{}---\nBody.\n",
                                       kTimes));
  // The apostrophe in é'é is doubled in the file, and the tab between 本 and 語 is written as an
  // escape. Both have queries of their own below.
  write_page("japanese.md", fmt::format("---\nid: japanese\nname: 'é''é 日本語の概念'\ndescription: \"日本\\t語\"\n"
                                        "surprise: high\ntags: []\n{}---\nÉLAN vital\n",
                                        kTimes));
  write_page("descent-x.md", fmt::format("---\nid: descent-x\nname: X\nsurprise: low\ntags: []\n{}---\ny\n", kTimes));
  // Neither this page nor the next parses, for want of required keys, but only this one holds a
  // word of the queries.
  write_page("broken-with.md", "---\nid: broken-with\nname: gradient\n---\n");
  write_page("broken-without.md", "---\nid: broken-without\nname: Other\n---\n");
  write_page("unclosed.md", "---\nid: unclosed\nname: descent\n");
  write_page("Notes.md", "Gradient notes of my own.\n");
  repository_.save(page("gradient-descent", "Gradient Descent", std::nullopt, {"optimization", "ml"}, "Follow it.\n"))
      .value();
  repository_.save(page("accented", "Élan", std::nullopt, {}, "élan vital\n")).value();
  repository_.save(page("r-and-d", "R&D budget", "Research", {"RD", "it's"}, "Numbers \\ more\n")).value();
  // The line break and the quotes in this description are escaped when saved, so the query "two"
  // in quotes has to be matched against decoded text.
  repository_.save(page("multi", "Multi", "line one\nline \"two\" descent", {}, "Body.\n")).value();
  // The word at every offset within sixteen bytes and at the very end of a file.
  for (int offset = 0; offset < 40; ++offset) {
    repository_
        .save(page(fmt::format("offset-{}", offset), "Offset", std::nullopt, {},
                   std::string(static_cast<size_t>(offset), '.') + "deSCENT"))
        .value();
  }

  // The queries that are only punctuation or Japanese text yield no tokens, so a filter that
  // looked for tokens alone would lose their pages.
  const std::vector<std::string> queries = {"gradient descent",
                                            " GRADIENT ",
                                            "descent",
                                            "日本語",
                                            "日本\t語",
                                            "日\"本",
                                            "é'é",
                                            "日本\n語",
                                            "élan",
                                            "Élan",
                                            "'",
                                            "it's",
                                            "\"two\"",
                                            "R&D",
                                            "\\",
                                            "zebra"};
  test::CollectedDiagnostics bad_pages_named;
  for (const std::string& query : queries) {
    const auto expected = parse_and_score_every_page(repository_, wiki(), query);
    // Every query but zebra must find something; otherwise the comparison below could pass on two
    // empty lists.
    EXPECT_EQ(expected.empty(), query == "zebra") << query;
    // The directory holds 52 files, so a limit of 100 never cuts the result and the lists can be
    // compared whole.
    const auto found = repository_.search(query, 100);
    ASSERT_TRUE(found.has_value()) << query << ": " << found.error().message();
    const auto ids = [](const std::vector<StoredConceptWiki>& pages) {
      std::vector<std::string> out;
      for (const StoredConceptWiki& p : pages) out.push_back(p.id().as_str());
      return out;
    };
    // Comparing ids first gives a readable failure; the next line then compares the pages in full.
    EXPECT_EQ(ids(*found), ids(expected)) << query;
    EXPECT_TRUE(*found == expected) << query;
  }

  // A page that does not parse is named when its text holds a word of the query.
  bad_pages_named.clear();
  test::CollectedDiagnostics diagnostics;
  ASSERT_TRUE(repository_.search("Gradient", 10).has_value());
  const std::string err = diagnostics.take();
  for (const char* name : {"broken-with.md", "Notes.md"}) {
    EXPECT_NE(err.find(fmt::format("[wiki] search skipped wiki/{}: ", name)), std::string::npos) << err;
  }
  // Exactly two lines: broken-without.md and unclosed.md do not contain "gradient", so they are
  // not reported for this query.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

TEST_F(ConceptWikiRepositoryTest, SearchValidatesAndSkipsWhatIsNotAPage) {
  EXPECT_EQ(repository_.search(" \t", 3).error().message(), "concept wiki search query must not be empty");
  repository_.save(page("kept", "Needle")).value();
  fs::create_directories(wiki() / "archive");
  test::write_file(wiki() / "archive" / "kept-old.md", "not a page");
  test::write_file(wiki() / "NOTES.MD", "not a page");
  test::write_file(wiki() / "readme.txt", "not a page");
  EXPECT_EQ(search_ids("needle"), (std::vector<std::string>{"kept"}));

  // A page that does not parse (here a plain note left in wiki/, a tag list
  // with a trailing comma) is left out and named on standard error.
  test::write_file(wiki() / "Notes.md", "Needle notes of my own.\n");
  write_page("comma.md",
             "---\nid: comma\nname: C\nsurprise: Low\ntags: [a, ]\n"
             "created_at: 2025-03-01T08:15:30Z\nupdated_at: 2025-03-01T08:15:30Z\n---\nNeedle\n");
  test::CollectedDiagnostics diagnostics;
  EXPECT_EQ(search_ids("needle"), (std::vector<std::string>{"kept"}));
  const std::string err = diagnostics.take();
  EXPECT_NE(err.find("[wiki] search skipped wiki/Notes.md: "), std::string::npos) << err;
  EXPECT_NE(err.find("[wiki] search skipped wiki/comma.md: "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  // A limit of zero gives an empty result, not an error.
  EXPECT_TRUE(repository_.search("needle", 0).value().empty());

  test::TempDir empty;
  MarkdownConceptWikiRepository without_wiki(empty.path());
  // With a limit of zero the missing wiki directory is not noticed, so the search returns before
  // it lists anything. The same call with a limit of 3 fails.
  EXPECT_TRUE(without_wiki.search("x", 0).value().empty());
  EXPECT_TRUE(without_wiki.search("x", 3).error().message().starts_with("failed to read concept wiki directory "));
}

// A bad page is skipped wherever it lies; it is named only when its text holds
// a word of the query (a page that cannot match is never parsed).
TEST_F(ConceptWikiRepositoryTest, SearchOfALargeWikiSkipsEachBadPageOnWhicheverThreadReadsIt) {
  MarkdownFrontmatterCodec codec;
  for (int i = 0; i < 1200; ++i) {
    const std::string id = fmt::format("page-{:04}", i);
    write_page(id + ".md", codec.render(markdown_document_from_concept(page(id, "Needle"))).value());
  }
  // All 1200 pages score the same, so the two lowest ids must win however the files were shared
  // among threads.
  EXPECT_EQ(search_ids("needle", 2), (std::vector<std::string>{"page-0000", "page-0001"}));
  write_page("page-1100.md", "---\nid: page-1100\nname: NEEDLE\n---\n");
  write_page("page-0700.md", "---\nid: wrong-id\n---\nA needle.\n");
  write_page("page-0300.md", "---\nid: page-0300\nname: needle\nsurprise: low\n---\n");
  // This page and page-0900 lack required keys too, but their text has no "needle". They disappear
  // from the result without a message.
  write_page("page-0500.md", "---\nid: page-0500\nname: N\n---\n");
  write_page("page-0900.md", "---\nid: page-0900\n---\n");
  test::CollectedDiagnostics diagnostics;
  auto found = repository_.search("needle", 2000);
  const std::vector<std::string> lines = diagnostics.lines();
  const std::string err = diagnostics.text();
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // Five of the 1200 pages were broken above, which leaves 1195, although only three of the five
  // are named.
  EXPECT_EQ(found->size(), 1195u);
  std::vector<std::string> named;
  // Cuts each line at the first colon and blank, which leaves the file's name without the reason.
  // Sorting then makes the check independent of the order in which the lines were written.
  for (const std::string& line : lines) named.push_back(line.substr(0, line.find(": ")));
  std::ranges::sort(named);
  EXPECT_EQ(named, (std::vector<std::string>{"[wiki] search skipped wiki/page-0300.md",
                                             "[wiki] search skipped wiki/page-0700.md",
                                             "[wiki] search skipped wiki/page-1100.md"}));
  // page-0700 also has the wrong id, but its message is about the name, so required keys are
  // checked before the id is compared with the path.
  for (const char* name : {"page-0300.md: frontmatter key 'tags' is required", "page-0700.md: frontmatter key 'name'",
                           "page-1100.md: frontmatter key 'surprise' is required"}) {
    EXPECT_NE(err.find(std::string("[wiki] search skipped wiki/") + name), std::string::npos) << err;
  }
}

// A page that cannot be read fails the search. With several, the one first by
// name is named, whatever order the directory lists them in and whichever
// thread reads them.
TEST_F(ConceptWikiRepositoryTest, ASearchThatCannotReadPagesNamesTheFirstByName) {
  MarkdownFrontmatterCodec codec;
  for (int i = 0; i < 1200; ++i) {
    const std::string id = fmt::format("page-{:04}", i);
    write_page(id + ".md", codec.render(markdown_document_from_concept(page(id, "Needle"))).value());
  }
  // The invalid byte makes these pages unreadable rather than malformed, so the search has to fail
  // instead of skipping them. They are not written in name order, and page-0300 is the one to be
  // named.
  for (const char* name : {"page-1100.md", "page-0300.md", "page-0900.md"}) write_page(name, "needle \xFF");
  // Thread timing differs from run to run, so the search is repeated to give a wrong order more
  // chances to show.
  for (int round = 0; round < 3; ++round) {
    const auto found = repository_.search("needle", 10);
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(
        found.error().message().starts_with("failed to read concept wiki " + (wiki() / "page-0300.md").string()))
        << found.error().message();
  }
}

TEST_F(ConceptWikiRepositoryTest, ASearchOutOfThreadsScoresEveryPageOnTheThreadsItHas) {
  MarkdownFrontmatterCodec codec;
  for (int i = 0; i < 1200; ++i) {
    const std::string id = fmt::format("page-{:04}", i);
    write_page(id + ".md", codec.render(markdown_document_from_concept(page(id, "Needle"))).value());
  }
  // The search asks for one thread per usable processor (up to four here). The
  // first extra thread starts where there is room for more; every later one
  // fails as when the process has no threads left.
  const std::size_t processors = shared::usable_processors();
  // With more than two processors the search wants at least two extra threads, so one can start
  // and the next can fail. With exactly two, the single extra thread is the one that fails.
  const int started = processors > 2 ? 1 : 0;
  std::atomic<int> attempts = 0;
  const MarkdownConceptWikiRepository repository(dir_.path(), [&](std::function<void()> body) {
    // Throws what std::thread itself throws when the system has no thread to give. The counter is
    // compared before it grows, so with started at 1 the first call passes and the second throws.
    if (attempts++ >= started) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  const auto found = repository.search("needle", 5000);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // No page may be lost with the thread that never started; those that are running have to take
  // over its share.
  EXPECT_EQ(found->size(), 1200u);
  // The search stops asking after the first refusal. On four processors that is one start and one
  // failure, 2 attempts; on a single processor no extra thread is requested at all.
  EXPECT_EQ(attempts.load(), processors > 1 ? started + 1 : 0);
  write_page("page-0900.md", "---\nid: page-0900\nname: Needle\n---\n");
  test::CollectedDiagnostics diagnostics;
  // The attempt counter is not reset, so every request for an extra thread now fails and the whole
  // search runs without one. The bad page must still be skipped and named.
  const auto without_bad_page = repository.search("needle", 5000);
  const std::string err = diagnostics.take();
  ASSERT_TRUE(without_bad_page.has_value()) << without_bad_page.error().message();
  EXPECT_EQ(without_bad_page->size(), 1199u);
  EXPECT_NE(err.find("wiki/page-0900.md: frontmatter key 'surprise' is required"), std::string::npos) << err;
}

// A body a model made far too long (a 30 MB revision answer) never becomes a
// page: the write is refused with the reason, and the page on disk stays.
TEST_F(ConceptWikiRepositoryTest, APageBodyOverTheCapIsNotWritten) {
  const StoredConceptWiki before = page("huge", "Huge", std::nullopt, {}, "## Definition\nSmall.\n");
  repository_.save(before).value();
  const std::string text_before = test::read_file(wiki() / "huge.md");
  const StoredConceptWiki huge = page("huge", "Huge", std::nullopt, {}, "## Definition\n" + std::string(30 << 20, 'x'));
  // Both ways of writing are tried. huge.md already exists, yet save_new reports the size as well,
  // so the body is checked before the path.
  for (const bool is_new : {false, true}) {
    const auto written = is_new ? repository_.save_new(huge) : repository_.save(huge);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().is_validation());
    EXPECT_TRUE(written.error().message().starts_with("concept wiki page 'wiki/huge.md' was not written: its body is "))
        << written.error().message();
  }
  EXPECT_EQ(test::read_file(wiki() / "huge.md"), text_before);
  // A body of a million bytes is still accepted, so the cap must not be lowered beneath that.
  const StoredConceptWiki large = page("large", "Large", std::nullopt, {}, std::string(1000 * 1000, 'x'));
  EXPECT_TRUE(repository_.save(large).has_value());
}

TEST_F(ConceptWikiRepositoryTest, SearchToleratesPagesVanishingMeanwhile) {
  for (int i = 0; i < 200; ++i) repository_.save(page(fmt::format("page-{:03}", i), "Needle")).value();
  // Deletes the 100 pages with even numbers while the search runs, so a file may vanish between
  // being listed and being read. That has to count as no page, not as a read error.
  std::thread deleter([&] {
    for (int i = 0; i < 200; i += 2)
      repository_.delete_by_id(shared::ConceptId::try_new(fmt::format("page-{:03}", i)).value()).value();
  });
  auto found = repository_.search("needle", 500);
  // Joined before the assertion because ASSERT_TRUE returns from the test on failure, and
  // destroying a thread that is still joinable ends the process.
  deleter.join();
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // The 100 odd-numbered pages are never deleted and must all be found. How many of the others
  // appear depends on timing, so only the lower bound is fixed.
  EXPECT_GE(found->size(), 100u);
}

// A guarded save replaces only the file its caller read: an outside save that
// lands while the new text is made durable, or a file that appeared where none
// was expected, stays, and no temporary file is left behind.
TEST_F(ConceptWikiRepositoryTest, AGuardedSaveWritesOnlyOverTheFileItsCallerRead) {
  const StoredConceptWiki first = page("recall", "Recall", std::nullopt, {}, "## Definition\nBring back.\n");
  const StoredConceptWiki second = page("recall", "Recall", std::nullopt, {}, "## Definition\nBring it back.\n");
  enum class Meanwhile { Nothing, OutsideSave, Refused };
  // Each row gives the state before the save, what happens inside the hook and whether the new
  // text may land. In the outside-save rows the hook itself agrees, so it is the file check that
  // must stop the write.
  const struct {
    const char* name;
    bool file_before;
    Meanwhile meanwhile;
    bool written;
  } cases[] = {
      {"the file as read", true, Meanwhile::Nothing, true},
      {"an outside save right before the rename", true, Meanwhile::OutsideSave, false},
      {"the hook says no", true, Meanwhile::Refused, false},
      {"no file, as expected", false, Meanwhile::Nothing, true},
      {"a file appeared where none was expected", false, Meanwhile::OutsideSave, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one directory, so each starts by removing the page; fs::remove does not mind
    // when there is none.
    fs::remove(wiki() / "recall.md");
    // An empty value tells the guard that no file is expected, so a file that turns up is a
    // conflict just as a changed hash is.
    std::optional<std::string> expected;
    if (c.file_before) {
      ASSERT_TRUE(repository_.save(first).has_value());
      expected = shared::sha256_hex(test::read_file(wiki() / "recall.md")).value();
    }
    std::optional<knowledge::ConceptWikiFileMetadata> announced;
    // The hook receives the metadata of the text about to be written and can still call the save
    // off by returning false. Because it may change the file itself, as the outside-save rows do,
    // the hash comparison has to follow it.
    const knowledge::GuardedPageSave guard{
        expected, std::nullopt, [&](const knowledge::ConceptWikiFileMetadata& metadata) -> shared::Result<bool> {
          announced = metadata;
          if (c.meanwhile == Meanwhile::OutsideSave) test::write_file(wiki() / "recall.md", "edited elsewhere\n");
          return c.meanwhile != Meanwhile::Refused;
        }};
    const auto saved = repository_.save_if_unchanged(second, guard);
    // Losing to another write is not an error: the result succeeds and holds an empty optional.
    // Callers must check both levels before they use the metadata.
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(saved->has_value(), c.written);
    // The hook must have run in every row, including those where nothing is written in the end.
    ASSERT_TRUE(announced.has_value());
    const std::string text = test::read_file(wiki() / "recall.md");
    if (c.written) {
      // The caller may record the metadata from the hook before the file is in place, so it has to
      // equal what the save returns and match the bytes on disk.
      EXPECT_EQ(**saved, *announced);
      EXPECT_EQ(announced->content_hash, shared::sha256_hex(text).value());
    } else if (c.meanwhile == Meanwhile::OutsideSave) {
      EXPECT_EQ(text, "edited elsewhere\n");
    } else {
      EXPECT_EQ(repository_.find_by_id(first.id()).value(), first);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(wiki())) names.push_back(entry.path().filename().string());
    // The page must be the only entry; a temporary file left by a cancelled save would appear here
    // as a second name.
    EXPECT_EQ(names, std::vector<std::string>{"recall.md"});
  }
}

}  // namespace
}  // namespace qv::workspace
