#pragma once
// Error values of model reading. Every decoder of the container returns one of these instead of
// stopping the program; the model-loading entry maps the kind to a result code.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qormodel::container {

// Why a value of the container could not be decoded.
enum class DecodeCauseKind : std::uint8_t {
  UnexpectedEnd,         // `value`: number of bytes missing
  InvalidIntegerMarker,  // `value`: the varint marker found
  UnexpectedVariant,     // `name`: enumeration or optional record; `min`..`max`; `value`: found
  InvalidUtf8,           // `value`: length of the valid prefix
  InvalidBoolean,        // `value`: the byte found
  InvalidDuration,       // `value`: seconds, `extra`: nanoseconds
  Message,               // `name`: a fixed text
};

struct DecodeCause {
  DecodeCauseKind kind = DecodeCauseKind::UnexpectedEnd;
  std::uint64_t value = 0;
  std::uint64_t extra = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  // Static text only (enumeration names and fixed messages), so the cause never allocates.
  std::string_view name;

  static constexpr DecodeCause unexpected_end(std::uint64_t missing) noexcept {
    return {DecodeCauseKind::UnexpectedEnd, missing, 0, 0, 0, {}};
  }
  static constexpr DecodeCause invalid_integer_marker(std::uint8_t marker) noexcept {
    return {DecodeCauseKind::InvalidIntegerMarker, marker, 0, 0, 0, {}};
  }
  static constexpr DecodeCause unexpected_variant(std::string_view type, std::uint32_t lo,
                                                  std::uint32_t hi, std::uint64_t found) noexcept {
    return {DecodeCauseKind::UnexpectedVariant, found, 0, lo, hi, type};
  }
  static constexpr DecodeCause invalid_utf8(std::uint64_t valid_prefix) noexcept {
    return {DecodeCauseKind::InvalidUtf8, valid_prefix, 0, 0, 0, {}};
  }
  static constexpr DecodeCause invalid_boolean(std::uint8_t byte) noexcept {
    return {DecodeCauseKind::InvalidBoolean, byte, 0, 0, 0, {}};
  }
  static constexpr DecodeCause invalid_duration(std::uint64_t seconds,
                                                std::uint32_t nanoseconds) noexcept {
    return {DecodeCauseKind::InvalidDuration, seconds, nanoseconds, 0, 0, {}};
  }
  static constexpr DecodeCause message(std::string_view fixed_text) noexcept {
    return {DecodeCauseKind::Message, 0, 0, 0, 0, fixed_text};
  }

  bool operator==(const DecodeCause&) const = default;
};

// The kind numbers are part of the format's contract with the loader (7 is never produced).
enum class ContainerErrorKind : std::uint32_t {
  Encode = 0,
  Decode = 1,
  BadMagic = 2,
  UnsupportedVersion = 3,
  LengthMismatch = 4,
  HeaderChecksumMismatch = 5,
  BodyChecksumMismatch = 6,
  Misaligned = 8,
  Io = 9,
};

struct ContainerError {
  ContainerErrorKind kind = ContainerErrorKind::Decode;
  // Decode: the cause.
  DecodeCause cause{};
  // UnsupportedVersion: (found, supported); LengthMismatch: (expected, actual);
  // Misaligned: (required alignment, 0).
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // Io: the path that failed and the operating-system error number.
  std::string path;
  int os_error = 0;

  static ContainerError decode(DecodeCause c) {
    return {ContainerErrorKind::Decode, c, 0, 0, {}, 0};
  }
  static ContainerError simple(ContainerErrorKind k) { return {k, {}, 0, 0, {}, 0}; }
  static ContainerError unsupported_version(std::uint64_t found, std::uint64_t supported) {
    return {ContainerErrorKind::UnsupportedVersion, {}, found, supported, {}, 0};
  }
  static ContainerError length_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return {ContainerErrorKind::LengthMismatch, {}, expected, actual, {}, 0};
  }
  static ContainerError misaligned(std::uint64_t alignment) {
    return {ContainerErrorKind::Misaligned, {}, alignment, 0, {}, 0};
  }
  static ContainerError io(std::string failed_path, int os_error_number) {
    return {ContainerErrorKind::Io, {}, 0, 0, std::move(failed_path), os_error_number};
  }

  bool operator==(const ContainerError&) const = default;
};

// A decoded value or the error that stopped decoding.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(ContainerError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ContainerError& error() const& { return std::get<1>(v_); }
  ContainerError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ContainerError> v_;
};

}  // namespace qormodel::container
