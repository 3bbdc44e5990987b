#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ingest/domain/port.hpp"
#include "ingest/domain/web_snapshot_repository.hpp"
#include "shared/domain/result.hpp"

namespace qv::capture {

// What the user chose to save: URL and summary trimmed, title normalized,
// folder "notes" or a path below it.
struct SaveUrlSnapshotRequest {
  std::string url;
  std::string title;
  std::string summary;
  std::string target_folder_path;
};

// The path trimmed, trailing "/" removed; it must be "notes" or begin with
// "notes/" (exact letters), else "target folder path must stay inside notes/: '{}'"
// quoting the path as given.
shared::Result<std::string> normalize_target_folder_path(std::string_view path);

// Blanks, then dots, trimmed from both ends, a final ".md" removed, and the
// same trimming again; none when nothing is left.
std::optional<std::string> clean_snapshot_file_stem(std::string_view text);

// The file name stem for a title and candidate number: characters a file name
// should not hold become blanks, the result cleaned and cut so that stem,
// suffix (" 2", " 3", …) and ".md" stay within 255 bytes; "Untitled" when
// nothing is left.
std::string snapshot_file_stem(std::string_view title, std::uint64_t candidate);

// "# {title}\n\n[{title}]({url})\n\n{summary}" with the link text's brackets and
// the link target's parentheses (and their backslashes) escaped.
std::string snapshot_note_body(std::string_view heading_title, std::string_view url, std::string_view summary);

// Writes the snapshot note of the request's URL and its WebSnapshot row: a URL
// seen before keeps its source (a deleted one comes back), its note is
// rewritten in place or moved to the new name, and a failed row save undoes
// the note write. The source id.
shared::Result<std::string> save_url_snapshot(const SaveUrlSnapshotRequest& request,
                                              const ingest::WebSnapshotRepository& snapshots,
                                              const ingest::DataSourceRepository& data_sources);

}  // namespace qv::capture
