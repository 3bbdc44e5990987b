#pragma once

#include <expected>
#include <utility>

#include "shared/domain/domain_error.hpp"

namespace qv::shared {

template <class T>
using Result = std::expected<T, DomainError>;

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
#define QV_TRY(expr)                                                          \
  __extension__({                                                             \
    auto qv_try_result_ = (expr);                                             \
    if (!qv_try_result_.has_value())                                          \
      return std::unexpected(std::move(qv_try_result_).error());              \
    ::qv::shared::detail::take_value(std::move(qv_try_result_));              \
  })
