#pragma once
// The extents of a tensor in four right-aligned slots: a tensor of rank r keeps its used
// extents in slots 4 - r .. 3 and 1 in every leading slot, so every operation may walk all
// four slots with four nested loops whatever the rank.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace zirvo::tensor {
class Tensor;
}

namespace zirvo::tensor::shape {

struct Shape {
  std::array<uint64_t, 4> slots{1, 1, 1, 1};

  constexpr uint64_t& operator[](size_t i) noexcept { return slots[i]; }
  constexpr uint64_t operator[](size_t i) const noexcept { return slots[i]; }
  friend constexpr bool operator==(const Shape&, const Shape&) = default;

  // Places 1..4 extents right-aligned (rank 1 fills slot 3, rank 4 slots 0..3); any other
  // number of extents (0 is the scalar case) gives the all-ones shape.
  // Inline: every layer relabels its results through it, several times a hop.
  static Shape place(std::span<const uint64_t> extents) noexcept {
    Shape s;
    const size_t r = extents.size();
    if (r == 0 || r > 4) return s;
    for (size_t i = 0; i < r; ++i) s.slots[4 - r + i] = extents[i];
    return s;
  }
  static Shape place(std::initializer_list<uint64_t> extents) noexcept {
    return place(std::span<const uint64_t>(extents.begin(), extents.size()));
  }

  // The used extents (the last `rank` slots), in order. A rank above 4 is a fatal index error.
  std::span<const uint64_t> dims(uint64_t rank) const noexcept;

  // Product of the four slots, or nothing when it does not fit in 64 bits.
  std::optional<uint64_t> checked_count() const noexcept;
  // Product of the four slots; stops with "capacity overflow" when it does not fit, or when
  // its byte size (4 per element) would leave the signed 64-bit range.
  uint64_t element_count() const noexcept;

  // Removes used dimension `dim` of a contiguous tensor in place (a negative dim counts from
  // the end: -1 is the last used dimension). The remaining extents stay in order, right-aligned;
  // the rank drops by one and the strides are rewritten row-major; data and len are unchanged.
  // The removed extent is not required to be 1.
  static void squeeze(Tensor& tensor, int64_t dim) noexcept;
};

}  // namespace zirvo::tensor::shape
