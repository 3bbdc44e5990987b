/*
 * Turns one JSON envelope of the `claude` tool into an answer with its token usage, or into a
 * provider error. parse_structured_result checks the envelope, takes the answer body and adds the
 * usage; the read functions then hand that body to the shared reader, which builds the record for
 * the task. The error detail and the usage have functions of their own, which the provider's
 * streaming code also calls on its result lines. No state is kept between calls.
 */
#include "llm/infrastructure/claude_code_cli_answers.hpp"

#include <limits>

#include <fmt/format.h>

#include "shared/infrastructure/strict_json.hpp"

namespace qv::llm::claude_code_cli_provider {

using nlohmann::json;

namespace {

// The tool's answers name no task when a list of objects is missing.
constexpr StructuredAnswerReader kReader{LlmProviderKind::ClaudeCodeCli,
                                         StructuredAnswerReader::ObjectListWording::KeyOnly};

LlmProviderError invalid(std::string message) {
  return kReader.invalid(std::move(message));
}

// A count that is absent, negative, fractional or not a number reads as 0, so odd usage data does
// not fail an answer. The unsigned test comes first because is_number_integer also holds for
// unsigned values, and a count above the int64 range would come out of the signed branch wrong.
std::uint64_t count_member(const json& usage, const char* key) {
  const json* value = json_member(usage, key);
  if (!value) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
  }
  return 0;
}

// Caps before the cast, which would otherwise keep the low 32 bits: 4294967296 becomes 4294967295,
// not 0.
std::uint32_t clamp32(std::uint64_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

// The test subtracts instead of adding, because a + b would already have wrapped round before it
// could be compared.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

LlmResult<StructuredOutcome> parse_structured_result(LlmTask task, const json& payload) {
  const json* type = json_member(payload, "type");
  if (!type || !type->is_string() || type->get_ref<const std::string&>() != "result") {
    return std::unexpected(invalid(fmt::format("expected result envelope for task `{}`", variant_name(task))));
  }
  const json* is_error = json_member(payload, "is_error");
  // A failed run is reported before a body is looked for, so a missing body cannot hide its
  // detail. An `is_error` that is absent or not a boolean counts as success.
  if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
    return std::unexpected(
        LlmProviderError::execution_failed(LlmProviderKind::ClaudeCodeCli, error_detail_from_payload(payload)));
  }
  StructuredOutcome outcome;
  if (const json* structured = json_member(payload, "structured_output")) {
    if (!structured->is_object() && !structured->is_array()) {
      return std::unexpected(invalid(
          fmt::format("field `structured_output` must be an object or array for task `{}`", variant_name(task))));
    }
    outcome.answer = *structured;
  } else if (const json* result = json_member(payload, "result")) {
    outcome.answer = QV_TRY(parse_json_from_result_value(*result, task));
  } else {
    return std::unexpected(invalid(fmt::format("missing result body for task `{}`", variant_name(task))));
  }
  outcome.usage = usage_from_payload(payload);
  return outcome;
}

LlmResult<json> parse_json_from_result_value(const json& value, LlmTask task) {
  if (value.is_object() || value.is_array()) return value;
  if (!value.is_string()) {
    return std::unexpected(invalid(fmt::format("unexpected result type for task `{}`", variant_name(task))));
  }
  auto parsed = shared::parse_json_strict(strip_json_fence(value.get_ref<const std::string&>()));
  if (!parsed) {
    return std::unexpected(invalid(
        fmt::format("failed to parse structured result for task `{}`: {}", variant_name(task), parsed.error())));
  }
  return std::move(*parsed);
}

std::string error_detail_from_payload(const json& payload) {
  if (const json* errors = json_member(payload, "errors"); errors && errors->is_array()) {
    std::string joined;
    // Entries that are not strings are skipped: ["a", 3, "b"] gives "a; b". A list without a
    // string falls through to the subtype.
    bool any = false;
    for (const auto& item : *errors) {
      if (!item.is_string()) continue;
      if (any) joined += "; ";
      joined += item.get<std::string>();
      any = true;
    }
    if (any) return joined;
  }
  if (const json* subtype = json_member(payload, "subtype"); subtype && subtype->is_string()) {
    return fmt::format("claude code returned subtype `{}`", subtype->get<std::string>());
  }
  return "claude code returned an unknown execution error";
}

std::optional<LlmUsage> usage_from_payload(const json& payload) {
  const json* usage = json_member(payload, "usage");
  if (!usage) return std::nullopt;
  const auto input = count_member(*usage, "input_tokens");
  const auto output = count_member(*usage, "output_tokens");
  const auto cache_creation = count_member(*usage, "cache_creation_input_tokens");
  const auto cache_read = count_member(*usage, "cache_read_input_tokens");
  // With input 10, cache creation 5, cache read 100 and output 20 the record holds 115, 20 and
  // 135. The sums are made in 64 bits and clamped last, so the total is not built from parts
  // already cut.
  const auto all_input = saturating_add(saturating_add(input, cache_creation), cache_read);
  return LlmUsage{clamp32(all_input), clamp32(output), clamp32(saturating_add(all_input, output))};
}

LlmResult<ExtractConceptsResponse> read_extract_answer(const json& answer) {
  return kReader.extract_answer(answer);
}

LlmResult<SummarizeTextResponse> read_summarize_answer(const json& answer) {
  return kReader.summarize_answer(answer);
}

LlmResult<RespondResponse> read_respond_answer(const json& answer, std::optional<LlmUsage> usage) {
  return kReader.respond_answer(answer, usage);
}

// Runs the full read and drops the record, so the check accepts exactly what the reader accepts.
LlmResult<void> validate_respond_structured_payload(const json& answer) {
  QV_TRY(read_respond_answer(answer, std::nullopt));
  return {};
}

}  // namespace qv::llm::claude_code_cli_provider
