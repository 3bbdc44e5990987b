#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::workspace {

// The known sections of SCHEMA.md, in their fixed order.
enum class WorkspaceSchemaSectionKind {
  WorkspaceDescription,
  ConceptExtractionPolicy,
  LevelJudgmentPolicy,
  RelationshipPolicy,
  DuplicateJudgmentPolicy,
  WikiCustomSections,
  DialogueMemoryPolicy,
  RevisionRequestPolicy,
};

inline constexpr std::size_t kWorkspaceSchemaSectionKindCount = 8;
inline constexpr std::array<WorkspaceSchemaSectionKind, kWorkspaceSchemaSectionKindCount>
    kAllWorkspaceSchemaSectionKinds{
        WorkspaceSchemaSectionKind::WorkspaceDescription,    WorkspaceSchemaSectionKind::ConceptExtractionPolicy,
        WorkspaceSchemaSectionKind::LevelJudgmentPolicy,     WorkspaceSchemaSectionKind::RelationshipPolicy,
        WorkspaceSchemaSectionKind::DuplicateJudgmentPolicy, WorkspaceSchemaSectionKind::WikiCustomSections,
        WorkspaceSchemaSectionKind::DialogueMemoryPolicy,    WorkspaceSchemaSectionKind::RevisionRequestPolicy,
    };

std::string_view canonical_heading(WorkspaceSchemaSectionKind kind);
// The kind a heading title selects, after key normalisation.
std::optional<WorkspaceSchemaSectionKind> section_kind_for_title(std::string_view title);
// Keeps letters, digits, kana and CJK ideographs, lower-cased in full:
// "Concept-Extraction Policy:" gives "conceptextractionpolicy".
std::string normalize_schema_key(std::string_view text);

// One extra wiki section the user declared.
struct WorkspaceSchemaCustomSection {
  std::string heading;
  std::vector<std::string> instructions;

  friend bool operator==(const WorkspaceSchemaCustomSection&, const WorkspaceSchemaCustomSection&) = default;
};

class WorkspaceSchemaSections;

// Collects the sections while a schema text is parsed.
class WorkspaceSchemaSectionsBuilder {
 public:
  // Stores one finished section: its lines joined and trimmed; nothing without a kind.
  void push_section(std::optional<WorkspaceSchemaSectionKind> kind, const std::vector<std::string_view>& lines);
  bool has_section(WorkspaceSchemaSectionKind kind) const {
    return bodies_[static_cast<std::size_t>(kind)].has_value();
  }
  WorkspaceSchemaSections build() &&;

 private:
  std::vector<WorkspaceSchemaCustomSection> custom_sections_;
  std::array<std::optional<std::string>, kWorkspaceSchemaSectionKindCount> bodies_;
};

// The known sections of one schema text: a body per kind that appeared (possibly
// empty) and the custom wiki sections declared under "Wiki custom sections".
class WorkspaceSchemaSections {
 public:
  // Never fails: unknown sections, stray text, unclosed fences and malformed
  // bullets are ignored; a repeated known section keeps its first body.
  static WorkspaceSchemaSections parse(std::string_view text);

  const std::optional<std::string>& section_body(WorkspaceSchemaSectionKind kind) const {
    return bodies_[static_cast<std::size_t>(kind)];
  }
  const std::vector<WorkspaceSchemaCustomSection>& custom_sections() const noexcept { return custom_sections_; }

 private:
  friend class WorkspaceSchemaSectionsBuilder;
  std::vector<WorkspaceSchemaCustomSection> custom_sections_;
  std::array<std::optional<std::string>, kWorkspaceSchemaSectionKindCount> bodies_;
};

// The custom wiki sections declared by a "Wiki custom sections" body.
std::vector<WorkspaceSchemaCustomSection> parse_custom_sections(std::string_view body);

// Every "\r\n" becomes "\n" and the text ends with one "\n".
std::string normalize_schema_body(std::string_view body);

}  // namespace qv::workspace
