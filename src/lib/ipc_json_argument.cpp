/*
 * Converts plain JSON values to strings, flags, integers and string lists for command handlers.
 * Each specialization hands its value to a shared argument reader, and one helper turns the error
 * that reader throws into the failure side of the result.
 */
#include "lib/ipc_json_argument.hpp"

#include <limits>

#include "shared/commands/argument_fields.hpp"

namespace qv::lib::ipc {

namespace {

// The kernel reader's answer: its value, or its failure text.
template <class Read>
auto read_with(Read&& read) -> std::expected<decltype(read()), std::string> {
  // Only ArgumentError becomes a failure text; an exception of another type leaves read and
  // reaches the caller.
  try {
    return read();
  } catch (const shared::ArgumentError& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

std::expected<std::string, std::string> JsonArgument<std::string>::read(const nlohmann::json& value) {
  return read_with([&] { return shared::argument_text(value); });
}

std::expected<bool, std::string> JsonArgument<bool>::read(const nlohmann::json& value) {
  return read_with([&] { return shared::argument_flag(value); });
}

std::expected<std::int64_t, std::string> JsonArgument<std::int64_t>::read(const nlohmann::json& value) {
  return read_with([&] { return shared::argument_integer(value); });
}

std::expected<std::uint32_t, std::string> JsonArgument<std::uint32_t>::read(const nlohmann::json& value) {
  return read_with([&] {
    // The reader gets the range in 64 bits, so the cast cannot wrap: 4294967296 is refused instead
    // of becoming 0.
    return static_cast<std::uint32_t>(shared::argument_integer(value, 0, std::numeric_limits<std::uint32_t>::max()));
  });
}

std::expected<std::vector<std::string>, std::string> JsonArgument<std::vector<std::string>>::read(
    const nlohmann::json& value) {
  return read_with([&] { return shared::argument_texts(value); });
}

}  // namespace qv::lib::ipc
