#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/domain/stored_concept_wiki.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/result.hpp"

namespace qv::knowledge {

// What a page save wrote: the workspace-relative path ("wiki/{id}.md"), the
// SHA-256 of the whole file text (frontmatter included) and its character count.
struct ConceptWikiFileMetadata {
  std::string file_path;
  std::string content_hash;
  std::int64_t char_count = 0;

  friend bool operator==(const ConceptWikiFileMetadata&, const ConceptWikiFileMetadata&) = default;
};

// The concept wiki pages of one workspace. A read that finds no file answers
// nothing; deleting a missing page succeeds. Writers hold the workspace
// mutation lock inside save and delete_by_id, so callers must not hold it.
class ConceptWikiRepository {
 public:
  virtual ~ConceptWikiRepository() = default;

  virtual shared::Result<ConceptWikiFileMetadata> save(const StoredConceptWiki& page) const = 0;
  virtual shared::Result<void> delete_by_id(const shared::ConceptId& id) const = 0;
  virtual shared::Result<std::optional<StoredConceptWiki>> find_by_id(const shared::ConceptId& id) const = 0;
  virtual shared::Result<std::optional<StoredConceptWiki>> find_by_file_path(std::string_view file_path) const = 0;
  // Pages that match the query, best first, at most limit of them.
  virtual shared::Result<std::vector<StoredConceptWiki>> search(std::string_view query, std::size_t limit) const = 0;
};

}  // namespace qv::knowledge
