#pragma once
// Early return from a function on the error of a std::expected.

#include <expected>
#include <utility>

#define MV_CONCAT_INNER(a, b) a##b
#define MV_CONCAT(a, b) MV_CONCAT_INNER(a, b)

/// `MV_TRY(auto x, expr)`: binds the value of an expected or returns its error.
#define MV_TRY(lhs, expr) MV_TRY_IMPL(MV_CONCAT(mv_try_, __LINE__), lhs, expr)
#define MV_TRY_IMPL(tmp, lhs, expr)                                     \
  auto tmp = (expr);                                                    \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

/// `MV_TRY_VOID(expr)`: returns the error of an expected<void, E>.
#define MV_TRY_VOID(expr) MV_TRY_VOID_IMPL(MV_CONCAT(mv_try_, __LINE__), expr)
#define MV_TRY_VOID_IMPL(tmp, expr) \
  auto tmp = (expr);                \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error())
