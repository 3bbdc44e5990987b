/*
 * Turns JSON text into nlohmann values while limiting nesting and, in the strict variants,
 * refusing repeated keys. One route lets the library build the value and watches it through a
 * callback; the other takes the library's SAX events and builds the tree itself on a stack of open
 * containers, so that long byte arrays can stay compact. Both routes note the first repeated key
 * and report it only once the text has parsed, so a syntax or nesting error takes precedence.
 */
#include "shared/infrastructure/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace qv::shared {

namespace {

// Thrown from the parser callback to stop at the first container past the
// nesting limit; the parser itself has no limit of its own.
struct NestingTooDeep {};

template <class Json>
std::expected<Json, std::string> parse_with(std::string_view text, bool refuse_duplicate_keys) {
  // One set of names per open object, innermost last. Arrays push nothing, because a key event can
  // only belong to the object on top.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  typename Json::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
      case nlohmann::json::parse_event_t::array_start:
        // depth counts the containers already open around this one.
        if (depth >= static_cast<int>(kMaxJsonNesting)) throw NestingTooDeep{};
        if (refuse_duplicate_keys && event == nlohmann::json::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (refuse_duplicate_keys && !open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        // At a key event parsed holds the name. Only the first repeat is kept:
        // {"a":1,"a":2,"b":3,"b":4} reports a.
        if (refuse_duplicate_keys && !open_objects.empty() &&
            !open_objects.back().insert(parsed.template get<std::string>()).second && !duplicate) {
          duplicate = parsed.template get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // The last two arguments turn exceptions on, which the handlers below rely on, and make
    // comments in the text a syntax error.
    Json value = Json::parse(text.begin(), text.end(), callback, true, false);
    if (duplicate) return std::unexpected("duplicate key '" + quoted_prefix(*duplicate) + "'");
    return value;
  } catch (const NestingTooDeep&) {
    static_assert(kMaxJsonNesting == 256, "the nesting message names the limit");
    return std::unexpected(std::string(kJsonNestingTooDeep));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Builds the document from the parser's events, with the same refusals as
// parse_with (nesting, repeated keys) and long lists of byte values kept as
// bytes while they are read, so that no value per element is ever made.
class ByteListDocument {
 public:
  using json = nlohmann::json;

  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) {
    // Only an array that has held nothing but bytes so far takes this path. In [1, 2, 300] the
    // first two are stored as bytes, then 300 goes to add(), which turns them back into values
    // before appending it.
    if (!open_.empty() && open_.back().bytes && value <= 255) {
      open_.back().bytes->push_back(static_cast<std::uint8_t>(value));
      return true;
    }
    return add(json(value));
  }
  bool number_float(json::number_float_t value, const std::string&) { return add(json(value)); }
  bool string(std::string& value) { return add(json(std::move(value))); }
  bool binary(json::binary_t& value) { return add(json(std::move(value))); }

  bool start_object(std::size_t) { return open(json::object(), false); }
  bool key(std::string& name) {
    auto& object = open_.back();
    // The name is copied into the set and into duplicate_ before it is moved away below.
    if (!object.keys.insert(name).second && !duplicate_) duplicate_ = name;
    object.key = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array(), true); }
  bool end_array() {
    auto& array = open_.back();
    // 4096 bytes become one binary value, while 4095 are spilled into ordinary elements. After the
    // reset the spill below has nothing to do.
    if (array.bytes && array.bytes->size() >= kMinByteListLength) {
      array.value = json::binary(std::move(*array.bytes));
      array.bytes.reset();
    }
    spill(array);
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  std::expected<json, std::string> result(bool parsed) {
    // A refusal by open() makes the parser stop without calling parse_error, so error_ is empty
    // then and the flag has to be tested first.
    if (too_deep_) return std::unexpected(std::string(kJsonNestingTooDeep));
    if (!parsed) return std::unexpected(error_.empty() ? std::string("the JSON text could not be parsed") : error_);
    if (duplicate_) return std::unexpected("duplicate key '" + quoted_prefix(*duplicate_) + "'");
    return std::move(root_);
  }

 private:
  struct Open {
    json value;
    std::string key;
    std::set<std::string> keys;
    // The byte values read so far while every element of an array was one.
    std::optional<std::vector<std::uint8_t>> bytes;
  };

  bool open(json value, bool array) {
    // The containers already open around this one.
    if (open_.size() >= kMaxJsonNesting) {
      // With 256 containers open, the start of a 257th ends the parse.
      too_deep_ = true;
      return false;
    }
    if (!open_.empty()) spill(open_.back());
    open_.push_back(Open{std::move(value), {}, {}, std::nullopt});
    if (array) open_.back().bytes.emplace();
    return true;
  }

  bool close() {
    // The value is taken out before the pop destroys its entry; add() then sees the parent on top,
    // or an empty stack for the root.
    json value = std::move(open_.back().value);
    open_.pop_back();
    return add(std::move(value));
  }

  // An array that turned out not to be a list of bytes gets its elements so far as values.
  static void spill(Open& array) {
    if (!array.bytes) return;
    for (const auto byte : *array.bytes) array.value.push_back(json(static_cast<json::number_unsigned_t>(byte)));
    array.bytes.reset();
  }

  bool add(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    auto& container = open_.back();
    if (container.value.is_object()) {
      // A repeated name overwrites the earlier value here, but result() then refuses the document.
      container.value[container.key] = std::move(value);
    } else {
      // The bytes gathered so far come before this value, so they must be appended first to keep
      // the element order.
      spill(container);
      container.value.push_back(std::move(value));
    }
    return true;
  }

  json root_;
  std::vector<Open> open_;
  std::optional<std::string> duplicate_;
  bool too_deep_ = false;
  std::string error_;
};

template <class Input>
std::expected<nlohmann::json, std::string> parse_with_byte_lists(Input&& input) {
  ByteListDocument document;
  bool parsed = false;
  try {
    // The final true refuses text left over after the document.
    parsed =
        nlohmann::json::sax_parse(std::forward<Input>(input), &document, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return document.result(parsed);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_strict_with_byte_lists(std::string_view text) {
  return parse_with_byte_lists(text);
}

std::expected<nlohmann::json, std::string> parse_json_strict_with_byte_lists(std::istream& text) {
  return parse_with_byte_lists(text);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  return parse_with<nlohmann::json>(text, false);
}
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json(std::string_view text) {
  return parse_with<nlohmann::ordered_json>(text, false);
}
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
  return parse_with<nlohmann::json>(text, true);
}
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strict(std::string_view text) {
  return parse_with<nlohmann::ordered_json>(text, true);
}

}  // namespace qv::shared
