/*
 * Turns stream events into JSON text and puts them on the call's channel, one message per event.
 * The sender builds the event's JSON, dumps it to text and passes it on; a failure in either of
 * the last two steps comes back as a stream transport error. The usage helpers write the three
 * token counts and read them back, and the reader yields nothing unless all three are valid.
 */
#include "llm/infrastructure/ipc_llm_stream_channel.hpp"

#include <limits>

namespace qv::llm {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json llm_usage_json(const LlmUsage& usage) {
  return ordered_json{
      {"inputTokens", usage.input_tokens}, {"outputTokens", usage.output_tokens}, {"totalTokens", usage.total_tokens}};
}

std::optional<LlmUsage> read_llm_usage(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto count = [&](const char* key) -> std::optional<std::uint32_t> {
    auto found = value.find(key);
    // nlohmann's parser stores non-negative integers as unsigned, so 12 passes while -1, 12.0 and
    // "12" are refused.
    if (found == value.end() || !found->is_number_unsigned()) return std::nullopt;
    const auto number = found->get<std::uint64_t>();
    // 4294967295 still fits; without this check 4294967296 would wrap to 0 in the cast below.
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  };
  auto input = count("inputTokens");
  auto output = count("outputTokens");
  auto total = count("totalTokens");
  if (!input || !output || !total) return std::nullopt;
  return LlmUsage{*input, *output, *total};
}

ordered_json llm_stream_event_json(const LlmStreamEvent& event) {
  return std::visit(
      [](const auto& value) -> ordered_json {
        using Event = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Event, LlmStreamStarted>) {
          return ordered_json{
              {"event", "started"},
              {"data", ordered_json{{"provider", json_text(value.provider)}, {"task", json_text(value.task)}}}};
        } else if constexpr (std::is_same_v<Event, LlmStreamTextDelta>) {
          return ordered_json{{"event", "textDelta"}, {"data", ordered_json{{"text", value.text}}}};
        } else if constexpr (std::is_same_v<Event, LlmStreamFinished>) {
          return ordered_json{
              {"event", "finished"},
              {"data", ordered_json{{"finish_reason", json_text(value.finish_reason)},
                                    {"usage", value.usage ? llm_usage_json(*value.usage) : ordered_json(nullptr)}}}};
        } else {
          // The last branch takes whatever the three tests above did not match, so a new event
          // type needs its own branch before it.
          return ordered_json{{"event", "error"}, {"data", ordered_json{{"message", value.message}}}};
        }
      },
      event);
}

LlmResult<void> IpcLlmStreamChannel::send(LlmStreamEvent event) {
  std::string text;
  try {
    // dump() throws on text that is not valid UTF-8, such as a delta cut inside a multi-byte
    // character, so the catch turns that into an ordinary error.
    text = llm_stream_event_json(event).dump();
  } catch (const json::exception& error) {
    return std::unexpected(LlmProviderError::stream_transport(error.what()));
  }
  if (auto sent = channel_->send(text); !sent)
    return std::unexpected(LlmProviderError::stream_transport(sent.error().display()));
  return {};
}

}  // namespace qv::llm
