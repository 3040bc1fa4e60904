/*
 * Decodes primitive values from a byte range by moving a cursor forward. Reads check the remaining
 * length through one shared helper or, for string contents, directly, and the first failure makes
 * later reads return zero values. Larger values are built from smaller ones: strings and durations
 * start with varints, and optional floats with a tag byte.
 */
#include "qormodel/src/container/value_reader.h"

#include <bit>
#include <cstring>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/utf8.h"

namespace qormodel::container {
namespace {

// Byte i lands at bit 8 * i whatever the host's byte order: 0x2C, 0x01 gives 0x2C + 0x100 = 300.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

bool ValueReader::need(std::size_t n) noexcept {
  if (failed()) return false;
  if (remaining() >= n) return true;
  // Reports only the shortfall: needing 5 bytes with 3 left records 2.
  fail(DecodeCause::unexpected_end(n - remaining()));
  return false;
}

std::uint8_t ValueReader::read_u8() noexcept {
  if (!need(1)) return 0;
  return data_[pos_++];
}

std::uint64_t ValueReader::read_varint(bool wide) noexcept {
  if (!need(1)) return 0;
  // The marker is only peeked at, so a bad marker or a short payload leaves the cursor in place.
  // Bytes 251, 44, 1 yield 300 and advance it by 3.
  const std::uint8_t marker = data_[pos_];
  std::size_t payload;
  switch (marker) {
    case kVarintU16: payload = 2; break;
    case kVarintU32: payload = 4; break;
    case kVarintU64:
      if (!wide) {
        fail(DecodeCause::invalid_integer_marker(marker));
        return 0;
      }
      payload = 8;
      break;
    default:
      if (marker <= kVarintMax1) {
        ++pos_;
        return marker;
      }
      fail(DecodeCause::invalid_integer_marker(marker));  // 254 (128-bit) and 255 (reserved)
      return 0;
  }
  if (!need(1 + payload)) return 0;
  const std::uint64_t v = load_le(data_ + pos_ + 1, payload);
  pos_ += 1 + payload;
  return v;
}

std::uint32_t ValueReader::read_u32() noexcept {
  // The cast loses nothing, because the narrow form refuses the 8-byte marker and so reads at most
  // 4 payload bytes.
  return static_cast<std::uint32_t>(read_varint(false));
}

std::uint64_t ValueReader::read_u64() noexcept { return read_varint(true); }

float ValueReader::read_f32() noexcept {
  if (!need(4)) return 0.0f;
  const auto bits = static_cast<std::uint32_t>(load_le(data_ + pos_, 4));
  pos_ += 4;
  return std::bit_cast<float>(bits);
}

bool ValueReader::read_bool() noexcept {
  if (!need(1)) return false;
  const std::uint8_t b = data_[pos_];
  if (b > 1) {
    fail(DecodeCause::invalid_boolean(b));
    return false;
  }
  ++pos_;
  return b == 1;
}

std::uint32_t ValueReader::read_variant(std::string_view type, std::uint32_t max) noexcept {
  const std::uint32_t index = read_u32();
  // `max` must be below the uint32_t maximum, or `max + 1` would wrap to 0 and look like a valid
  // index.
  if (failed()) return max + 1;
  if (index > max) {
    fail(DecodeCause::unexpected_variant(type, 0, max, index));
    return max + 1;
  }
  return index;
}

bool ValueReader::read_option_tag(std::string_view type) noexcept {
  if (!need(1)) return false;
  const std::uint8_t tag = data_[pos_];
  if (tag > 1) {
    fail(DecodeCause::unexpected_variant(type, 0, 1, tag));
    return false;
  }
  ++pos_;
  return tag == 1;
}

std::string ValueReader::read_string() {
  const std::uint64_t length = read_u64();
  if (failed()) return {};
  // Compared at 64 bits before narrowing to std::size_t, so a huge length cannot be cut down to
  // one that fits.
  if (length > remaining()) {
    fail(DecodeCause::unexpected_end(length - remaining()));
    return {};
  }
  const std::uint8_t* bytes = data_ + pos_;
  const auto n = static_cast<std::size_t>(length);
  const std::size_t valid = zirvo::utf8::valid_prefix(bytes, n);
  if (valid != n) {
    // The recorded offset counts from the string's first byte, not from the start of the range.
    fail(DecodeCause::invalid_utf8(valid));
    return {};
  }
  pos_ += n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

Duration ValueReader::read_duration() noexcept {
  const std::uint64_t seconds = read_u64();
  const std::uint32_t nanos = read_u32();
  if (failed()) return {};
  // Whole seconds inside `nanos` are carried over: 5 s and 2,500,000,000 ns become 7 s and
  // 500,000,000 ns. A carry that overflows the seconds fails instead of wrapping.
  const auto total = zirvo::checked_add<std::uint64_t>(seconds, nanos / kNanosPerSecond);
  if (!total) {
    fail(DecodeCause::invalid_duration(seconds, nanos));
    return {};
  }
  return {*total, nanos % kNanosPerSecond};
}

std::optional<float> ValueReader::read_optional_f32(std::string_view type) noexcept {
  if (!read_option_tag(type)) return std::nullopt;
  const float v = read_f32();
  // A failed read gives 0.0f, which must not be passed on as a present value.
  if (failed()) return std::nullopt;
  return v;
}

}  // namespace qormodel::container
