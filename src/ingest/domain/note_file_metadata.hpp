#pragma once

#include <cstdint>
#include <string>

namespace qv::ingest {

// What a write of an imported-file or web-snapshot note produced: the
// workspace-relative path written, and the SHA-256 and character count of the
// note body alone (the frontmatter is not part of a source's content).
struct NoteFileMetadata {
  std::string file_path;
  std::string content_hash;
  std::int64_t char_count = 0;

  friend bool operator==(const NoteFileMetadata&, const NoteFileMetadata&) = default;
};

}  // namespace qv::ingest
