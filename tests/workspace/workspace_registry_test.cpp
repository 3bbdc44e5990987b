/*
 * Exercises the workspace registry from its rules up to its YAML file and the snapshot built from
 * it. The first tests call the validation functions and the in-memory registry directly; the
 * fixture-based ones plant exact bytes in a temporary home directory, load them through the
 * repository, and compare both the resulting registry and the bytes left on disk. One test calls
 * the parser alone to pin its messages and positions. Another fixture resolves workspace roots
 * against a real directory, a symlink and a regular file. Entries are often checked by index, so
 * the order in which the registry keeps them is part of what is tested.
 */
#include <gtest/gtest.h>

#include "support/collected_diagnostics.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_dir.hpp"
#include "workspace/application/workspace_registry.hpp"
#include "workspace/domain/workspace_registry.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"
#include "workspace/infrastructure/yaml_workspace_registry_repository.hpp"

namespace qv::workspace {
namespace {

namespace fs = std::filesystem;

// The same instant appears in the YAML below as 07:08:09+00:00 and as 16:08:09+09:00, since 16 - 9
// = 7.
const shared::Timestamp kMay6 = shared::Timestamp::from_unix_seconds(1714979289);  // 2024-05-06T07:08:09Z
// The fixture's clock is set to this value, so an entry stamped during a load can be told apart
// from one whose time was read from the text.
const shared::Timestamp kNow = shared::Timestamp::from_unix_seconds(1735689600);   // 2025-01-01T00:00:00Z

// Folds both outcomes into one string, so a call that wrongly succeeds shows up as a plain
// mismatch with "<success>" instead of reading an error that is not there. The abbreviated
// template parameter lets it take results of different value types.
std::string error_of(const auto& result) {
  return result ? std::string("<success>") : result.error().message();
}

// Builds a registry whose entries keep the order given and have no last-opened time. Each result
// is unwrapped without looking at its error, so the entries and the active root must already
// satisfy the registry rules, including that the active root is among the entries.
WorkspaceRegistry registry_of(std::vector<std::pair<fs::path, std::string>> entries, const fs::path& active) {
  std::vector<KnownWorkspace> known;
  for (auto& [root, name] : entries) known.push_back(KnownWorkspace::create(root, name, std::nullopt).value());
  return WorkspaceRegistry::try_new(active, std::move(known)).value();
}

TEST(WorkspaceRegistryRulesTest, RootAndDisplayNameValidation) {
  struct Case {
    fs::path root;
    std::string expected;
  };
  // A `..` component is refused while a `.` component passes. The NUL case passes an explicit
  // length of 6 (`/`, `w`, `/`, `a`, NUL, `b`); built from a plain C string the path would stop at
  // "/w/a" and be accepted.
  for (const Case& c : std::vector<Case>{
           {"", "workspace root path must not be empty"},
           {"w/notes", "workspace root path must be absolute"},
           {"/w/../x", "workspace root path must not contain relative components"},
           {"/w/./x", "<success>"},
           {fs::path(std::string("/w/a\0b", 6)), "workspace root path must not contain NUL characters"},
       }) {
    EXPECT_EQ(error_of(validate_workspace_root(c.root)), c.expected) << c.root;
  }
  // A tab is a control character too, yet blank input gets the "empty" message, so the emptiness
  // check has to come first.
  EXPECT_EQ(error_of(validate_display_name(" \t ")), "workspace display name must not be empty");
  EXPECT_EQ(error_of(validate_display_name("a\tb")), "workspace display name must not contain control characters");
  // U+0085 is a control character that takes two bytes in UTF-8, C2 85, and U+00A0 on the next
  // line starts with the same C2 byte but is allowed. The rule therefore has to judge code points;
  // a test for bytes below 0x20 would let the first one through.
  EXPECT_EQ(error_of(validate_display_name("a\u0085b")), "workspace display name must not contain control characters");
  EXPECT_EQ(validate_display_name(" a\u00a0b ").value(), " a\u00a0b ");  // not trimmed by the rule itself

  // `filename()` of a std::filesystem path with a trailing slash is empty, so the name has to come
  // from the last component that is not empty.
  EXPECT_EQ(display_name_for_root("/w/research/"), "research");
  // The filesystem root has no folder name to offer, which is why a fixed name stands in.
  EXPECT_EQ(display_name_for_root("/"), "quorvellin");
  // Normalising trims the given name first. If nothing is left, or no name was given, the folder
  // name is used, and for "/" the fixed name.
  EXPECT_EQ(normalize_display_name("  Deep Work  ", "/w").value(), "Deep Work");
  EXPECT_EQ(normalize_display_name("   ", "/w/research").value(), "research");
  EXPECT_EQ(normalize_display_name(std::nullopt, "/").value(), "quorvellin");
  // A name taken from the folder is held to the rule the registry is loaded with.
  for (const char* folder : {"/w/a\tb", "/w/a\nb", "/w/a\u0085b"}) {
    // The two functions part ways on a folder with a control character: normalising without a name
    // fails, whereas `display_name_for_root` falls back to the fixed name. An explicit name
    // succeeds because the folder is then not used as the name.
    EXPECT_EQ(error_of(normalize_display_name(std::nullopt, folder)),
              "workspace display name must not contain control characters")
        << folder;
    EXPECT_EQ(normalize_display_name("Named", folder).value(), "Named");
    EXPECT_EQ(display_name_for_root(folder), "quorvellin");
  }

  // Repeated slashes, `.` components and a trailing slash do not make a different root: "/a//b/./"
  // reduces to "/a/b". Letter case does.
  EXPECT_TRUE(same_workspace_root("/a//b/./", "/a/b"));
  EXPECT_FALSE(same_workspace_root("/a/B", "/a/b"));
}

TEST(WorkspaceRegistryRulesTest, InvariantsAndOperations) {
  const auto a = KnownWorkspace::create("/w", "w", std::nullopt).value();
  EXPECT_EQ(error_of(WorkspaceRegistry::try_new("/w", {})),
            "workspace registry must include at least one known workspace");
  EXPECT_EQ(error_of(WorkspaceRegistry::try_new("/x", {a})),
            "active workspace root must be included in known workspaces");
  // Membership of the active root is decided by comparing roots, not strings, so "/w/" matches the
  // entry "/w".
  EXPECT_EQ(error_of(WorkspaceRegistry::try_new("/w/", {a})), "<success>");

  auto registry = registry_of({{"/w", "w"}}, "/w");
  // Nesting is refused in both directions: "/w/a" lies below the registered "/w", and "/" lies
  // above it.
  EXPECT_EQ(error_of(registry.register_workspace("/w/a", std::nullopt)), "nested workspace roots are not supported");
  EXPECT_EQ(error_of(registry.register_workspace("/", std::nullopt)), "nested workspace roots are not supported");
  // "/v" is a sibling of "/w" and so may join. Activating it next both moves the active root and
  // sets the time that is checked after the rename.
  ASSERT_TRUE(registry.register_workspace("/v", "  Second  ").has_value());
  ASSERT_TRUE(registry.activate_workspace("/v", kMay6).has_value());
  // Registering a known root again only renames it; its place and last-opened time stay.
  ASSERT_TRUE(registry.register_workspace("/v/", "Renamed").has_value());
  ASSERT_EQ(registry.known_workspaces().size(), 2u);
  EXPECT_EQ(registry.known_workspaces()[1].display_name(), "Renamed");
  EXPECT_EQ(registry.known_workspaces()[1].last_opened_at(), kMay6);
  // Registering again without a name does not keep "Renamed"; the name goes back to the folder
  // name, "v".
  ASSERT_TRUE(registry.register_workspace("/v", std::nullopt).has_value());
  EXPECT_EQ(registry.known_workspaces()[1].display_name(), "v");
  EXPECT_EQ(registry.active_workspace_root(), "/v");

  EXPECT_EQ(error_of(registry.activate_workspace("/u", kNow)),
            "workspace must be registered before it can be activated");
  // "/v" is refused here because it is active. "/w" can be removed below only because activating
  // "/v" took that role away from it, which also means the registry cannot become empty through
  // this path.
  EXPECT_EQ(error_of(registry.remove_workspace("/v")), "active workspace cannot be removed from registry");
  EXPECT_EQ(error_of(registry.remove_workspace("/u")), "workspace is not registered");
  ASSERT_TRUE(registry.remove_workspace("/w").has_value());
  EXPECT_EQ(registry.known_workspaces().size(), 1u);
}

// Gives each test its own home directory and a repository over it. Members are initialised in
// declaration order, so the directory has to come first (`home()` reads it) and the repository
// last, after the layout, writer and clock it is built from.
class YamlRegistryTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path registry_file() const { return home() / ".quorvellin" / "config.yaml"; }
  // Goes around the repository, so a test can plant text that saving would not produce, such as
  // duplicate keys or invalid UTF-8.
  void write_registry(std::string_view text) { test::write_file(registry_file(), text); }
  std::string registry_text() const { return test::read_file(registry_file()); }
  // Accepts nested names such as "outer/inner", because the missing parents are created as well.
  fs::path make_dir(const std::string& name) {
    fs::create_directories(dir_.path() / name);
    return dir_.path() / name;
  }

  test::TempDir dir_;
  QuorvellinHomeLayout home_layout_ = QuorvellinHomeLayout::create(home()).value();
  StdAtomicFileWriter writer_;
  // Entries stamped while loading take their time from here, which lets tests compare with `kNow`
  // exactly.
  const test::SteppedClock clock_{kNow};
  YamlWorkspaceRegistryRepository repository_{home_layout_, writer_, clock_};
};

TEST_F(YamlRegistryTest, FirstRunCreatesRegistryForDefaultWorkspace) {
  // A missing file is a successful load with no registry in it, not an error. `ensure_registry`
  // can tell a first run from a failed read by this difference.
  EXPECT_FALSE(repository_.load().value().has_value());
  // The new entry is stamped with the real time, not the fixture's clock, so only a lower bound
  // taken just before the call can be checked.
  const auto before = shared::Timestamp::now();
  const auto registry = ensure_registry(repository_, "/h/Documents/quorvellin").value();
  ASSERT_EQ(registry.known_workspaces().size(), 1u);
  EXPECT_EQ(registry.known_workspaces()[0].display_name(), "quorvellin");
  EXPECT_GE(*registry.known_workspaces()[0].last_opened_at(), before);
  EXPECT_EQ(repository_.load().value(), registry);
  // The expected text stops right after the `last_opened_at` key because its value depends on when
  // the test runs.
  EXPECT_TRUE(registry_text().starts_with(
      "version: 1\nactive_workspace_root: /h/Documents/quorvellin\nknown_workspaces:\n"
      "- root_path: /h/Documents/quorvellin\n  display_name: quorvellin\n  last_opened_at: "))
      << registry_text();
}

TEST_F(YamlRegistryTest, WritesTheDocumentedLayoutAndReadsItBack) {
  auto registry = registry_of({{"/w/main", "Main"}}, "/w/main");
  ASSERT_TRUE(registry.activate_workspace("/w/main", kMay6).has_value());
  // Names a plain scalar would retype or break, and a root never opened.
  for (const std::string name : {"true", "123", "null", "~", "a: b", "#tag", " padded", "日本語", "'q", "- x"}) {
    // The list grows by one per pass, so the ten names get the roots /w/1 to /w/10. Nesting must
    // be judged by whole path components: a plain prefix check would take /w/10 for a child of
    // /w/1 and refuse it.
    ASSERT_TRUE(registry.register_workspace("/w/" + std::to_string(registry.known_workspaces().size()), name));
  }
  ASSERT_TRUE(repository_.save(registry).has_value());
  const std::string text = registry_text();
  // Main is written plain, while the name "true" is quoted, since a plain `true` could be read
  // back as a boolean. The entry for /w/1 runs straight into the next one because a root that was
  // never opened has no time line.
  EXPECT_TRUE(
      text.starts_with("version: 1\n"
                       "active_workspace_root: /w/main\n"
                       "known_workspaces:\n"
                       "- root_path: /w/main\n"
                       "  display_name: Main\n"
                       "  last_opened_at: 2024-05-06T07:08:09+00:00\n"
                       "- root_path: /w/1\n"
                       "  display_name: \"true\"\n"
                       "- root_path: /w/2\n"))
      << text;
  // Searches from the first mention of /w/1 to the end of the text, which covers all ten entries
  // that were never opened. The key must be left out altogether, not written as null.
  EXPECT_EQ(text.find("last_opened_at", text.find("/w/1")), std::string::npos);
  const auto loaded = repository_.load().value();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, registry);
}

TEST_F(YamlRegistryTest, ReaderAcceptsVariantsAndDropsUnknownKeys) {
  make_dir("a");
  const std::string root = (dir_.path() / "a").string();
  // Mixes a flow mapping, a quoted root, an indented list and keys the registry does not know. The
  // last two entries write a missing time in two ways, as an explicit null and by leaving the key
  // out.
  write_registry("version: 1\nextra: {nested: true}\nactive_workspace_root: '" + root +
                 "'\nknown_workspaces:\n  - root_path: " + root +
                 "\n    display_name: A\n    last_opened_at: 2024-05-06T16:08:09+09:00\n    colour: red\n"
                 "  - root_path: /elsewhere\n    display_name: B\n    last_opened_at: null\n"
                 "  - root_path: /other\n    display_name: C\n");
  const auto registry = repository_.load().value().value();
  ASSERT_EQ(registry.known_workspaces().size(), 3u);
  // 16:08:09 at +09:00 is 07:08:09 UTC, so the offset is applied and not dropped.
  EXPECT_EQ(registry.known_workspaces()[0].last_opened_at(), kMay6);
  EXPECT_FALSE(registry.known_workspaces()[1].last_opened_at().has_value());
  EXPECT_FALSE(registry.known_workspaces()[2].last_opened_at().has_value());
  ASSERT_TRUE(repository_.save(registry).has_value());
  // Unknown keys do not survive a load followed by a save, neither at the top level (`extra`) nor
  // inside an entry (`colour`).
  EXPECT_EQ(registry_text().find("colour"), std::string::npos);
  EXPECT_EQ(registry_text().find("extra"), std::string::npos);
}

TEST_F(YamlRegistryTest, RejectsMalformedFilesWithoutTouchingThem) {
  struct Case {
    std::string text;
    std::string expected_part;
  };
  // A quoted '1' is a string and is not converted to a version number. A second document is
  // refused even though it holds a valid key. The last case is cut short earlier than the others:
  // its byte FF is not valid UTF-8, so the failure is reported as one of reading, not of parsing.
  for (const Case& c : std::vector<Case>{
           {"version: 2\nactive_workspace_root: /w\nknown_workspaces: []\n",
            "unsupported workspace registry version `2`"},
           {"version: '1'\nactive_workspace_root: /w\n", "failed to parse workspace registry"},
           {"version: 1\nversion: 1\nactive_workspace_root: /w\n", "duplicate field `version`"},
           {"version: 1\nknown_workspaces: []\n", "missing field `active_workspace_root`"},
           {"version: 1\nactive_workspace_root: /w\nknown_workspaces:\n- display_name: x\n",
            "missing field `root_path`"},
           {"", "failed to parse workspace registry"},
           {"version: 1\nactive_workspace_root: /w\n---\nversion: 1\n", "more than one document"},
           {"version: 1\nactive_workspace_root: [/w\n", "failed to parse workspace registry"},
           {"version: 1\nactive_workspace_root: /w\xff\n", "failed to read workspace registry"},
       }) {
    write_registry(c.text);
    const auto loaded = repository_.load();
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_NE(loaded.error().message().find(c.expected_part), std::string::npos)
        << c.text << " -> " << loaded.error().message();
    // The bytes are compared, not the meaning, so a refused file may not even be reformatted.
    EXPECT_EQ(registry_text(), c.text);
  }
}

TEST_F(YamlRegistryTest, EntriesThatBreakTheLoadRulesAreReportedAndSkippedOrRepaired) {
  const std::string a = make_dir("a").string();
  const std::string b = make_dir("b").string();
  // Five entries, of which two survive. The doubled backslashes leave `\t` and `\0` for YAML to
  // decode inside double quotes, giving a name with a tab and a path with a NUL. The last entry
  // repeats the fourth with a trailing slash.
  const std::string text = "version: 1\nactive_workspace_root: " + a +
                           "\nknown_workspaces:\n"
                           "- root_path: " +
                           a +
                           "\n  display_name: \"tab\\there\"\n  last_opened_at: yesterday\n"
                           "- root_path: relative/x\n  display_name: R\n"
                           "- root_path: \"" +
                           b +
                           "\\0tail\"\n  display_name: Nul\n"
                           "- root_path: " +
                           b +
                           "\n  display_name: B\n"
                           "- root_path: " +
                           b + "/\n  display_name: Again\n";
  write_registry(text);
  // Has to exist before the load whose messages it collects, and is read straight afterwards so
  // that the lines belong to that load alone.
  test::CollectedDiagnostics diagnostics;
  const auto loaded = repository_.load();
  const std::string lines = diagnostics.take();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const auto& known = loaded->value().known_workspaces();
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].root_path(), a);
  // A bad name or time costs the entry only that field: the name is replaced by the folder name
  // and "yesterday" becomes no time at all. A bad root, in contrast, costs the whole entry.
  EXPECT_EQ(known[0].display_name(), "a");
  EXPECT_FALSE(known[0].last_opened_at().has_value());
  // The entry with the NUL is dropped before it can claim the root, so "B" counts as the first
  // entry for it and "Again" as the repeat.
  EXPECT_EQ(known[1].display_name(), "B");
  for (const std::string& expected :
       {"renamed workspace registry entry " + a +
            " to a: validation error: workspace display name must not contain "
            "control characters",
        "dropped the last-opened time of workspace registry entry " + a,
        std::string("skipping workspace registry entry relative/x: validation error: workspace root path must be "
                    "absolute"),
        std::string("workspace root path must not contain NUL characters"),
        "skipping repeated workspace registry entry " + b + "/"}) {
    EXPECT_NE(lines.find(expected), std::string::npos) << expected << "\n" << lines;
  }
  EXPECT_EQ(registry_text(), text) << "reading alone changes nothing";

  // An active root that breaks the rules is replaced by the first usable entry.
  write_registry("version: 1\nactive_workspace_root: relative\nknown_workspaces:\n- root_path: " + b +
                 "\n  display_name: B\n");
  // Drops whatever was collected before, so the message searched for next must come from the
  // second load.
  diagnostics.clear();
  const auto repaired = repository_.load();
  EXPECT_NE(diagnostics.take().find("ignoring workspace registry active root relative"), std::string::npos);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  EXPECT_EQ(repaired->value().active_workspace_root(), b);
}

TEST(PersistedWorkspaceRegistryTest, ReaderMessagesNameTheFieldAndItsPosition) {
  const std::string head = "version: 1\nactive_workspace_root: /w\n";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Lines and columns count from 1. A wrong type is reported where the value starts: `version: `
  // is 9 characters, hence column 10, and `active_workspace_root: ` is 23, hence column 24. An
  // empty value is placed at the next key, a duplicate at the second key, and a missing field at
  // the start of its mapping, so `  - display_name` gives column 5.
  for (const Case& c : std::vector<Case>{
           {"", "EOF while parsing a value"},
           {head + "---\n" + head, "deserializing from YAML containing more than one document is not supported"},
           {"- a\n", "invalid type: sequence, expected struct PersistedWorkspaceRegistry at line 1 column 1"},
           {"version: '1'\n", "invalid type: string \"1\", expected u32 at line 1 column 10"},
           {"version: -1\n", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
           {"version:\nactive_workspace_root: /w\n", "invalid type: unit value, expected u32 at line 2 column 1"},
           {"version: 1\nversion: 1\n", "duplicate field `version` at line 2 column 1"},
           {"active_workspace_root: /w\n", "missing field `version` at line 1 column 1"},
           {"version: 1\nactive_workspace_root: [a]\n",
            "invalid type: sequence, expected a string at line 2 column 24"},
           {head + "known_workspaces: {a: 1}\n", "invalid type: map, expected a sequence at line 3 column 19"},
           {head + "known_workspaces:\n- 3\n",
            "invalid type: integer `3`, expected struct PersistedKnownWorkspace at line 4 column 3"},
           {head + "known_workspaces:\n  - display_name: x\n", "missing field `root_path` at line 4 column 5"},
           {head + "known_workspaces:\n- root_path: /w\n  display_name: x\n  display_name: y\n",
            "duplicate field `display_name` at line 6 column 3"},
           {head + "known_workspaces:\n- root_path: /w\n  display_name: x\n  last_opened_at: [1]\n",
            "invalid type: sequence, expected a string at line 6 column 19"},
       }) {
    const auto parsed = parse_persisted_workspace_registry(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // The parser's error is compared whole as a plain string, whereas the repository tests look
    // for a part of a longer message.
    EXPECT_EQ(parsed.error(), c.expected) << c.text;
  }
  // Repeats of keys the registry does not know are ignored with the keys, and
  // scalars of any kind are text where text is expected.
  const auto parsed = parse_persisted_workspace_registry(
      head + "extra: 1\nextra: 2\nknown_workspaces:\n- root_path: /w\n  display_name: true\n  last_opened_at: ~\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // An unquoted `true` is kept as the text "true" because a name is expected there, while `~`
  // means no value for the optional time.
  EXPECT_EQ(parsed->known_workspaces.at(0).display_name, "true");
  EXPECT_FALSE(parsed->known_workspaces.at(0).last_opened_at.has_value());
}

TEST_F(YamlRegistryTest, AnUnreadableRegistryIsReportedAndNeverReplaced) {
  // A directory where the file should be: its metadata reads, its content does not.
  fs::create_directories(registry_file());
  // `ensure_registry` creates a registry when none is found. A failed read must not be taken for
  // that case, or the default would replace what is there.
  const auto result = ensure_registry(repository_, "/h/Documents/quorvellin");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("failed to read workspace registry " + registry_file().string()))
      << result.error().message();
  EXPECT_TRUE(fs::is_directory(registry_file()));
  // The sanitised form is a bare code; the path stays in the full message only.
  EXPECT_EQ(shared::sanitize_domain_error(result.error()), "filesystem.access_failed");
}

TEST_F(YamlRegistryTest, RepairsAnActiveRootThatIsNoLongerListed) {
  const std::string a = make_dir("a").string();
  const std::string b = make_dir("b").string();

  // No known workspaces, the active root exists: one entry for it, last opened now.
  write_registry("version: 1\nactive_workspace_root: " + a + "\n");
  auto repaired = repository_.load().value().value();
  ASSERT_EQ(repaired.known_workspaces().size(), 1u);
  EXPECT_EQ(repaired.known_workspaces()[0].last_opened_at(), kNow);
  EXPECT_EQ(repository_.load().value().value(), repaired);  // the repair was saved

  // Listed entries keep their order and the existing active root is appended, active.
  write_registry("version: 1\nactive_workspace_root: " + a +
                 "\nknown_workspaces:\n- root_path: /gone\n"
                 "  display_name: Gone\n- root_path: " +
                 b + "\n  display_name: B\n");
  // /gone stays in the list although it is not on disk: a listed root does not have to exist. The
  // added entry comes third, is named after its folder and gets the clock's time.
  repaired = repository_.load().value().value();
  ASSERT_EQ(repaired.known_workspaces().size(), 3u);
  EXPECT_EQ(repaired.known_workspaces()[2].root_path(), a);
  EXPECT_EQ(repaired.known_workspaces()[2].display_name(), "a");
  EXPECT_EQ(repaired.known_workspaces()[2].last_opened_at(), kNow);
  EXPECT_EQ(repaired.active_workspace_root(), a);

  // The active root is gone: the first listed root that exists becomes active, unchanged.
  write_registry(
      "version: 1\nactive_workspace_root: /vanished\nknown_workspaces:\n- root_path: /gone\n"
      "  display_name: Gone\n- root_path: " +
      b + "\n  display_name: B\n");
  // /gone is listed first but passed over because it does not exist, so `b` becomes active. It was
  // already listed, and being chosen this way does not count as opening it, so its time stays
  // unset.
  repaired = repository_.load().value().value();
  EXPECT_EQ(repaired.active_workspace_root(), b);
  EXPECT_FALSE(repaired.known_workspaces()[1].last_opened_at().has_value());
}

TEST_F(YamlRegistryTest, RepairFailuresLeaveTheFileAsItWas) {
  // One call creates both directories; the parent of the returned path is the outer one.
  const fs::path outer = make_dir("outer/inner").parent_path();
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"the existing active root lies above a listed root",
       "version: 1\nactive_workspace_root: " + outer.string() +
           "\nknown_workspaces:\n- root_path: " + (outer / "inner").string() + "\n  display_name: Inner\n",
       "nested workspace roots are not supported"},
      {"the active root is neither listed nor a directory, and no listed root exists",
       "version: 1\nactive_workspace_root: /vanished\nknown_workspaces:\n- root_path: /gone\n"
       "  display_name: Gone\n",
       "active workspace root must be included in known workspaces"},
  };
  // In the first case the active root exists, so it would be added to the list, but it lies above
  // the listed "inner" and the nesting rule refuses it. In the second there is nothing to switch
  // to, so the rule about a listed active root is what the caller sees.
  for (const auto& c : cases) {
    write_registry(c.text);
    const auto loaded = repository_.load();
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
    EXPECT_EQ(registry_text(), c.text) << c.name;
  }
}

// A directory, a link to it and a regular file.
class WorkspaceRootNormalizationTest : public ::testing::Test {
 protected:
  // `base` is ready here because default member initialisers run before the constructor body.
  WorkspaceRootNormalizationTest() {
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "link");
    test::write_file(base / "file.txt", "x");
  }

  test::TempDir dir;
  // The temporary directory may itself be reached through a symlink, as /tmp is on some systems.
  // The functions under test return resolved paths, so the expected ones must start from a
  // resolved base. It reads `dir` and must stay declared after it.
  const fs::path base = fs::canonical(dir.path());
};

TEST_F(WorkspaceRootNormalizationTest, ExistingRoots) {
  // Both the link and the trailing `.` are resolved away.
  EXPECT_EQ(normalize_existing_workspace_root(base / "link" / ".").value(), base / "real");
  const auto missing = normalize_existing_workspace_root(base / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to canonicalize workspace root " +
                                                    (base / "missing").string() + ": No such file or directory"))
      << missing.error().message();
  EXPECT_EQ(shared::sanitize_domain_error(missing.error()), "filesystem.access_failed");
  // The file exists and its path can be resolved, so only a separate check of the file type
  // refuses it.
  EXPECT_EQ(error_of(normalize_existing_workspace_root(base / "file.txt")),
            "workspace root must be an existing directory");
}

TEST_F(WorkspaceRootNormalizationTest, RootsThatMayNotExistYet) {
  // Only the part that exists is resolved on disk, so `link` becomes `real`; the missing
  // "new/deeper" is then appended as given.
  EXPECT_EQ(normalize_workspace_root_for_registration(base / "link" / "new" / "deeper").value(),
            base / "real" / "new" / "deeper");
  EXPECT_EQ(normalize_workspace_root_for_registration(base / "link").value(), base / "real");
  // Working out the path must not create the directories.
  EXPECT_FALSE(fs::exists(base / "real" / "new"));
  EXPECT_EQ(error_of(normalize_workspace_root_for_registration("relative/new")),
            "workspace root path must be absolute");
  // The path ends in `..`, which names no directory that could be appended to a resolved parent.
  EXPECT_EQ(error_of(normalize_workspace_root_for_registration(base / "missing" / "..")),
            "workspace root must include a directory name");
  // "new" is missing, so its parent is what has to exist. It does, but as a regular file.
  EXPECT_EQ(error_of(normalize_workspace_root_for_registration(base / "file.txt" / "new")),
            "workspace parent directory must be an existing directory");
  // A NUL would end the path at "real" on disk while the registry kept the rest.
  const fs::path with_nul(base.string() + std::string("/real\0b", 7));
  // The length of 7 given above keeps the NUL and the "b" behind it in the path; both functions
  // have to refuse it before touching the disk.
  EXPECT_EQ(error_of(normalize_workspace_root_for_registration(with_nul)),
            "workspace root path must not contain NUL characters");
  EXPECT_EQ(error_of(normalize_existing_workspace_root(with_nul)),
            "workspace root path must not contain NUL characters");
}

TEST(WorkspaceRegistrySnapshotTest, FlagsActiveAndMissingRoots) {
  test::TempDir dir;
  auto registry = registry_of({{dir.path(), "Here"}, {"/definitely/not/here", "Gone"}}, dir.path());
  ASSERT_TRUE(registry.activate_workspace(dir.path(), kMay6).has_value());
  // `active` comes from the registry, but `missing` depends on the disk at the time of the call.
  // Paths and times are handed over as text, with UTC written as +00:00, and a root that was never
  // opened has no time.
  const auto snapshot = snapshot_from_registry(registry);
  EXPECT_EQ(snapshot.active_workspace_root, dir.path().string());
  ASSERT_EQ(snapshot.known_workspaces.size(), 2u);
  EXPECT_TRUE(snapshot.known_workspaces[0].active);
  EXPECT_FALSE(snapshot.known_workspaces[0].missing);
  EXPECT_EQ(snapshot.known_workspaces[0].last_opened_at, "2024-05-06T07:08:09+00:00");
  EXPECT_FALSE(snapshot.known_workspaces[1].active);
  EXPECT_TRUE(snapshot.known_workspaces[1].missing);
  EXPECT_FALSE(snapshot.known_workspaces[1].last_opened_at.has_value());
}

}  // namespace
}  // namespace qv::workspace
