#pragma once
// Single-producer single-consumer hand-over of the newest value between two threads.
//
// Three slots of T and one shared state byte. Bits 0-1 of the byte hold the index of the
// middle slot; bit 2 (the fresh flag) is set while the middle slot holds a publication the
// reader has not taken yet. The writer owns the back slot, the reader owns the front slot,
// and the middle slot changes hands only through an atomic exchange on the state byte, so
// back, middle and front are always a permutation of 0, 1, 2.
//
// Neither side locks, waits, allocates or makes a system call: a publication or a read is one
// or two atomic operations on one byte plus the copies the caller asks for. Storage is
// allocated once by `create` and freed when both halves are gone, whichever goes first.
//
// Each half belongs to exactly one thread at a time; the two halves may live on different
// threads.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "zirvo/src/base/fatal.h"

namespace qor_sdk_telemetry::triple_buffer {

inline constexpr uint8_t kIndexMask = 0x03;
inline constexpr uint8_t kFreshBit = 0x04;

template <typename T>
class TripleBuffer {
  // Slots and the state byte sit on separate cache lines so that the writer filling its back
  // slot does not disturb the reader's slot or the shared byte.
  struct alignas(64) Slot {
    T value;
  };

  struct Storage {
    explicit Storage(const T& initial) : slots{Slot{initial}, Slot{initial}, Slot{initial}} {}
    std::array<Slot, 3> slots;
    alignas(64) std::atomic<uint8_t> state{2};
  };

 public:
  // The writing half. Fill `back()` in place, then `publish()`; or hand two complete
  // candidate values to `publish_merged`.
  class Writer {
   public:
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The slot that only the writer may touch until its next publication.
    T& back() noexcept { return storage_->slots[back_].value; }

    // Makes the back slot the new middle slot; the old middle slot becomes the back slot.
    // Returns true when the publication it replaced had not been taken by the reader.
    bool publish() noexcept {
      zirvo::check(back_ <= 2, "triple buffer back index out of range");
      // Release: the back slot's contents become visible to the reader that obtains it.
      // Acquire: the slot handed back was last read by the reader, whose reads are complete.
      const uint8_t old = storage_->state.exchange(static_cast<uint8_t>(back_ | kFreshBit),
                                                   std::memory_order_acq_rel);
      back_ = old & kIndexMask;
      return (old & kFreshBit) != 0;
    }

    // Publishes `merged` when the reader has not taken the previous publication (which it
    // then replaces), otherwise `standalone`; the choice is made atomically with the
    // publication, so each value the reader takes covers every contribution since its
    // previous take exactly once. `last()` becomes the value published. Only for buffers
    // made by `create` (not `create_without_merging`).
    void publish_merged(const T& standalone, const T& merged) noexcept(kNothrowCopy) {
      publish_merged_with_hook(standalone, merged, [] {});
    }

    // `publish_merged` with `between()` run in every round after the candidate has been
    // written to the back slot and before the compare-exchange. Lets tests place a reader
    // operation exactly where it makes the round fail.
    template <typename Hook>
    void publish_merged_with_hook(const T& standalone, const T& merged,
                                  Hook&& between) noexcept(kNothrowCopy) {
      zirvo::check(back_ <= 2, "triple buffer back index out of range");
      zirvo::check(merging_, "triple buffer made without a merge record");
      // Relaxed: the compare-exchange below validates the observed state.
      uint8_t observed = storage_->state.load(std::memory_order_relaxed);
      for (;;) {
        const T& chosen = (observed & kFreshBit) != 0 ? merged : standalone;
        storage_->slots[back_].value = chosen;
        between();
        // Only the writer sets the fresh flag and the reader only clears it, so a failed
        // round (the reader took in between) is followed by one that succeeds.
        if (storage_->state.compare_exchange_strong(
                observed, static_cast<uint8_t>(back_ | kFreshBit), std::memory_order_acq_rel,
                std::memory_order_relaxed)) {
          back_ = observed & kIndexMask;
          last_ = chosen;
          return;
        }
      }
    }

    // The value of the most recent merging publication (the initial value before any).
    // Only for buffers made by `create`.
    const T& last() const noexcept {
      zirvo::check(merging_, "triple buffer made without a merge record");
      return last_;
    }

    uint8_t back_index() const noexcept { return back_; }
    // The shared state byte, for diagnostics and tests.
    uint8_t shared_state() const noexcept {
      return storage_->state.load(std::memory_order_relaxed);
    }

   private:
    friend class TripleBuffer;
    Writer(std::shared_ptr<Storage> storage, T last, bool merging)
        : storage_(std::move(storage)), back_(0), merging_(merging), last_(std::move(last)) {}

    std::shared_ptr<Storage> storage_;
    uint8_t back_;
    bool merging_;  // whether `last_` is kept (buffers made by `create`)
    T last_;
  };

  // The reading half. Returned pointers address the reader's front slot and stay valid until
  // the next `read` or `take` of this half.
  class Reader {
   public:
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) noexcept = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The newest published value, or null while nothing has been obtained yet. Returns the
    // same value again until a newer one is published. Does not consume.
    const T* read() noexcept {
      if (!acquire_fresh() && !pending_) return nullptr;
      pending_ = true;
      zirvo::check(front_ <= 2, "triple buffer front index out of range");
      return &storage_->slots[front_].value;
    }

    // A value not consumed yet, or null; consumes it. A value that `read` returned and that
    // has not been consumed takes precedence over a newer publication.
    const T* take() noexcept {
      if (!pending_ && !acquire_fresh()) return nullptr;
      pending_ = false;
      zirvo::check(front_ <= 2, "triple buffer front index out of range");
      return &storage_->slots[front_].value;
    }

    uint8_t front_index() const noexcept { return front_; }
    bool pending() const noexcept { return pending_; }
    uint8_t shared_state() const noexcept {
      return storage_->state.load(std::memory_order_relaxed);
    }

   private:
    friend class TripleBuffer;
    explicit Reader(std::shared_ptr<Storage> storage)
        : storage_(std::move(storage)), front_(1), pending_(false) {}

    // When a fresh publication waits in the middle slot, swaps it with the front slot and
    // clears the fresh flag. Only the writer sets the flag, so once seen set it stays set
    // until this exchange.
    bool acquire_fresh() noexcept {
      if ((storage_->state.load(std::memory_order_relaxed) & kFreshBit) == 0) return false;
      // Acquire: the writer's slot contents are visible. Release: our reads of the old front
      // slot are complete before the writer may get it back.
      const uint8_t old = storage_->state.exchange(front_, std::memory_order_acq_rel);
      front_ = old & kIndexMask;
      return true;
    }

    std::shared_ptr<Storage> storage_;
    uint8_t front_;
    bool pending_;
  };

  struct Halves {
    Writer writer;
    Reader reader;
  };

  // Three slots holding copies of `initial`, middle = slot 2 with the fresh flag clear; the
  // writer's back slot is 0 and the reader's front slot is 1. Allocates; call it at set-up.
  static Halves create(const T& initial) {
    auto storage = std::make_shared<Storage>(initial);
    return Halves{Writer(storage, initial, true), Reader(std::move(storage))};
  }

  // As `create`, for buffers that only use the plain publication: the writer keeps a
  // value-initialised T instead of a fourth copy of the initial value as merge record (worth
  // it when T owns a large buffer).
  static Halves create_without_merging(const T& initial) {
    auto storage = std::make_shared<Storage>(initial);
    return Halves{Writer(storage, T{}, false), Reader(std::move(storage))};
  }

 private:
  static constexpr bool kNothrowCopy = std::is_nothrow_copy_assignable_v<T>;
};

}  // namespace qor_sdk_telemetry::triple_buffer
