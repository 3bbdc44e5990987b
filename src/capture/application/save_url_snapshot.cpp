/*
 * Saves the note of a URL and its data source row so that both exist or neither does.
 * save_url_snapshot runs save_once, which looks up the URL's row, builds the snapshot, writes it
 * to the first free file name and then saves the row. The note has to be written before the row,
 * so a failed row save goes through undo_write to put the files back. When the note moves to a new
 * name, the old file is deleted only after the row is saved. The remaining functions turn a title
 * into a file name and a request into note text.
 */
#include "capture/application/save_url_snapshot.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "capture/application/url_snapshot_preview.hpp"
#include "capture/domain/web_page_text.hpp"
#include "ingest/domain/data_source_merge.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/file_name_limits.hpp"
#include "shared/domain/unicode.hpp"

namespace qv::capture {
namespace {

using shared::DomainError;
using shared::Result;

constexpr std::string_view kExtension = ".md";

// Dots only, in one pass per end: "..a ." gives "a " with its blank kept. The result is a view
// into `text`, so it lives no longer than that text.
std::string_view trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Blanks and dots off both ends, until neither is left there (". x ." gives "x").
std::string_view trim_dots_and_blanks(std::string_view text) {
  for (;;) {
    // Taking off blanks can expose a dot and taking off dots can expose a blank, hence the loop.
    // Both steps only shorten the text, so an equal size means nothing was removed, and each
    // further turn drops at least one byte.
    const std::string_view trimmed = shared::trim_white_space(text);
    std::string_view undotted = trimmed;
    while (!undotted.empty() && undotted.front() == '.') undotted.remove_prefix(1);
    while (!undotted.empty() && undotted.back() == '.') undotted.remove_suffix(1);
    if (undotted.size() == text.size()) return text;
    text = undotted;
  }
}

// The byte length of a character that a file name should not hold (white
// space, a control character, or one of / \ : * ? " < > |) at `at`, or 0.
std::size_t unwanted_in_file_name(std::string_view text, std::size_t at) {
  // `at` must be inside the text, since the byte there is read without a check. White space comes
  // first because it may be several bytes long, and the caller has to skip all of them to stay on
  // a character boundary.
  if (const std::size_t blank = white_space_length_at(text, at); blank > 0) return blank;
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x20 || byte == 0x7F) return 1;
  if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(byte)) != std::string_view::npos) return 1;
  // U+0080 to U+009F.
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// The specials are ASCII, so going byte by byte cannot split a UTF-8 character. Callers include
// the backslash among them, or one already in the text would pair with the one added here: "a]b"
// becomes "a\]b".
std::string escape(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (specials.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Recognized by the message text alone, so the wording of the row save's error matters here. A
// uniqueness failure on another column does not match and is not retried.
bool is_unique_url_conflict(const DomainError& error) {
  return error.is_infrastructure() && error.message().find("UNIQUE") != std::string::npos &&
         error.message().find("data_sources.url") != std::string::npos;
}

// A path without a row counts as not claimed, and so does one held by `id` itself.
bool other_source(const std::optional<ingest::DataSourceRecord>& row, const shared::SourceId& id) {
  return row && row->source_id != id;
}

struct Repositories {
  const ingest::WebSnapshotRepository& snapshots;
  const ingest::DataSourceRepository& data_sources;
};

// Puts the files back as they were before the write at `written`: a file that
// another source claims is left alone, a note written to a new path is
// removed, a note rewritten in place gets its previous content back.
Result<void> undo_write(const std::string& written, const std::optional<std::string>& current,
                        const std::optional<ingest::StoredWebSnapshot>& previous, const shared::SourceId& id,
                        const Repositories& repos) {
  if (other_source(QV_TRY(repos.data_sources.find_by_file_path(written)), id)) return {};
  // Without a current path, or with a different one, the write made a new file, so removing it is
  // the whole undo.
  if (!current || *current != written) return repos.snapshots.delete_at(written);
  if (previous) QV_TRY(repos.snapshots.replace_at(*previous, written, written));
  return {};
}

Result<std::string> save_once(const SaveUrlSnapshotRequest& request, shared::Timestamp now, const Repositories& repos) {
  // The row found by URL decides identity: its id, creation time and pipeline policy carry over
  // even when it is no longer live. Up to the loop below nothing is written, so an error there
  // needs no undo.
  const auto existing = QV_TRY(repos.data_sources.find_by_url(ingest::DataSourceType::WebSnapshot, request.url));
  const shared::SourceId id = existing ? existing->source_id : shared::SourceId::new_random();
  const shared::Timestamp created_at = existing ? existing->created_at : now;
  const ingest::PipelinePolicy policy =
      existing ? existing->pipeline_policy : ingest::PipelinePolicy(ingest::PipelinePolicy::Normal);

  // Set only when the row is live and the lookup by its path gives this same source. Otherwise the
  // note is written as a new file, and a file that now belongs to another source is not
  // overwritten or deleted.
  std::optional<std::string> current;
  if (existing && existing->is_live() && existing->file_path) {
    const auto holder = QV_TRY(repos.data_sources.find_by_file_path(*existing->file_path));
    if (holder && holder->source_id == id) current = existing->file_path;
  }
  // Read before the write, as a rewrite in place replaces the content that undo_write would need.
  std::optional<ingest::StoredWebSnapshot> previous;
  if (current) previous = QV_TRY(repos.snapshots.find_by_file_path(*current));

  const std::string heading = normalize_title_text(request.title).value_or("Untitled");
  const auto snapshot = QV_TRY(
      ingest::StoredWebSnapshot::try_new(id, request.title, snapshot_note_body(heading, request.url, request.summary),
                                         policy, request.url, now, created_at, now));
  const std::string folder = QV_TRY(normalize_target_folder_path(request.target_folder_path));

  std::optional<std::string> written;
  // Candidate 1 is the plain name, then come "Title 2.md", "Title 3.md" and so on. A name is free
  // when no other source's row claims it and it is either this source's current path or has no
  // file yet. Saving the same title again therefore stays in place instead of moving to "Title
  // 2.md".
  for (std::uint64_t candidate = 1;; ++candidate) {
    const std::string path =
        fmt::format("{}/{}{}", folder, snapshot_file_stem(snapshot.title(), candidate), kExtension);
    bool free = false;
    if (!other_source(QV_TRY(repos.data_sources.find_by_file_path(path)), id)) {
      free = path == current || !QV_TRY(repos.snapshots.file_exists(path));
    }
    if (free) {
      auto write =
          current ? repos.snapshots.replace_at(snapshot, path, *current) : repos.snapshots.save_at(snapshot, path);
      if (write) {
        written = path;
        break;
      }
      // A file that appeared since the check: the next name is tried.
      if (!write.error().is_validation() || !QV_TRY(repos.snapshots.file_exists(path))) {
        return std::unexpected(std::move(write).error());
      }
    }
    if (candidate == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(DomainError::validation("web snapshot file name collision suffix overflowed"));
    }
  }

  // A row that cannot be built or saved leaves the files as they were.
  auto saved = [&]() -> Result<void> {
    const auto record = QV_TRY(ingest::merge_web_snapshot_data_source_record(existing, snapshot, *written));
    return repos.data_sources.save(record);
  }();
  if (!saved) {
    // If the undo fails as well, its error is returned in place of the save's.
    QV_TRY(undo_write(*written, current, previous, id, repos));
    return std::unexpected(std::move(saved).error());
  }
  // Reached only with the row saved, so the old file is no longer the one it names. A failure here
  // is returned although the new note and row stay.
  if (current && *current != *written && !other_source(QV_TRY(repos.data_sources.find_by_file_path(*current)), id)) {
    QV_TRY(repos.snapshots.delete_at(*current));
  }
  return id.as_str();
}

}  // namespace

Result<std::string> normalize_target_folder_path(std::string_view path) {
  std::string_view normalized = shared::trim_white_space(path);
  while (!normalized.empty() && normalized.back() == '/') normalized.remove_suffix(1);
  // The slash in the prefix keeps out siblings such as "notesold". " notes/a// " gives "notes/a",
  // and "notes/" gives "notes".
  if (normalized == "notes" || normalized.starts_with("notes/")) return std::string(normalized);
  return std::unexpected(
      DomainError::validation(fmt::format("target folder path must stay inside notes/: '{}'", path)));
}

std::optional<std::string> clean_snapshot_file_stem(std::string_view text) {
  // The outer dots go first so that the extension is found behind them: " .Plan.md. " becomes
  // "Plan.md" and then "Plan".
  std::string_view stem = trim_dots(shared::trim_white_space(text));
  if (stem.ends_with(kExtension)) stem.remove_suffix(kExtension.size());
  // A name never begins or ends with a blank or a dot.
  stem = trim_dots_and_blanks(stem);
  if (stem.empty()) return std::nullopt;
  return std::string(stem);
}

std::string snapshot_file_stem(std::string_view title, std::uint64_t candidate) {
  const std::string suffix = candidate == 1 ? std::string() : fmt::format(" {}", candidate);
  const std::string words = normalize_title_text(title).value_or("");
  std::string replaced;
  replaced.reserve(words.size());
  for (std::size_t at = 0; at < words.size();) {
    // Format controls are dropped: a bidirectional override can make a name
    // read as another ("txt.exe" shown as "exe.txt").
    if (const std::size_t invisible = shared::format_control_length_at(words, at); invisible > 0) {
      at += invisible;
      continue;
    }
    if (const std::size_t unwanted = unwanted_in_file_name(words, at); unwanted > 0) {
      // A run of unwanted characters leaves a single blank: "a/: b" becomes "a b".
      if (replaced.empty() || replaced.back() != ' ') replaced.push_back(' ');
      at += unwanted;
      continue;
    }
    replaced.push_back(words[at]);
    ++at;
  }
  auto stem = clean_snapshot_file_stem(replaced);
  if (stem) {
    // With a limit of 255 bytes, candidate 2 leaves 255 - 3 - 2 = 250 bytes for the stem. The cut
    // may end on a blank or a dot, so the shortened stem is cleaned again.
    const std::size_t budget = shared::kMaxFileNameBytes - kExtension.size() - suffix.size();
    if (stem->size() > budget) stem = clean_snapshot_file_stem(shared::utf8_prefix_within(*stem, budget));
  }
  return stem.value_or("Untitled") + suffix;
}

std::string snapshot_note_body(std::string_view heading_title, std::string_view url, std::string_view summary) {
  // The heading line takes the title as it is; only the link text and the link target are escaped,
  // each for the brackets that would close it early.
  return fmt::format("# {}\n\n[{}]({})\n\n{}", heading_title, escape(heading_title, "[]\\"), escape(url, "()\\"),
                     shared::trim_white_space(summary));
}

Result<std::string> save_url_snapshot(const SaveUrlSnapshotRequest& request,
                                      const ingest::WebSnapshotRepository& snapshots,
                                      const ingest::DataSourceRepository& data_sources) {
  // Both attempts share one time. The failed first attempt has already undone its note before the
  // second begins, and a second conflict is returned to the caller.
  const auto now = shared::system_clock().now();
  const Repositories repos{snapshots, data_sources};
  auto saved = save_once(request, now, repos);
  // Another save created the row for this URL first: once more, now finding it.
  if (!saved && is_unique_url_conflict(saved.error())) saved = save_once(request, now, repos);
  return saved;
}

}  // namespace qv::capture
