/*
 * Follows a workspace's schema text from the file on disk to the prompt made from it. The parser
 * tests fix which Markdown headings open a section, where a body ends and how bullets turn into
 * custom sections. The prompt builder then takes each requested section from the workspace text
 * and falls back to a template, which is chosen by locale. The remaining tests load and save the
 * schema file in a temporary workspace and check the JSON form of the request and the document.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "support/collected_diagnostics.hpp"
#include "support/scoped_locale.hpp"
#include "support/temp_dir.hpp"
#include "workspace/application/workspace_schema_document.hpp"
#include "workspace/commands/workspace_schema_commands.hpp"
#include "workspace/domain/schema_prompt_builder.hpp"
#include "workspace/domain/workspace_schema.hpp"
#include "workspace/domain/workspace_schema_template.hpp"
#include "workspace/infrastructure/std_atomic_file_writer.hpp"

namespace qv::workspace {
namespace {

namespace fs = std::filesystem;
using Kind = WorkspaceSchemaSectionKind;

// Returns no value when no heading opened the section, and an empty string when one did but
// nothing follows it, so callers can tell the two apart.
std::optional<std::string> description_of(std::string_view text) {
  return WorkspaceSchemaSections::parse(text).section_body(Kind::WorkspaceDescription);
}

TEST(WorkspaceSchemaParseTest, WhichLinesOpenASection) {
  struct Case {
    std::string heading;
    bool opens;
  };
  // One or two `#` followed by a space or tab open a section; three do not, nor does a `#` that
  // touches the title. Titles match regardless of case, hyphens and a trailing colon, but a number
  // in front makes a different title.
  for (const Case& c : std::vector<Case>{
           {"## workspace description", true},
           {"# Workspace Description", true},
           {"  ## Workspace-Description", true},
           {"##\tWorkspace Description:", true},
           {"### Workspace Description", false},
           {"##Workspace Description", false},
           {"## 1. Workspace Description", false},
       }) {
    EXPECT_EQ(description_of(c.heading + "\nbody\n").has_value(), c.opens) << c.heading;
  }
  EXPECT_FALSE(description_of("```\n## Workspace Description\nbody\n```\n").has_value());
  // A shortened title can stand for the full one, as can a Japanese title, but this holds for
  // particular names only: "Level Judgment" is not accepted.
  EXPECT_EQ(section_kind_for_title("Concept Extraction"), Kind::ConceptExtractionPolicy);
  EXPECT_EQ(section_kind_for_title("Level Judgment"), std::nullopt);
  EXPECT_EQ(section_kind_for_title("Wiki カスタムセクション"), Kind::WikiCustomSections);
  // Case, spaces, hyphens and the colon are all removed, which is what lets differently written
  // titles meet in one key.
  EXPECT_EQ(normalize_schema_key("Concept-Extraction Policy:"), "conceptextractionpolicy");
}

TEST(WorkspaceSchemaParseTest, BodiesRunToTheNextSectionHeading) {
  const std::string text =
      "preamble that reaches no prompt\n"
      "## Workspace Description\n"
      "\n"
      "  first line\n"
      "### a sub-heading stays in the body\n"
      "~~~\n"
      "# not a heading inside a fence\n"
      "~~~\n"
      "\n"
      "## Unknown Section\n"
      "ignored\n"
      "## Dialogue Memory Policy\n"
      "memory";
  const auto sections = WorkspaceSchemaSections::parse(text);
  // The unknown heading still ends the body, so "ignored" does not leak into it. Blank lines at
  // both ends and the indent of the first line are trimmed, while the `###` line and the fenced
  // `#` line stay.
  EXPECT_EQ(sections.section_body(Kind::WorkspaceDescription),
            "first line\n### a sub-heading stays in the body\n~~~\n# not a heading inside a fence\n~~~");
  // The last line has no newline and must still be collected.
  EXPECT_EQ(sections.section_body(Kind::DialogueMemoryPolicy), "memory");
  EXPECT_FALSE(sections.section_body(Kind::RelationshipPolicy).has_value());

  // Every newline becomes CR LF. The bodies must equal those from the plain text, so no CR may be
  // left at the end of a line.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto from_crlf = WorkspaceSchemaSections::parse(crlf);
  for (Kind kind : kAllWorkspaceSchemaSectionKinds)
    EXPECT_EQ(from_crlf.section_body(kind), sections.section_body(kind));
}

TEST(WorkspaceSchemaParseTest, FirstOccurrenceOfASectionWins) {
  test::CollectedDiagnostics diagnostics;
  const auto sections = WorkspaceSchemaSections::parse(
      "## Relationship Policy\n\n## relationship policy\nsecond\n## Workspace Description\ndesc\n");
  EXPECT_EQ(diagnostics.take(), "[workspace-schema] duplicate known section 'Relationship Policy' ignored\n");
  // The first heading wins even though its body is empty. "second" must not fill the gap, and the
  // result is an empty string, not a missing value.
  EXPECT_EQ(sections.section_body(Kind::RelationshipPolicy), "");
  EXPECT_EQ(sections.section_body(Kind::WorkspaceDescription), "desc");
}

TEST(WorkspaceSchemaParseTest, CustomSectionsFromBullets) {
  // Outer bullets name a section and indented ones are its instructions. "practical-notes" has the
  // same key as "Practical notes", so "More" joins the earlier entry. "Definition" is left out
  // together with its child. Quotes, `##` and the HTML comment are stripped from "Open questions".
  // The bullet without a name takes its child with it, so that line does not slip into the section
  // before.
  const auto custom = parse_custom_sections(
      "Intro text is ignored.\n"
      "- Practical notes\n"
      "  - Usage notes\n"
      "- Definition\n"
      "  - ignored\n"
      "- practical-notes\n"
      "  - More\n"
      "* \"## Open questions <!-- why -->\"\n"
      "\t- tab-indented instruction\n"
      "+ \n"
      "  - dropped after an empty name\n"
      "```\n"
      "- Inside a fence\n"
      "```\n");
  const std::vector<WorkspaceSchemaCustomSection> expected{
      {"Practical notes", {"Usage notes", "More"}},
      {"Open questions", {"tab-indented instruction"}},
  };
  EXPECT_EQ(custom, expected);
}

TEST(SchemaPromptBuilderTest, RendersWorkspaceSectionsWithTemplateFallback) {
  const std::string workspace =
      "## Workspace Description\nMy reading notes.\n"
      "## Concept Extraction Policy\n\n   \n"
      "## Wiki custom sections\n- Practical notes\n  - Usage notes\n- Definition\n  - ignored\n"
      "- practical-notes\n  - More\n";
  const std::string template_text =
      "## Workspace Description\nTemplate description.\n"
      "## Concept Extraction Policy\nTemplate extraction.\n"
      "## Dialogue Memory Policy\nTemplate memory.\n";
  const auto builder = SchemaPromptBuilder::from_texts(workspace, template_text);
  // Sections come out in the order requested. The description is the workspace's own, and the
  // memory policy, which the workspace lacks, comes from the template.
  EXPECT_EQ(builder.render({Kind::WorkspaceDescription, Kind::DialogueMemoryPolicy}),
            "## Workspace Description\n\nMy reading notes.\n\n## Dialogue Memory Policy\n\nTemplate memory.");
  // A workspace section holding only blank lines counts as absent and falls back to the template.
  // One found in neither text keeps its heading with an empty body. The custom sections appear
  // twice, first as written and then as parsed, with the two practical entries merged and
  // "Definition" gone.
  EXPECT_EQ(builder.render({Kind::ConceptExtractionPolicy, Kind::RevisionRequestPolicy, Kind::WikiCustomSections}),
            "## Concept Extraction Policy\n\nTemplate extraction.\n\n"
            "## Revision Request Policy\n\n\n\n"
            "## Wiki custom sections\n\n"
            "- Practical notes\n  - Usage notes\n- Definition\n  - ignored\n- practical-notes\n  - More\n\n"
            "Active parsed Wiki custom sections:\n- Practical notes\n  - Usage notes\n  - More\n");
  const auto fenced = SchemaPromptBuilder::from_texts("## Wiki custom sections\n~~~\n- Example\n~~~\n", "");
  // A bullet inside a fence is an example, not a declaration, so the parsed list is empty.
  EXPECT_TRUE(fenced.render({Kind::WikiCustomSections}).ends_with("Active parsed Wiki custom sections:\n- none\n"));
}

TEST(SchemaTemplateTest, BothTemplatesCarryEverySectionAndDeclareNoCustomSection) {
  for (const std::string locale : {"en_US.UTF-8", "ja_JP.UTF-8"}) {
    const std::string text = select_schema_template_for_locale(locale);
    EXPECT_TRUE(text.starts_with("# SCHEMA.md\n\n")) << locale;
    EXPECT_TRUE(text.ends_with(".\n") || text.ends_with("。\n")) << locale;
    // The marker lines around the template contain this word, so finding it would mean they were
    // not cut off.
    EXPECT_EQ(text.find("TEMPLATE"), std::string::npos) << locale;
    EXPECT_NE(text.find("\nDefault: none (only standard sections).\n"), std::string::npos) << locale;
    EXPECT_NE(text.find("\n~~~md\n"), std::string::npos) << locale;
    const auto sections = WorkspaceSchemaSections::parse(text);
    for (Kind kind : kAllWorkspaceSchemaSectionKinds) {
      // Asserted, not just expected, because the next line dereferences the value.
      ASSERT_TRUE(sections.section_body(kind).has_value()) << locale << " " << canonical_heading(kind);
      EXPECT_FALSE(sections.section_body(kind)->empty()) << locale << " " << canonical_heading(kind);
    }
    // The template shows its example in a `~~~md` fence, and bullets in a fence declare nothing.
    EXPECT_TRUE(sections.custom_sections().empty()) << locale;
    // These type names have to appear unchanged in both languages.
    for (std::string_view type :
         {"narrower_than", "example_of", "duplicate_candidate", "similar_to", "contrasts_with", "related_to"}) {
      EXPECT_NE(sections.section_body(Kind::RelationshipPolicy)->find(type), std::string::npos) << locale << type;
    }
  }
  EXPECT_NE(select_schema_template_for_locale("en_US.UTF-8"), select_schema_template_for_locale("ja_JP.UTF-8"));
}

TEST(SchemaTemplateTest, MarkersAndLocaleChoice) {
  // With both markers the blank lines around the body are trimmed. Without any the text is
  // returned as it is. With only the start marker everything after its line is kept, including the
  // leading blank line.
  EXPECT_EQ(extract_schema_template("head\n--- TEMPLATE START ---\n\nbody\n\n--- TEMPLATE END ---\ntail"), "body");
  EXPECT_EQ(extract_schema_template("no markers\n"), "no markers\n");
  EXPECT_EQ(extract_schema_template("x\n--- TEMPLATE START ---\n\nopen end\n"), "\nopen end\n");

  const std::string japanese = select_schema_template_for_locale("ja");
  const std::string english = select_schema_template_for_locale("");
  // Only the language part counts, up to `_`, `-` or `@`, in any case and with outer spaces
  // ignored. It must be exactly "ja", which is why "jav" and "jp" get the English text below.
  for (const char* locale : {"ja_JP.UTF-8", "JA", "ja-JP", " ja@calendar "}) {
    EXPECT_EQ(select_schema_template_for_locale(locale), japanese) << locale;
  }
  for (const char* locale : {"en_US.UTF-8", "C.UTF-8", "jp", "_JP", "C", "POSIX", "jav"}) {
    EXPECT_EQ(select_schema_template_for_locale(locale), english) << locale;
  }

  using Environment = std::map<std::string, std::string>;
  // Imitates `getenv`, with null for an unset variable, so the cases need not touch the process
  // environment. The pointers refer to strings in the map, which outlives the call.
  auto locale_of = [](const Environment& environment) {
    return environment_locale([&](const char* name) -> const char* {
      auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second.c_str();
    });
  };
  // "C" names no language, so it is passed over even in LC_ALL, which otherwise comes before LANG,
  // as the next case shows.
  EXPECT_EQ(locale_of({{"LC_ALL", "C"}, {"LANG", "ja_JP.UTF-8"}}), "ja_JP.UTF-8");
  EXPECT_EQ(locale_of({{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}), "fr_FR.UTF-8");
  // A blank value, one that is not valid UTF-8 and a padded POSIX are all skipped, which leaves no
  // locale.
  EXPECT_EQ(locale_of({{"LC_ALL", "  "}, {"LC_MESSAGES", "\xff"}, {"LANG", " POSIX "}}), std::nullopt);
  EXPECT_EQ(locale_of({{"LC_MESSAGES", " de_DE "}}), "de_DE");

  // Must stay in scope until the builder below is made, because without a workspace schema the
  // builder picks its template from the environment's locale.
  test::ScopedLocale scoped("ja_JP.UTF-8", "C");
  EXPECT_EQ(current_environment_locale(), "ja_JP.UTF-8");
  const auto builder = SchemaPromptBuilder::from_workspace_schema(std::nullopt);
  EXPECT_EQ(builder.render({Kind::WorkspaceDescription}),
            "## Workspace Description\n\n" +
                *WorkspaceSchemaSections::parse(japanese).section_body(Kind::WorkspaceDescription));
}

// The layout is built from the directory's path, so `dir_` has to be declared first.
class SchemaDocumentTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  WorkspaceLayout layout_ = WorkspaceLayout::create(dir_.path()).value();
  StdAtomicFileWriter writer_;
};

TEST_F(SchemaDocumentTest, LoadsTheCurrentOrLegacyFile) {
  // With no file the loader reports no text, while the command turns that into a document with an
  // empty body.
  EXPECT_EQ(load_workspace_schema_text(layout_).value(), std::nullopt);
  EXPECT_EQ(commands::load_workspace_schema(layout_).value(), (WorkspaceSchemaDocument{"SCHEMA.md", "SCHEMA.md", ""}));

  test::write_file(layout_.legacy_schema_file(), "legacy\r\n");
  EXPECT_EQ(commands::load_workspace_schema(layout_).value(),
            (WorkspaceSchemaDocument{"SCHEMA.md", "SCHEMA.md", "legacy\r\n"}));
  // Both files exist from here on and the current one wins. Reading leaves CR LF as it is; only
  // saving changes it.
  test::write_file(layout_.schema_file(), "current\r\n");
  EXPECT_EQ(load_workspace_schema_text(layout_).value(), "current\r\n");

  fs::remove(layout_.schema_file());
  // The legacy file is still there. A current file that cannot be read has to be reported, not
  // hidden by falling back to the old text.
  fs::create_directory(layout_.schema_file());
  const auto failed = commands::load_workspace_schema(layout_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "filesystem.access_failed");
  const auto error = load_workspace_schema_text(layout_).error();
  EXPECT_EQ(error.message(),
            "failed to read workspace schema " + layout_.schema_file().string() + ": not a regular file");
  // A FIFO in its place answers at once instead of waiting for a writer that never comes.
  fs::remove(layout_.schema_file());
  // Opening a FIFO for reading normally blocks until something opens it for writing, so the file
  // type has to be looked at before a blocking open.
  ASSERT_EQ(::mkfifo(layout_.schema_file().c_str(), 0600), 0);
  EXPECT_EQ(commands::load_workspace_schema(layout_).error(), "filesystem.access_failed");

  fs::remove(layout_.schema_file());
  test::write_file(layout_.schema_file(), "bad \xff");
  EXPECT_TRUE(load_workspace_schema_text(layout_).error().message().ends_with("stream did not contain valid UTF-8"));
}

TEST_F(SchemaDocumentTest, SavesNormalisedTextAndAnswersWithWhatWasRead) {
  test::write_file(layout_.legacy_schema_file(), "legacy\n");
  // CR LF becomes LF and a missing final newline is added, so "a\r\nb" is stored as "a\nb\n" and
  // empty text as a single newline. The body returned is the normalised one, not the one sent, and
  // the legacy file is left alone.
  const auto saved = commands::save_workspace_schema({"a\r\nb"}, layout_).value();
  EXPECT_EQ(saved.body, "a\nb\n");
  EXPECT_EQ(test::read_file(layout_.schema_file()), "a\nb\n");
  EXPECT_EQ(test::read_file(layout_.legacy_schema_file()), "legacy\n");
  EXPECT_EQ(commands::save_workspace_schema({""}, layout_).value().body, "\n");

  // A failed write keeps the previous file.
  const auto blocked = WorkspaceLayout::create(dir_.path() / "file-not-dir").value();
  // A regular file now sits where the workspace directory would be, so nothing can be created
  // below it and the save has to fail.
  test::write_file(dir_.path() / "file-not-dir", "x");
  EXPECT_FALSE(save_workspace_schema_document(blocked, writer_, "new").has_value());
  EXPECT_EQ(test::read_file(dir_.path() / "file-not-dir"), "x");
}

TEST(SchemaCommandDtoTest, ReadsTheRequestAndWritesTheDocument) {
  using nlohmann::json;
  EXPECT_EQ(json::parse(R"({"body":"x"})").get<commands::SaveWorkspaceSchemaDocumentRequestDto>().body, "x");
  EXPECT_EQ(json::parse(R"(["y"])").get<commands::SaveWorkspaceSchemaDocumentRequestDto>().body, "y");
  // A request may be an object or an array of exactly one string. Unknown keys are refused, not
  // ignored, and a number is not converted to text.
  const std::pair<const char*, const char*> refused[] = {
      {R"({})", "missing field `body`"},
      {R"({"body":"x","extra":1})", "unknown field `extra`, expected `body`"},
      {R"({"body":1})", "invalid type: integer `1`, expected a string"},
      {R"(["a","b"])", "invalid length 2, expected struct SaveWorkspaceSchemaDocumentRequestDto with 1 element"},
      {R"([])", "invalid length 0, expected struct SaveWorkspaceSchemaDocumentRequestDto with 1 element"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"("s")", "invalid type: string \"s\", expected struct SaveWorkspaceSchemaDocumentRequestDto"},
  };
  for (const auto& [bad, text] : refused) {
    try {
      (void)json::parse(bad).get<commands::SaveWorkspaceSchemaDocumentRequestDto>();
      // Reached only if the conversion did not throw, which would otherwise pass unnoticed.
      ADD_FAILURE() << bad << " was read";
    } catch (const shared::ArgumentError& error) {
      EXPECT_STREQ(error.what(), text) << bad;
    }
  }
  // An ordered object keeps the order in which keys are inserted. The default `json` type sorts
  // them, which would put "body" first and break the exact text expected here.
  const nlohmann::ordered_json document = WorkspaceSchemaDocument{"SCHEMA.md", "SCHEMA.md", "b"};
  EXPECT_EQ(document.dump(), R"({"title":"SCHEMA.md","filePath":"SCHEMA.md","body":"b"})");
}

}  // namespace
}  // namespace qv::workspace
