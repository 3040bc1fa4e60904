/*
 * Counts elements without overflow, manages who gives a buffer back, and builds tensors over owned
 * or borrowed memory. A storage's kind decides how its memory is returned: by free, by an arena
 * callback, or not at all; moving a storage hands that duty over. The tensor builders validate the
 * extents and count the elements before they touch memory.
 */
#include "zirvo/src/tensor/tensor.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/copy.h"

namespace zirvo::tensor {

namespace shape {

std::span<const uint64_t> Shape::dims(uint64_t rank) const noexcept {
  check_rank(rank);
  return std::span<const uint64_t>(slots.data() + (4 - rank), rank);
}

// Slots are multiplied in order, so an overflow ahead of a zero still counts: [2^40, 2^40, 0, 1]
// gives nothing, while [0, 2^40, 2^40, 1] gives 0.
std::optional<uint64_t> Shape::checked_count() const noexcept {
  uint64_t n = 1;
  for (uint64_t e : slots) {
    auto m = checked_mul(n, e);
    if (!m) return std::nullopt;
    n = *m;
  }
  return n;
}

uint64_t Shape::element_count() const noexcept {
  auto n = checked_count();
  // Element counts size memory: 4 bytes each must stay in the signed 64-bit range.
  if (!n || *n > (uint64_t{1} << 61) - 1) fatal_capacity_overflow();
  return *n;
}

}  // namespace shape

void check_rank(uint64_t rank) noexcept {
  if (rank > 4) [[unlikely]] {
    fatal_index(rank, 4);
  }
}

// ---- TensorStorage -----------------------------------------------------------------------

TensorStorage TensorStorage::owned(float* buffer, uint64_t capacity) noexcept {
  TensorStorage s;
  s.kind_ = Kind::Owned;
  s.owner_ = buffer;
  s.word_.capacity = capacity;
  return s;
}

TensorStorage TensorStorage::arena_storage(Kind kind, void* arena, uint8_t index,
                                           GiveBack give_back) noexcept {
  TensorStorage s;
  s.kind_ = kind;
  s.owner_ = arena;
  s.index_ = index;
  s.word_.give_back = give_back;
  return s;
}

TensorStorage& TensorStorage::operator=(TensorStorage&& other) noexcept {
  if (this != &other) {
    // What this storage held goes back while its fields still describe it. The self-move test
    // above keeps this from releasing the very memory being moved.
    release();
    kind_ = other.kind_;
    index_ = other.index_;
    owner_ = other.owner_;
    word_ = other.word_;
    // The source becomes Borrowed, so only one storage is left to release the memory.
    other.kind_ = Kind::Borrowed;
    other.owner_ = nullptr;
    other.word_.capacity = 0;
    other.index_ = 0;
  }
  return *this;
}

void TensorStorage::release_held() noexcept {
  const Kind kind = kind_;
  void* owner = owner_;
  const uint8_t index = index_;
  const Word word = word_;
  // The fields are reset before the memory goes back, so a repeated release finds Borrowed and
  // does nothing.
  kind_ = Kind::Borrowed;
  owner_ = nullptr;
  word_.capacity = 0;
  index_ = 0;
  switch (kind) {
    case Kind::Borrowed: break;
    case Kind::Owned:
      if (word.capacity != 0) std::free(owner);
      break;
    case Kind::StackSlot:
    case Kind::HeapBlock: word.give_back(owner, index); break;
  }
}

arena::stack_arena::StackArena* TensorStorage::stack_arena() const noexcept {
  return kind_ == Kind::StackSlot ? static_cast<arena::stack_arena::StackArena*>(owner_) : nullptr;
}

arena::heap_arena::HeapArena* TensorStorage::heap_arena() const noexcept {
  return kind_ == Kind::HeapBlock ? static_cast<arena::heap_arena::HeapArena*>(owner_) : nullptr;
}

float* allocate_owned_elements(uint64_t count) noexcept {
  if (count == 0) return nullptr;
  if (count > (uint64_t{1} << 61) - 1) fatal_capacity_overflow();
  const uint64_t bytes = count * 4;
  // aligned_alloc is given a multiple of its alignment: 17 elements take 68 bytes, rounded up to
  // 128. The count limit above keeps the addition from wrapping.
  const uint64_t rounded = (bytes + 63) & ~uint64_t{63};
  void* p = std::aligned_alloc(64, rounded);
  if (p == nullptr) fatal_format("memory allocation of %" PRIu64 " bytes failed", bytes);
  std::memset(p, 0, rounded);
  return static_cast<float*>(p);
}

// ---- Tensor --------------------------------------------------------------------------------

Tensor Tensor::zeros(std::span<const uint64_t> extents) noexcept {
  // Needed before place, which would turn five extents into a one-element all-ones shape.
  if (extents.size() > 4) fatal_index(extents.size(), 4);
  const shape::Shape shape = shape::Shape::place(extents);
  const uint64_t n = shape.element_count();
  float* buffer = allocate_owned_elements(n);
  const uint64_t rank = extents.size();
  return Tensor(TensorStorage::owned(buffer, n), buffer, n, rank, shape,
                strides::Strides::contiguous(shape));
}

// No buffer length is passed, so the caller must make sure data holds the product of the extents
// and outlives the tensor.
Tensor Tensor::borrowed_contiguous(const float* data, std::span<const uint64_t> extents) noexcept {
  if (extents.size() > 4) fatal_index(extents.size(), 4);
  const shape::Shape shape = shape::Shape::place(extents);
  const uint64_t n = shape.element_count();
  const uint64_t rank = extents.size();
  return borrowed(data, n, rank, shape, strides::Strides::contiguous(shape));
}

bool Tensor::is_contiguous() const noexcept {
  check_rank(rank);
  const strides::Strides expected = strides::Strides::contiguous(shape);
  // Leading slots are ignored, but a used dimension of extent 1 must still carry the row-major
  // stride.
  for (uint64_t k = 4 - rank; k < 4; ++k) {
    if (strides[k] != expected[k]) return false;
  }
  return true;
}

bool Tensor::addresses_within_len() const noexcept {
  if (rank > 4) return false;
  int64_t lowest = 0;
  int64_t highest = 0;
  for (int k = 0; k < 4; ++k) {
    if (shape[k] == 0) return true;  // no elements at all
  }
  // Adds positive and negative reaches separately to get the extreme offsets: shape 2x3 with
  // strides [3,1] reaches 3 + 2 = 5 and needs a len of at least 6. Zero extents have already
  // returned, so shape[k] - 1 cannot wrap.
  for (int k = 0; k < 4; ++k) {
    if (shape[k] - 1 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    const auto reach = checked_mul(static_cast<int64_t>(shape[k] - 1), strides[k]);
    if (!reach) return false;
    const auto moved = checked_add(*reach < 0 ? lowest : highest, *reach);
    if (!moved) return false;
    (*reach < 0 ? lowest : highest) = *moved;
  }
  return lowest >= 0 && static_cast<uint64_t>(highest) < len;
}

Tensor Tensor::to_owned() const noexcept {
  // zeros lays the copy out row-major, whatever strides the source has.
  Tensor out = zeros(dims());
  ops::copy::copy_strided(out, *this);
  return out;
}

}  // namespace zirvo::tensor
