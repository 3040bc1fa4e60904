#pragma once
// The one UTF-8 validator of the code base: strict well-formedness (no overlong forms, no
// surrogates, nothing above U+10FFFF), as the model reader, the environment readers and the
// telemetry settings need it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zirvo::utf8 {

// What starts at the front of a non-empty byte range: a well-formed character of `length`
// bytes, or (when `valid` is false) an ill-formed run of `length` bytes, at least one. The run
// is the maximal subpart a lossy decoder replaces by one U+FFFD.
struct Sequence {
  std::size_t length;
  bool valid;
};
Sequence next_sequence(const std::uint8_t* bytes, std::size_t size) noexcept;

// Length of the longest prefix of `bytes` that is well-formed.
std::size_t valid_prefix(const std::uint8_t* bytes, std::size_t size) noexcept;

inline bool is_valid(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return valid_prefix(bytes, text.size()) == text.size();
}

}  // namespace zirvo::utf8
