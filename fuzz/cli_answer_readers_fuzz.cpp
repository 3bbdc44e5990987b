// Feeds arbitrary bytes, read as JSON, to every reader of what the two
// command-line tools answer: the Claude Code result envelope and answer
// readers, the stream-line processing of a streamed dialogue answer, and the
// Codex answer records in both their object and positional forms. None may
// crash, and reading the same value twice gives the same outcome.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "llm/infrastructure/claude_code_cli_answers.hpp"
#include "llm/infrastructure/claude_code_cli_provider.hpp"
#include "llm/infrastructure/codex_cli_payloads.hpp"
#include "shared/infrastructure/strict_json.hpp"

namespace {

namespace cc = qv::llm::claude_code_cli_provider;
namespace cx = qv::llm::codex_cli_provider;

class DroppingSink final : public qv::llm::LlmStreamEventSink {
 public:
  qv::llm::LlmResult<void> send(qv::llm::LlmStreamEvent) override { return {}; }
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qv::shared::parse_json(text);
  if (!parsed) return 0;
  const auto& value = *parsed;

  for (const auto task : {qv::llm::LlmTask::Extract, qv::llm::LlmTask::Respond}) {
    auto first = cc::parse_structured_result(task, value);
    auto second = cc::parse_structured_result(task, value);
    check(first.has_value() == second.has_value());
    if (first) {
      (void)cc::read_extract_answer(first->answer);
      (void)cc::read_respond_answer(first->answer, first->usage);
    }
  }
  (void)cc::read_summarize_answer(value);
  (void)cc::usage_from_payload(value);
  (void)cc::error_detail_from_payload(value);

  DroppingSink sink;
  std::optional<qv::llm::LlmUsage> usage;
  cc::StreamRespondState state;
  (void)cc::process_stream_json_line_with_error_event(value, usage, state, sink);

  auto extract = cx::decode_extract_payload(value);
  check(extract.has_value() == cx::decode_extract_payload(value).has_value());
  if (extract) (void)std::move(*extract).into_domain();
  (void)cx::decode_summarize_payload(value);
  (void)cx::decode_respond_payload(value);
  (void)cx::decode_duplicate_judgements(value);
  return 0;
}
