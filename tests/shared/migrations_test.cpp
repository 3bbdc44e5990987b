/*
 * Builds SQLite files in temporary directories, puts them into a chosen state, opens them through
 * AppDatabase::initialize and compares the history, schema and rows that result. The earlier
 * states come either from stopping the migrations at a given version or from editing a finished
 * database over a raw connection, since initialize itself only goes all the way. After that the
 * same call decides between accepting the history, refusing it with an exact message, and running
 * what is still to be applied. The last two tests start from a fully migrated database and probe
 * the constraints and views of the final schema. Databases are not shared between tests, but the
 * error texts and the version numbers are tied to the built-in migration list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "shared/database_test_support.hpp"
#include "shared/infrastructure/app_database.hpp"
#include "shared/infrastructure/migrations.hpp"
#include "shared/infrastructure/startup_schema_repairs.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared {
namespace {

using test_support::exec;
using test_support::expect_ok;
using test_support::migrate_up_to;
using test_support::query_one;
using test_support::query_rows;
using test_support::raw_connection;
using test_support::record_history;
using test_support::schema_dump;
using test_support::table_columns;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The history of a database that ran every built-in migration: how many rows
// and the last version, as "count|version".
std::string every_migration() {
  const auto& all = migrations::embedded_migrations();
  // Characters 1 to 3 of the file name are the zero-padded version, and going through stoi drops
  // the padding so that the text equals what SQLite prints for an integer column. With versions 1
  // to 22 and 24 to 30 this gives 22 + 7 = 29 rows, so "29|30", the form query_one returns for
  // "SELECT count(*), max(version)".
  return std::to_string(all.size()) + "|" + std::to_string(std::stoi(std::string(all.back().file_name.substr(1, 3))));
}

// A std::string, so that a literal followed by + kHistory builds the SQL text; a table name cannot
// be bound as a statement parameter.
const std::string kHistory(migrations::kHistoryTable);

TEST(MigrationListTest, NamesAreNumberedInOrderAndDrift) {
  // 1 to 22, then 24 on: version 23 stays free for the drift of earlier builds.
  std::int64_t expected = 1;
  for (const auto& embedded : migrations::embedded_migrations()) {
    auto migration = migrations::parse_migration(embedded);
    ASSERT_TRUE(migration.has_value()) << migration.error();
    EXPECT_EQ(migration->version, expected);
    // After V022 the next expected number is 24, so a built-in V023 would fail the version check
    // above.
    expected = expected == 22 ? 24 : expected + 1;
    // The parsed name has to give back the file name exactly, zero padding included, because the
    // error messages tested below show migrations in this form.
    EXPECT_EQ(migration->display_name(), embedded.file_name);
  }
  // One past the last version: V030 moves expected from 30 to 31. A new migration at the end
  // raises this number, and also the "V030" in the error expected for the missing V007 below.
  EXPECT_EQ(expected, 31);
  // In order: no number, no leading V, a number that is not all digits, one underscore instead of
  // two, an empty name, and version zero.
  for (const char* bad : {"V__x", "015__x", "Vx1__name", "V001_name", "V001__", "V000__zero"}) {
    EXPECT_FALSE(migrations::parse_migration({bad, ""}).has_value()) << bad;
  }

  // The tolerated drift is recognized from the text of the error message alone, so rewording the
  // messages of the history check can silently turn a tolerated database into a refused one. V013
  // is known by its own name and V023 by the name of the pending-handoff migration.
  EXPECT_TRUE(migrations::is_legacy_revision_request_migration_drift(
      "applied migration V013__create_revision_request_tables is different"));
  EXPECT_TRUE(migrations::is_legacy_revision_request_migration_drift(
      "applied migration V023__add_pending_handoff_to_revision_request_threads has no built-in migration"));
  // The upper-case name is not enough, and neither is the wording "applied migration" with a
  // different migration after it.
  EXPECT_FALSE(migrations::is_legacy_revision_request_migration_drift("CREATE_REVISION_REQUEST_TABLES"));
  EXPECT_FALSE(migrations::is_legacy_revision_request_migration_drift("applied migration V005__create_core_registry"));
}

// Databases whose history was changed after a full migration, initialized again.
TEST(MigrationHistoryCheckTest, DriftIsToleratedOnlyForTheKnownRevisionRequestMigrations) {
  struct Case {
    std::string name;
    std::string history_change;
    std::string expected_error;  // empty: initialization succeeds
  };
  // A history row has to match its built-in migration in both name and checksum, and there may be
  // no gap below the highest applied version. Exceptions go by the migration's name and not by its
  // number: V023 passes as add_pending_handoff_to_revision_request_threads but not as
  // add_something_else. In the same way V014 fails here as "renamed", while the legacy fixture
  // further down opens with a V014 that carries the tolerated name.
  const std::vector<Case> cases = {
      {"V013 under another checksum", "UPDATE " + kHistory + " SET checksum = 'legacy' WHERE version = 13", ""},
      {"unknown V023 with the tolerated name",
       "INSERT INTO " + kHistory +
           " VALUES (23, 'add_pending_handoff_to_revision_request_threads', '2024-01-01T00:00:00+00:00', 'x')",
       ""},
      {"unknown V023",
       "INSERT INTO " + kHistory + " VALUES (23, 'add_something_else', '2024-01-01T00:00:00+00:00', 'x')",
       "failed to run sqlite migrations: applied migration V023__add_something_else has no built-in migration"},
      {"V005 under another checksum", "UPDATE " + kHistory + " SET checksum = 'other' WHERE version = 5",
       "failed to run sqlite migrations: applied migration V005__create_core_registry is different from the built-in "
       "migration V005__create_core_registry"},
      {"V014 under another name", "UPDATE " + kHistory + " SET name = 'renamed' WHERE version = 14",
       "failed to run sqlite migrations: applied migration V014__renamed is different from the built-in migration "
       "V014__add_note_folder_policies"},
      {"V007 never applied", "DELETE FROM " + kHistory + " WHERE version = 7",
       "failed to run sqlite migrations: built-in migration V007__create_conversation_sessions was never applied, but "
       "a later version V030 was"},
  };
  for (const auto& c : cases) {
    // Every case gets a new directory, so one case's change to the history cannot reach the next.
    test::TempDir dir;
    const auto path = dir / "quorvellin.db";
    // The first initialization writes a complete, valid history. With nothing left to migrate, the
    // second one shows just the outcome of the history check on the changed rows.
    expect_ok(AppDatabase::initialize(path));
    std::string history_before;
    {
      // The block ends the raw connection's lifetime before the database is initialized again.
      auto connection = raw_connection(path);
      exec(connection, c.history_change);
      // group_concat folds the whole history into one string, so a row that was added, lost or
      // altered in version, name or checksum changes it. It is taken after the case's own change,
      // which makes it the state that must survive the check.
      history_before = query_rows(connection, "SELECT group_concat(version || name || checksum) FROM " + kHistory)[0];
    }
    auto reopened = AppDatabase::initialize(path);
    if (c.expected_error.empty()) {
      // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
      // not called on a result that holds a value.
      EXPECT_TRUE(reopened.has_value()) << c.name << ": " << reopened.error().message();
    } else {
      ASSERT_FALSE(reopened.has_value()) << c.name;
      EXPECT_EQ(reopened.error(), DomainError::infrastructure(c.expected_error)) << c.name;
    }
    // A check never rewrites the history.
    auto connection = raw_connection(path);
    EXPECT_EQ(query_rows(connection, "SELECT group_concat(version || name || checksum) FROM " + kHistory)[0],
              history_before)
        << c.name;
  }
}

TEST(MigrationRunnerTest, FailedMigrationLeavesNoTraceAndTheNextRunResumesThere) {
  test::TempDir dir;
  const auto path = dir / "quorvellin.db";
  // Stopping at V014 leaves V015 as a migration that can succeed before V016 meets the obstacle,
  // which is what separates "resumes there" from "starts again".
  migrate_up_to(path, 14);
  {
    auto connection = raw_connection(path);
    // Takes the name V016 wants to create. The single odd column lets the later check tell this
    // table from the real one.
    exec(connection, "CREATE TABLE concept_relationships (in_the_way INTEGER)");
  }
  auto failed = AppDatabase::initialize(path);
  ASSERT_FALSE(failed.has_value());
  // The part after "failed: " is SQLite's own message, passed on unchanged behind the name of the
  // migration.
  EXPECT_EQ(failed.error().message(),
            "failed to run sqlite migrations: migration V016__create_concept_relationships failed: table "
            "concept_relationships already exists");
  {
    auto connection = raw_connection(path);
    // V015 stays recorded although the run as a whole failed: each migration is committed with its
    // history row, and only the failing one is undone. Were the run a single transaction, this
    // would read 14.
    EXPECT_EQ(query_one(connection, "SELECT max(version) FROM " + kHistory), "15");
    EXPECT_THAT(table_columns(connection, "concept_relationships"), ::testing::ElementsAre("in_the_way"));
    // The blocking table still has its own column and no index of the new table is left behind, so
    // V016 can run from its beginning once the obstacle is gone.
    EXPECT_EQ(query_one(connection, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_cr_%'"), "0");
    exec(connection, "DROP TABLE concept_relationships");
  }
  // The rerun has to start at V016. Applying V015 again or skipping V016 would show up as an error
  // or as a wrong count in the history.
  expect_ok(AppDatabase::initialize(path));
  auto connection = raw_connection(path);
  EXPECT_EQ(query_one(connection, "SELECT count(*), max(version) FROM " + kHistory), every_migration());
}

TEST(MigrationRunnerTest, FailureAfterToleratedDriftHasItsOwnMessage) {
  test::TempDir dir;
  const auto path = dir / "quorvellin.db";
  // The database needs both conditions at once: a V013 checksum that the history check refuses but
  // tolerates as known drift, and a table that stops V017 when migration then goes on. V015 and
  // V016 run in between.
  migrate_up_to(path, 14);
  {
    auto connection = raw_connection(path);
    exec(connection, "UPDATE " + kHistory + " SET checksum = 'legacy' WHERE version = 13");
    exec(connection, "CREATE TABLE concept_aliases (in_the_way INTEGER)");
  }
  auto failed = AppDatabase::initialize(path);
  ASSERT_FALSE(failed.has_value());
  // The longer prefix tells the reader of the error that the drift was passed over and is not the
  // cause; without drift the same kind of failure has the shorter prefix seen in the test above.
  EXPECT_EQ(failed.error().message(),
            "failed to run sqlite migrations after tolerating known revision-request migration drift: migration "
            "V017__create_concept_aliases failed: table concept_aliases already exists");
}

// A database an older build left at V014, with rows in the tables the later migrations rebuild or extend.
TEST(MigrationFixtureTest, V014EraDatabaseMigratesToTheGoldenSchemaKeepingItsRows) {
  test::TempDir dir;
  const auto path = dir / "quorvellin.db";
  migrate_up_to(path, 14);
  {
    auto connection = raw_connection(path);
    // Confirms that the fixture really predates the level column; otherwise the rebuild of
    // concepts would not be exercised.
    EXPECT_THAT(table_columns(connection, "concepts"), Not(Contains("level")));
    // The two concepts cover opposite values: alpha has every optional text and is live, beta has
    // NULLs and a deletion time. Rows in the child tables make the rebuild of concepts happen
    // while foreign keys point at it. The log holds one row for each event type with a weight of
    // its own, and SomethingNew for the fallback.
    exec(connection, R"sql(
      INSERT INTO concepts (concept_id, name, description, tags, surprise, surprise_overridden, created_at, updated_at,
                            deleted_at)
      VALUES ('alpha', 'Alpha', 'first', '["a"]', 'High', 1, 't1', 't2', NULL),
             ('beta', 'Beta', NULL, NULL, 'Low', 0, 't3', 't4', 't5');
      INSERT INTO annotations (concept_id, text, created_at) VALUES ('alpha', 'note', 't');
      INSERT INTO concept_scores (concept_id, cached_at, updated_at) VALUES ('alpha', 't', 't'), ('beta', 't', 't');
      INSERT INTO reference_logs (concept_id, event_type, referenced_at) VALUES
        ('alpha', 'Viewed', 't'), ('alpha', 'Mentioned', 't'), ('alpha', 'CrossSourceMentioned', 't'),
        ('alpha', 'Linked', 't'), ('alpha', 'Queried', 't'), ('beta', 'Annotated', 't'),
        ('beta', 'RevisionRequested', 't'), ('beta', 'RevisionApplied', 't'), ('beta', 'SomethingNew', 't');
      INSERT INTO revision_request_threads (concept_id, created_at, updated_at) VALUES ('beta', 't', 't');
    )sql");
  }
  auto database = expect_ok(AppDatabase::initialize(path));
  auto connection = expect_ok(database.connection());

  // Compares the whole schema with a stored dump, so an intended change to the final schema has to
  // come with a new golden file.
  EXPECT_EQ(schema_dump(*connection),
            test::read_file(std::filesystem::path(QV_SHARED_TEST_DATA_DIR) / "workspace_schema.golden"));
  // SELECT * fixes the column order as well as the values: level sits third and is filled with
  // Idea for both old rows, while NULLs and the deletion time come through unchanged.
  EXPECT_EQ(query_rows(*connection, "SELECT * FROM concepts ORDER BY concept_id"),
            (std::vector<std::string>{"alpha|Alpha|Idea|first|[\"a\"]|High|1|t1|t2|NULL",
                                      "beta|Beta|Idea|NULL|NULL|Low|0|t3|t4|t5"}));
  // The rebuilt table is still the parent of the keys that named the old one.
  for (const char* table : {"annotations", "concept_scores", "revision_request_threads", "revision_request_handoffs"}) {
    // SQLite can rewrite the references in child tables when their parent is renamed, so a rebuild
    // by rename could leave them naming a table that no longer exists. The word table is quoted
    // because it is an SQL keyword.
    EXPECT_THAT(query_rows(*connection, std::string("SELECT \"table\" FROM pragma_foreign_key_list('") + table + "')"),
                Contains("concepts"))
        << table;
  }
  // The weight is derived from the type of each existing event, for example Viewed gives 0.04 and
  // Annotated 0.25; a type without an entry gets 1.0. Ordering by id returns the rows in the order
  // they were inserted.
  EXPECT_EQ(query_rows(*connection, "SELECT event_type || '=' || retrieval_weight FROM reference_logs ORDER BY id"),
            (std::vector<std::string>{"Viewed=0.04", "Mentioned=0.05", "CrossSourceMentioned=0.15", "Linked=0.1",
                                      "Queried=0.15", "Annotated=0.25", "RevisionRequested=0.25",
                                      "RevisionApplied=0.15", "SomethingNew=1.0"}));
  // The foreign keys still hold against the new table.
  auto failed = connection->execute("DELETE FROM concepts WHERE concept_id = 'alpha'");
  // alpha still has an annotation and a score, so its deletion must be refused. SQLite enforces
  // foreign keys per connection, so this also shows that connections handed out by the database
  // have them switched on.
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_constraint());
}

// Earlier builds recorded their own V013 (threads without the failed status in
// the open index, handoffs without a body) and sometimes a V014 named
// add_pending_handoff_to_revision_request_threads.
TEST(MigrationFixtureTest, LegacyRevisionRequestDatabasesOpenAndGainTheRepairedSchema) {
  // The threads table here has no pending_handoff_id either. The column comes from kLegacyV014
  // where that is run, and otherwise has to be added during initialization, as the thread query at
  // the end reads it in both cases.
  constexpr std::string_view kLegacyV013 = R"sql(
    CREATE TABLE revision_request_threads (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        concept_id TEXT NOT NULL REFERENCES concepts(concept_id),
        status TEXT NOT NULL DEFAULT 'open',
        created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL,
        closed_at TEXT
    );
    CREATE INDEX idx_revision_request_threads_concept ON revision_request_threads(concept_id, updated_at DESC);
    CREATE INDEX idx_revision_request_threads_open ON revision_request_threads(status, updated_at DESC)
        WHERE status IN ('open', 'awaiting_llm', 'awaiting_user');
    CREATE TABLE revision_request_messages (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        thread_id INTEGER NOT NULL REFERENCES revision_request_threads(id),
        author_role TEXT NOT NULL,
        body TEXT NOT NULL,
        created_at TEXT NOT NULL
    );
    CREATE INDEX idx_revision_request_messages_thread ON revision_request_messages(thread_id, created_at ASC);
    CREATE TABLE revision_request_handoffs (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        thread_id INTEGER NOT NULL REFERENCES revision_request_threads(id),
        concept_id TEXT NOT NULL REFERENCES concepts(concept_id),
        applied_summary TEXT NOT NULL,
        rationale_summary TEXT NOT NULL,
        proposed_by TEXT NOT NULL,
        status TEXT NOT NULL DEFAULT 'pending',
        created_at TEXT NOT NULL,
        applied_at TEXT
    );
    CREATE INDEX idx_revision_request_handoffs_pending ON revision_request_handoffs(status, created_at ASC)
        WHERE status = 'pending';
  )sql";
  constexpr std::string_view kLegacyV014 =
      "ALTER TABLE revision_request_threads ADD COLUMN pending_handoff_id INTEGER;";

  struct Case {
    std::string name;
    bool legacy_v014;
  };
  for (const Case& c : {Case{"legacy V013 only", false}, Case{"legacy V013 and V014", true}}) {
    test::TempDir dir;
    const auto path = dir / "quorvellin.db";
    // Stops just before V013, so that the old tables can be created by hand and recorded under
    // that version with a checksum that differs from the built-in one.
    migrate_up_to(path, 12);
    {
      auto connection = raw_connection(path);
      exec(connection, kLegacyV013);
      record_history(connection, 13, "create_revision_request_tables", "checksum-of-an-earlier-build");
      // Recording the old V014 occupies version 14, so the built-in add_note_folder_policies gets
      // no history row. Its table must exist afterwards all the same, which the object list below
      // checks.
      if (c.legacy_v014) {
        exec(connection, kLegacyV014);
        record_history(connection, 14, "add_pending_handoff_to_revision_request_threads", "earlier");
      }
      // The ids are explicit because later checks name them: handoff 7 belongs to thread 1 and
      // takes the default status pending, while thread 2 has no handoff and should stay as it is.
      exec(connection, R"sql(
        INSERT INTO data_sources (source_id, source_type, content_hash, created_at, updated_at, pipeline_policy)
        VALUES ('memo', 'JournalEntry', 'h', 't', 't', 'MemoOnly'), ('normal', 'JournalEntry', 'h', 't', 't', 'Normal');
        INSERT INTO concepts (concept_id, name, created_at, updated_at) VALUES ('gamma', 'Gamma', 't', 't');
        INSERT INTO revision_request_threads (id, concept_id, status, created_at, updated_at)
        VALUES (1, 'gamma', 'awaiting_user', 't', 't'), (2, 'gamma', 'open', 't', 't');
        INSERT INTO revision_request_handoffs (id, thread_id, concept_id, applied_summary, rationale_summary,
                                               proposed_by, created_at)
        VALUES (7, 1, 'gamma', 'a', 'r', 'Assistant', 't');
      )sql");
      // Only the old V014 added this column; without it the update would fail at this stage.
      if (c.legacy_v014) exec(connection, "UPDATE revision_request_threads SET pending_handoff_id = 7 WHERE id = 1");
    }

    auto database = AppDatabase::initialize(path);
    ASSERT_TRUE(database.has_value()) << c.name << ": " << database.error().message();
    auto connection = expect_ok(database->connection());

    // Every later migration ran; a legacy V014 keeps its place in the history.
    EXPECT_EQ(query_one(*connection, "SELECT count(*), max(version) FROM " + kHistory), every_migration()) << c.name;
    // The row for version 14 is neither renamed nor replaced: the old name remains where it was
    // recorded, and the built-in name appears only where the built-in migration ran.
    EXPECT_EQ(query_one(*connection, "SELECT name FROM " + kHistory + " WHERE version = 14"),
              c.legacy_v014 ? "add_pending_handoff_to_revision_request_threads" : "add_note_folder_policies");
    // MemoOnly is carried over by name, whereas Normal turns into Inherit, so an old default does
    // not become an explicit choice.
    EXPECT_EQ(query_rows(*connection,
                         "SELECT source_id || '=' || pipeline_policy_state FROM data_sources "
                         "ORDER BY source_id"),
              (std::vector<std::string>{"memo=MemoOnly", "normal=Inherit"}))
        << c.name;
    const std::set<std::string> objects = [&] {
      const auto rows = query_rows(*connection, "SELECT name FROM sqlite_master");
      return std::set<std::string>(rows.begin(), rows.end());
    }();
    for (const char* name : {"note_folder_policies", "idx_data_sources_unprocessed",
                             "idx_revision_request_threads_pending_handoff", "cluster_view", "duplicate_candidate_view",
                             "orphan_view", "concept_relationships", "dream_scheduled_attempt_state"}) {
      EXPECT_TRUE(objects.contains(name)) << c.name << ": " << name;
    }
    // The old index has the same name, so its existence proves nothing. Its stored SQL must now
    // mention 'failed', which the old WHERE clause did not, and that takes dropping and creating
    // it again.
    EXPECT_THAT(
        query_one(*connection, "SELECT sql FROM sqlite_master WHERE name = 'idx_revision_request_threads_open'"),
        HasSubstr("'failed'"));
    EXPECT_THAT(query_one(*connection, "SELECT sql FROM sqlite_master WHERE name = 'idx_data_sources_unprocessed'"),
                HasSubstr("pipeline_policy = 'Normal'"));
    // The old handoffs table had no body column, so the existing row needs a value once it is
    // added; the placeholder marks it as a handoff without a real body.
    EXPECT_EQ(query_one(*connection, "SELECT updated_body FROM revision_request_handoffs WHERE id = 7"),
              kLegacyRevisionHandoffPlaceholderBody);
    // The thread waiting on the body-less handoff can no longer apply it.
    EXPECT_EQ(query_rows(*connection,
                         "SELECT id || ':' || status || ':' || coalesce(pending_handoff_id, 'none') "
                         "FROM revision_request_threads ORDER BY id"),
              (std::vector<std::string>{c.legacy_v014 ? "1:failed:none" : "1:awaiting_user:none", "2:open:none"}))
        << c.name;

    // A second initialization finds nothing more to do.
    const std::string dump = schema_dump(*connection);
    // The schema repairs run on every start, so they must recognize their own result: rebuilding
    // or adding something again would change the dump.
    expect_ok(AppDatabase::initialize(path));
    auto again = raw_connection(path);
    EXPECT_EQ(schema_dump(again), dump) << c.name;
  }
}

TEST(SchemaConstraintTest, TableChecksAndForeignKeyActions) {
  test::TempDir dir;
  auto database = expect_ok(AppDatabase::initialize(dir / "quorvellin.db"));
  // The cases append their tuples after VALUES, in the order id, from, to, type, confidence.
  // similar_to is accepted only with from_id below to_id, so a pair cannot be stored a second time
  // in reverse, while narrower_than has a direction and may go either way. duplicate_candidate
  // needs a confidence, with 0.5 and 1.0 accepted and 1.5 refused; related_to must not have one.
  const std::string relationship =
      "INSERT INTO concept_relationships (id, from_id, to_id, relation_type, confidence, created_at, updated_at) "
      "VALUES ";
  // A snapshot is required while the status is Pending and forbidden once it is Purged. The
  // accepted rows merge 'x', which is not among the concepts inserted for a case, so merged_id is
  // not bound to an existing concept, unlike canonical_id in the deletion case.
  const std::string merge =
      "INSERT INTO concept_merge_history (id, canonical_id, merged_id, rationale, proposed_by, triggered_by, "
      "applied_at, archive_until, archive_status, archived_snapshot) VALUES ";
  // The table holds a single row with id 1. Attempt time and result kind are set together or not
  // at all, and an error message goes with 'failed' and nothing else: 'failed' without one and
  // 'succeeded' with one are both refused.
  const std::string dream =
      "INSERT INTO dream_scheduled_attempt_state (id, initialized_at, last_attempted_at, last_result_kind, "
      "last_error_message, updated_at) VALUES ";
  struct Case {
    std::string name;
    std::string sql;
    bool accepted;
  };
  // The deletion cases first insert a row that refers to concept a and then delete a in the same
  // batch. Relationships disappear with their concept; aliases, merges, annotations, scores,
  // threads and handoffs block the deletion. In the handoff case the thread belongs to b, so that
  // the handoff alone is what holds a.
  const std::vector<Case> cases = {
      {"similar_to with from < to", relationship + "('r', 'a', 'b', 'similar_to', NULL, 't', 't')", true},
      {"similar_to with from > to", relationship + "('r', 'b', 'a', 'similar_to', NULL, 't', 't')", false},
      {"narrower_than either way", relationship + "('r', 'b', 'a', 'narrower_than', NULL, 't', 't')", true},
      {"duplicate_candidate with 0.5", relationship + "('r', 'a', 'b', 'duplicate_candidate', 0.5, 't', 't')", true},
      {"duplicate_candidate with 1.0", relationship + "('r', 'a', 'b', 'duplicate_candidate', 1.0, 't', 't')", true},
      {"duplicate_candidate without confidence",
       relationship + "('r', 'a', 'b', 'duplicate_candidate', NULL, 't', 't')", false},
      {"duplicate_candidate with 1.5", relationship + "('r', 'a', 'b', 'duplicate_candidate', 1.5, 't', 't')", false},
      {"related_to with confidence", relationship + "('r', 'a', 'b', 'related_to', 0.5, 't', 't')", false},
      {"relationship to itself", relationship + "('r', 'a', 'a', 'narrower_than', NULL, 't', 't')", false},
      {"unknown relation type", relationship + "('r', 'a', 'b', 'cousin_of', NULL, 't', 't')", false},
      {"same pair and type twice",
       relationship + "('r1', 'a', 'b', 'related_to', NULL, 't', 't'), ('r2', 'a', 'b', 'related_to', NULL, 't', 't')",
       false},
      {"relationship to a missing concept", relationship + "('r', 'a', 'zz', 'related_to', NULL, 't', 't')", false},
      {"unknown level",
       "INSERT INTO concepts (concept_id, name, level, created_at, updated_at) "
       "VALUES ('d', 'D', 'Chapter', 't', 't')",
       false},
      {"second core_registry row", "INSERT INTO core_registry (id, updated_at) VALUES (2, 't')", false},
      {"first dream state row", dream + "(1, 't', NULL, NULL, NULL, 't')", true},
      {"dream success", dream + "(1, 't', 't', 'succeeded', NULL, 't')", true},
      {"dream failure", dream + "(1, 't', 't', 'failed', 'boom', 't')", true},
      {"second dream state row", dream + "(2, 't', NULL, NULL, NULL, 't')", false},
      {"dream attempt without kind", dream + "(1, 't', 't', NULL, NULL, 't')", false},
      {"dream failure without message", dream + "(1, 't', 't', 'failed', NULL, 't')", false},
      {"dream success with message", dream + "(1, 't', 't', 'succeeded', 'boom', 't')", false},
      {"dream kind without attempt", dream + "(1, 't', NULL, 'succeeded', NULL, 't')", false},
      {"pending merge with snapshot", merge + "('m', 'a', 'x', 'r', 'User', 'Manual', 't', 't', 'Pending', 's')", true},
      {"pending merge without snapshot", merge + "('m', 'a', 'x', 'r', 'User', 'Manual', 't', 't', 'Pending', NULL)",
       false},
      {"purged merge with snapshot", merge + "('m', 'a', 'x', 'r', 'User', 'Manual', 't', 't', 'Purged', 's')", false},
      {"purged merge without snapshot",
       merge + "('m', 'a', 'x', 'r', 'System', 'ScheduledMaintenance', 't', 't', 'Purged', NULL)", true},
      {"merge into itself", merge + "('m', 'a', 'a', 'r', 'User', 'Manual', 't', 't', 'Pending', 's')", false},
      {"merge proposed by a stranger", merge + "('m', 'a', 'x', 'r', 'Robot', 'Manual', 't', 't', 'Pending', 's')",
       false},
      {"deleting a concept cascades to its relationships",
       relationship + "('r', 'a', 'b', 'related_to', NULL, 't', 't'); DELETE FROM concepts WHERE concept_id = 'a'",
       true},
      {"deleting an alias canonical",
       "INSERT INTO concept_aliases VALUES ('x', 'a', 't'); DELETE FROM concepts WHERE concept_id = 'a'", false},
      {"deleting a merge canonical",
       merge + "('m', 'a', 'x', 'r', 'User', 'Manual', 't', 't', 'Pending', 's'); "
               "DELETE FROM concepts WHERE concept_id = 'a'",
       false},
      {"deleting an annotated concept",
       "INSERT INTO annotations (concept_id, text, created_at) VALUES ('a', 'n', 't'); "
       "DELETE FROM concepts WHERE concept_id = 'a'",
       false},
      {"deleting a scored concept",
       "INSERT INTO concept_scores (concept_id, cached_at, updated_at) VALUES ('a', 't', 't'); "
       "DELETE FROM concepts WHERE concept_id = 'a'",
       false},
      {"deleting a concept with a thread",
       "INSERT INTO revision_request_threads (concept_id, created_at, updated_at) VALUES ('a', 't', 't'); "
       "DELETE FROM concepts WHERE concept_id = 'a'",
       false},
      {"deleting a concept with a handoff",
       "INSERT INTO revision_request_threads (id, concept_id, created_at, updated_at) VALUES (1, 'b', 't', 't'); "
       "INSERT INTO revision_request_handoffs (thread_id, concept_id, applied_summary, rationale_summary, "
       "updated_body, "
       "proposed_by, created_at) VALUES (1, 'a', 's', 'r', 'body', 'User', 't'); "
       "DELETE FROM concepts WHERE concept_id = 'a'",
       false},
  };
  for (const auto& c : cases) {
    auto connection = expect_ok(database.connection());
    // All cases use one database, so each runs in a transaction that starts with just the concepts
    // a and b and is never committed. The foreign keys therefore have to be checked by the
    // statement itself: one deferred until commit would let a blocked deletion pass here.
    exec(*connection,
         "BEGIN; INSERT INTO concepts (concept_id, name, created_at, updated_at) "
         "VALUES ('a', 'A', 't', 't'), ('b', 'B', 't', 't');");
    auto result = connection->execute_batch(c.sql);
    EXPECT_EQ(result.has_value(), c.accepted) << c.name << (result ? "" : ": " + result.error().message);
    if (!result) {
      // A refusal counts only if it comes from a constraint, so a misspelled column or a syntax
      // error in a case does not pass as the expected failure.
      EXPECT_TRUE(result.error().is_constraint()) << c.name << ": " << result.error().message;
    }
    // The case is found by the start of its name, so renaming it drops this check. The count has
    // to be read before the rollback, which would empty the table anyway.
    if (c.name.starts_with("deleting a concept cascades")) {
      EXPECT_EQ(query_one(*connection, "SELECT count(*) FROM concept_relationships"), "0");
    }
    // A constraint error undoes the failing statement but leaves the transaction open, so the
    // rollback is valid after accepted and refused cases alike.
    exec(*connection, "ROLLBACK");
  }
}

TEST(SchemaViewTest, ViewsShowOnlyLiveConcepts) {
  test::TempDir dir;
  auto database = expect_ok(AppDatabase::initialize(dir / "quorvellin.db"));
  auto connection = expect_ok(database.connection());
  // theme <- idea (narrower), idea <- example (example_of), lonely's parent is deleted,
  // aliased and merged concepts are gone from every view.
  exec(*connection, R"sql(
    INSERT INTO concepts (concept_id, name, level, created_at, updated_at, deleted_at) VALUES
      ('theme', 'Theme', 'Theme', 't', 'u1', NULL),
      ('idea', 'Idea', 'Idea', 't', 'u2', NULL),
      ('example', 'Example', 'Example', 't', 'u3', NULL),
      ('lonely', 'Lonely', 'Idea', 't', 'u4', NULL),
      ('removed', 'Removed', 'Theme', 't', 'u5', 'd'),
      ('aliased', 'Aliased', 'Idea', 't', 'u6', NULL),
      ('merged', 'Merged', 'Idea', 't', 'u7', NULL);
    INSERT INTO concept_aliases VALUES ('aliased', 'idea', 't');
    INSERT INTO concept_merge_history (id, canonical_id, merged_id, rationale, proposed_by, triggered_by, applied_at,
                                       archive_until, archive_status, archived_snapshot)
    VALUES ('m1', 'idea', 'merged', 'same', 'System', 'ScheduledMaintenance', 't', 't', 'Pending', 'snap');
    INSERT INTO concept_relationships (id, from_id, to_id, relation_type, confidence, source_evidence, created_at,
                                       updated_at) VALUES
      ('r1', 'idea', 'theme', 'narrower_than', NULL, NULL, 'c1', 'c1'),
      ('r2', 'example', 'idea', 'example_of', NULL, NULL, 'c2', 'c2'),
      ('r3', 'lonely', 'removed', 'narrower_than', NULL, NULL, 'c3', 'c3'),
      ('r4', 'aliased', 'theme', 'narrower_than', NULL, NULL, 'c4', 'c4'),
      ('r5', 'idea', 'lonely', 'duplicate_candidate', 0.9, 'ev', 'c5', 'c6'),
      ('r6', 'idea', 'merged', 'duplicate_candidate', 0.8, NULL, 'c7', 'c7'),
      ('r7', 'idea', 'lonely', 'related_to', NULL, NULL, 'c8', 'c8');
  )sql");
  // The target of the relationship comes first: r1 runs from idea to theme and reads theme|idea.
  // r3 drops out because removed is deleted and r4 because aliased is an alias; r5 to r7 are not
  // parent links.
  EXPECT_EQ(query_rows(*connection, "SELECT * FROM cluster_view ORDER BY related_at"),
            (std::vector<std::string>{"theme|idea|Idea|narrower_than|c1", "idea|example|Example|example_of|c2"}));
  // r6 has the right type but leads to the merged concept. The differing times c5 and c6 show that
  // creation comes before update in the columns.
  EXPECT_EQ(query_rows(*connection, "SELECT * FROM duplicate_candidate_view"),
            (std::vector<std::string>{"idea|lonely|0.9|c5|c6|ev"}));
  // lonely counts as an orphan because its only parent is deleted, and its links r5 and r7 to idea
  // do not stand in for one. theme has no parent either but is not listed, being at the Theme
  // level.
  EXPECT_EQ(query_rows(*connection, "SELECT * FROM orphan_view"), (std::vector<std::string>{"lonely|Idea|Lonely|u4"}));
}

}  // namespace
}  // namespace qv::shared
