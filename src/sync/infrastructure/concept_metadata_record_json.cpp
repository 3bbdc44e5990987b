/*
 * Writes a concept record as a JSON object and reads it back, checking every field it takes.
 * Reading goes through one template for both nlohmann JSON kinds: RecordReader fetches and checks
 * single members, and read_record calls it field by field and builds the record only when all of
 * them passed. The first failing field ends the read, and its error names the field, so the order
 * of the reads decides which of several problems is reported.
 */
#include "sync/infrastructure/concept_metadata_record_json.hpp"

#include <fmt/format.h>

namespace qv::sync {

namespace {

using knowledge::ConceptLevel;
using knowledge::ConceptMetadataRecord;
using shared::DomainError;
using shared::Result;

constexpr std::string_view kKind = "struct ConceptMetadataRecord";

// Looks up and checks the members of one JSON object. It keeps a reference and hands out pointers
// into that object, so the object must outlive the reader and stay unchanged while those pointers
// are in use.
template <class Json>
class RecordReader {
 public:
  explicit RecordReader(const Json& object) : object_(object) {}

  // Asks only that the key is there. A null passes here and is refused by the type check that
  // follows, so it is reported as a wrong type and not as a missing field.
  Result<const Json*> required(std::string_view key) const {
    const auto found = object_.find(key);
    if (found == object_.end()) return shared::broken(fmt::format("missing field `{}` of {}", key, kKind));
    return &*found;
  }
  // Nothing for a missing key or null.
  const Json* optional(std::string_view key) const {
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
  }

  // Static, and given the value instead of looking it up, so that it also serves array elements,
  // which have no key of their own; the key is then used just for the error text.
  static Result<std::string> string(const Json& value, std::string_view key) {
    if (!value.is_string()) return wrong_type(value, key, "a string");
    return value.template get<std::string>();
  }
  Result<std::string> required_string(std::string_view key) const {
    const Json* value = QV_TRY(required(key));
    return string(*value, key);
  }
  // Absent and null both give none, but a value of another type is still an error: null reads as
  // none, while 5 is refused.
  Result<std::optional<std::string>> optional_string(std::string_view key) const {
    const Json* value = optional(key);
    if (value == nullptr) return std::optional<std::string>{};
    return std::optional<std::string>{QV_TRY(string(*value, key))};
  }
  // The parser's own message is wrapped with the field name, since by itself it could not tell
  // which of the record's times was bad.
  static Result<shared::Timestamp> time(const Json& value, std::string_view key) {
    const std::string text = QV_TRY(string(value, key));
    auto parsed = shared::Timestamp::parse_rfc3339(text);
    if (!parsed) {
      return shared::broken(
          fmt::format("invalid value for field `{}` of {}: {}", key, kKind, parsed.error().message()));
    }
    return *parsed;
  }
  Result<shared::Timestamp> required_time(std::string_view key) const {
    const Json* value = QV_TRY(required(key));
    return time(*value, key);
  }
  Result<std::optional<shared::Timestamp>> optional_time(std::string_view key) const {
    const Json* value = optional(key);
    if (value == nullptr) return std::optional<shared::Timestamp>{};
    return std::optional<shared::Timestamp>{QV_TRY(time(*value, key))};
  }

  // Returns a bare std::unexpected, which converts to a Result of whatever type the caller
  // returns.
  static std::unexpected<DomainError> wrong_type(const Json& value, std::string_view key, std::string_view expected) {
    return shared::broken(
        fmt::format("invalid type {} for field `{}` of {}, expected {}", value.type_name(), key, kKind, expected));
  }

 private:
  const Json& object_;
};

template <class Json>
Result<ConceptMetadataRecord> read_record(const Json& value) {
  if (!value.is_object()) {
    return shared::broken(fmt::format("invalid type {}, expected {}", value.type_name(), kKind));
  }
  const RecordReader<Json> reader(value);

  const std::string id_text = QV_TRY(reader.required_string("concept_id"));
  auto concept_id = shared::ConceptId::try_new(id_text);
  if (!concept_id) {
    return shared::broken(
        fmt::format("invalid value for field `concept_id` of {}: {}", kKind, concept_id.error().message()));
  }
  std::string name = QV_TRY(reader.required_string("name"));
  const std::string level_text = QV_TRY(reader.required_string("level"));
  std::optional<ConceptLevel> level;
  // The comparison is exact, so "Idea" is taken while "idea" matches no candidate, leaves level
  // empty and is refused below.
  for (ConceptLevel candidate : {ConceptLevel::Theme, ConceptLevel::Idea, ConceptLevel::Example}) {
    if (level_text == candidate.as_str()) level = candidate;
  }
  if (!level) {
    return shared::broken(
        fmt::format("unknown variant `{}` for field `level` of {}, expected one of `Theme`, `Idea`, "
                    "`Example`",
                    level_text, kKind));
  }
  std::optional<std::string> description = QV_TRY(reader.optional_string("description"));

  // The key must be there even for a concept without tags, which is stored as an empty array. One
  // element that is not a string makes the whole record unreadable.
  const Json* tags_value = QV_TRY(reader.required("tags"));
  if (!tags_value->is_array()) return RecordReader<Json>::wrong_type(*tags_value, "tags", "an array of strings");
  std::vector<std::string> tags;
  tags.reserve(tags_value->size());
  for (const Json& tag : *tags_value) tags.push_back(QV_TRY(RecordReader<Json>::string(tag, "tags")));

  std::string surprise = QV_TRY(reader.required_string("surprise"));
  const Json* overridden = QV_TRY(reader.required("surprise_overridden"));
  if (!overridden->is_boolean()) return RecordReader<Json>::wrong_type(*overridden, "surprise_overridden", "a boolean");
  const shared::Timestamp created_at = QV_TRY(reader.required_time("created_at"));
  const shared::Timestamp updated_at = QV_TRY(reader.required_time("updated_at"));
  const std::optional<shared::Timestamp> deleted_at = QV_TRY(reader.optional_time("deleted_at"));

  // The values are positional, in the record's field order. created_at and updated_at have the
  // same type, so swapping them would still compile.
  return ConceptMetadataRecord{std::move(*concept_id),
                               std::move(name),
                               *level,
                               std::move(description),
                               std::move(tags),
                               std::move(surprise),
                               overridden->template get<bool>(),
                               created_at,
                               updated_at,
                               deleted_at};
}

}  // namespace

nlohmann::ordered_json concept_metadata_record_to_json(const ConceptMetadataRecord& record) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["concept_id"] = record.concept_id.as_str();
  object["name"] = record.name;
  object["level"] = std::string(record.level.as_str());
  // None is written as null, so the key is present in every object; optional_string reads that
  // null back as none. deleted_at works the same way.
  object["description"] = record.description ? nlohmann::ordered_json(*record.description) : nullptr;
  object["tags"] = record.tags;
  object["surprise"] = record.surprise;
  object["surprise_overridden"] = record.surprise_overridden;
  object["created_at"] = record.created_at.to_json_string();
  object["updated_at"] = record.updated_at.to_json_string();
  object["deleted_at"] = record.deleted_at ? nlohmann::ordered_json(record.deleted_at->to_json_string()) : nullptr;
  return object;
}

Result<ConceptMetadataRecord> concept_metadata_record_from_json(const nlohmann::ordered_json& value) {
  return read_record(value);
}

Result<ConceptMetadataRecord> concept_metadata_record_from_json(const nlohmann::json& value) {
  return read_record(value);
}

}  // namespace qv::sync
