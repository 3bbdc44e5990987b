/*
 * Checks how a start-up reconciliation snapshot is rendered, parsed, written and read back, and
 * how file fingerprints and workspace-relative paths are made. One sample snapshot feeds the
 * tests: rendered, it is the text that the parsing tests edit by search and replace, and its
 * entries are the raw material for the writing test. Parsing reports a failure to its caller,
 * while reading from a workspace turns the same failure into an empty snapshot, so damaged texts
 * go through both. The file tests work on real files in temporary directories.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "sync/application/startup_reconciliation.hpp"
#include "sync/infrastructure/startup_snapshot_file.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::sync {
namespace {

namespace fs = std::filesystem;
using ingest::DataSourceRecord;
using ingest::DataSourceType;
using knowledge::ConceptLevel;
using knowledge::ConceptMetadataRecord;

// Only for literals known to be valid RFC 3339, since the parse result is unwrapped without a
// check.
shared::Timestamp at(const char* text) {
  return shared::Timestamp::parse_rfc3339(text).value();
}

// Other tests search the rendered form of this sample for exact pieces such as "byte_len": 42 or
// "level": "Theme", so a value changed here must be changed in their search strings too.
StartupReconciliationSnapshot sample_snapshot() {
  DataSourceRecord note;
  note.source_id = shared::SourceId::from_string("s1");
  note.source_type = DataSourceType::WebSnapshot;
  note.pipeline_policy_state = ingest::PipelinePolicyState::Inherit;
  note.pipeline_policy = ingest::PipelinePolicy::MemoOnly;
  note.content_hash = "abc";
  // The times carry fractions of different lengths (.250, .000001, .123456789, none), so a writer
  // or parser that cut them to milliseconds would break the round trip.
  note.last_processed_at = at("2025-03-01T08:00:00.250Z");
  note.file_path = "notes/a \"quoted\".md";
  note.url = "https://example.org/";
  // Mixes characters that need a JSON escape (newline, 0x01, backslash, tab) with ones written as
  // they are (é and the slash). The space after \x01 also ends the hex escape.
  note.title = "Ti\ntle\x01 \\ caf\u00e9/\t";
  note.char_count = 12;
  note.created_at = at("2025-03-01T08:00:00Z");
  note.updated_at = at("2025-03-01T09:00:00.000001Z");
  // The list "b", "a" is out of alphabetical order on purpose of the comparison: sorting it while
  // rendering or parsing would make the round trip unequal.
  ConceptMetadataRecord concept_row{shared::ConceptId::try_new("graph").value(),
                                    "Graph",
                                    ConceptLevel::Theme,
                                    "desc",
                                    {"b", "a"},
                                    "high",
                                    true,
                                    at("2025-03-01T08:00:00Z"),
                                    at("2025-03-01T09:00:00.123456789Z"),
                                    std::nullopt};
  StartupReconciliationSnapshot snapshot;
  // The time, 1700000000123456789 ns, is above 2^53, so passing it through a double would lose its
  // last digits. The quotes in the path must match the record's file_path and need escaping in the
  // text.
  snapshot.note_entries = {{"notes/a \"quoted\".md", {1'700'000'000'123'456'789u, 42}, note}};
  snapshot.concept_entries = {{"wiki/graph.md", {0, 7}, concept_row}};
  snapshot.invalid_note_paths = {"notes/bad.md", "notes/worse.md"};
  snapshot.invalid_concept_paths = {"wiki/broken.md"};
  return snapshot;
}

TEST(StartupReconciliationSnapshotTest, TheEmptySnapshotIsWrittenWithEmptyArraysOnTheirKeysLines) {
  // The whole text is compared, so this also fixes that nothing, not even a newline, follows the
  // closing brace.
  EXPECT_EQ(render_startup_reconciliation_snapshot(StartupReconciliationSnapshot{}).value(),
            "{\n  \"version\": 2,\n  \"note_entries\": [],\n  \"concept_entries\": [],\n"
            "  \"invalid_note_paths\": [],\n  \"invalid_concept_paths\": []\n}");
}

TEST(StartupReconciliationSnapshotTest, RoundTripsEveryFieldInTheFormatsKeyOrder) {
  const StartupReconciliationSnapshot snapshot = sample_snapshot();
  const std::string text = render_startup_reconciliation_snapshot(snapshot).value();
  EXPECT_EQ(parse_startup_reconciliation_snapshot(text).value(), snapshot);
  // Pins the start of the text literally: key order, two-space indent and the nesting of
  // fingerprint before record. A round trip alone would not notice keys that changed places,
  // because parsing accepts them in any order.
  EXPECT_NE(text.find("{\n  \"version\": 2,\n  \"note_entries\": [\n    {\n"
                      "      \"file_path\": \"notes/a \\\"quoted\\\".md\",\n      \"fingerprint\": {\n"
                      "        \"modified_at_unix_ns\": 1700000000123456789,\n        \"byte_len\": 42\n      },\n"
                      "      \"record\": {\n        \"source_id\": \"s1\",\n        \"source_type\": \"WebSnapshot\","),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"updated_at\": \"2025-03-01T09:00:00.123456789Z\""), std::string::npos);
  EXPECT_NE(text.find("\"level\": \"Theme\""), std::string::npos);

  // The indented form is the standard one: a JSON library's own two-space rendering gives the same text.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(2), text);
  EXPECT_NE(text.find("\"title\": \"Ti\\ntle\\u0001 \\\\ caf\u00e9/\\t\""), std::string::npos) << text;

  // Times past the 64-bit range are written as bare numbers and read back exactly, up to the 128-bit maximum.
  StartupReconciliationSnapshot wide = snapshot;
  // The cast comes before the multiplication so that the product is formed in the wide type:
  // 18446744073709551615 * 1000 would wrap in 64 bits.
  wide.note_entries[0].fingerprint.modified_at_unix_ns =
      static_cast<FingerprintNanos>(std::numeric_limits<std::uint64_t>::max()) * 1000u;
  // All bits set gives 2^128 - 1, the largest time the format can hold.
  wide.concept_entries[0].fingerprint.modified_at_unix_ns = ~FingerprintNanos{0};
  const std::string wide_text = render_startup_reconciliation_snapshot(wide).value();
  // The comma in the search string shows that the number ends there, without a fraction or an
  // exponent.
  EXPECT_NE(wide_text.find("\"modified_at_unix_ns\": 18446744073709551615000,"), std::string::npos) << wide_text;
  EXPECT_NE(wide_text.find("\"modified_at_unix_ns\": 340282366920938463463374607431768211455,"), std::string::npos);
  EXPECT_EQ(parse_startup_reconciliation_snapshot(wide_text).value(), wide);

  // Text that is not UTF-8 is never written.
  StartupReconciliationSnapshot unwritable = snapshot;
  // The byte 0xFF never occurs in valid UTF-8. The whole render fails; the path is neither dropped
  // nor repaired.
  unwritable.invalid_note_paths = {"notes/\xff.md"};
  EXPECT_FALSE(render_startup_reconciliation_snapshot(unwritable).has_value());

  // Unknown keys are skipped at every level, keys come in any order, and a time with an offset reads as UTC.
  std::string extended = text;
  // Each count passed to replace is the length of the piece searched for, here 12 characters, and
  // must change along with it.
  extended.replace(extended.find("\"version\": 2"), 12, "\"future\": {\"x\": [1, true, \"é\"]},\n  \"version\": 2");
  extended.replace(extended.find("\"source_id\": \"s1\""), 17, "\"extra\": null, \"source_id\": \"s1\"");
  // The first created_at in the text is the note's, because note_entries precede concept_entries.
  // 17:00 at +09:00 is 08:00 UTC, the sample's own time, so the parsed snapshot still equals it.
  extended.replace(extended.find("\"created_at\": \"2025-03-01T08:00:00Z\""), 36,
                   "\"created_at\": \"2025-03-01T17:00:00+09:00\"");
  // Takes the name out together with its comma, and the next edit puts it back after level, so the
  // object stays valid JSON with two keys in a new order.
  extended.replace(extended.find("\"name\": \"Graph\","), 16, "");
  extended.replace(extended.find("\"level\": \"Theme\""), 16, "\"level\": \"Theme\", \"name\": \"Graph\"");
  EXPECT_EQ(parse_startup_reconciliation_snapshot(extended).value(), snapshot);
}

TEST(StartupReconciliationSnapshotTest, AnyDamageGivesTheEmptySnapshotWithoutAMessage) {
  const std::string good = render_startup_reconciliation_snapshot(sample_snapshot()).value();
  // Changes the first match only, so a key that notes and concepts share, such as created_at, is
  // damaged in the note. A piece that is missing fails the test, as otherwise undamaged text would
  // pass for damaged. EXPECT is used because ASSERT cannot return from a lambda that yields a
  // value.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto found = text.find(from);
    EXPECT_NE(found, std::string::npos) << from;
    if (found != std::string::npos) text.replace(found, from.size(), to);
    return text;
  };
  // Several numbers sit just past a limit: 4294967298 is 2^32 + 2 and would become version 2 if
  // cut to 32 bits, 9223372036854775808 is 2^63, one above the signed 64-bit maximum, and the
  // 39-digit time is 2^128. A repeated key is refused even when both values agree, as with
  // concept_id, and even inside an unknown key. The 300 nested arrays are well-formed JSON,
  // refused for their depth.
  const std::vector<std::string> damaged = {
      good.substr(0, good.size() / 2),
      good + " x",
      replaced("\"version\": 2", "\"version\": 1"),
      replaced("\"version\": 2", "\"version\": 4294967298"),
      replaced("\"version\": 2,", ""),
      replaced("\"byte_len\": 42", "\"byte_len\": -1"),
      replaced("\"byte_len\": 42", "\"byte_len\": 4.5"),
      replaced("\"source_type\": \"WebSnapshot\"", "\"source_type\": \"webSnapshot\""),
      replaced("\"url\": \"https://example.org/\",", ""),
      replaced("\"description\": \"desc\",", ""),
      replaced("\"created_at\": \"2025-03-01T08:00:00Z\"", "\"created_at\": \"yesterday\""),
      replaced("\"source_id\": \"s1\"", "\"source_id\": \"s1\", \"source_id\": \"s2\""),
      replaced("\"wiki/broken.md\"", "7"),
      "[]",
      "",
      good + "}",
      good + " {}",
      // Records: values of the wrong kind, enumerations in another spelling, an id no page may have.
      replaced("\"pipeline_policy\": \"MemoOnly\"", "\"pipeline_policy\": \"memo_only\""),
      replaced("\"char_count\": 12", "\"char_count\": 1.5"),
      replaced("\"char_count\": 12", "\"char_count\": 9223372036854775808"),
      replaced("\"is_directory\": false", "\"is_directory\": 0"),
      replaced("\"content_hash\": \"abc\",", ""),
      replaced("\"content_hash\": \"abc\"", "\"content_hash\": null"),
      replaced("\"level\": \"Theme\"", "\"level\": \"theme\""),
      replaced("\"name\": \"Graph\"", "\"name\": 7"),
      replaced("\"surprise_overridden\": true", "\"surprise_overridden\": \"true\""),
      replaced("\"b\",", "\"b\", 1,"),
      replaced("\"concept_id\": \"graph\"", "\"concept_id\": \"../Graph\""),
      replaced("\"concept_id\": \"graph\"", "\"concept_id\": \"graph\", \"concept_id\": \"graph\""),
      // Fingerprints: a time with a sign, a fraction, a leading zero, or past 128 bits.
      replaced("1700000000123456789", "-1700000000123456789"),
      replaced("1700000000123456789", "1700000000123456789.0"),
      replaced("1700000000123456789", "01700000000123456789"),
      replaced("1700000000123456789", "340282366920938463463374607431768211456"),
      // Damage inside a value the format does not name is damage all the same.
      replaced("\"version\": 2", "\"future\": [1, tru],\n  \"version\": 2"),
      replaced("\"version\": 2", "\"future\": {\"x\": 1, \"x\": 2},\n  \"version\": 2"),
      replaced("\"version\": 2",
               "\"future\": " + std::string(300, '[') + std::string(300, ']') + ",\n  \"version\": 2"),
  };
  test::TempDir dir;
  const workspace::WorkspaceLayout layout = workspace::WorkspaceLayout::create(dir.path()).value();
  test::write_file(layout.startup_reconciliation_state_file(), good);
  // Reading the good file first proves that the path is the one the reader uses; without this, the
  // empty results below could come from a file it never opened.
  EXPECT_EQ(read_startup_reconciliation_snapshot(layout), sample_snapshot());
  for (const std::string& text : damaged) {
    EXPECT_FALSE(parse_startup_reconciliation_snapshot(text).has_value()) << text;
    test::write_file(layout.startup_reconciliation_state_file(), text);
    EXPECT_EQ(read_startup_reconciliation_snapshot(layout), StartupReconciliationSnapshot{}) << text;
  }
  test::write_file(layout.startup_reconciliation_state_file(), "\xff\xfe");
  EXPECT_EQ(read_startup_reconciliation_snapshot(layout), StartupReconciliationSnapshot{});
  // A missing file reads the same as a damaged one.
  fs::remove(layout.startup_reconciliation_state_file());
  EXPECT_EQ(read_startup_reconciliation_snapshot(layout), StartupReconciliationSnapshot{});
}

TEST(StartupReconciliationSnapshotTest, WritingSortsTheEntriesAndKeepsTheOldFileWhenItCannotReplaceIt) {
  test::TempDir dir;
  const workspace::WorkspaceLayout layout = workspace::WorkspaceLayout::create(dir.path()).value();
  const StartupReconciliationSnapshot sample = sample_snapshot();
  StartupNoteSnapshotSection notes;
  // Only the entry's own path changes; the copied record keeps the old file_path, and the entry is
  // still expected to be read back.
  StartupReconciledNoteEntry second = sample.note_entries[0];
  second.file_path = "notes/0.md";
  // Given in reverse: "notes/0.md" sorts first because '0' comes before 'a'. The invalid paths
  // below are reversed too.
  notes.entries = {sample.note_entries[0], second};
  notes.invalid_paths = {"notes/z.md", "notes/b.md"};
  StartupConceptSnapshotSection concepts;
  concepts.entries = sample.concept_entries;
  // The call's outcome is judged only by reading the file back.
  write_startup_reconciliation_snapshot(layout, workspace::StdAtomicFileWriter(), notes, concepts);
  const StartupReconciliationSnapshot written = read_startup_reconciliation_snapshot(layout);
  ASSERT_EQ(written.note_entries.size(), 2u);
  EXPECT_EQ(written.note_entries[0].file_path, "notes/0.md");
  EXPECT_EQ(written.invalid_note_paths, (std::vector<std::string>{"notes/b.md", "notes/z.md"}));
  EXPECT_EQ(written.concept_entries, sample.concept_entries);

  // A large workspace's file is well past the 10 MiB of other files, and is written and read back all the same.
  StartupNoteSnapshotSection many;
  // Passing 10 MiB with 13,000 entries takes about 807 bytes for each, so a much shorter sample
  // note would need a higher count.
  for (int index = 0; index < 13'000; ++index) {
    StartupReconciledNoteEntry entry = sample.note_entries[0];
    entry.file_path = fmt::format("notes/folder-{:03}/note-{:05}.md", index % 300, index);
    entry.record.file_path = entry.file_path;
    many.entries.push_back(std::move(entry));
  }
  write_startup_reconciliation_snapshot(layout, workspace::StdAtomicFileWriter(), many, concepts);
  EXPECT_GT(fs::file_size(layout.startup_reconciliation_state_file()), 10u * 1024 * 1024);
  const StartupReconciliationSnapshot large = read_startup_reconciliation_snapshot(layout);
  // An exact count also shows that this write replaced the two earlier notes instead of adding to
  // them.
  ASSERT_EQ(large.note_entries.size(), many.entries.size());
  // The zero-padded names sort as text in numeric order, so the last entry is in folder 299, not
  // the last one made: 12999 % 300 is 99, and the highest index below 13,000 with remainder 299 is
  // 299 + 42 * 300 = 12899.
  EXPECT_EQ(large.note_entries.back().record.file_path, "notes/folder-299/note-12899.md");

  // The directory of the state file replaced by a file: nothing is written and nothing fails.
  fs::remove_all(layout.system_dir());
  test::write_file(layout.system_dir(), "not a directory");
  write_startup_reconciliation_snapshot(layout, workspace::StdAtomicFileWriter(), notes, concepts);
  EXPECT_EQ(test::read_file(layout.system_dir()), "not a directory");
}

TEST(StartupReconciliationSnapshotTest, FingerprintsAndRelativePaths) {
  test::TempDir dir;
  const fs::path file = dir / "notes" / "a.md";
  test::write_file(file, "12345");
  // Index 0 is the access time, left alone by UTIME_OMIT, and index 1 the modification time.
  // 1,700,000,000 s and 250 ns become 1700000000000000250, which needs a file system that stores
  // nanoseconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 250}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(fingerprint_for_path(file).value(),
            (StartupReconciliationFingerprint{static_cast<FingerprintNanos>(1'700'000'000'000'000'250u), 5}));
  // One day before 1970: the unsigned fingerprint cannot hold a negative time, so it becomes 0
  // while the length is still 5.
  times[1] = {-86'400, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(fingerprint_for_path(file).value(), (StartupReconciliationFingerprint{0, 5}));
  const auto missing = fingerprint_for_path(dir / "notes" / "none.md");
  EXPECT_EQ(missing.error().display(), "infrastructure error: failed to read metadata for " +
                                           (dir / "notes" / "none.md").string() +
                                           ": No such file or directory (os error 2)");

  // None of the paths given here exists on disk, so the result must not depend on the file being
  // there.
  EXPECT_EQ(relative_path_string(dir / "notes" / "sub" / "a.md", dir.path()).value(), "notes/sub/a.md");
  // A backslash is an ordinary character in a POSIX file name and must not turn into a separator.
  EXPECT_EQ(relative_path_string(dir / "notes" / "a\\b.md", dir.path()).value(), "notes/a\\b.md");
  // The invalid byte becomes U+FFFD (EF BF BD) here, whereas rendering a snapshot refuses such
  // text. Two different names can therefore give the same string.
  EXPECT_EQ(relative_path_string(dir / "notes" / "bad\xff.md", dir.path()).value(), "notes/bad\xEF\xBF\xBD.md");
  // Appending an empty path gives the root a trailing slash, which must not change the result.
  EXPECT_EQ(relative_path_string(dir / "wiki" / "g.md", dir.path() / "").value(), "wiki/g.md");
  const auto outside = relative_path_string("/elsewhere/a.md", dir.path());
  EXPECT_EQ(outside.error().display(), "validation error: path '/elsewhere/a.md' is outside workspace '" +
                                           dir.path().string() + "': prefix not found");
}

}  // namespace
}  // namespace qv::sync
