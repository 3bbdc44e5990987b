#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "llm/domain/port/llm_port.hpp"
#include "platform/shell/ipc.hpp"

namespace qv::llm {

// {"inputTokens":…,"outputTokens":…,"totalTokens":…}, and its reader.
nlohmann::ordered_json llm_usage_json(const LlmUsage& usage);
std::optional<LlmUsage> read_llm_usage(const nlohmann::json& value);

// The form of a stream event on the interface channel:
// {"event":"started","data":{"provider":"claudeApi","task":"respond"}},
// {"event":"textDelta","data":{"text":…}},
// {"event":"finished","data":{"finish_reason":"completed","usage":null or {…}}},
// {"event":"error","data":{"message":…}}.
nlohmann::ordered_json llm_stream_event_json(const LlmStreamEvent& event);

// Writes every event to the call's channel; a closed channel fails with StreamTransport.
class IpcLlmStreamChannel final : public LlmStreamEventSink {
 public:
  explicit IpcLlmStreamChannel(std::shared_ptr<platform::IpcChannel> channel) : channel_(std::move(channel)) {}
  LlmResult<void> send(LlmStreamEvent event) override;

 private:
  std::shared_ptr<platform::IpcChannel> channel_;
};

}  // namespace qv::llm
