/*
 * Keeps the SQLite schema as a list of numbered SQL scripts and brings a database up to the newest
 * one. The scripts are assembled once by embedded_migrations, parsed and hashed by
 * parse_migration, and handed to a Runner. Its run reads the history table, compares it with the
 * built-in list, and only then applies every version above the highest recorded one, each in its
 * own transaction together with its history row. The checksum covers the exact script text, so a
 * change to a script or to a shared fragment, even in white space, makes it differ from what
 * migrated databases have recorded; schema changes therefore go into a new, higher version.
 */
#include "shared/infrastructure/migrations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "shared/domain/clock.hpp"
#include "shared/domain/content_hash.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::shared::migrations {

namespace {

// Sources whose content changed since the last extraction and that extraction may read.
constexpr std::string_view kDataSourcesUnprocessedIndex =
    R"sql(CREATE INDEX idx_data_sources_unprocessed ON data_sources(source_id)
    WHERE pipeline_policy = 'Normal' AND (content_hash != last_processed_hash OR last_processed_hash IS NULL);
)sql";

// Part of the V014 script and also handed out by note_folder_policies_table_sql. The primary key
// gives a folder path one policy, and IF NOT EXISTS leaves a table that is already there, with its
// rows, as it is.
constexpr std::string_view kNoteFolderPoliciesTable = R"sql(CREATE TABLE IF NOT EXISTS note_folder_policies (
    folder_path TEXT PRIMARY KEY,
    policy TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

// The states listed are those the CHECK of V013 allows, less 'applied' and 'closed', so a thread
// drops out of the index once it reaches one of those two. SQLite uses a partial index only for
// queries whose conditions imply its WHERE clause, so a query has to restrict status to match.
constexpr std::string_view kRevisionRequestThreadsOpenIndex =
    R"sql(CREATE INDEX idx_revision_request_threads_open ON revision_request_threads(status, updated_at DESC)
    WHERE status IN ('open', 'awaiting_llm', 'awaiting_user', 'failed');
)sql";

// No entry of the built-in list contains this text; it is reached through its accessor below. It
// needs the pending_handoff_id column, can be run repeatedly, and indexes just the threads that
// have a handoff waiting.
constexpr std::string_view kRevisionRequestThreadsPendingHandoffIndex =
    R"sql(CREATE INDEX IF NOT EXISTS idx_revision_request_threads_pending_handoff
    ON revision_request_threads(pending_handoff_id)
    WHERE pending_handoff_id IS NOT NULL;
)sql";

// The read-model views. A concept is live when its row is not deleted, it is not
// an alias of another concept and it was not merged away.
constexpr std::string_view kKnowledgeReadModelViews = R"sql(DROP VIEW IF EXISTS cluster_view;
DROP VIEW IF EXISTS duplicate_candidate_view;
DROP VIEW IF EXISTS orphan_view;
CREATE VIEW cluster_view AS
SELECT
    r.to_id AS parent_concept_id,
    r.from_id AS child_concept_id,
    child.level AS child_level,
    r.relation_type AS via_relation,
    r.created_at AS related_at
FROM concept_relationships r
JOIN concepts child ON child.concept_id = r.from_id
JOIN concepts parent ON parent.concept_id = r.to_id
WHERE r.relation_type IN ('narrower_than', 'example_of')
  AND child.deleted_at IS NULL
  AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = child.concept_id)
  AND NOT EXISTS (SELECT 1 FROM concept_merge_history m WHERE m.merged_id = child.concept_id)
  AND parent.deleted_at IS NULL
  AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = parent.concept_id)
  AND NOT EXISTS (SELECT 1 FROM concept_merge_history m WHERE m.merged_id = parent.concept_id);
CREATE VIEW duplicate_candidate_view AS
SELECT
    r.from_id AS concept_id_a,
    r.to_id AS concept_id_b,
    r.confidence AS confidence,
    r.created_at AS first_detected_at,
    r.updated_at AS last_seen_at,
    r.source_evidence AS evidence
FROM concept_relationships r
JOIN concepts ca ON ca.concept_id = r.from_id
JOIN concepts cb ON cb.concept_id = r.to_id
WHERE r.relation_type = 'duplicate_candidate'
  AND ca.deleted_at IS NULL
  AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = ca.concept_id)
  AND NOT EXISTS (SELECT 1 FROM concept_merge_history m WHERE m.merged_id = ca.concept_id)
  AND cb.deleted_at IS NULL
  AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = cb.concept_id)
  AND NOT EXISTS (SELECT 1 FROM concept_merge_history m WHERE m.merged_id = cb.concept_id);
CREATE VIEW orphan_view AS
SELECT
    c.concept_id AS concept_id,
    c.level AS level,
    c.name AS name,
    c.updated_at AS updated_at
FROM concepts c
WHERE c.level <> 'Theme'
  AND c.deleted_at IS NULL
  AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = c.concept_id)
  AND NOT EXISTS (SELECT 1 FROM concept_merge_history m WHERE m.merged_id = c.concept_id)
  AND NOT EXISTS (
      SELECT 1
      FROM concept_relationships r
      JOIN concepts parent ON parent.concept_id = r.to_id
      WHERE r.from_id = c.concept_id
        AND r.relation_type IN ('narrower_than', 'example_of')
        AND parent.deleted_at IS NULL
        AND NOT EXISTS (SELECT 1 FROM concept_aliases a WHERE a.alias_id = parent.concept_id)
        AND NOT EXISTS (SELECT 1 FROM concept_merge_history m WHERE m.merged_id = parent.concept_id));
)sql";

// The unique indexes are partial and split by source_type: one original_path may appear once as an
// 'ImportedFile' and once as a 'WatchedFile', but not twice as either, and rows without a path or
// URL are not constrained. In the unprocessed index the IS NULL test is needed because comparing a
// hash with NULL gives NULL, not true, which would leave out sources that were never processed.
constexpr std::string_view kV001 = R"sql(CREATE TABLE data_sources (
    source_id TEXT PRIMARY KEY,
    source_type TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    last_processed_hash TEXT,
    last_processed_at TEXT,
    file_path TEXT,
    original_path TEXT,
    url TEXT,
    title TEXT,
    char_count INTEGER NOT NULL DEFAULT 0,
    last_checked_at TEXT,
    is_directory INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_data_sources_unprocessed ON data_sources(source_id)
    WHERE content_hash != last_processed_hash OR last_processed_hash IS NULL;
CREATE UNIQUE INDEX idx_data_sources_original_path ON data_sources(original_path)
    WHERE original_path IS NOT NULL AND source_type = 'ImportedFile';
CREATE UNIQUE INDEX idx_data_sources_watched_path ON data_sources(original_path)
    WHERE original_path IS NOT NULL AND source_type = 'WatchedFile';
CREATE UNIQUE INDEX idx_data_sources_url ON data_sources(url)
    WHERE url IS NOT NULL AND source_type = 'WebSnapshot';
)sql";

// The name index is not unique, so two concepts may share a name and only concept_id identifies
// one. V015 later rebuilds this table and copies its columns by name.
constexpr std::string_view kV002 = R"sql(CREATE TABLE concepts (
    concept_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    tags TEXT,
    surprise TEXT NOT NULL DEFAULT 'Low',
    surprise_overridden INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_concepts_name ON concepts(name);
)sql";

// A new annotation starts as 'pending' and so enters the partial index; setting any other status
// takes it out again, which keeps the index as small as the open work.
constexpr std::string_view kV003 = R"sql(CREATE TABLE annotations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    concept_id TEXT NOT NULL REFERENCES concepts(concept_id),
    text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL,
    resolved_at TEXT
);
CREATE INDEX idx_annotations_pending ON annotations(concept_id) WHERE status = 'pending';
)sql";

// The primary key is also the foreign key, so a concept has at most one score row. The second
// index holds only the rows with is_core = 1.
constexpr std::string_view kV004 = R"sql(CREATE TABLE concept_scores (
    concept_id TEXT PRIMARY KEY REFERENCES concepts(concept_id),
    storage_strength REAL NOT NULL DEFAULT 0.0,
    cached_importance REAL NOT NULL DEFAULT 0.0,
    cached_at TEXT NOT NULL,
    is_core INTEGER NOT NULL DEFAULT 0,
    token_count INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_concept_scores_importance ON concept_scores(cached_importance DESC);
CREATE INDEX idx_concept_scores_core ON concept_scores(is_core) WHERE is_core = 1;
)sql";

// A table of exactly one row: the CHECK admits no id but 1 and the primary key admits it once. The
// INSERT seeds that row here, so later code can update it without first testing whether it exists.
// The time is UTC in whole seconds with a trailing Z.
constexpr std::string_view kV005 = R"sql(CREATE TABLE core_registry (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    budget_tokens INTEGER NOT NULL DEFAULT 8000,
    used_tokens INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
);
INSERT INTO core_registry (id, budget_tokens, used_tokens, updated_at)
VALUES (1, 8000, 0, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'));
)sql";

// The foreign key leads to concept_scores, not to concepts: where foreign keys are enforced, a
// concept needs its score row before an event can be logged for it.
constexpr std::string_view kV006 = R"sql(CREATE TABLE reference_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    concept_id TEXT NOT NULL REFERENCES concept_scores(concept_id),
    event_type TEXT NOT NULL,
    referenced_at TEXT NOT NULL
);
CREATE INDEX idx_reference_logs_concept ON reference_logs(concept_id, referenced_at DESC);
)sql";

// The index starts at -1, below exchange 0, so a session of which nothing was ingested differs
// from one whose exchange 0 was.
constexpr std::string_view kV007 = R"sql(CREATE TABLE conversation_sessions (
    id TEXT PRIMARY KEY,
    title TEXT,
    last_ingested_exchange_index INTEGER NOT NULL DEFAULT -1,
    started_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_conversation_sessions_updated ON conversation_sessions(updated_at DESC);
)sql";

// The index serves the exchanges of one session in order of exchange_index. It does not make the
// pair unique, so numbering them is up to the code that inserts.
constexpr std::string_view kV008 = R"sql(CREATE TABLE exchanges (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES conversation_sessions(id),
    exchange_index INTEGER NOT NULL,
    query_text TEXT NOT NULL,
    answer_text TEXT NOT NULL,
    referenced_concepts TEXT,
    asked_at TEXT NOT NULL
);
CREATE INDEX idx_exchanges_session ON exchanges(session_id, exchange_index);
)sql";

// The old index has to go because its replacement, appended by build_embedded_migrations, keeps
// the same name. The column comes first, as the new index's WHERE clause reads it. The default
// puts existing rows at 'Normal', so sources still waiting to be processed stay in the index.
constexpr std::string_view kV009Head =
    R"sql(ALTER TABLE data_sources ADD COLUMN pipeline_policy TEXT NOT NULL DEFAULT 'Normal';
DROP INDEX idx_data_sources_unprocessed;
)sql";

// Existing rows get NULL, which the views read as not deleted.
constexpr std::string_view kV010 = R"sql(ALTER TABLE data_sources ADD COLUMN deleted_at TEXT;
ALTER TABLE concepts ADD COLUMN deleted_at TEXT;
)sql";

// One row ties a log source to the exchanges from first_exchange_index to last_exchange_index of a
// session. The descending index finds the log that reaches furthest into a session first: one
// ending at exchange 9 comes before one ending at 4.
constexpr std::string_view kV011 = R"sql(CREATE TABLE conversation_log_sources (
    source_id TEXT PRIMARY KEY REFERENCES data_sources(source_id),
    session_id TEXT NOT NULL REFERENCES conversation_sessions(id),
    first_exchange_index INTEGER NOT NULL,
    last_exchange_index INTEGER NOT NULL
);
CREATE INDEX idx_conversation_log_sources_session
    ON conversation_log_sources(session_id, last_exchange_index DESC);
)sql";

// SQLite adds a NOT NULL column only with a default that is not NULL; '{}' gives the sessions
// already stored an empty JSON object.
constexpr std::string_view kV012 =
    R"sql(ALTER TABLE conversation_sessions ADD COLUMN provider_native_sessions TEXT NOT NULL DEFAULT '{}';
)sql";

// Kept apart from the rest of V013 because the shared open index goes between the two pieces.
// pending_handoff_id declares no foreign key, so the database does not check that it names an
// existing handoff; the code that sets it has to. A status outside the CHECK list is refused at
// the write.
constexpr std::string_view kV013Threads = R"sql(CREATE TABLE revision_request_threads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    concept_id TEXT NOT NULL REFERENCES concepts(concept_id),
    status TEXT NOT NULL DEFAULT 'open'
        CHECK (status IN ('open', 'awaiting_llm', 'awaiting_user', 'failed', 'applied', 'closed')),
    pending_handoff_id INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    closed_at TEXT
);
CREATE INDEX idx_revision_request_threads_concept ON revision_request_threads(concept_id, updated_at DESC);
)sql";

// Both tables refer to revision_request_threads, which the first piece creates. A handoff leaves
// the pending index as soon as it moves to 'applying', so a reader of that index no longer meets
// it while it is being applied.
constexpr std::string_view kV013Rest = R"sql(CREATE TABLE revision_request_messages (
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
    updated_body TEXT NOT NULL,
    proposed_by TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'applying', 'applied')),
    created_at TEXT NOT NULL,
    applied_at TEXT
);
CREATE INDEX idx_revision_request_handoffs_pending ON revision_request_handoffs(status, created_at ASC)
    WHERE status = 'pending';
)sql";

// The default fills every row with 'Inherit', then the UPDATE carries over the one explicit
// choice: a row with policy 'MemoOnly' becomes 'MemoOnly', a row with 'Normal' or anything else
// stays 'Inherit'. ADD COLUMN fails when the column exists, so this text can run only once on a
// database.
constexpr std::string_view kV014Head =
    R"sql(ALTER TABLE data_sources ADD COLUMN pipeline_policy_state TEXT NOT NULL DEFAULT 'Inherit';
UPDATE data_sources
SET pipeline_policy_state = CASE WHEN pipeline_policy = 'MemoOnly' THEN 'MemoOnly' ELSE 'Inherit' END;
)sql";

// Runs just before the index is created again in V014. The CREATE has no IF NOT EXISTS and would
// fail on an index still there, while IF EXISTS lets the drop pass when there is none.
constexpr std::string_view kDropDataSourcesUnprocessedIndex = "DROP INDEX IF EXISTS idx_data_sources_unprocessed;\n";

// The rename keeps the foreign keys of other tables naming `concepts` as they are
// (legacy_alter_table, with foreign keys off on the migrating connection), so
// after the rebuild they refer to the new table.
constexpr std::string_view kV015 = R"sql(PRAGMA foreign_keys = OFF;
PRAGMA legacy_alter_table = ON;
ALTER TABLE concepts RENAME TO concepts_old;
CREATE TABLE concepts (
    concept_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    level TEXT NOT NULL DEFAULT 'Idea',
    description TEXT,
    tags TEXT,
    surprise TEXT NOT NULL DEFAULT 'Low',
    surprise_overridden INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT,
    CHECK (level IN ('Theme', 'Idea', 'Example'))
);
INSERT INTO concepts (
    concept_id, name, level, description, tags, surprise, surprise_overridden, created_at, updated_at, deleted_at)
SELECT concept_id, name, 'Idea', description, tags, surprise, surprise_overridden, created_at, updated_at, deleted_at
FROM concepts_old;
DROP TABLE concepts_old;
CREATE INDEX idx_concepts_name ON concepts(name);
CREATE INDEX idx_concepts_level ON concepts(level);
PRAGMA legacy_alter_table = OFF;
PRAGMA foreign_keys = ON;
)sql";

// For 'narrower_than' and 'example_of' the row points from child to parent, which is how the views
// read it. The other four types have no direction and must be stored with the smaller id first:
// for concepts a and b the row (a, b) is accepted and (b, a) refused, so with the UNIQUE
// constraint a pair has one row per type. A writer has to order the ids before inserting.
// Confidence is required, from 0.0 to 1.0, for 'duplicate_candidate' and must be NULL for the
// rest.
constexpr std::string_view kV016 = R"sql(CREATE TABLE concept_relationships (
    id TEXT PRIMARY KEY,
    from_id TEXT NOT NULL REFERENCES concepts(concept_id) ON DELETE CASCADE,
    to_id TEXT NOT NULL REFERENCES concepts(concept_id) ON DELETE CASCADE,
    relation_type TEXT NOT NULL,
    confidence REAL,
    source_evidence TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    CHECK (relation_type IN (
        'narrower_than', 'example_of', 'similar_to', 'related_to', 'contrasts_with', 'duplicate_candidate')),
    CHECK (from_id <> to_id),
    CHECK (
        (relation_type = 'duplicate_candidate' AND confidence IS NOT NULL AND confidence >= 0.0 AND confidence <= 1.0)
        OR (relation_type <> 'duplicate_candidate' AND confidence IS NULL)),
    CHECK (
        relation_type NOT IN ('similar_to', 'related_to', 'contrasts_with', 'duplicate_candidate')
        OR from_id < to_id),
    UNIQUE (from_id, to_id, relation_type)
);
CREATE INDEX idx_cr_relation_type ON concept_relationships(relation_type);
CREATE INDEX idx_cr_to_id_relation_type ON concept_relationships(to_id, relation_type);
CREATE INDEX idx_cr_from_id_relation_type ON concept_relationships(from_id, relation_type);
)sql";

// The primary key lets an id be the alias of one concept only. alias_id has no foreign key, so an
// alias can outlive the concept row it came from, whereas RESTRICT keeps the canonical concept
// from being deleted while an alias names it.
constexpr std::string_view kV017 = R"sql(CREATE TABLE concept_aliases (
    alias_id TEXT PRIMARY KEY,
    canonical_id TEXT NOT NULL REFERENCES concepts(concept_id) ON DELETE RESTRICT,
    merged_at TEXT NOT NULL
);
CREATE INDEX idx_concept_aliases_canonical_id ON concept_aliases(canonical_id);
)sql";

// UNIQUE on merged_id means a concept can be merged away once. The last CHECK ties the snapshot to
// the status: present while 'Pending', NULL once 'Purged'. A purge must therefore change both
// columns in one UPDATE, as doing either alone is refused. The partial index finds pending
// archives in order of their archive_until.
constexpr std::string_view kV018 = R"sql(CREATE TABLE concept_merge_history (
    id TEXT PRIMARY KEY,
    canonical_id TEXT NOT NULL REFERENCES concepts(concept_id) ON DELETE RESTRICT,
    merged_id TEXT NOT NULL UNIQUE,
    rationale TEXT NOT NULL,
    proposed_by TEXT NOT NULL CHECK (proposed_by IN ('User', 'Assistant', 'System')),
    triggered_by TEXT NOT NULL CHECK (triggered_by IN ('ScheduledMaintenance', 'RevisionRequest', 'Manual')),
    applied_at TEXT NOT NULL,
    archive_until TEXT NOT NULL,
    archive_status TEXT NOT NULL DEFAULT 'Pending' CHECK (archive_status IN ('Pending', 'Purged')),
    archived_snapshot TEXT,
    CHECK (canonical_id <> merged_id),
    CHECK (
        (archive_status = 'Pending' AND archived_snapshot IS NOT NULL)
        OR (archive_status = 'Purged' AND archived_snapshot IS NULL))
);
CREATE INDEX idx_cmh_archive_pending ON concept_merge_history(archive_status, archive_until)
    WHERE archive_status = 'Pending';
)sql";

// The first forms of the views; the next migration replaces them everywhere.
constexpr std::string_view kV019 = R"sql(CREATE VIEW cluster_view AS
SELECT
    r.to_id AS parent_concept_id,
    r.from_id AS child_concept_id,
    child.level AS child_level,
    r.relation_type AS via_relation,
    r.created_at AS related_at
FROM concept_relationships r
JOIN concepts child ON child.concept_id = r.from_id
WHERE r.relation_type IN ('narrower_than', 'example_of');
CREATE VIEW duplicate_candidate_view AS
SELECT
    from_id AS concept_id_a,
    to_id AS concept_id_b,
    confidence,
    created_at AS first_detected_at,
    updated_at AS last_seen_at,
    source_evidence AS evidence
FROM concept_relationships
WHERE relation_type = 'duplicate_candidate';
CREATE VIEW orphan_view AS
SELECT c.concept_id, c.level, c.name, c.updated_at
FROM concepts c
WHERE c.level <> 'Theme'
  AND c.deleted_at IS NULL
  AND NOT EXISTS (
      SELECT 1 FROM concept_relationships r
      WHERE r.from_id = c.concept_id AND r.relation_type IN ('narrower_than', 'example_of'));
)sql";

// The default of 1.0 fills the old rows first, then the UPDATE weights them by event type: a
// 'Viewed' row gets 0.04 and an 'Annotated' one 0.25. A type not listed keeps 1.0, and so does a
// later insert that names no weight.
constexpr std::string_view kV021 =
    R"sql(ALTER TABLE reference_logs ADD COLUMN retrieval_weight REAL NOT NULL DEFAULT 1.0;
UPDATE reference_logs
SET retrieval_weight = CASE event_type
    WHEN 'Viewed' THEN 0.04
    WHEN 'Mentioned' THEN 0.05
    WHEN 'CrossSourceMentioned' THEN 0.15
    WHEN 'Linked' THEN 0.10
    WHEN 'Queried' THEN 0.15
    WHEN 'Annotated' THEN 0.25
    WHEN 'RevisionRequested' THEN 0.25
    WHEN 'RevisionApplied' THEN 0.15
    ELSE 1.0
END;
)sql";

// Exactly one of: no attempt yet, a success without message, a failure with one.
constexpr std::string_view kV022 = R"sql(CREATE TABLE IF NOT EXISTS dream_scheduled_attempt_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    initialized_at TEXT NOT NULL,
    last_attempted_at TEXT,
    last_result_kind TEXT CHECK (last_result_kind IS NULL OR last_result_kind IN ('succeeded', 'failed')),
    last_error_message TEXT,
    updated_at TEXT NOT NULL,
    CHECK (
        (last_attempted_at IS NULL AND last_result_kind IS NULL AND last_error_message IS NULL)
        OR (last_attempted_at IS NOT NULL AND last_result_kind IS 'succeeded' AND last_error_message IS NULL)
        OR (last_attempted_at IS NOT NULL AND last_result_kind IS 'failed' AND last_error_message IS NOT NULL))
);
)sql";

// Indexes only: note-path look-ups and the newest-first note listing. It is
// numbered 24 because databases of earlier builds may carry their own V023
// (tolerated as known drift, see is_legacy_revision_request_migration_drift);
// a number of its own lets it apply on those databases too.
constexpr std::string_view kV024 =
    R"sql(CREATE INDEX IF NOT EXISTS idx_data_sources_file_path ON data_sources(file_path);
CREATE INDEX IF NOT EXISTS idx_data_sources_updated_at ON data_sources(updated_at DESC, source_id ASC);
)sql";

// Indexes only, for the knowledge lists. Whether a concept is live, and its
// level, read from a narrow index rather than from the wide concepts row: the
// lists ask it of every parent and child they reach. The children of a concept,
// with their ids, read from the index alone.
constexpr std::string_view kV025 =
    R"sql(CREATE INDEX IF NOT EXISTS idx_concepts_lifecycle ON concepts(concept_id, deleted_at, level);
CREATE INDEX IF NOT EXISTS idx_cr_to_id_relation_type_from_id ON concept_relationships(to_id, relation_type, from_id);
)sql";

// The session title a conversation log was built with ("" when the session
// had none), so that the log rebuilds to its stored hash after a rename. Rows
// written before it hold NULL and rebuild with the session's current title.
constexpr std::string_view kV026 = R"sql(ALTER TABLE conversation_log_sources ADD COLUMN session_title TEXT;
)sql";

// When the duplicate judgement last confirmed a duplicate candidate. The
// confirmation holds while the row is unchanged since (judged_at = updated_at);
// only confirmed candidates are merged.
constexpr std::string_view kV027 = R"sql(ALTER TABLE concept_relationships ADD COLUMN judged_at TEXT;
)sql";

// Indexes only, for the existing concepts an extraction prompt carries. A
// concept the source names is looked up by its name, or by the id of a concept
// merged into it, folded as the matching reads them (ASCII lowercased, '-' and
// '_' as spaces), instead of a scan of every name; the concepts of one
// importance are read in name order; and the fewest bytes a concept's id, name
// and description take says when no further concept fits the prompt (over
// every row, deleted ones too: a partial index on live rows would draw the
// plans of other reads of live concepts away from their own indexes).
constexpr std::string_view kV028 =
    R"sql(CREATE INDEX IF NOT EXISTS idx_concepts_folded_name ON concepts(replace(replace(lower(name), '-', ' '), '_', ' '));
CREATE INDEX IF NOT EXISTS idx_concept_aliases_folded_alias_id
    ON concept_aliases(replace(replace(lower(alias_id), '-', ' '), '_', ' '));
CREATE INDEX IF NOT EXISTS idx_concepts_name_concept_id ON concepts(name, concept_id);
CREATE INDEX IF NOT EXISTS idx_concepts_prompt_bytes ON concepts(
    length(CAST(concept_id AS BLOB)) + length(CAST(name AS BLOB)) + coalesce(length(CAST(description AS BLOB)), 0));
)sql";

// Why a revision thread's last run stopped, as an error code the interface
// words for the user; cleared when the thread is worked on again.
constexpr std::string_view kV029 = R"sql(ALTER TABLE revision_request_threads ADD COLUMN failure_code TEXT;
)sql";

// The page a revision's model was shown, kept with the handoff it proposed: the
// body (the text the revision replaces, which the user can get back), the
// SHA-256 of the page file and the concept row's updated_at, which the apply
// checks the page against before it writes.
constexpr std::string_view kV030 = R"sql(ALTER TABLE revision_request_handoffs ADD COLUMN base_body TEXT;
ALTER TABLE revision_request_handoffs ADD COLUMN base_page_hash TEXT;
ALTER TABLE revision_request_handoffs ADD COLUMN base_updated_at TEXT;
)sql";

// Appends the parts in argument order with nothing between them, so each fragment has to end its
// last statement with a semicolon itself.
template <class... Parts>
std::string join(const Parts&... parts) {
  std::string text;
  (text.append(parts), ...);
  return text;
}

// Each pair gives the name that parse_migration splits into version and title, and the script.
// Runner sorts by version, so the order here is for the reader; what counts is that a new entry
// has a number above all others. On a database already at V030, a new V023 would either be
// reported as never applied or, with that check off, be skipped.
std::vector<EmbeddedMigration> build_embedded_migrations() {
  return {
      {"V001__create_data_sources", std::string(kV001)},
      {"V002__create_concepts", std::string(kV002)},
      {"V003__create_annotations", std::string(kV003)},
      {"V004__create_concept_scores", std::string(kV004)},
      {"V005__create_core_registry", std::string(kV005)},
      {"V006__create_reference_logs", std::string(kV006)},
      {"V007__create_conversation_sessions", std::string(kV007)},
      {"V008__create_exchanges", std::string(kV008)},
      {"V009__add_pipeline_policy_to_data_sources", join(kV009Head, kDataSourcesUnprocessedIndex)},
      {"V010__add_deleted_at_to_cache_tables", std::string(kV010)},
      {"V011__create_conversation_log_sources", std::string(kV011)},
      {"V012__add_provider_native_sessions_to_conversation_sessions", std::string(kV012)},
      {"V013__create_revision_request_tables", join(kV013Threads, kRevisionRequestThreadsOpenIndex, kV013Rest)},
      {"V014__add_note_folder_policies",
       join(kV014Head, kNoteFolderPoliciesTable, kDropDataSourcesUnprocessedIndex, kDataSourcesUnprocessedIndex)},
      {"V015__add_level_to_concepts", std::string(kV015)},
      {"V016__create_concept_relationships", std::string(kV016)},
      {"V017__create_concept_aliases", std::string(kV017)},
      {"V018__create_concept_merge_history", std::string(kV018)},
      {"V019__create_knowledge_read_model_views", std::string(kV019)},
      {"V020__repair_knowledge_read_model_views", std::string(kKnowledgeReadModelViews)},
      {"V021__add_retrieval_weight_to_reference_logs", std::string(kV021)},
      {"V022__create_dream_scheduled_attempt_state", std::string(kV022)},
      {"V024__add_data_source_lookup_indexes", std::string(kV024)},
      {"V025__add_knowledge_list_indexes", std::string(kV025)},
      {"V026__add_session_title_to_conversation_log_sources", std::string(kV026)},
      {"V027__add_judged_at_to_concept_relationships", std::string(kV027)},
      {"V028__add_prompt_concept_indexes", std::string(kV028)},
      {"V029__add_failure_code_to_revision_request_threads", std::string(kV029)},
      {"V030__add_base_page_to_revision_request_handoffs", std::string(kV030)},
  };
}

// A row of the history table, reduced to what is compared with the built-in list; applied_on is
// written but not read back.
struct AppliedMigration {
  std::int64_t version = 0;
  std::string name;
  std::string checksum;
};

// Pads the version to at least three digits, so 7 gives "V007__..." and 1234 gives "V1234__...".
// Error messages thus show the same spelling as the built-in names.
std::string display_name(std::int64_t version, std::string_view name) {
  return fmt::format("V{:03}__{}", version, name);
}

std::string sql_failure(std::string_view what, const sqlite::Error& error) {
  return fmt::format("{}: {}", what, error.message);
}

// Creates the history table when it is absent, so a new database yields an empty list instead of
// an error. The rows come back in ascending version order, and both find_history_problem and
// Runner::run rely on that when they take the last one as the highest.
std::expected<std::vector<AppliedMigration>, std::string> read_history(sqlite::Connection& connection) {
  const std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "    version INTEGER PRIMARY KEY,\n"
      "    name TEXT NOT NULL CHECK (length(name) <= 255),\n"
      "    applied_on TEXT NOT NULL,\n"
      "    checksum TEXT NOT NULL\n"
      ")",
      kHistoryTable);
  if (auto created = connection.execute_batch(create); !created) {
    return std::unexpected(sql_failure("failed to create the migration history table", created.error()));
  }
  auto statement =
      connection.prepare(fmt::format("SELECT version, name, checksum FROM {} ORDER BY version", kHistoryTable));
  if (!statement) return std::unexpected(sql_failure("failed to read the migration history", statement.error()));
  std::vector<AppliedMigration> applied;
  while (true) {
    // Two layers of result: an error means the read failed, while a value of false means there are
    // no more rows.
    auto row = statement->step();
    if (!row) return std::unexpected(sql_failure("failed to read the migration history", row.error()));
    if (!*row) break;
    applied.push_back({statement->column_int64(0), statement->column_text(1), statement->column_text(2)});
  }
  return applied;
}

// The first inconsistency between the history and the built-in list, in version order.
std::optional<std::string> find_history_problem(const std::map<std::int64_t, const Migration*>& built_in,
                                                const std::vector<AppliedMigration>& applied, bool abort_divergent,
                                                bool abort_missing) {
  // Holds pointers into the caller's vector, which outlives this call. No row is lost in emplace,
  // as version is the table's primary key.
  std::map<std::int64_t, const AppliedMigration*> applied_by_version;
  for (const auto& row : applied) applied_by_version.emplace(row.version, &row);
  // 0 stands for an empty history; parse_migration refuses versions below 1, so it cannot be
  // mistaken for a real one.
  const std::int64_t highest_applied = applied.empty() ? 0 : applied.back().version;

  // Used as a sorted set of the versions known to either side; the values carry no meaning.
  // Walking it in order is what makes the lowest version with a problem the one reported.
  std::map<std::int64_t, bool> versions;
  for (const auto& [version, _] : built_in) versions[version] = true;
  for (const auto& [version, _] : applied_by_version) versions[version] = true;

  for (const auto& [version, _] : versions) {
    const auto built = built_in.find(version);
    const auto recorded = applied_by_version.find(version);
    if (recorded != applied_by_version.end() && built != built_in.end()) {
      const AppliedMigration& row = *recorded->second;
      const Migration& migration = *built->second;
      // A different name or a different script text is enough. With abort_divergent off the pair
      // is accepted as it stands and the script is not run again.
      if (abort_divergent && (row.name != migration.name || row.checksum != migration.checksum)) {
        return fmt::format("applied migration {} is different from the built-in migration {}",
                           display_name(row.version, row.name), migration.display_name());
      }
    } else if (recorded != applied_by_version.end()) {
      // The database knows a version that the built-in list does not, as when a newer build has
      // already migrated it.
      if (abort_missing) {
        const AppliedMigration& row = *recorded->second;
        return fmt::format("applied migration {} has no built-in migration", display_name(row.version, row.name));
      }
    } else if (version < highest_applied && abort_missing) {
      // Only a gap below the highest applied version counts. With V001 and V003 recorded, a
      // built-in V002 is reported, while V004 is simply still to be applied. The built iterator is
      // valid here, since a version that is not recorded must have come from the built-in list.
      return fmt::format("built-in migration {} was never applied, but a later version V{:03} was",
                         built->second->display_name(), highest_applied);
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> apply(sqlite::Connection& connection, const Migration& migration) {
  const auto failed = [&](const sqlite::Error& error) {
    return std::unexpected(sql_failure(fmt::format("migration {} failed", migration.display_name()), error));
  };
  // Immediate takes SQLite's write lock at once. No other connection can then apply the same
  // version between the look-up below and the commit.
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionBehavior::Immediate);
  if (!transaction) return failed(transaction.error());

  // Another process may have applied it between the history check and this transaction.
  bool already_applied = false;
  {
    // The statement lives only in this block, so it is gone before the script runs; in SQLite a
    // read still in progress can make a DROP TABLE fail as locked.
    auto existing = connection.prepare(fmt::format("SELECT 1 FROM {} WHERE version = ?1", kHistoryTable));
    if (!existing) return failed(existing.error());
    if (auto bound = existing->bind(1, migration.version); !bound) return failed(bound.error());
    auto found = existing->step();
    if (!found) return failed(found.error());
    already_applied = *found;
  }
  // If the version is already recorded, the transaction commits without a change and the call
  // succeeds, so run lists the version as done in that case too.
  if (!already_applied) {
    if (auto executed = connection.execute_batch(migration.sql); !executed) return failed(executed.error());
    auto recorded = connection.execute(
        fmt::format("INSERT INTO {} (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)", kHistoryTable),
        migration.version, migration.name, shared::system_clock().now().to_string(), migration.checksum);
    if (!recorded) return failed(recorded.error());
  }
  if (auto committed = transaction->commit(); !committed) return failed(committed.error());
  return {};
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid. The
// language makes the initialisation of a local static safe when threads call it at the same time.
const std::vector<EmbeddedMigration>& embedded_migrations() {
  static const std::vector<EmbeddedMigration> migrations = build_embedded_migrations();
  return migrations;
}

// Returns the ALTER together with the UPDATE that fills the column from pipeline_policy. The
// caller must know that pipeline_policy exists and pipeline_policy_state does not.
std::string_view pipeline_policy_state_column_sql() {
  return kV014Head;
}
// The CREATE fails if an index of that name exists, so an older form has to be dropped first. It
// also needs the pipeline_policy column of V009.
std::string_view data_sources_unprocessed_index_sql() {
  return kDataSourcesUnprocessedIndex;
}
std::string_view note_folder_policies_table_sql() {
  return kNoteFolderPoliciesTable;
}
// Drops each view before creating it, so it can be run over any earlier form. Views hold no rows
// of their own, so nothing stored is lost.
std::string_view knowledge_read_model_views_sql() {
  return kKnowledgeReadModelViews;
}
// Like the unprocessed index, this has no IF NOT EXISTS and must run only where the index is
// absent.
std::string_view revision_request_threads_open_index_sql() {
  return kRevisionRequestThreadsOpenIndex;
}
std::string_view revision_request_threads_pending_handoff_index_sql() {
  return kRevisionRequestThreadsPendingHandoffIndex;
}

// The namespace has to be written out: a plain display_name would find this member, which takes no
// arguments, and hide the free function.
std::string Migration::display_name() const {
  return migrations::display_name(version, name);
}

// Splits a name such as "V009__add_pipeline_policy_to_data_sources" into version 9 and the title
// after the first double underscore, and hashes the script. The separator is at position 4 there,
// so the digits are the three characters from position 1. Any later "__" belongs to the title.
std::expected<Migration, std::string> parse_migration(const EmbeddedMigration& embedded) {
  const std::string_view file_name = embedded.file_name;
  const auto separator = file_name.find("__");
  const auto malformed = [&] {
    return std::unexpected(fmt::format("migration name '{}' is not of the form V<version>__<name>", file_name));
  };
  // A separator below position 2 means no digits, as in "V__x", where it is at 1. The last test
  // refuses an empty title: in "V001__" the separator is at 4 and 4 + 2 equals the size of 6.
  if (file_name.size() < 2 || file_name[0] != 'V' || separator == std::string_view::npos || separator < 2 ||
      separator + 2 >= file_name.size()) {
    return malformed();
  }
  const std::string_view digits = file_name.substr(1, separator - 1);
  Migration migration;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), migration.version);
  // from_chars stops at the first character that is no digit and still reports success, so "12a"
  // is caught only by comparing end with the end of the digits. The sign test refuses 0 and
  // negative numbers, which keeps 0 free to mean an empty history.
  if (error != std::errc() || end != digits.data() + digits.size() || migration.version <= 0) return malformed();
  migration.name = std::string(file_name.substr(separator + 2));
  // Matches the CHECK on the name in the history table. This counts bytes and SQLite's length
  // counts characters, so a name that passes here is not refused when it is recorded.
  if (migration.name.size() > 255) return malformed();
  migration.sql = embedded.sql;
  auto checksum = sha256_hex(migration.sql);
  if (!checksum) return std::unexpected(fmt::format("migration {}: {}", file_name, checksum.error().message()));
  migration.checksum = std::move(*checksum);
  return migration;
}

// Parses and hashes the whole built-in list again on each call; the Runner owns the resulting
// copies.
Runner runner() {
  std::vector<Migration> migrations;
  for (const auto& embedded : embedded_migrations()) {
    // The built-in names are constants; a malformed one is a programming error caught by the tests.
    migrations.push_back(*parse_migration(embedded));
  }
  return Runner(std::move(migrations));
}

// Returns the versions applied, in ascending order, or an empty list when the database is up to
// date: with V028 as the highest recorded, it runs V029 and V030 and returns both. When a script
// fails, only the error comes back, but the versions before it stay committed, and the next run
// continues from there.
std::expected<std::vector<std::int64_t>, std::string> Runner::run(sqlite::Connection& connection) const {
  std::map<std::int64_t, const Migration*> built_in;
  for (const auto& migration : migrations_) {
    // Two entries with one version are refused before the database is touched. The map also puts
    // the migrations in order of version, whatever order the Runner was given.
    if (!built_in.emplace(migration.version, &migration).second) {
      return std::unexpected(fmt::format("migration version V{:03} is defined twice", migration.version));
    }
  }

  auto applied = read_history(connection);
  if (!applied) return std::unexpected(std::move(applied).error());
  // The whole history is checked before any script runs, so a database that does not fit the list
  // gets no schema change from it.
  if (auto problem = find_history_problem(built_in, *applied, abort_divergent_, abort_missing_)) {
    return std::unexpected(std::move(*problem));
  }

  const std::int64_t highest_applied = applied->empty() ? 0 : applied->back().version;
  std::vector<std::int64_t> done;
  for (const auto& [version, migration] : built_in) {
    // Skips by number, not by looking up each version: with abort_missing_ off, a built-in version
    // missing below the highest recorded one stays unapplied.
    if (version <= highest_applied) continue;
    // Stops at the first failure, because later scripts build on the tables and columns of earlier
    // ones.
    if (auto result = apply(connection, *migration); !result) return std::unexpected(std::move(result).error());
    done.push_back(version);
  }
  return done;
}

// Recognises the drift by the migration's name within the message, which display_name puts there.
// Rewording those messages so that they leave out the name would stop this from matching. The
// second name is in no built-in entry, so it can reach a message from this code only through a
// recorded history row.
bool is_legacy_revision_request_migration_drift(std::string_view error_text) {
  return error_text.find("create_revision_request_tables") != std::string_view::npos ||
         error_text.find("add_pending_handoff_to_revision_request_threads") != std::string_view::npos;
}

}  // namespace qv::shared::migrations
