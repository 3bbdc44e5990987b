#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture/application/save_url_snapshot.hpp"
#include "capture/application/url_snapshot_preview.hpp"
#include "capture/commands/url_snapshot_commands.hpp"
#include "capture/infrastructure/http_web_page_fetcher.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "ingest/ingest_test_support.hpp"
#include "shared/domain/domain_error.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/domain/write_limits.hpp"
#include "support/loopback_http_server.hpp"
#include "workspace/infrastructure/markdown_web_snapshot_repository.hpp"

namespace qv::capture {
namespace {

namespace fs = std::filesystem;
using ingest::DataSourceType;
using ingest::test_support::record_of;

SaveUrlSnapshotRequestDto dto(std::string title, std::string url = "https://example.org/a",
                              std::string folder = "notes", std::string summary = "Summary") {
  return {std::move(summary), std::move(folder), std::move(title), std::move(url)};
}

class SaveUrlSnapshotTest : public ingest::test_support::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    fs::create_directories(root() / "notes");
    sqlite_.emplace(*database_);
    data_sources_.emplace(*sqlite_);
    snapshots_.emplace(root());
  }

  fs::path root() const { return dir_ / "ws"; }

  shared::Result<std::string> save(const SaveUrlSnapshotRequestDto& request) {
    const auto converted = QV_TRY(save_url_snapshot_request(request));
    return save_url_snapshot(converted, *snapshots_, *data_sources_);
  }
  ingest::DataSourceRecord row(const std::string& id) {
    return sqlite_->find_by_id(shared::SourceId::from_string(id)).value().value();
  }
  std::string body_at(const std::string& path) { return snapshots_->find_by_file_path(path).value().value().body(); }
  // A live snapshot of another source, with its note on disk.
  void other_source_at(const std::string& id, const std::string& path, const std::string& url) {
    const auto at = ingest::test_support::at(1'700'000'000);
    const auto snapshot = ingest::StoredWebSnapshot::try_new(shared::SourceId::from_string(id), "Other", "other\n",
                                                             ingest::PipelinePolicy::Normal, url, at, at, at)
                              .value();
    ASSERT_TRUE(snapshots_->save_at(snapshot, path));
    ASSERT_TRUE(sqlite_->save(ingest::merge_web_snapshot_data_source_record(std::nullopt, snapshot, path).value()));
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root() / "notes")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<ingest::SqliteDataSourceRepository> sqlite_;
  std::optional<ingest::test_support::FailingSaveRepository> data_sources_;
  std::optional<workspace::MarkdownWebSnapshotRepository> snapshots_;
};

TEST(SaveUrlSnapshotRequest, TheFolderIsCheckedFirstThenUrlTitleAndSummary) {
  for (const auto& [folder, normalized] :
       {std::pair{"notes/", "notes"}, std::pair{" notes/Web// ", "notes/Web"}, std::pair{"notes", "notes"}}) {
    auto request = save_url_snapshot_request(dto(" A \n title ", " https://x.test ", folder, " s "));
    ASSERT_TRUE(request.has_value()) << folder;
    EXPECT_EQ(request->target_folder_path, normalized);
    EXPECT_EQ(request->title, "A title");
    EXPECT_EQ(request->url, "https://x.test");
    EXPECT_EQ(request->summary, "s");
  }
  for (const char* folder : {"Notes", "notesx", "other", "", " ../notes"}) {
    auto refused = save_url_snapshot_request(dto("", "", folder, ""));
    ASSERT_FALSE(refused.has_value()) << folder;
    EXPECT_EQ(refused.error().message(), std::string("target folder path must stay inside notes/: '") + folder + "'");
  }
  for (const auto& [request, message] :
       {std::pair{dto("", " ", "notes", ""), "url snapshot url must not be empty"},
        std::pair{dto(" \n ", "https://u", "notes", ""), "url snapshot title must not be empty"},
        std::pair{dto("t", "https://u", "notes", " "), "url snapshot summary must not be empty"},
        std::pair{dto("t", "javascript:alert(1)", "notes", "s"), "url snapshot url must be an http or https address"},
        std::pair{dto("t", "file:///etc/passwd", "notes", "s"), "url snapshot url must be an http or https address"},
        std::pair{dto("t", "data:text/html,x", "notes", "s"), "url snapshot url must be an http or https address"},
        std::pair{dto("t", "https://", "notes", "s"), "url snapshot url must be an http or https address"},
        std::pair{dto("t", "httpx://h", "notes", "s"), "url snapshot url must be an http or https address"}}) {
    auto refused = save_url_snapshot_request(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_validation());
    EXPECT_EQ(refused.error().message(), message);
  }
  EXPECT_TRUE(save_url_snapshot_request(dto("t", " HTTP://Host/x ", "notes", "s")));
}

TEST(SnapshotFileStem, LongAndMultiByteTitlesFitInAFileName) {
  std::string multi_byte;
  for (int i = 0; i < 120; ++i) multi_byte += "\xE3\x81\x82";  // 360 bytes
  for (const std::string& title : {std::string(300, 'x'), multi_byte, "a" + multi_byte}) {
    for (const std::uint64_t candidate : {1ull, 2ull, 123456ull, 18446744073709551615ull}) {
      const std::string name = snapshot_file_stem(title, candidate) + ".md";
      EXPECT_LE(name.size(), 255u) << candidate;
      EXPECT_GT(name.size(), 200u) << candidate;
      EXPECT_TRUE(shared::is_valid_utf8(name)) << candidate;
    }
  }
  EXPECT_EQ(snapshot_file_stem("x\x01y\xC2\x85z\xC2\x9F|w", 3), "x y z w 3");
  EXPECT_EQ(clean_snapshot_file_stem(" notes.md. "), "notes");
  EXPECT_EQ(clean_snapshot_file_stem(" .. notes.md . "), "notes.md");
  EXPECT_EQ(clean_snapshot_file_stem(" . .md"), std::nullopt);
}

// Characters that change how a name reads without showing (bidirectional
// controls, zero-width ones) are dropped, and a name never starts with a blank.
TEST(SnapshotFileStem, InvisibleControlsAreDroppedAndNoNameStartsWithABlank) {
  const std::pair<std::string, std::string> cases[] = {
      {"invoice\u202Etxt.exe", "invoicetxt.exe"},            // right-to-left override
      {"a\u2066b\u2069c", "abc"},                            // isolates
      {"\u200Fname\u200E", "name"},                          // marks
      {"zero\u200Bwidth\u200Djoin\uFEFF", "zerowidthjoin"},  // space, joiner, byte order mark
      {". . Report", "Report"},
      {".\u202E .x. ", "x"},
      {"\u202E", "Untitled"},
  };
  for (const auto& [title, stem] : cases) EXPECT_EQ(snapshot_file_stem(title, 1), stem) << title;
  EXPECT_EQ(clean_snapshot_file_stem(". . x"), "x");
  EXPECT_EQ(clean_snapshot_file_stem("x . ."), "x");
}

TEST_F(SaveUrlSnapshotTest, FileNamesFollowTheTitle) {
  struct Case {
    std::string title;
    std::string file;
    std::string heading;
  };
  std::string long_title(300, 'L');
  int n = 0;
  for (const auto& c : {Case{"a/b: c?", "a b c.md", "# a/b: c?"}, Case{"...", "Untitled.md", "# ..."},
                        Case{"Report.md", "Report.md", "# Report.md"}, Case{"Report.MD", "Report.MD.md", "# Report.MD"},
                        Case{long_title, std::string(252, 'L') + ".md", "# " + long_title}}) {
    auto id = save(dto(c.title, "https://example.org/" + std::to_string(++n)));
    ASSERT_TRUE(id.has_value()) << c.title << ": " << id.error().message();
    EXPECT_EQ(row(*id).file_path, "notes/" + c.file);
    EXPECT_TRUE(body_at("notes/" + c.file).starts_with(c.heading + "\n\n")) << c.title;
  }
  auto nested = save(dto("Deep", "https://example.org/deep", "notes/Web/2024"));
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_EQ(row(*nested).file_path, "notes/Web/2024/Deep.md");
}

TEST_F(SaveUrlSnapshotTest, TheNoteBodyHeadsAndLinksThePage) {
  auto id = save(dto("[x] y\\", "https://e.org/a_(b)\\", "notes", "  The summary.  "));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  const auto saved = row(*id);
  EXPECT_EQ(body_at(*saved.file_path), "# [x] y\\\n\n[\\[x\\] y\\\\](https://e.org/a_\\(b\\)\\\\)\n\nThe summary.\n");
  EXPECT_EQ(saved.url, "https://e.org/a_(b)\\");
  EXPECT_EQ(saved.source_type, DataSourceType::WebSnapshot);
  EXPECT_EQ(saved.pipeline_policy, ingest::PipelinePolicy::Normal);
  EXPECT_TRUE(shared::is_uuid_text(*id));
}

TEST_F(SaveUrlSnapshotTest, TakenNamesGetTheNextNumber) {
  other_source_at("first", "notes/Title.md", "https://other.test/1");
  auto second = save(dto("Title", "https://example.org/2"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(row(*second).file_path, "notes/Title 2.md");

  other_source_at("third", "notes/Busy 2.md", "https://other.test/3");
  other_source_at("fourth", "notes/Busy.md", "https://other.test/4");
  auto busy = save(dto("Busy", "https://example.org/3"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(row(*busy).file_path, "notes/Busy 3.md");

  // A file that no row names is taken too.
  test::write_file(root() / "notes" / "Stray.md", "mine\n");
  auto stray = save(dto("Stray", "https://example.org/4"));
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(row(*stray).file_path, "notes/Stray 2.md");
  EXPECT_EQ(test::read_file(root() / "notes" / "Stray.md"), "mine\n");
  EXPECT_EQ(body_at("notes/Title.md"), "other\n");
}

TEST_F(SaveUrlSnapshotTest, SavingAUrlAgainKeepsItsSourceAndMovesTheNoteAfterTheRow) {
  auto first = save(dto("Title"));
  ASSERT_TRUE(first.has_value());
  const auto created = row(*first);

  auto again = save(dto("Title", "https://example.org/a", "notes", "New summary"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  const auto rewritten = row(*again);
  EXPECT_EQ(rewritten.file_path, "notes/Title.md");
  EXPECT_EQ(rewritten.created_at, created.created_at);
  EXPECT_NE(rewritten.content_hash, created.content_hash);
  EXPECT_TRUE(body_at("notes/Title.md").ends_with("New summary\n"));

  // The policy the user set stays; the old file is still there while the row is written.
  ASSERT_TRUE(sqlite_->save([&] {
    auto memo = rewritten;
    memo.pipeline_policy = ingest::PipelinePolicy::MemoOnly;
    memo.pipeline_policy_state = ingest::PipelinePolicyState::MemoOnly;
    return memo;
  }()));
  bool old_file_at_row_save = false;
  data_sources_->before_save = [&](const ingest::DataSourceRecord&) -> shared::Result<void> {
    old_file_at_row_save = fs::exists(root() / "notes" / "Title.md");
    return {};
  };
  auto moved = save(dto("Renamed", "https://example.org/a", "notes/Web"));
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, *first);
  EXPECT_TRUE(old_file_at_row_save);
  EXPECT_EQ(row(*moved).file_path, "notes/Web/Renamed.md");
  EXPECT_EQ(row(*moved).pipeline_policy, ingest::PipelinePolicy::MemoOnly);
  EXPECT_EQ(snapshots_->find_by_file_path("notes/Web/Renamed.md").value()->pipeline_policy(),
            ingest::PipelinePolicy::MemoOnly);
  EXPECT_FALSE(fs::exists(root() / "notes" / "Title.md"));
}

TEST_F(SaveUrlSnapshotTest, ADeletedSnapshotComesBackUnderItsOldId) {
  auto first = save(dto("Title"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(sqlite_->mark_deleted_by_id(shared::SourceId::from_string(*first), shared::Timestamp::now()));
  auto revived = save(dto("Title"));
  ASSERT_TRUE(revived.has_value()) << revived.error().message();
  EXPECT_EQ(*revived, *first);
  const auto back = row(*revived);
  EXPECT_FALSE(back.deleted_at.has_value());
  // The old file still exists, so its name counts as taken.
  EXPECT_EQ(back.file_path, "notes/Title 2.md");
}

TEST_F(SaveUrlSnapshotTest, AFailedRowSaveUndoesTheNoteWrite) {
  data_sources_->fail_saves = true;
  auto refused = save(dto("Fresh"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "failed to save data source record: x");
  EXPECT_TRUE(notes().empty());

  data_sources_->fail_saves = false;
  auto first = save(dto("Title"));
  ASSERT_TRUE(first.has_value());
  const std::string before = test::read_file(root() / "notes" / "Title.md");
  data_sources_->fail_saves = true;
  EXPECT_FALSE(save(dto("Title", "https://example.org/a", "notes", "Changed")).has_value());
  EXPECT_EQ(test::read_file(root() / "notes" / "Title.md"), before);
  EXPECT_FALSE(save(dto("Moved", "https://example.org/a")).has_value());
  EXPECT_EQ(notes(), std::vector<std::string>{"Title.md"});
  data_sources_->fail_saves = false;

  // Another source claimed the written file meanwhile: it is not touched.
  data_sources_->before_save = [&](const ingest::DataSourceRecord& record) -> shared::Result<void> {
    auto claim = record_of("claimer", DataSourceType::WebSnapshot);
    claim.file_path = record.file_path;
    claim.url = "https://other.test/claim";
    QV_TRY(sqlite_->save(claim));
    return std::unexpected(shared::DomainError::infrastructure("failed to save data source record: late"));
  };
  EXPECT_FALSE(save(dto("Claimed", "https://example.org/b")).has_value());
  EXPECT_TRUE(fs::exists(root() / "notes" / "Claimed.md"));
}

TEST_F(SaveUrlSnapshotTest, AUniqueUrlConflictIsRetriedOnceWithTheOtherSavesSource) {
  int saves = 0;
  data_sources_->before_save = [&](const ingest::DataSourceRecord&) -> shared::Result<void> {
    if (++saves > 1) return {};
    // Another save of the same URL got its row in first.
    other_source_at("winner", "notes/winner.md", "https://example.org/a");
    return std::unexpected(shared::DomainError::infrastructure(
        "failed to save data source record: UNIQUE constraint failed: data_sources.url"));
  };
  auto id = save(dto("Title"));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "winner");
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(row("winner").file_path, "notes/Title.md");
  EXPECT_EQ(notes(), std::vector<std::string>{"Title.md"});

  saves = 0;
  data_sources_->before_save = [&](const ingest::DataSourceRecord&) -> shared::Result<void> {
    ++saves;
    return std::unexpected(shared::DomainError::infrastructure(
        "failed to save data source record: UNIQUE constraint failed: data_sources.url"));
  };
  auto again = save(dto("Other", "https://example.org/c"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(saves, 2);
}

// With no model set up the preview offers the page's own text: 7 of 30 manual
// pages (76 to 261 KB) were then refused by the save. What the preview
// offers, the save takes: the text and a long title within their limits, the
// address without its password; a field past its limit is refused by name.
TEST_F(SaveUrlSnapshotTest, WhatANoModelPreviewOffersIsSaved) {
  std::string text;
  for (int line = 0; text.size() < 90 * 1000; ++line)
    text += "<p>Paragraph " + std::to_string(line) + " of the manual.</p>\n";
  std::string long_title;
  while (long_title.size() < 2000) long_title += "\u00e9t\u00e9 ";
  test::LoopbackHttpServer pages;
  pages.server().Get("/manual", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content("<title>Manual</title>" + text, "text/html");
  });
  pages.server().Get("/long-title", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content("<title>" + long_title + "</title><p>short</p>", "text/html");
  });
  pages.start();
  const auto fetcher = HttpWebPageFetcher::create().value();
  const UrlSnapshotRuntimeOrReason no_model = std::string("auth.claude.missing_credentials");

  const std::string with_password = "http://reader:s3cret@127.0.0.1:" + std::to_string(pages.port()) + "/manual";
  const std::string shown = pages.url("/manual");
  for (const auto& [address, title] :
       {std::pair{with_password, std::string("Manual")}, std::pair{pages.url("/long-title"), std::string()}}) {
    const auto preview = fetch_url_snapshot_preview(address, fetcher, no_model);
    ASSERT_TRUE(preview.has_value()) << preview.error().message();
    EXPECT_LE(preview->title.size(), shared::kTitleByteLimit);
    EXPECT_TRUE(shared::is_valid_utf8(preview->title));
    if (!title.empty()) EXPECT_EQ(preview->title, title);
    const auto id = save(dto(preview->title, preview->url, "notes", preview->summary));
    ASSERT_TRUE(id.has_value()) << address << ": " << id.error().message();
    const auto saved = row(*id);
    EXPECT_EQ(saved.url.value_or("").find("s3cret"), std::string::npos);
    const std::string body = body_at(*saved.file_path);
    EXPECT_EQ(body.find("s3cret"), std::string::npos);
    if (address == with_password) {
      EXPECT_EQ(preview->url, shown);
      EXPECT_EQ(saved.url, shown);
      EXPECT_NE(body.find("Paragraph 0 of the manual.\nParagraph 1"), std::string::npos);
      EXPECT_TRUE(body.ends_with("of the manual.\n"));
      EXPECT_GT(body.size(), 70u * 1000u);
    }
  }

  // The page's text past the limit of a note is cut after a whole line.
  const std::string huge = std::string(shared::kSummaryByteLimit - 3, 'a') + "\nbcdefgh\n";
  class FixedPage final : public WebPageFetcher {
   public:
    explicit FixedPage(std::string body) : body_(std::move(body)) {}
    shared::Result<FetchedWebPage> fetch(std::string_view url) const override {
      return FetchedWebPage::try_new(std::string(url), "Huge", body_, shared::Timestamp::now());
    }

   private:
    std::string body_;
  };
  const auto cut = fetch_url_snapshot_preview("https://example.org/huge", FixedPage(huge), no_model);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->summary, huge.substr(0, shared::kSummaryByteLimit - 3));
  ASSERT_TRUE(save(dto(cut->title, cut->url, "notes", cut->summary)).has_value());

  for (const auto& [request, code] : {
           std::pair{dto("t", "https://example.org/a", "notes", std::string(shared::kSummaryByteLimit + 1, 's')),
                     "validation.url_snapshot_summary.too_long"},
           std::pair{dto(std::string(shared::kTitleByteLimit + 1, 't')), "validation.url_snapshot_title.too_long"},
           std::pair{dto("t", "https://example.org/" + std::string(shared::kUrlByteLimit, 'u')),
                     "validation.url_snapshot_url.too_long"},
       }) {
    const auto refused = save_url_snapshot_request(request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(shared::sanitize_domain_error(refused.error()), code) << refused.error().message();
  }
}

}  // namespace
}  // namespace qv::capture
