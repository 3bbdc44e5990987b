/*
 * Builds checked relationships between two concepts and converts relationship types to and from
 * text. Both factories put the endpoints in order and check the confidence before they construct
 * anything, then tidy the evidence, so new and stored relationships meet the same rules. They
 * differ in the id: one derives it from the ordered endpoints and the type, the other takes the id
 * it is given.
 */
#include "knowledge/domain/concept_relationship.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "shared/domain/unicode.hpp"

namespace qv::knowledge {

namespace {

struct TypeNames {
  ConceptRelationshipType::Value value;
  std::string_view stored;
  std::string_view member;
};

// as_str and display_name index this table with the enumerator's value, so the rows must stay in
// enumerator order and a new type needs its row at the matching place.
constexpr std::array<TypeNames, 6> kTypes{{
    {ConceptRelationshipType::NarrowerThan, "narrower_than", "NarrowerThan"},
    {ConceptRelationshipType::ExampleOf, "example_of", "ExampleOf"},
    {ConceptRelationshipType::SimilarTo, "similar_to", "SimilarTo"},
    {ConceptRelationshipType::RelatedTo, "related_to", "RelatedTo"},
    {ConceptRelationshipType::ContrastsWith, "contrasts_with", "ContrastsWith"},
    {ConceptRelationshipType::DuplicateCandidate, "duplicate_candidate", "DuplicateCandidate"},
}};

using shared::invalid;

// Reads the length from the lead byte alone: 0xE3 gives 3. A stray continuation byte counts as 1,
// so a scan over malformed text still moves forward.
std::size_t utf8_sequence_length(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

bool starts_with_white_space(std::string_view text) {
  return shared::trim_start_white_space(text).size() != text.size();
}

// Splits on white space and joins the pieces with one space; blank evidence is absent.
std::optional<std::string> normalize_evidence(const std::optional<std::string>& evidence) {
  if (!evidence) return std::nullopt;
  std::string out;
  std::string_view rest = shared::trim_start_white_space(*evidence);
  // Here the rest starts with a character that is not white space, so each pass takes at least one
  // character and the loop ends. " a \n b " gives "a", then "b", joined as "a b".
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !starts_with_white_space(rest.substr(end))) {
      // Steps by whole characters so that the white space test does not start in the middle of a
      // multi-byte one.
      end += utf8_sequence_length(static_cast<unsigned char>(rest[end]));
    }
    // A sequence cut short at the end of the text can carry the position past it, and substr would
    // then throw.
    end = std::min(end, rest.size());
    if (!out.empty()) out += ' ';
    out += rest.substr(0, end);
    rest = shared::trim_start_white_space(rest.substr(end));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

struct Endpoints {
  shared::ConceptId from;
  shared::ConceptId to;
};

// Refuses equal ids, and for a symmetric type puts the smaller id first, so that (b, a) and (a, b)
// become the same pair. Other types keep their direction.
shared::Result<Endpoints> order_endpoints(shared::ConceptId from, shared::ConceptId to, ConceptRelationshipType type) {
  if (from.as_str() == to.as_str()) return invalid("concept relationship cannot refer to itself");
  if (type.is_symmetric() && from.as_str() > to.as_str()) std::swap(from, to);
  return Endpoints{std::move(from), std::move(to)};
}

// Confidence is tied to the type: a duplicate candidate must have one from 0 to 1, both ends
// included, and other types must have none.
shared::Result<void> check_confidence(ConceptRelationshipType type, std::optional<double> confidence) {
  if (type != ConceptRelationshipType::DuplicateCandidate) {
    if (confidence) return invalid("confidence is only allowed for duplicate candidate relationships");
    return {};
  }
  if (!confidence) return invalid("duplicate candidate confidence must be present");
  // NaN needs its own test because both range comparisons are false for it.
  if (std::isnan(*confidence) || *confidence < 0.0 || *confidence > 1.0) {
    return invalid("duplicate candidate confidence must be between 0 and 1");
  }
  return {};
}

}  // namespace

// Accepts the stored or the member spelling after trimming, but case must match: "similar_to" and
// "SimilarTo" pass, "SIMILAR_TO" fails.
shared::Result<ConceptRelationshipType> ConceptRelationshipType::try_from_str(std::string_view text) {
  const std::string_view trimmed = shared::trim_white_space(text);
  for (const TypeNames& names : kTypes) {
    if (trimmed == names.stored || trimmed == names.member) return ConceptRelationshipType(names.value);
  }
  return invalid(fmt::format("unknown concept relationship type '{}'", text));
}

std::string_view ConceptRelationshipType::as_str() const noexcept {
  return kTypes[value_].stored;
}

std::string_view ConceptRelationshipType::display_name() const noexcept {
  return kTypes[value_].member;
}

// Trimming serves only the blank check; the id keeps its text unchanged, outer white space
// included.
shared::Result<ConceptRelationshipId> ConceptRelationshipId::try_new(std::string text) {
  if (shared::trim_white_space(text).empty()) return invalid("concept relationship id must not be empty");
  return ConceptRelationshipId(std::move(text));
}

// Checks nothing itself, so callers must pass endpoints already ordered and a confidence already
// checked.
ConceptRelationship::ConceptRelationship(ConceptRelationshipId id, shared::ConceptId from_id, shared::ConceptId to_id,
                                         ConceptRelationshipType relation_type, std::optional<double> confidence,
                                         std::optional<std::string> source_evidence, shared::Timestamp created_at,
                                         shared::Timestamp updated_at)
    : id_(std::move(id)),
      from_id_(std::move(from_id)),
      to_id_(std::move(to_id)),
      relation_type_(relation_type),
      confidence_(confidence),
      source_evidence_(std::move(source_evidence)),
      created_at_(created_at),
      updated_at_(updated_at) {}

shared::Result<ConceptRelationship> ConceptRelationship::try_new(shared::ConceptId from_id, shared::ConceptId to_id,
                                                                 ConceptRelationshipType relation_type,
                                                                 std::optional<double> confidence,
                                                                 std::optional<std::string> source_evidence,
                                                                 shared::Timestamp created_at,
                                                                 shared::Timestamp updated_at) {
  auto endpoints = QV_TRY(order_endpoints(std::move(from_id), std::move(to_id), relation_type));
  QV_TRY(check_confidence(relation_type, confidence));
  // Uses the ordered endpoints, so a symmetric pair gets one id whichever way round it was passed.
  // From "a" to "b" as NarrowerThan gives "a--narrower_than--b".
  auto id = QV_TRY(ConceptRelationshipId::try_new(
      fmt::format("{}--{}--{}", endpoints.from.as_str(), relation_type.as_str(), endpoints.to.as_str())));
  return ConceptRelationship(std::move(id), std::move(endpoints.from), std::move(endpoints.to), relation_type,
                             confidence, normalize_evidence(source_evidence), created_at, updated_at);
}

// Applies the same ordering, confidence and evidence rules as try_new, so a stored row that breaks
// one fails to load, but keeps the given id instead of building it from the endpoints.
shared::Result<ConceptRelationship> ConceptRelationship::from_persisted(
    ConceptRelationshipId id, shared::ConceptId from_id, shared::ConceptId to_id, ConceptRelationshipType relation_type,
    std::optional<double> confidence, std::optional<std::string> source_evidence, shared::Timestamp created_at,
    shared::Timestamp updated_at) {
  auto endpoints = QV_TRY(order_endpoints(std::move(from_id), std::move(to_id), relation_type));
  QV_TRY(check_confidence(relation_type, confidence));
  return ConceptRelationship(std::move(id), std::move(endpoints.from), std::move(endpoints.to), relation_type,
                             confidence, normalize_evidence(source_evidence), created_at, updated_at);
}

}  // namespace qv::knowledge
