#pragma once
// Helpers shared by the layer suites: arenas, input tensors in the heap arena, the arena
// state a forward pass must leave behind, and tolerance checks against double references.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"
#include "zirvo/tests/kernel_test_util.h"

namespace zirvo_test {

inline zirvo::arena::OwnedArenaSet layer_arenas() {
  return zirvo::arena::OwnedArenaSet::create(1 << 14, 1 << 20, 1 << 20);
}

// A heap-arena tensor holding `values` with the given extents (a layer's input, which the
// layer releases).
inline zirvo::tensor::Tensor heap_tensor(zirvo::arena::ArenaSet& arenas,
                                         const std::vector<float>& values,
                                         std::initializer_list<uint64_t> extents) {
  zirvo::tensor::Tensor t = arenas.heap.alloc_tensor(extents);
  EXPECT_EQ(t.len, values.size());
  if (!values.empty()) std::memcpy(t.data, values.data(), values.size() * sizeof(float));
  return t;
}

inline std::vector<float> values_of(const zirvo::tensor::Tensor& t) {
  return std::vector<float>(t.data, t.data + t.element_count());
}

// Allocated blocks of the heap arena, walked through its list.
inline std::vector<uint8_t> live_heap_blocks(const zirvo::arena::heap_arena::HeapArena& heap) {
  std::vector<uint8_t> live;
  uint64_t r = heap.head;
  for (int steps = 0; steps < 64; ++steps) {
    const auto& b = heap.blocks[r];
    if (!b.free) live.push_back(static_cast<uint8_t>(r));
    if (!b.has_next) break;
    r = b.next;
  }
  return live;
}

// After a forward pass: the stack arena is back at 0 with no slot, and the heap arena holds
// exactly the given results.
inline void expect_arenas_hold_only(const zirvo::arena::ArenaSet& arenas,
                                    std::initializer_list<const zirvo::tensor::Tensor*> results) {
  EXPECT_EQ(arenas.stack.top, 0u);
  EXPECT_EQ(arenas.stack.slot_count, 0u);
  EXPECT_EQ(arenas.stack.live, 0u);
  std::vector<uint8_t> expected;
  for (const auto* t : results) {
    EXPECT_EQ(t->storage.kind(), zirvo::tensor::TensorStorage::Kind::HeapBlock);
    expected.push_back(t->storage.index());
  }
  auto live = live_heap_blocks(arenas.heap);
  std::sort(live.begin(), live.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(live, expected);
}

// |got - want| <= 1e-5 * (scale + 1): single-precision sums of a few dozen terms, with `scale`
// the sum of the magnitudes of the terms of that output.
inline void expect_near_reference(const std::vector<float>& got, const std::vector<double>& want,
                                  const std::vector<double>& scale, const char* label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < got.size(); ++i) {
    const double tol = 1e-5 * (scale[i] + 1.0);
    ASSERT_NEAR(got[i], want[i], tol) << label << " at " << i;
  }
}

}  // namespace zirvo_test
