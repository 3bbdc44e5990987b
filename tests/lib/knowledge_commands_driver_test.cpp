#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "knowledge/infrastructure/sqlite_concept_metadata_repository.hpp"
#include "support/cli_standin.hpp"
#include "support/driver/driver_test_fixture.hpp"
#include "support/temp_dir.hpp"
#include "workspace/domain/workspace_layout.hpp"
#include "workspace/infrastructure/markdown_concept_wiki_repository.hpp"

namespace qv::test {
namespace {

using nlohmann::json;

// The knowledge commands through the real start-up and dispatcher, over a
// workspace seeded with pages and rows the way extraction leaves them.
class KnowledgeThroughTheDriver : public DriverTest {
 protected:
  // The base set-up has to come first because the layout is read from its driver. A failed ASSERT
  // in the base only returns from the base function, so the fatal-failure check is what stops this
  // one from going on with a driver that may not be there.
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    layout_ = driver_->shell().state().try_get<workspace::WorkspaceLayout>();
    ASSERT_TRUE(layout_);
    seed("learning", "Learning", knowledge::ConceptLevel::Theme, "High");
    seed("spaced-repetition", "Spaced Repetition", knowledge::ConceptLevel::Idea, "Medium");
    seed("flashcards", "Flashcards", knowledge::ConceptLevel::Example, "Low");
    // A relation runs from the narrower concept to the broader one: r1 puts spaced-repetition
    // under learning, r2 puts flashcards under spaced-repetition. The child counts, the top-level
    // list and the orphan count of zero in the tests all rest on these two rows.
    sql("INSERT INTO concept_relationships (id, from_id, to_id, relation_type, created_at, updated_at) VALUES "
        "('r1', 'spaced-repetition', 'learning', 'narrower_than', '2025-01-03T00:00:00+00:00', "
        "'2025-01-03T00:00:00+00:00'), "
        "('r2', 'flashcards', 'spaced-repetition', 'example_of', '2025-01-04T00:00:00+00:00', "
        "'2025-01-04T00:00:00+00:00')");
  }

  // Saves the page and then the row derived from that same page object, so the two agree at the
  // start of each test. The text "About <name>" is what the search test later matches. An ASSERT
  // here returns only from this helper, but a fatal failure during SetUp still keeps the test body
  // from running.
  void seed(const char* id, const char* name, knowledge::ConceptLevel level, const char* surprise) {
    const auto stamp = shared::Timestamp::parse_rfc3339("2025-01-02T00:00:00Z").value();
    auto page = knowledge::StoredConceptWiki::try_new_with_level(shared::ConceptId::try_new(id).value(), name, level,
                                                                 std::string("About ") + name, surprise, {},
                                                                 "## Definition\nText.\n", stamp, stamp)
                    .value();
    ASSERT_TRUE(workspace::MarkdownConceptWikiRepository(layout_->root()).save(page).has_value());
    ASSERT_TRUE(knowledge::SqliteConceptMetadataRepository(*database_).save(page.to_metadata_record()).has_value());
  }
  // Runs statements directly on the database, past the repositories, so none of their checks apply
  // to the rows it writes.
  void sql(const char* text) {
    auto connection = database_->connection().value();
    ASSERT_TRUE(connection->execute_batch(text).has_value()) << text;
  }

  std::shared_ptr<workspace::WorkspaceLayout> layout_;
};

// A 10 MiB annotation was taken, and then rode on every extraction that
// offered the concept. Over the limit nothing is stored, not even the view event.
TEST_F(KnowledgeThroughTheDriver, AnnotationsOverTheLimitAreRefusedAndNothingIsStored) {
  // The count comes back as text, which is enough because it is only compared for equality before
  // and after. The statement must be stepped to its single row before the column can be read.
  const auto count = [&](const char* table) {
    auto connection = database_->connection().value();
    auto statement = connection->prepare(std::string("SELECT count(*) FROM ") + table).value();
    EXPECT_TRUE(statement.step().value());
    return statement.column_text(0);
  };
  const std::string annotations = count("annotations");
  const std::string logs = count("reference_logs");
  // One size far over the limit and one just a byte over it: 4 * 1024 + 1 = 4097.
  for (const std::string& text : {std::string(10 * 1024 * 1024, 'a'), std::string(4 * 1024 + 1, 'a')}) {
    auto reply = driver_->call("add_annotation", {{"conceptId", "flashcards"}, {"text", text}});
    EXPECT_EQ(reply.error_text(), "validation.request.invalid");
  }
  EXPECT_EQ(count("annotations"), annotations);
  EXPECT_EQ(count("reference_logs"), logs);
  // The limit applies after trimming: the raw text is 1 + 4096 + 1 = 4098 bytes, but the 4096 left
  // without the spaces are accepted.
  EXPECT_TRUE(ok("add_annotation", {{"conceptId", "flashcards"}, {"text", " " + std::string(4 * 1024, 'a') + " "}})
                  .is_number_integer());
}

TEST_F(KnowledgeThroughTheDriver, BrowseEditAnnotateViewAndWatchTheDisplayImportance) {
  // Only learning has the Theme level. No concept is an orphan, since each one is an end of at
  // least one seeded relation.
  EXPECT_EQ(ok("list_concept_sidebar_counts"),
            json({{"themes", 1}, {"allConcepts", 3}, {"duplicates", 0}, {"orphans", 0}}));
  // Only learning has no broader concept. Its child count is 1 and not 2 because flashcards, two
  // steps down, is not a direct child.
  const json top = ok("list_top_level_concepts", {{"sortBy", nullptr}});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0]["conceptId"], "learning");
  EXPECT_EQ(top[0]["childCount"], 1);
  const json children = ok("list_children", {{"parentId", "spaced-repetition"}});
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0]["viaRelation"], "example_of");
  // The capitals still match the seeded text "About Flashcards", so the search ignores case and
  // looks beyond the name.
  EXPECT_EQ(ok("list_concepts", {{"searchQuery", "ABOUT FLASH"}}).size(), 1u);
  // The word does match spaced-repetition, but that concept is an Idea, so the theme list stays
  // empty.
  EXPECT_EQ(ok("list_themes", {{"search", "spaced"}}), json::array());

  // The tag is sent with spaces around it and then found by the filter without them, so it is
  // trimmed before it is stored.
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
  // Kept so that the view recorded below can be seen to move the cached score while the displayed
  // one stays at zero.
  const double cached_after_annotation = page["cachedImportance"].get<double>();
  EXPECT_GT(cached_after_annotation, 0.0) << "the annotation was scored";
  EXPECT_EQ(page["displayImportance"], 0.0) << "today's annotation does not count until tomorrow; Low has no bonus";

  // The id is accepted with spaces around it, and success is answered with null.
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
  // The cached value has also moved with today's annotation and view, which the displayed one
  // leaves out, so it must be the larger of the two.
  EXPECT_LT(display, page["cachedImportance"].get<double>());
  // The child list and the single page must report the same figure for a concept, to the last bit.
  EXPECT_EQ(ok("list_children", {{"parentId", "spaced-repetition"}})[0]["displayImportance"], display);

  ok("update_surprise", {{"conceptId", "flashcards"}, {"level", "High"}});
  EXPECT_GT(ok("fetch_concept", {{"conceptId", "flashcards"}})["displayImportance"].get<double>(), display)
      << "the surprise bonus is today's";
  EXPECT_EQ(ok("fetch_core_concepts")["budget"]["totalConceptCount"], 3);
}

// The override writes only the row, yet it read the page first, so a page
// the program could not read or write (read-only, or, as here, holding a byte
// that is not UTF-8, which fails the same read as root too) stopped it with
// "filesystem.access_failed". A concept whose page is gone is still refused.
TEST_F(KnowledgeThroughTheDriver, TheSurpriseOverrideChangesTheRowWhateverThePageFileIsLike) {
  const auto page_file = layout_->root() / "wiki" / "flashcards.md";
  // The byte 0xff cannot occur in valid UTF-8, so appending it makes the page unreadable as text
  // while the file itself still exists.
  write_file(page_file, read_file(page_file) + "\xff\n");
  // Read after the bad byte was added, so the later comparison shows that the command left the
  // file exactly as it found it.
  const std::string page_before = read_file(page_file);
  const knowledge::SqliteConceptMetadataRepository rows(*database_);
  const auto id = shared::ConceptId::try_new("flashcards").value();

  auto reply = driver_->call("update_surprise", {{"conceptId", "flashcards"}, {"level", " High "}});
  ASSERT_TRUE(reply.ok) << reply.error_text();
  // The seeded value was "Low". The padded " High " must arrive trimmed, and the row must also
  // remember that the value was set by hand.
  const auto row = rows.find_by_id(id).value().value();
  EXPECT_EQ(row.surprise, "High");
  EXPECT_TRUE(row.surprise_overridden);
  EXPECT_EQ(read_file(page_file), page_before);

  // The row of learning is seeded as "High" and the refused call asks for "Low", so a row changed
  // in spite of the refusal would show in the last check.
  std::filesystem::remove(layout_->root() / "wiki" / "learning.md");
  EXPECT_EQ(driver_->call("update_surprise", {{"conceptId", "learning"}, {"level", "Low"}}).error_text(),
            "validation.request.invalid");
  EXPECT_EQ(rows.find_by_id(shared::ConceptId::try_new("learning").value()).value().value().surprise, "High");
}

TEST_F(KnowledgeThroughTheDriver, FailuresAnswerErrorCodes) {
  // Each entry spoils one argument: an id no concept has, blank text, a zero limit, or a word
  // outside the accepted ones. In the list_orphans entry a single blank tag beside a good one is
  // enough to refuse the request. The commands share one code, so the command and arguments are
  // printed to tell failures apart.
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
  // An unknown id does not fail this command. The answers follow the order of the ids, so entry 1
  // belongs to "nobody".
  EXPECT_EQ(ok("resolve_concept_aliases", {{"ids", {"flashcards", "nobody"}}})[1]["status"], "missing");
  EXPECT_EQ(ok("knowledge_foundation_status")["id"], "walking-skeleton");
  EXPECT_EQ(ok("fetch_concept_relationships", {{"conceptId", "spaced-repetition"}})["broader"][0]["id"], "learning");
  const auto missing = driver_->call("fetch_concept");
  EXPECT_FALSE(missing.ok) << "a missing argument is refused by the dispatcher";
}

// The database file is deleted while the program runs: a tag edit is refused
// with the reason instead of answering ok into a file no one will read again,
// and the page keeps its tags.
TEST_F(KnowledgeThroughTheDriver, AnEditAfterTheDatabaseFileWasDeletedIsRefused) {
  const auto page = layout_->root() / "wiki" / "flashcards.md";
  const std::string before = read_file(page);
  // SQLite in write-ahead mode keeps data in the -wal and -shm files beside the database, so they
  // go too. Removing a file that does not exist is not an error for std::filesystem::remove, so it
  // does not matter which of them are there.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(layout_->database_file().string() + suffix);
  }
  // One command that writes and one that only reads, since both must notice that the file is gone.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"add_tag", {{"conceptId", "flashcards"}, {"tag", "memory"}}}, {"list_concepts", json::object()}}) {
    const auto reply = driver_->call(command, args);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.error_text(), "database.file_gone") << command;
  }
  EXPECT_EQ(read_file(page), before);
  // Opening a SQLite database can create a missing file, so this checks that neither refused
  // command left a new, empty one behind.
  EXPECT_FALSE(std::filesystem::exists(layout_->database_file()));
}

// The stand-in model's answer for one extraction, as the Claude Code tool
// prints it.
std::string tool_answer(const json& answer) {
  // All four lists are present and empty by default. The update replaces whole top-level keys, so
  // a caller passes only the lists it fills; an answer given just "concepts" keeps the other three
  // as empty arrays.
  json full = {{"concepts", json::array()},
               {"updatedConcepts", json::array()},
               {"links", json::array()},
               {"resolvedAnnotationIds", json::array()}};
  full.update(answer);
  return json{{"type", "result"}, {"is_error", false}, {"structured_output", full}}.dump();
}

// The number is padded to four digits so that the last group of the id keeps its 12 characters:
// note 7 ends in 2f4e1c6a0007. The id pattern must stay the same as in source_id in the test
// below, or the triggers would name notes that do not exist.
std::string kiln_note(int n) {
  return fmt::format(
      "---\ntype: journal_entry\npipeline_policy: inherit\nid: 7d0c2a52-8f3e-4a55-9d0c-2f4e1c6a{:04d}\n"
      "title: Firing {}\ncreated_at: 2025-03-01T08:00:00Z\nupdated_at: 2025-03-01T09:00:00Z\n---\n"
      "The kiln reached cone {} today.\n",
      n, n, n);
}

// Extractions that rewrite one concept's page (each adding a citation) while
// tag edits of the same concept keep coming: every edit that answered ok and
// every extraction's citation is on the page and in the row afterwards.
TEST(KnowledgeEditsBesideExtraction, TagEditsAndExtractionsOfOneConceptLoseNoUpdate) {
  // This makes 6 * 50 = 300 tag edits beside 20 updating extractions. With the extraction that
  // creates the concept there are 21 runs.
  constexpr int kExtractions = 20;
  constexpr int kTagSenders = 6;
  constexpr int kTagsPerSender = 50;
  TempDir home;
  const auto root = home / "Documents" / "quorvellin";
  CliStandIn claude("claude");
  claude.script("version.stdout", "2.1.0 (Claude Code)\n");
  claude.script("auth.stdout", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  // Runs overlap, so each takes the next answer by claiming its number.
  claude.script("run.sh",
                "i=1; while ! mkdir \"$dir/claim.$i\" 2>/dev/null; do i=$((i+1)); done\n"
                "cat \"$dir/answer.$i\"; exit 0\n");
  // mkdir either creates the directory or fails, so two overlapping runs cannot claim the same
  // number. Answers are handed out in the order of claiming, not by source note, and the one that
  // creates the concept therefore has to be number 1.
  claude.script("answer.1",
                tool_answer({{"concepts",
                              {{{"conceptId", "kiln"},
                                {"name", "Kiln"},
                                {"level", "Idea"},
                                {"definition", "A kiln is an oven that fires clay into ceramic at high heat."},
                                {"contextDescription", "The firing log describes the kiln."},
                                {"citations", {{{"sourceId", "firing-0"}, {"quote", "kiln quote 0"}}}},
                                {"tags", {"ceramics"}},
                                {"surprise", "medium"}}}}}));
  // Answer 1 is taken by the creation, so update n is stored as answer n + 1, from 2 to 21. Each
  // one carries a citation with its own number, which lets a lost update be named exactly.
  for (int n = 1; n <= kExtractions; ++n) {
    claude.script(
        "answer." + std::to_string(n + 1),
        tool_answer(
            {{"updatedConcepts",
              {{{"conceptId", "kiln"},
                {"historyDescription", fmt::format("Firing {} was logged.", n)},
                {"newCitations",
                 {{{"sourceId", fmt::format("firing-{}", n)}, {"quote", fmt::format("kiln quote {}", n)}}}}}}}}));
  }
  write_file(root / ".system" / "config.yaml",
             "version: 1\nprovider: claude-cli\nllm:\n  claude_code_cli_executable_path: \"" +
                 claude.executable().string() + "\"\n");
  for (int n = 0; n <= kExtractions; ++n) write_file(root / "notes" / fmt::format("firing-{}.md", n), kiln_note(n));
  auto driver = started_driver(home.path());
  const auto source_id = [](int n) { return fmt::format("7d0c2a52-8f3e-4a55-9d0c-2f4e1c6a{:04d}", n); };
  // Anything but "started" counts as ended, failed runs included, so a failure does not hold the
  // wait until its deadline. Failures are looked for separately once all runs are over.
  const auto ended_runs = [&] {
    std::size_t ended = 0;
    for (const auto& payload : event_payloads(*driver, "source_scoped_concept_extraction")) {
      if (payload["status"] != "started") ++ended;
    }
    return ended;
  };
  // Polls until enough runs have ended or 120 seconds have passed; the exact comparison then also
  // catches surplus runs. The ASSERT leaves only this lambda, so the test body goes on after a
  // timeout.
  const auto wait_for_runs = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ended_runs() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the poll interval
    }
    ASSERT_EQ(ended_runs(), count);
  };
  // An ok reply is not taken as the end of the run. Callers learn that from wait_for_runs.
  const auto trigger = [&](int n) {
    auto reply = driver->call("trigger_source_scoped_concept_extraction",
                              {{"request", {{"sourceId", source_id(n)}, {"trigger", "explicit"}}}});
    EXPECT_TRUE(reply.ok) << reply.error_text();
  };

  // The first extraction makes the page; the others add to it while the tags come.
  trigger(0);
  // Waiting here makes sure the first run, and no other, claims answer 1, and that the concept
  // exists before tags are sent to it.
  wait_for_runs(1);
  ASSERT_TRUE(std::filesystem::is_regular_file(root / "wiki" / "kiln.md"));
  std::vector<std::thread> senders;
  std::vector<std::string> refused;
  std::mutex refused_mutex;
  for (int sender = 0; sender < kTagSenders; ++sender) {
    // The sender number is captured by value because the loop variable changes while the threads
    // run. Everything else is captured by reference, which holds because all threads are joined
    // before those locals go away.
    senders.emplace_back([&, sender] {
      for (int n = 0; n < kTagsPerSender; ++n) {
        const std::string tag = fmt::format("glaze-{}-{}", sender, n);
        auto reply = driver->call("add_tag", {{"conceptId", "kiln"}, {"tag", tag}});
        if (!reply.ok) {
          // The six threads share this vector, so each append takes the lock. The comparison after
          // the joins needs none.
          const std::lock_guard lock(refused_mutex);
          refused.push_back(tag + ": " + reply.error_text());
        }
      }
    });
  }
  // The triggers go out without waiting for one another, so extractions can overlap each other as
  // well as the tag edits.
  for (int n = 1; n <= kExtractions; ++n) trigger(n);
  for (auto& sender : senders) sender.join();
  wait_for_runs(kExtractions + 1);
  EXPECT_EQ(refused, std::vector<std::string>{});
  for (const auto& payload : event_payloads(*driver, "source_scoped_concept_extraction")) {
    EXPECT_NE(payload["status"], "failed") << payload.dump();
  }

  const std::string page = read_file(root / "wiki" / "kiln.md");
  // Opens its own handle on the database file, so the row is read from what was stored and not
  // through the driver.
  auto database = shared::AppDatabase::initialize(root / ".system" / "quorvellin.db").value();
  const auto row =
      knowledge::SqliteConceptMetadataRepository(database).find_by_id(shared::ConceptId::try_new("kiln").value());
  ASSERT_TRUE(row.has_value() && row->has_value());
  const auto& tags = (*row)->tags;
  // Losses are collected and compared once at the end, so a failure lists each lost tag and
  // citation and says whether the page or the row lacks it.
  std::vector<std::string> missing;
  for (int sender = 0; sender < kTagSenders; ++sender) {
    for (int n = 0; n < kTagsPerSender; ++n) {
      const std::string tag = fmt::format("glaze-{}-{}", sender, n);
      if (page.find(tag) == std::string::npos) missing.push_back("page: " + tag);
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) missing.push_back("row: " + tag);
    }
  }
  // Starts at 0 to include the citation that came with the creation. The bracket and the line end
  // keep number 1 from matching inside number 10.
  for (int n = 0; n <= kExtractions; ++n) {
    if (page.find(fmt::format("- [firing-{}] kiln quote {}\n", n, n)) == std::string::npos) {
      missing.push_back(fmt::format("citation of firing-{}", n));
    }
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::test
