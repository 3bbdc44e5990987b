#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::shared {

// The one error of every application operation. Validation means the caller's
// input is unacceptable; Infrastructure means something outside the domain failed.
class DomainError {
 public:
  enum class Kind { Validation, Infrastructure };

  DomainError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static DomainError validation(std::string message) { return DomainError(Kind::Validation, std::move(message)); }
  static DomainError infrastructure(std::string message) {
    return DomainError(Kind::Infrastructure, std::move(message));
  }
  // An infrastructure failure whose code is known from the kind of its cause
  // (a model service's failure): the code is that, whatever its text says.
  static DomainError infrastructure_with_code(std::string code, std::string message) {
    DomainError error(Kind::Infrastructure, std::move(message));
    error.code_ = std::move(code);
    return error;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_validation() const noexcept { return kind_ == Kind::Validation; }
  bool is_infrastructure() const noexcept { return kind_ == Kind::Infrastructure; }
  const std::string& message() const noexcept { return message_; }
  // The code the failure was given where it was made; none where it is read from the text.
  const std::optional<std::string>& code() const noexcept { return code_; }

  // "validation error: {}" or "infrastructure error: {}".
  std::string display() const;
  // Validation("...") or Infrastructure("...") with quotes and backslashes escaped;
  // meant for diagnostics on standard error only.
  std::string debug() const;

  friend bool operator==(const DomainError&, const DomainError&) = default;

 private:
  Kind kind_;
  std::string message_;
  std::optional<std::string> code_;
};

// The failure a function returning a Result answers with: invalid when the
// caller's input is unacceptable, broken when something outside the domain
// failed. `return invalid("…");` in place of a hand-built std::unexpected.
inline std::unexpected<DomainError> invalid(std::string message) {
  return std::unexpected(DomainError::validation(std::move(message)));
}
inline std::unexpected<DomainError> broken(std::string message) {
  return std::unexpected(DomainError::infrastructure(std::move(message)));
}

// The error code a failing command answers with: the one it was given, else
// the one its text reads as.
std::string sanitize_domain_error(const DomainError& error);
std::string sanitize_validation_message(std::string_view message);
std::string sanitize_infrastructure_message(std::string_view message);

}  // namespace qv::shared
