#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "shared/domain/result.hpp"

namespace qv::shared {

// A concept's identifier: non-empty, only a-z, 0-9 and '-'. It is also the file
// name of the concept's wiki page without ".md".
class ConceptId {
 public:
  static Result<ConceptId> try_new(std::string_view text);

  const std::string& as_str() const noexcept { return value_; }
  friend auto operator<=>(const ConceptId&, const ConceptId&) = default;

 private:
  explicit ConceptId(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// A data source's identifier, taken without checks; new ones are random UUID v4.
class SourceId {
 public:
  static SourceId from_string(std::string_view text) { return SourceId(std::string(text)); }
  static SourceId new_random();

  const std::string& as_str() const noexcept { return value_; }
  friend auto operator<=>(const SourceId&, const SourceId&) = default;

 private:
  explicit SourceId(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// A random version 4 UUID in lowercase hyphenated form, from the OS random source.
std::string new_uuid_v4();
// True for the 36-character hyphenated form of any UUID, either case.
bool is_uuid_text(std::string_view text);

}  // namespace qv::shared

template <>
struct std::hash<qv::shared::ConceptId> {
  size_t operator()(const qv::shared::ConceptId& id) const noexcept { return std::hash<std::string>{}(id.as_str()); }
};
template <>
struct std::hash<qv::shared::SourceId> {
  size_t operator()(const qv::shared::SourceId& id) const noexcept { return std::hash<std::string>{}(id.as_str()); }
};
