// Feeds arbitrary bytes to the reader of the Messages API event stream, once
// whole and once split at a point the input chooses. Line splitting must not
// depend on where the chunks end: both readings give the same events and the
// same outcome. The one-shot answer reader gets the same bytes and must not crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "llm/infrastructure/claude_api_client.hpp"

namespace {

using qv::llm::ClaudeApiResult;
using qv::llm::ClaudeApiStreamCallback;
using qv::llm::ClaudeApiStreamEvent;
using qv::llm::ClaudeSseReader;

struct Reading {
  std::vector<ClaudeApiStreamEvent> events;
  ClaudeApiResult<void> outcome;
};

Reading read_in_chunks(std::string_view body, std::size_t split) {
  Reading reading{{}, {}};
  const ClaudeApiStreamCallback collect = [&reading](ClaudeApiStreamEvent event) -> ClaudeApiResult<void> {
    reading.events.push_back(std::move(event));
    return {};
  };
  ClaudeSseReader reader(collect);
  for (auto chunk : {body.substr(0, split), body.substr(split)}) {
    if (auto fed = reader.feed(chunk); !fed) {
      reading.outcome = std::move(fed);
      return reading;
    }
  }
  reading.outcome = reader.finish();
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  const auto whole = read_in_chunks(body, size);
  const auto split_reading = read_in_chunks(body, split);
  if (whole.events != split_reading.events || whole.outcome != split_reading.outcome) {
    std::fprintf(stderr, "the event stream reads differently when split at %zu\n", split);
    std::abort();
  }
  (void)qv::llm::read_claude_message_response(body);
  return 0;
}
