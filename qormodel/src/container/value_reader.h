#pragma once
// The value encoding shared by the container header and every record of the metadata section:
// varints with a one-byte marker, raw tag and boolean bytes, raw little-endian float, strings
// with a varint length, and durations.
//
// `ValueReader` is a cursor over a byte range. The first failure is kept (sticky): every later
// read returns a zero value and consumes nothing, so a record decoder reads its fields in order
// and checks `failed()` only where the next step depends on a value (a variant index) and at
// the end. Nothing is ever read outside the range.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qormodel/src/container/error.h"
#include "zirvo/src/base/duration.h"

namespace qormodel::container {

// Varint markers: a first byte up to 250 is the value itself.
inline constexpr std::uint8_t kVarintMax1 = 250;
inline constexpr std::uint8_t kVarintU16 = 251;
inline constexpr std::uint8_t kVarintU32 = 252;
inline constexpr std::uint8_t kVarintU64 = 253;
inline constexpr std::uint8_t kVarintU128 = 254;

// Number of bytes of the shortest varint encoding of `value`.
constexpr std::size_t varint_length(std::uint64_t value) noexcept {
  if (value <= kVarintMax1) return 1;
  if (value <= 0xFFFF) return 3;
  if (value <= 0xFFFF'FFFF) return 5;
  return 9;
}

using zirvo::Duration;
using zirvo::kNanosPerSecond;

class ValueReader {
 public:
  ValueReader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return size_ - pos_; }
  bool failed() const noexcept { return error_.has_value(); }
  const std::optional<DecodeCause>& error() const noexcept { return error_; }

  // Records `cause` unless an earlier failure is already recorded.
  void fail(DecodeCause cause) noexcept {
    if (!error_) error_ = cause;
  }

  std::uint8_t read_u8() noexcept;
  std::uint32_t read_u32() noexcept;  // varint, markers 251 and 252
  std::uint64_t read_u64() noexcept;  // varint, markers 251, 252 and 253
  float read_f32() noexcept;          // 4 raw little-endian bytes
  bool read_bool() noexcept;          // one byte, 0 or 1

  // An enum variant index (uint32_t varint) that must lie in [0, max]; otherwise an
  // unexpected-variant failure naming `type`. On failure returns max + 1 (never a valid index).
  std::uint32_t read_variant(std::string_view type, std::uint32_t max) noexcept;

  // The tag byte of an optional value: true when present. A byte other than 0 or 1 fails as
  // an unexpected variant of `type` with the range 0..1.
  bool read_option_tag(std::string_view type) noexcept;

  // A string: uint64_t varint byte length, then valid UTF-8 bytes. A length beyond what is left
  // fails before anything is allocated.
  std::string read_string();

  Duration read_duration() noexcept;

  std::optional<float> read_optional_f32(std::string_view type) noexcept;

 private:
  // Reads a varint whose field is `wide` (64-bit) or not (32-bit).
  std::uint64_t read_varint(bool wide) noexcept;
  // True when `n` bytes are left; otherwise records the missing count and returns false.
  bool need(std::size_t n) noexcept;

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::optional<DecodeCause> error_;
};

}  // namespace qormodel::container
