#pragma once

#include <cstdint>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::ingest {

// The effective policy of a source: only Normal sources are ever extracted.
// Stored in the database as "Normal"/"MemoOnly", in note frontmatter as
// "normal"/"memo_only".
class PipelinePolicy {
 public:
  enum Value : std::uint8_t { Normal, MemoOnly };

  constexpr PipelinePolicy(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design

  // Exactly "Normal" or "MemoOnly"; else Infrastructure "unknown pipeline policy '{}'".
  static shared::Result<PipelinePolicy> try_from_str(std::string_view text);
  // Exactly "normal", "Normal", "memo_only", "memo-only" or "MemoOnly", untrimmed;
  // else Infrastructure "unknown frontmatter pipeline policy '{}'".
  static shared::Result<PipelinePolicy> try_from_frontmatter_str(std::string_view text);

  std::string_view as_str() const noexcept;
  std::string_view as_frontmatter_str() const noexcept;
  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: lets a switch name the cases

 private:
  Value value_;
};

// The policy a note declares; Inherit takes the policy of the nearest folder
// that has one. Stored as "Inherit"/"Normal"/"MemoOnly", in frontmatter as
// "inherit"/"normal"/"memo_only".
class PipelinePolicyState {
 public:
  enum Value : std::uint8_t { Inherit, Normal, MemoOnly };

  constexpr PipelinePolicyState(Value value) noexcept : value_(value) {}  // NOLINT: implicit by design

  // Exactly "Inherit", "Normal" or "MemoOnly"; else Infrastructure "unknown pipeline policy state '{}'".
  static shared::Result<PipelinePolicyState> try_from_str(std::string_view text);
  // Exactly "inherit", "Inherit", "normal", "Normal", "memo_only", "memo-only" or
  // "MemoOnly"; else Infrastructure "unknown frontmatter pipeline policy state '{}'".
  static shared::Result<PipelinePolicyState> try_from_frontmatter_str(std::string_view text);
  // The declared state that fixes exactly this policy (never Inherit).
  static PipelinePolicyState from_policy(PipelinePolicy policy) noexcept;

  std::string_view as_str() const noexcept;
  std::string_view as_frontmatter_str() const noexcept;
  constexpr Value value() const noexcept { return value_; }
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: lets a switch name the cases

 private:
  Value value_;
};

}  // namespace qv::ingest
