/*
 * Converts the two policy types to and from text in two vocabularies, the stored one and the one
 * used in note frontmatter. Parsing compares whole strings, case included, and turns unmatched
 * text into an infrastructure error built by one shared helper. The writers emit a single spelling
 * per value, which the parser of the same vocabulary accepts, so a written value reads back as
 * itself.
 */
#include "ingest/domain/pipeline_policy.hpp"

#include <fmt/format.h>

namespace qv::ingest {

namespace {

// Returns the bare unexpected rather than a Result, so the parsers of both types can return it as
// it is.
std::unexpected<shared::DomainError> unknown(std::string_view what, std::string_view text) {
  return std::unexpected(shared::DomainError::infrastructure(fmt::format("unknown {} '{}'", what, text)));
}

// Several spellings are read but as_frontmatter_str writes one: "memo-only" read and written back
// becomes "memo_only".
bool is_memo_only_frontmatter(std::string_view text) {
  return text == "memo_only" || text == "memo-only" || text == "MemoOnly";
}

}  // namespace

shared::Result<PipelinePolicy> PipelinePolicy::try_from_str(std::string_view text) {
  // The stored form is stricter than frontmatter: "normal" fails here.
  if (text == "Normal") return PipelinePolicy::Normal;
  if (text == "MemoOnly") return PipelinePolicy::MemoOnly;
  return unknown("pipeline policy", text);
}

shared::Result<PipelinePolicy> PipelinePolicy::try_from_frontmatter_str(std::string_view text) {
  if (text == "normal" || text == "Normal") return PipelinePolicy::Normal;
  if (is_memo_only_frontmatter(text)) return PipelinePolicy::MemoOnly;
  return unknown("frontmatter pipeline policy", text);
}

std::string_view PipelinePolicy::as_str() const noexcept {
  return value_ == MemoOnly ? "MemoOnly" : "Normal";
}

std::string_view PipelinePolicy::as_frontmatter_str() const noexcept {
  return value_ == MemoOnly ? "memo_only" : "normal";
}

shared::Result<PipelinePolicyState> PipelinePolicyState::try_from_str(std::string_view text) {
  if (text == "Inherit") return PipelinePolicyState::Inherit;
  if (text == "Normal") return PipelinePolicyState::Normal;
  if (text == "MemoOnly") return PipelinePolicyState::MemoOnly;
  return unknown("pipeline policy state", text);
}

shared::Result<PipelinePolicyState> PipelinePolicyState::try_from_frontmatter_str(std::string_view text) {
  if (text == "inherit" || text == "Inherit") return PipelinePolicyState::Inherit;
  if (text == "normal" || text == "Normal") return PipelinePolicyState::Normal;
  if (is_memo_only_frontmatter(text)) return PipelinePolicyState::MemoOnly;
  return unknown("frontmatter pipeline policy state", text);
}

PipelinePolicyState PipelinePolicyState::from_policy(PipelinePolicy policy) noexcept {
  return policy == PipelinePolicy::MemoOnly ? PipelinePolicyState::MemoOnly : PipelinePolicyState::Normal;
}

std::string_view PipelinePolicyState::as_str() const noexcept {
  switch (value_) {
    case Inherit:
      return "Inherit";
    case Normal:
      return "Normal";
    case MemoOnly:
      return "MemoOnly";
  }
  // Reached only if value_ holds none of the enumerators. With no default label, a compiler can
  // still warn about an enumerator the switch leaves out.
  return "Inherit";
}

std::string_view PipelinePolicyState::as_frontmatter_str() const noexcept {
  switch (value_) {
    case Inherit:
      return "inherit";
    case Normal:
      return "normal";
    case MemoOnly:
      return "memo_only";
  }
  return "inherit";
}

}  // namespace qv::ingest
