#pragma once
// The engine's one value type: a 32-bit float tensor of rank 0 to 4.
//
// A tensor is a small fixed-size record: where its elements live and how to give them back
// (`TensorStorage`), the first element (`data`), how many elements may be addressed from
// there (`len`), and rank, shape and strides in four right-aligned slots. Creating, moving
// or viewing a tensor never allocates; only `zeros` and `to_owned` take memory from the
// system heap.
//
// Tensors are move-only. A tensor owns its storage: moving the record moves the ownership,
// and `release()` (or destruction, for whatever has not been released yet) gives the memory
// back. Arena tensors must be released in the order the owning layer documents: the arenas'
// layout, and with it every memory plan, depends on that order. Views and re-descriptions
// (`view()`, ops::view, a 2-D re-description for a matrix product) are copies of the record
// with `Borrowed` storage and release nothing.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "zirvo/src/tensor/shape.h"
#include "zirvo/src/tensor/strides.h"

namespace zirvo::arena::stack_arena {
class StackArena;
}
namespace zirvo::arena::heap_arena {
class HeapArena;
}

namespace zirvo::tensor {

// Owner of a tensor's elements and how to release them.
//   Borrowed   the elements belong to someone else (mapped model file, a caller's buffer,
//              bump-arena memory, another tensor); release does nothing.
//   Owned      a 64-byte-aligned heap buffer of `capacity` elements; freed when capacity > 0.
//   StackSlot  slot `index` of a stack arena; released through StackArena::free.
//   HeapBlock  block `index` of a heap arena; released through HeapArena::free.
// Releasing leaves the storage `Borrowed`, so releasing twice is harmless.
//
// The arenas sit above this layer (they hand out tensors), so an arena storage carries the
// arena's own release entry beside the arena and the index; this layer calls it without
// knowing the arena types. The two arena factories are defined with their arenas.
class TensorStorage {
 public:
  enum class Kind : uint8_t { Borrowed, Owned, StackSlot, HeapBlock };

  TensorStorage() noexcept = default;  // Borrowed
  static TensorStorage borrowed() noexcept { return TensorStorage(); }
  // Takes ownership of a buffer obtained from `allocate_owned_elements`.
  static TensorStorage owned(float* buffer, uint64_t capacity) noexcept;
  static TensorStorage stack_slot(arena::stack_arena::StackArena& arena, uint8_t slot) noexcept;
  static TensorStorage heap_block(arena::heap_arena::HeapArena& arena, uint8_t block) noexcept;

  TensorStorage(const TensorStorage&) = delete;
  TensorStorage& operator=(const TensorStorage&) = delete;
  // Inline: every view made and dropped on the hop passes through these. A Borrowed storage
  // always holds zero in every other field (each path that makes one writes them so), so
  // releasing it has nothing to do.
  TensorStorage(TensorStorage&& other) noexcept
      : kind_(other.kind_), index_(other.index_), owner_(other.owner_), word_(other.word_) {
    other.kind_ = Kind::Borrowed;
    other.owner_ = nullptr;
    other.word_.capacity = 0;
    other.index_ = 0;
  }
  TensorStorage& operator=(TensorStorage&& other) noexcept;
  ~TensorStorage() { release(); }

  // Gives the memory back according to the kind; afterwards the storage is Borrowed.
  void release() noexcept {
    if (kind_ != Kind::Borrowed) release_held();
  }

  Kind kind() const noexcept { return kind_; }
  // Slot or block index of an arena storage (0 otherwise).
  uint8_t index() const noexcept { return index_; }
  // Element capacity of an Owned storage (0 otherwise).
  uint64_t capacity() const noexcept { return kind_ == Kind::Owned ? word_.capacity : 0; }
  arena::stack_arena::StackArena* stack_arena() const noexcept;
  arena::heap_arena::HeapArena* heap_arena() const noexcept;

 private:
  Kind kind_ = Kind::Borrowed;
  uint8_t index_ = 0;
  void* owner_ = nullptr;  // Owned: the buffer; StackSlot/HeapBlock: the arena
  // Owned: capacity in elements; StackSlot/HeapBlock: the arena's release entry.
  using GiveBack = void (*)(void* arena, uint8_t index) noexcept;
  union Word {
    uint64_t capacity;
    GiveBack give_back;
  };
  Word word_{0};

  static TensorStorage arena_storage(Kind kind, void* arena, uint8_t index,
                                     GiveBack give_back) noexcept;
  // release() of a storage that is not Borrowed.
  void release_held() noexcept;
};

// A zero-filled, 64-byte-aligned heap buffer of `count` float for an Owned storage; nullptr for
// count 0. Stops with "capacity overflow" when 4 * count leaves the signed 64-bit range and with
// the allocator's out-of-memory message when the system has no memory.
float* allocate_owned_elements(uint64_t count) noexcept;

class Tensor {
 public:
  TensorStorage storage;
  float* data = nullptr;
  uint64_t len = 0;
  uint64_t rank = 0;
  shape::Shape shape;
  strides::Strides strides;

  // An empty rank-0 Borrowed tensor without elements (len 0).
  Tensor() noexcept = default;
  Tensor(TensorStorage storage, float* data, uint64_t len, uint64_t rank, shape::Shape shape,
         strides::Strides strides) noexcept
      : storage(std::move(storage)), data(data), len(len), rank(rank), shape(shape),
        strides(strides) {}

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  Tensor(Tensor&&) noexcept = default;
  // Releases what this tensor held, then takes over the other's record.
  Tensor& operator=(Tensor&&) noexcept = default;
  ~Tensor() = default;

  // Owned tensor of the given 1..4 extents (0 extents: a scalar), zero-filled, row-major.
  // A count of 0 elements allocates nothing (capacity 0). More than 4 extents is a fatal
  // index error.
  static Tensor zeros(std::span<const uint64_t> extents) noexcept;
  static Tensor zeros(std::initializer_list<uint64_t> extents) noexcept {
    return zeros(std::span<const uint64_t>(extents.begin(), extents.size()));
  }

  // Borrowed tensor over elements that belong to someone else (a mapped model file, a
  // caller's buffer, bump-arena memory). Nothing is checked here: every operation checks the
  // offsets it derives from shape and strides against `len` before touching an element.
  // Tensors over read-only memory (the mapped model file) must never be written.
  static Tensor borrowed(const float* data, uint64_t len, uint64_t rank, shape::Shape shape,
                         strides::Strides strides) noexcept {
    return Tensor(TensorStorage::borrowed(), const_cast<float*>(data), len, rank, shape, strides);
  }
  // Borrowed row-major tensor of the given extents; len = their product ("capacity overflow"
  // when it does not fit).
  static Tensor borrowed_contiguous(const float* data, std::span<const uint64_t> extents) noexcept;
  static Tensor borrowed_contiguous(const float* data,
                                    std::initializer_list<uint64_t> extents) noexcept {
    return borrowed_contiguous(data, std::span<const uint64_t>(extents.begin(), extents.size()));
  }

  // A copy of this record with Borrowed storage: shares the elements, releases nothing, and
  // must not outlive this tensor's storage.
  Tensor view() const noexcept {
    return Tensor(TensorStorage::borrowed(), data, len, rank, shape, strides);
  }

  // Owned contiguous copy with the same rank and shape, elements in row-major order of this
  // tensor's shape read through its strides (each offset checked against len).
  Tensor to_owned() const noexcept;

  // True when the used stride slots (4 - rank .. 3) are the row-major ones for the shape;
  // leading slots are not compared. A rank above 4 is a fatal index error.
  bool is_contiguous() const noexcept;

  // True when the rank is at most 4 and every element that the four shape slots and strides
  // address (leading slots included) lies at an offset in [0, len). A tensor without elements
  // passes. For records taken from outside (a model file) before they reach any operation.
  bool addresses_within_len() const noexcept;

  // The used extents; a rank above 4 is a fatal index error.
  std::span<const uint64_t> dims() const noexcept { return shape.dims(rank); }
  // Product of the four shape slots ("capacity overflow" when it does not fit).
  uint64_t element_count() const noexcept { return shape.element_count(); }

  // Gives the storage back now (TensorStorage::release); the record stays a Borrowed
  // description of the same elements, which must not be touched any more.
  void release() noexcept { storage.release(); }
};

// Releases a tensor taken by value, at the point the caller chooses.
inline void release(Tensor&& tensor) noexcept { tensor.release(); }

// The tensor an optional weight holds, or null: the form the layers take optional weights in.
inline const Tensor* optional_ptr(const std::optional<Tensor>& t) noexcept {
  return t ? &*t : nullptr;
}

// Stops with a fatal index error when `rank` exceeds 4.
void check_rank(uint64_t rank) noexcept;

}  // namespace zirvo::tensor
