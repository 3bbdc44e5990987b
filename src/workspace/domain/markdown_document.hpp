#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/domain/result.hpp"

namespace qv::workspace {

// One frontmatter value: a string, a 64-bit integer, a 64-bit float, a boolean,
// null, or a flat sequence of such scalars. A sequence may hold a sequence only
// when it was read that way; rendering refuses that.
class FrontmatterValue {
 public:
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  using Sequence = std::vector<FrontmatterValue>;
  using Variant = std::variant<std::string, std::int64_t, double, bool, Null, Sequence>;

  FrontmatterValue() : value_(Null{}) {}
  static FrontmatterValue string(std::string text) {
    return FrontmatterValue(Variant(std::in_place_index<0>, std::move(text)));
  }
  static FrontmatterValue integer(std::int64_t number) {
    return FrontmatterValue(Variant(std::in_place_index<1>, number));
  }
  static FrontmatterValue floating(double number) { return FrontmatterValue(Variant(std::in_place_index<2>, number)); }
  static FrontmatterValue boolean(bool flag) { return FrontmatterValue(Variant(std::in_place_index<3>, flag)); }
  static FrontmatterValue null() { return FrontmatterValue(); }
  static FrontmatterValue sequence(Sequence items) {
    return FrontmatterValue(Variant(std::in_place_index<5>, std::move(items)));
  }

  bool is_string() const noexcept { return value_.index() == 0; }
  bool is_integer() const noexcept { return value_.index() == 1; }
  bool is_float() const noexcept { return value_.index() == 2; }
  bool is_null() const noexcept { return value_.index() == 4; }
  bool is_sequence() const noexcept { return value_.index() == 5; }

  // The content of the case the value holds; nullptr for another case.
  const std::string* as_string() const noexcept { return std::get_if<0>(&value_); }
  const std::int64_t* as_integer() const noexcept { return std::get_if<1>(&value_); }
  const double* as_float() const noexcept { return std::get_if<2>(&value_); }
  const bool* as_bool() const noexcept { return std::get_if<3>(&value_); }
  const Sequence* as_sequence() const noexcept { return std::get_if<5>(&value_); }

  const Variant& variant() const noexcept { return value_; }

  friend bool operator==(const FrontmatterValue&, const FrontmatterValue&) = default;

 private:
  explicit FrontmatterValue(Variant value) : value_(std::move(value)) {}
  Variant value_;
};

// Frontmatter keys in byte-wise ascending order (std::string compares bytes as unsigned).
using Frontmatter = std::map<std::string, FrontmatterValue, std::less<>>;

// A Markdown file as its frontmatter map and the body after it.
struct MarkdownDocument {
  Frontmatter frontmatter;
  std::string body;

  friend bool operator==(const MarkdownDocument&, const MarkdownDocument&) = default;
};

// Reads and writes the restricted frontmatter dialect of note and wiki files.
class MarkdownDocumentCodec {
 public:
  virtual ~MarkdownDocumentCodec() = default;
  virtual shared::Result<MarkdownDocument> parse(std::string_view text) const = 0;
  virtual shared::Result<std::string> render(const MarkdownDocument& document) const = 0;
};

}  // namespace qv::workspace
