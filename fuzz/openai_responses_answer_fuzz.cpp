// Feeds arbitrary bytes to the readers of what the OpenAI Responses endpoint
// sends back: the success body (output items, refusals, usage) and the error
// body reduced to one detail. Neither may crash; a read answer has output
// text that is not blank, and reading the same body twice gives the same outcome.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "llm/infrastructure/openai_api_client.hpp"
#include "shared/domain/unicode.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = qv::llm::read_openai_responses_answer(body);
  auto second = qv::llm::read_openai_responses_answer(body);
  check(first.has_value() == second.has_value());
  if (first) {
    check(first->text == second->text && first->usage == second->usage);
    check(!qv::shared::trim_white_space(first->text).empty());
  } else {
    check(first.error() == second.error());
  }
  check(qv::llm::sanitize_error_detail(body) == qv::llm::sanitize_error_detail(body));
  return 0;
}
