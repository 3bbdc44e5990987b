/*
 * Declares plain value types and one abstract port; ResurfaceContext is the type here with a
 * private constructor, so a passage is checked before anything else can hold it. A
 * ResurfaceRelevanceRequest carries the passage and the pack entries to a selector, which answers
 * with raw candidates of an id, a reason and a confidence. ResurfaceCandidate has further fields
 * that a pack entry also carries, such as name, level and tags. CandidateMetadata keeps the exact
 * day count and storage strength beside an entry that holds coarse buckets.
 */
#pragma once

// The values of one resurfacing call: the passage, the metadata the model sees,
// the selector port and the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/domain/concept_score.hpp"
#include "shared/domain/result.hpp"
#include "shared/domain/timestamp.hpp"

namespace qv::resurfacing {

enum class ResurfaceContextKind { Selection, CurrentBlock };
std::string_view as_str(ResurfaceContextKind kind) noexcept;

// The longest passage a call takes: it goes into the prompt whole, beside a
// metadata pack of a fixed token budget.
inline constexpr std::size_t kResurfaceContextByteLimit = 16 * 1024;

// The passage; its text is kept unchanged, is never blank and is at most
// kResurfaceContextByteLimit long.
class ResurfaceContext {
 public:
  // Failure comes back in the Result, so a caller must check it before it has a context to put
  // into a request.
  static shared::Result<ResurfaceContext> try_new(std::string source_id, std::string context_text,
                                                  ResurfaceContextKind kind);

  const std::string& source_id() const noexcept { return source_id_; }
  const std::string& context_text() const noexcept { return context_text_; }
  ResurfaceContextKind kind() const noexcept { return kind_; }

 private:
  ResurfaceContext(std::string source_id, std::string context_text, ResurfaceContextKind kind)
      : source_id_(std::move(source_id)), context_text_(std::move(context_text)), kind_(kind) {}
  std::string source_id_;
  std::string context_text_;
  ResurfaceContextKind kind_;
};

inline constexpr std::uint32_t kResurfaceTokenBudget = 1200;

// It has no default constructor, because ResurfaceContext has none: whoever builds one must supply
// a checked passage first.
struct ResurfaceEvaluationRequest {
  ResurfaceContext context;
  // Validated by the command; the evaluation does not consult them.
  scoring::ImportanceWeights weights;
  double act_r_decay = 0.5;
  std::uint32_t token_budget = kResurfaceTokenBudget;
  shared::Timestamp evaluated_at;
};

enum class StrengthBucket { Empty, Low, Medium, High };
enum class RetrievalStrengthBucket { None, Low, Medium, High };
enum class SurpriseBucket { Low, Medium, High };
enum class LastViewedAtBucket { Never, Old, Stale, Recent };
std::string_view as_str(StrengthBucket bucket) noexcept;
std::string_view as_str(RetrievalStrengthBucket bucket) noexcept;
std::string_view as_str(SurpriseBucket bucket) noexcept;
std::string_view as_str(LastViewedAtBucket bucket) noexcept;

StrengthBucket storage_bucket(double storage_strength) noexcept;
// An absent value is a different input from 0.0, which is why this takes an optional while
// storage_bucket takes a plain number.
RetrievalStrengthBucket retrieval_bucket(std::optional<double> retrieval_strength) noexcept;
LastViewedAtBucket last_viewed_bucket(std::optional<std::int64_t> days_since_view) noexcept;
SurpriseBucket surprise_bucket(std::string_view surprise) noexcept;

struct ResurfaceMetadataPackEntry {
  std::string concept_id;
  std::string name;
  std::string level;
  std::string description;
  std::vector<std::string> tags;
  std::vector<std::string> relationship_hints;
  bool core = false;
  // The four bucket defaults are the lowest step of each scale, so a field left unset understates
  // a concept rather than overstating it.
  SurpriseBucket surprise = SurpriseBucket::Low;
  StrengthBucket storage = StrengthBucket::Empty;
  RetrievalStrengthBucket retrieval = RetrievalStrengthBucket::None;
  LastViewedAtBucket last_viewed = LastViewedAtBucket::Never;
};

// One active concept as the evaluation ranks it.
struct CandidateMetadata {
  // Kept as a number because a bucket drops the order within it: two concepts in the same bucket
  // can still differ in days.
  std::optional<std::int64_t> days_since_last_view;
  ResurfaceMetadataPackEntry entry;
  double storage_strength = 0.0;
};

struct BudgetedMetadataPack {
  std::vector<ResurfaceMetadataPackEntry> entries;
  bool trimmed = false;
};

struct ResurfaceRelevanceRequest {
  std::string context_text;
  ResurfaceContextKind context_kind = ResurfaceContextKind::Selection;
  std::vector<ResurfaceMetadataPackEntry> metadata_pack;
};

// Holds what the model wrote after type checks alone: the id may match no packed entry, and a
// confidence of 1.7 gets this far.
struct RawResurfaceCandidate {
  std::string concept_id;
  std::string reason;
  double confidence = 0.0;
};

struct ResurfaceRelevanceResponse {
  std::vector<RawResurfaceCandidate> candidates;
};

struct ResurfaceSelectionError {
  enum class Kind { ProviderUnavailable, NotConfigured, InvalidResponse, Failed };
  Kind kind;
  std::string message;
};

template <class T>
using SelectionResult = std::expected<T, ResurfaceSelectionError>;

// Asks for a choice among the packed entries.
class ResurfaceRelevanceSelector {
 public:
  virtual ~ResurfaceRelevanceSelector() = default;
  // An empty candidate list is a success, meaning nothing was worth showing; the error side is for
  // a choice that could not be obtained or read.
  virtual SelectionResult<ResurfaceRelevanceResponse> select(const ResurfaceRelevanceRequest& request) = 0;
};

struct ResurfaceCandidate {
  std::string concept_id;
  std::string name;
  std::string level;
  std::string description;
  std::string reason;
  double confidence = 0.0;
  std::vector<std::string> tags;
};

struct ResurfaceResultMetadata {
  bool llm_called = false;
  bool metadata_pack_trimmed = false;
  std::optional<std::string> unavailable_reason;
};

struct ResurfaceResult {
  std::vector<ResurfaceCandidate> candidates;
  ResurfaceResultMetadata metadata;
};

}  // namespace qv::resurfacing
