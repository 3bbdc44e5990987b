#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "shared/domain/domain_error.hpp"

namespace qv::shared {

// What an operation that can fail returns: its value or a DomainError. It is a
// std::expected in every way but one: a Result that is dropped unread does not
// compile, so a failure is always looked at, passed on (QV_TRY) or set aside
// with `(void)` and a reason.
namespace detail {
template <class U>
struct is_expected_or_unexpected : std::false_type {};
template <class U, class E>
struct is_expected_or_unexpected<std::expected<U, E>> : std::true_type {};
template <class E>
struct is_expected_or_unexpected<std::unexpected<E>> : std::true_type {};
}  // namespace detail

template <class T>
class [[nodiscard]] Result : public std::expected<T, DomainError> {
 public:
  using Expected = std::expected<T, DomainError>;
  using Expected::Expected;

  Result() = default;
  // A std::expected of the same kinds (what the standard library's helpers
  // return) becomes a Result as it is.
  Result(const Expected& other) : Expected(other) {}
  Result(Expected&& other) noexcept(std::is_nothrow_move_constructible_v<Expected>) : Expected(std::move(other)) {}

  // Compared as the std::expected it is (whose own comparisons would also take
  // a Result for a plain value and then be ambiguous).
  template <class U>
  friend bool operator==(const Result& left, const Result<U>& right) {
    return left.expected() == right.expected();
  }
  template <class U>
  friend bool operator==(const Result& left, const std::expected<U, DomainError>& right) {
    return left.expected() == right;
  }
  template <class G>
  friend bool operator==(const Result& left, const std::unexpected<G>& right) {
    return left.expected() == right;
  }
  template <class U>
    requires(!std::is_base_of_v<Expected, U> && !detail::is_expected_or_unexpected<U>::value)
  friend bool operator==(const Result& left, const U& right) {
    return left.expected() == right;
  }

  const Expected& expected() const& noexcept { return *this; }
};

namespace detail {
template <class T, class E>
T take_value(std::expected<T, E>&& result) {
  return std::move(*result);
}
template <class E>
void take_value(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace qv::shared

// Evaluates a Result (or any std::expected) expression; on failure returns its
// error from the enclosing function, otherwise yields the value (nothing for
// Result<void>).
#define QV_TRY(expr)                                                                            \
  __extension__({                                                                               \
    auto qv_try_result_ = (expr);                                                               \
    if (!qv_try_result_.has_value()) return std::unexpected(std::move(qv_try_result_).error()); \
    ::qv::shared::detail::take_value(std::move(qv_try_result_));                                \
  })
