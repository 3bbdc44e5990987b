/*
 * Runs the startup schema repairs against SQLite files in temporary directories and reads back
 * sqlite_master, the column lists and the rows to see what they did. A test first puts a database
 * into some stored shape, from hand-written legacy tables or from migrations stopped at a chosen
 * version, then calls a repair on a raw connection. Three rules recur: a repair with missing
 * tables changes nothing, a second run leaves stored data alone, and a column is kept only
 * together with its back fill. No state passes between tests, but within a test the order matters,
 * since later steps compare against a schema or version read earlier.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/database_test_support.hpp"
#include "shared/infrastructure/startup_schema_repairs.hpp"
#include "support/temp_dir.hpp"

namespace qv::shared {
namespace {

using test_support::exec;
using test_support::expect_ok;
using test_support::query_one;
using test_support::query_rows;
using test_support::raw_connection;
using test_support::schema_dump;
using test_support::table_columns;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The shapes earlier builds left behind, reduced to the columns the repairs look at.
constexpr std::string_view kLegacyDataSources = R"sql(
  CREATE TABLE data_sources (
      source_id TEXT PRIMARY KEY,
      content_hash TEXT NOT NULL,
      last_processed_hash TEXT,
      pipeline_policy TEXT NOT NULL DEFAULT 'Normal'
  );
  INSERT INTO data_sources VALUES ('memo', 'h', NULL, 'MemoOnly'), ('normal', 'h', 'h', 'Normal'),
                                  ('odd', 'h', NULL, 'memoonly');
)sql";

// Threads have no pending_handoff_id here and handoffs no updated_body, which are the two columns
// the repair adds. The tests insert by position, as in VALUES (10, 1) for a handoff, so a column
// added to these tables breaks those inserts.
constexpr std::string_view kLegacyRevisionTables = R"sql(
  CREATE TABLE revision_request_threads (
      id INTEGER PRIMARY KEY,
      status TEXT NOT NULL,
      updated_at TEXT NOT NULL
  );
  CREATE TABLE revision_request_handoffs (
      id INTEGER PRIMARY KEY,
      thread_id INTEGER NOT NULL
  );
)sql";

TEST(StartupRepairHelpersTest, TableInspection) {
  test::TempDir dir;
  auto connection = raw_connection(dir / "inspect.db");
  // The space in the name makes an unquoted lookup fail, and declaring b before a tells
  // declaration order from alphabetical order.
  exec(connection, "CREATE TABLE \"odd name\" (b TEXT, a INTEGER); CREATE VIEW v AS SELECT 1 AS x;");
  EXPECT_TRUE(expect_ok(sqlite_table_exists(connection, "odd name")));
  EXPECT_FALSE(expect_ok(sqlite_table_exists(connection, "v")));  // a view is not a table
  EXPECT_FALSE(expect_ok(sqlite_table_exists(connection, "missing")));
  EXPECT_EQ(expect_ok(sqlite_table_columns(connection, "odd name")), (std::vector<std::string>{"b", "a"}));
  // A missing table gives an empty list and not an error, so a caller that must tell the two apart
  // has to ask sqlite_table_exists first.
  EXPECT_TRUE(expect_ok(sqlite_table_columns(connection, "missing")).empty());

  EXPECT_EQ((ForeignKeyViolation{"annotations", 3, "concepts", 0}.describe()),
            "annotations rowid=3 parent=concepts fkid=0");
  // The rowid is optional because SQLite's foreign key check reports NULL for rows of WITHOUT
  // ROWID tables; the text then says NULL and does not leave the field out.
  EXPECT_EQ((ForeignKeyViolation{"t", std::nullopt, "p", 2}.describe()), "t rowid=NULL parent=p fkid=2");

  expect_ok(set_sqlite_foreign_keys(connection, false));
  EXPECT_EQ(query_one(connection, "PRAGMA foreign_keys"), "0");
  expect_ok(set_sqlite_foreign_keys(connection, true));
  EXPECT_EQ(query_one(connection, "PRAGMA foreign_keys"), "1");
}

TEST(StartupRepairTest, RepairsOfMissingTablesChangeNothing) {
  test::TempDir dir;
  auto connection = raw_connection(dir / "empty.db");
  // The views repair needs all four tables: one missing leaves existing views alone.
  exec(connection, R"sql(
    CREATE TABLE concepts (concept_id TEXT PRIMARY KEY);
    CREATE TABLE concept_relationships (id TEXT PRIMARY KEY);
    CREATE TABLE concept_merge_history (id TEXT PRIMARY KEY);
    CREATE VIEW cluster_view AS SELECT 1 AS hand_made;
  )sql");
  // The dump is taken after the setup, so it holds the three tables and the hand-made view. The
  // data source and revision tables are absent altogether.
  const std::string before = schema_dump(connection);
  expect_ok(repair_data_source_policy_schema(connection));
  expect_ok(repair_legacy_revision_request_schema(connection));
  expect_ok(repair_knowledge_read_model_views(connection));
  // Comparing the whole schema also catches extra entries, such as a note_folder_policies table
  // made although data_sources does not exist.
  EXPECT_EQ(schema_dump(connection), before);
}

TEST(StartupRepairTest, DataSourcePolicyStateIsAddedOnceWithItsBackFill) {
  test::TempDir dir;
  auto connection = raw_connection(dir / "sources.db");
  exec(connection, kLegacyDataSources);
  expect_ok(repair_data_source_policy_schema(connection));
  // Only the exact text 'MemoOnly' is carried over into the new column. 'Normal' becomes
  // 'Inherit', and so does 'memoonly', which shows that the match is case-sensitive.
  EXPECT_EQ(query_rows(connection, "SELECT source_id || '=' || pipeline_policy_state FROM data_sources ORDER BY 1"),
            (std::vector<std::string>{"memo=MemoOnly", "normal=Inherit", "odd=Inherit"}));
  // The same repair creates this table, which the legacy setup does not have.
  EXPECT_THAT(table_columns(connection, "note_folder_policies"),
              ::testing::ElementsAre("folder_path", "policy", "updated_at"));
  EXPECT_THAT(query_one(connection, "SELECT sql FROM sqlite_master WHERE name = 'idx_data_sources_unprocessed'"),
              HasSubstr("WHERE pipeline_policy = 'Normal' AND (content_hash != last_processed_hash OR "
                        "last_processed_hash IS NULL)"));
  // INDEXED BY makes SQLite refuse the statement when the index cannot serve it, and a partial
  // index serves a query only if the query's WHERE implies its own. Success therefore proves that
  // this condition and the index agree. No row comes back: 'normal' has equal hashes, and the
  // other two have a different policy.
  EXPECT_EQ(query_rows(connection,
                       "SELECT source_id FROM data_sources INDEXED BY idx_data_sources_unprocessed "
                       "WHERE pipeline_policy = 'Normal' AND "
                       "(content_hash != last_processed_hash OR last_processed_hash IS NULL)"),
            std::vector<std::string>{});

  // A second run leaves the stored values alone.
  exec(connection, "UPDATE data_sources SET pipeline_policy_state = 'Normal' WHERE source_id = 'normal'");
  // The first run gave no row the state 'Normal', so a second back fill that reset the row would
  // show in the value read below. The dump covers the schema side of the same rule.
  const std::string schema = schema_dump(connection);
  expect_ok(repair_data_source_policy_schema(connection));
  EXPECT_EQ(schema_dump(connection), schema);
  EXPECT_EQ(query_one(connection, "SELECT pipeline_policy_state FROM data_sources WHERE source_id = 'normal'"),
            "Normal");
}

TEST(StartupRepairTest, OpenThreadsIndexIsReplacedUnlessItCoversFailed) {
  // Each case gives the index found at the start, if there is one, and says whether the repair
  // must put its own in its place.
  struct Case {
    std::string name;
    std::string index_sql;  // empty: no index
    bool replaced;
  };
  // The last case is deliberately unlike the final form: it indexes status alone and lists only
  // 'failed'. It must still be kept, so the choice rests on whether 'failed' is covered and not on
  // a comparison of the full definition.
  const std::vector<Case> cases = {
      {"missing", "", true},
      {"without failed",
       "CREATE INDEX idx_revision_request_threads_open ON revision_request_threads(status, updated_at DESC) "
       "WHERE status IN ('open', 'awaiting_llm', 'awaiting_user')",
       true},
      {"already with failed",
       "CREATE INDEX idx_revision_request_threads_open ON revision_request_threads(status) "
       "WHERE status IN ('failed')",
       false},
  };
  for (const auto& c : cases) {
    // The cases share table and index names, so each needs a database of its own.
    test::TempDir dir;
    auto connection = raw_connection(dir / "threads.db");
    // pending_handoff_id is already present and there is no handoffs table, so this also shows
    // that the repair handles the threads table by itself.
    exec(connection,
         "CREATE TABLE revision_request_threads (id INTEGER PRIMARY KEY, status TEXT NOT NULL, updated_at TEXT "
         "NOT NULL, pending_handoff_id INTEGER)");
    if (!c.index_sql.empty()) exec(connection, c.index_sql);
    expect_ok(repair_legacy_revision_request_schema(connection));
    const std::string stored =
        query_one(connection, "SELECT sql FROM sqlite_master WHERE name = 'idx_revision_request_threads_open'");
    if (c.replaced) {
      EXPECT_THAT(stored, HasSubstr("(status, updated_at DESC)")) << c.name;
      EXPECT_THAT(stored, HasSubstr("WHERE status IN ('open', 'awaiting_llm', 'awaiting_user', 'failed')")) << c.name;
    } else {
      // SQLite keeps the text of the CREATE INDEX statement, so an equal string means the repair's
      // own definition did not take its place.
      EXPECT_EQ(stored, c.index_sql) << c.name;
    }
    // The index on pending handoffs is expected in all three cases, also where the open-threads
    // index was left as it was.
    EXPECT_THAT(query_one(connection,
                          "SELECT sql FROM sqlite_master WHERE name = 'idx_revision_request_threads_pending_handoff'"),
                HasSubstr("WHERE pending_handoff_id IS NOT NULL"))
        << c.name;
  }
}

TEST(StartupRepairTest, LegacyHandoffsGainThePlaceholderBodyAndWaitingThreadsFail) {
  test::TempDir dir;
  auto connection = raw_connection(dir / "handoffs.db");
  exec(connection, kLegacyRevisionTables);
  // The repair adds pending_handoff_id itself; the threads below then point at handoffs.
  expect_ok(repair_legacy_revision_request_schema(connection));
  EXPECT_THAT(table_columns(connection, "revision_request_threads"), Contains("pending_handoff_id"));
  EXPECT_THAT(table_columns(connection, "revision_request_handoffs"), Contains("updated_body"));

  test::TempDir second_dir;
  auto legacy = raw_connection(second_dir / "handoffs.db");
  exec(legacy, kLegacyRevisionTables);
  // The pointer column is added by hand so that thread 1 can refer to a handoff while updated_body
  // is still missing. That is the state in which the repair has to give up on a waiting thread.
  exec(legacy, R"sql(
    ALTER TABLE revision_request_threads ADD COLUMN pending_handoff_id INTEGER;
    INSERT INTO revision_request_handoffs VALUES (10, 1), (11, 2);
    INSERT INTO revision_request_threads VALUES (1, 'awaiting_user', 't', 10), (2, 'open', 't', NULL),
                                                (3, 'awaiting_llm', 't', NULL);
  )sql");
  expect_ok(repair_legacy_revision_request_schema(legacy));
  EXPECT_EQ(query_rows(legacy, "SELECT updated_body FROM revision_request_handoffs ORDER BY id"),
            (std::vector<std::string>{std::string(kLegacyRevisionHandoffPlaceholderBody),
                                      std::string(kLegacyRevisionHandoffPlaceholderBody)}));
  // The comparison above uses the constant on both sides and would pass whatever it says; the
  // length at least pins the size of the stored text.
  EXPECT_EQ(kLegacyRevisionHandoffPlaceholderBody.size(), 64u);
  // Thread 1 waits for the user on handoff 10, whose body is only the placeholder, so it becomes
  // failed and loses its pointer. Thread 2 is open and thread 3 waits without a handoff, so both
  // stay. The coalesce is needed because joining text with NULL gives NULL in SQL.
  EXPECT_EQ(query_rows(legacy,
                       "SELECT id || ':' || status || ':' || coalesce(pending_handoff_id, 'none') "
                       "FROM revision_request_threads ORDER BY id"),
            (std::vector<std::string>{"1:failed:none", "2:open:none", "3:awaiting_llm:none"}));

  // Once the column exists the repair leaves bodies and threads alone.
  exec(legacy,
       "UPDATE revision_request_handoffs SET updated_body = '' WHERE id = 11; "
       "UPDATE revision_request_threads SET pending_handoff_id = 11, status = 'awaiting_user' WHERE id = 2");
  // Thread 2 is now in the very state that made thread 1 fail, so it would turn to 'failed' if the
  // repair acted on threads again after the column was there.
  expect_ok(repair_legacy_revision_request_schema(legacy));
  EXPECT_EQ(query_one(legacy, "SELECT status || ':' || pending_handoff_id FROM revision_request_threads WHERE id = 2"),
            "awaiting_user:11");
}

// A failure between adding a column and filling it must not leave the column behind.
TEST(StartupRepairTest, ColumnAndBackFillCommitTogether) {
  struct Case {
    std::string name;
    std::string_view setup;
    std::string trigger;
    Result<void> (*repair)(sqlite::Connection&);
    std::string table;
    std::string column;
    std::string expected_error;
  };
  // Adding a column does not fire an UPDATE trigger but filling it does, so the trigger stops the
  // repair exactly between the two steps. A row trigger needs a row to fire on: the first setup
  // brings its own, while the second starts empty and gets one handoff inserted before the trigger
  // is made.
  const std::vector<Case> cases = {
      {"data source policy state", kLegacyDataSources,
       "CREATE TRIGGER refuse BEFORE UPDATE ON data_sources BEGIN SELECT RAISE(ABORT, 'interrupted'); END",
       &repair_data_source_policy_schema, "data_sources", "pipeline_policy_state",
       "failed to repair data_sources.pipeline_policy_state: interrupted"},
      {"handoff body", kLegacyRevisionTables,
       "INSERT INTO revision_request_handoffs VALUES (1, 1); "
       "CREATE TRIGGER refuse BEFORE UPDATE ON revision_request_handoffs BEGIN SELECT RAISE(ABORT, 'interrupted'); END",
       &repair_legacy_revision_request_schema, "revision_request_handoffs", "updated_body",
       "failed to backfill revision_request_handoffs.updated_body during legacy schema repair: interrupted"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto connection = raw_connection(dir / "interrupted.db");
    exec(connection, c.setup);
    exec(connection, c.trigger);
    auto repaired = c.repair(connection);
    ASSERT_FALSE(repaired.has_value()) << c.name;
    // SQLite's message from RAISE, 'interrupted', must follow the repair's own prefix, which names
    // the step and the column.
    EXPECT_EQ(repaired.error(), DomainError::infrastructure(c.expected_error)) << c.name;
    // RAISE(ABORT) undoes just the statement that failed and leaves the transaction open. The
    // column is gone only if the repair rolls back the whole transaction.
    EXPECT_THAT(table_columns(connection, c.table), Not(Contains(c.column))) << c.name;
    // A transaction left open would hold its locks and make the next BEGIN on this connection
    // fail.
    EXPECT_TRUE(connection.is_autocommit()) << c.name;
  }
}

TEST(StartupRepairTest, ViewsAreRecreatedInTheirFinalForm) {
  test::TempDir dir;
  const auto path = dir / "views.db";
  test_support::migrate_up_to(path, 19);  // the first, unfiltered forms of the views
  auto connection = raw_connection(path);
  // This checks the setup: if the migrations up to this version already made the fuller view, the
  // repair would have nothing to show.
  EXPECT_THAT(query_one(connection, "SELECT sql FROM sqlite_master WHERE name = 'orphan_view'"),
              Not(HasSubstr("concept_aliases")));
  expect_ok(repair_knowledge_read_model_views(connection));
  for (const char* view : {"cluster_view", "duplicate_candidate_view", "orphan_view"}) {
    EXPECT_THAT(query_one(connection, std::string("SELECT sql FROM sqlite_master WHERE name = '") + view + "'"),
                HasSubstr("concept_merge_history"))
        << view;
  }
  EXPECT_TRUE(connection.is_autocommit());
}

// A repair that drops and makes an entry again writes only when the stored
// definition differs: rebuilding the data-source index at every open reads the
// whole table, which a large workspace pays at each start (and once more for
// every handle opened then).
TEST(StartupRepairTest, EntriesStoredInTheirFinalFormAreNotWrittenAgain) {
  test::TempDir dir;
  const auto path = dir / "current.db";
  test_support::migrate_up_to(path, 1'000);
  auto connection = raw_connection(path);
  // These first calls bring the entries to the form the repairs want, so that whatever the second
  // pair writes is a needless write.
  expect_ok(repair_data_source_policy_schema(connection));
  expect_ok(repair_knowledge_read_model_views(connection));
  // SQLite raises schema_version on every schema change. An equal number therefore proves that
  // nothing was dropped and made again, which a schema dump could not show because the text would
  // come out the same.
  const std::string version = query_one(connection, "PRAGMA schema_version");
  expect_ok(repair_data_source_policy_schema(connection));
  expect_ok(repair_knowledge_read_model_views(connection));
  EXPECT_EQ(query_one(connection, "PRAGMA schema_version"), version);

  // An entry left in another form is still made again, each on its own.
  const std::string final_schema = schema_dump(connection);
  const struct {
    const char* name;
    const char* earlier_form;
    Result<void> (*repair)(sqlite::Connection&);
  } cases[] = {
      {"idx_data_sources_unprocessed",
       "DROP INDEX idx_data_sources_unprocessed; CREATE INDEX idx_data_sources_unprocessed ON data_sources(source_id) "
       "WHERE pipeline_policy = 'Normal' AND content_hash != last_processed_hash;",
       &repair_data_source_policy_schema},
      {"orphan_view", "DROP VIEW orphan_view; CREATE VIEW orphan_view AS SELECT concept_id FROM concepts;",
       &repair_knowledge_read_model_views},
  };
  // The cases share one connection. Each must end at final_schema, or the next would start from a
  // wrong schema.
  for (const auto& c : cases) {
    exec(connection, c.earlier_form);
    // Guards the case itself: if the earlier form did not change the schema, the comparison after
    // the repair would pass without any work done.
    ASSERT_NE(schema_dump(connection), final_schema) << c.name;
    expect_ok(c.repair(connection));
    EXPECT_EQ(schema_dump(connection), final_schema) << c.name;
    EXPECT_TRUE(connection.is_autocommit()) << c.name;
  }
}

}  // namespace
}  // namespace qv::shared
