#pragma once
// Checked arithmetic for sizes computed from outside values (model files, callers, the
// environment): overflow is reported, never wrapped.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace zirvo {

template <typename T>
std::optional<T> checked_add(T a, T b) noexcept {
  static_assert(std::is_integral_v<T>);
  T out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <typename T>
std::optional<T> checked_mul(T a, T b) noexcept {
  static_assert(std::is_integral_v<T>);
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Float to unsigned integer, saturating: NaN and negative values give 0, values above the
// largest representable one give that largest value; otherwise truncates toward zero.
template <typename U, typename F>
U saturating_cast(F value) noexcept {
  static_assert(std::is_unsigned_v<U> && std::is_floating_point_v<F>);
  if (!(value > F(0))) return 0;  // NaN, zero and negatives
  // F(max) is either max exactly or rounds up to 2^bits; both make this bound exact.
  if (value >= static_cast<F>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(value);
}

}  // namespace zirvo
