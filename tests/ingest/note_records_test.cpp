/*
 * Checks the rules that pipeline policies and stored notes apply to text on the way in, without a
 * database or files. The policy test sets the lenient frontmatter spellings against the strict
 * stored ones. The record tests build each kind of note through a small lambda that fixes the
 * irrelevant fields, then vary the texts to show how bodies are normalised and which error is
 * reported when several inputs are bad.
 */
#include <gtest/gtest.h>

#include "ingest/domain/imported_file.hpp"
#include "ingest/domain/journal_entry.hpp"
#include "ingest/domain/pipeline_policy.hpp"
#include "ingest/domain/web_snapshot.hpp"

namespace qv::ingest {
namespace {

const shared::Timestamp kTime = shared::Timestamp::from_unix_seconds(1'700'000'000);

TEST(PipelinePolicyTest, FrontmatterAndStoredSpellings) {
  for (const char* text : {"normal", "Normal"}) {
    EXPECT_EQ(PipelinePolicy::try_from_frontmatter_str(text).value(), PipelinePolicy::Normal) << text;
  }
  // Three spellings lead to the same value, for the policy and for its state alike.
  for (const char* text : {"memo_only", "memo-only", "MemoOnly"}) {
    EXPECT_EQ(PipelinePolicy::try_from_frontmatter_str(text).value(), PipelinePolicy::MemoOnly) << text;
    EXPECT_EQ(PipelinePolicyState::try_from_frontmatter_str(text).value(), PipelinePolicyState::MemoOnly) << text;
  }
  // Inherit exists for the state only; the table below shows the plain policy parser refusing it.
  EXPECT_EQ(PipelinePolicyState::try_from_frontmatter_str("Inherit").value(), PipelinePolicyState::Inherit);
  // Matching is exact. "Memo_Only" fails although "memo_only" and "MemoOnly" pass, and " Normal"
  // fails because nothing is trimmed. The message quotes the input unchanged, so an empty text
  // shows as ''.
  const std::vector<std::pair<shared::Result<PipelinePolicy>, std::string>> policy_failures = {
      {PipelinePolicy::try_from_frontmatter_str("Memo_Only"), "unknown frontmatter pipeline policy 'Memo_Only'"},
      {PipelinePolicy::try_from_frontmatter_str("MEMO_ONLY"), "unknown frontmatter pipeline policy 'MEMO_ONLY'"},
      {PipelinePolicy::try_from_frontmatter_str("inherit"), "unknown frontmatter pipeline policy 'inherit'"},
      {PipelinePolicy::try_from_frontmatter_str(""), "unknown frontmatter pipeline policy ''"},
      {PipelinePolicy::try_from_str("normal"), "unknown pipeline policy 'normal'"},
      {PipelinePolicy::try_from_str("Inherit"), "unknown pipeline policy 'Inherit'"},
      {PipelinePolicy::try_from_str(" Normal"), "unknown pipeline policy ' Normal'"},
  };
  for (const auto& [result, message] : policy_failures) {
    // Fatal, since error() may not be read from a result that holds a value.
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_TRUE(result.error().is_infrastructure());
    EXPECT_EQ(result.error().message(), message);
  }
  // The stored form is capitalised, so the lower-case word that frontmatter uses is refused here.
  EXPECT_EQ(PipelinePolicyState::try_from_str("inherit").error().message(), "unknown pipeline policy state 'inherit'");
  EXPECT_EQ(PipelinePolicyState::try_from_frontmatter_str("x").error().message(),
            "unknown frontmatter pipeline policy state 'x'");
  // Writing picks one spelling out of those accepted: lower case, with an underscore for
  // memo_only.
  EXPECT_EQ(PipelinePolicyState(PipelinePolicyState::Inherit).as_frontmatter_str(), "inherit");
  EXPECT_EQ(PipelinePolicy(PipelinePolicy::MemoOnly).as_frontmatter_str(), "memo_only");
  EXPECT_EQ(PipelinePolicyState::try_from_str("MemoOnly").value().as_str(), "MemoOnly");
}

TEST(NoteRecordsTest, ImportedFileCanonicalisesAndChecksInOrder) {
  auto make = [](std::string title, std::string body, std::string original) {
    return StoredImportedFile::try_new(shared::SourceId::from_string("id"), std::move(title), body,
                                       PipelinePolicy::Normal, std::move(original), kTime, kTime);
  };
  // A body without a final newline gains one. The title keeps its outer spaces, although a title
  // of spaces alone is refused further down.
  EXPECT_EQ(make(" T ", "abc", "/o")->body(), "abc\n");
  EXPECT_EQ(make(" T ", "abc", "/o")->title(), " T ");
  // Only the pair \r\n becomes \n; a lone \r, as in the next case, stays in the body.
  EXPECT_EQ(make("T", "a\r\nb", "/o")->body(), "a\nb\n");
  EXPECT_EQ(make("T", "a\rb", "/o")->body(), "a\rb\n");
  // All three texts are blank here, and the title is the one reported, so it is checked first.
  EXPECT_EQ(make("  ", "", "").error().message(), "imported file title must not be empty");
  // Line breaks and spaces alone count as empty; the added final newline does not rescue such a
  // body.
  EXPECT_EQ(make("T", "\r\n \r\n", "/o").error().message(), "imported file body must not be empty");
  EXPECT_EQ(make("T", "b", " ").error().message(), "imported file original_path must not be empty");
}

TEST(NoteRecordsTest, JournalEntryAndWebSnapshotChecks) {
  auto entry = [](std::string title, std::string body) {
    return StoredJournalEntry::try_new_with_policy_state(shared::SourceId::from_string("id"), std::move(title), body,
                                                         PipelinePolicyState::Inherit, PipelinePolicy::Normal, kTime,
                                                         kTime);
  };
  EXPECT_EQ(entry("T", "b")->body(), "b\n");
  // Title and body are both blank, and the title's error wins.
  EXPECT_EQ(entry(" ", " ").error().message(), "journal entry title must not be empty");
  EXPECT_EQ(entry("T", "\n").error().message(), "journal entry body must not be empty");

  auto web = [](std::string title, std::string body, std::string url) {
    return StoredWebSnapshot::try_new(shared::SourceId::from_string("id"), std::move(title), body,
                                      PipelinePolicy::MemoOnly, std::move(url), kTime, kTime, kTime);
  };
  // The body already ends in a line break, so it is converted and no second newline follows.
  EXPECT_EQ(web("T", "b\r\n", "https://x")->body(), "b\n");
  EXPECT_EQ(web(" ", "", "").error().message(), "web snapshot title must not be empty");
  // Body and url are both blank; the body's error shows that it is checked before the url.
  EXPECT_EQ(web("T", " ", "").error().message(), "web snapshot body must not be empty");
  // A tab counts as blank too.
  EXPECT_EQ(web("T", "b", "\t").error().message(), "web snapshot url must not be empty");
}

}  // namespace
}  // namespace qv::ingest
