#pragma once
// The newest-window store: keeps the newest W elements of a stream (spectrum values of an
// analysis pipeline, or samples) and publishes them as one window to another thread.
//
// The owning thread pushes, publishes and clears; the reader half, moved out once to its
// consumer, reads the newest published window. The two sides meet only in a triple buffer's
// shared state byte: no lock, no waiting. Everything is sized at creation: push, publish and
// clear never allocate.

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/qor-dsp/src/local_ring_buffer.h"
#include "core/qor-sdk-telemetry/src/triple_buffer.h"
#include "zirvo/src/base/checked.h"

namespace qor_processor::ring {

// One published window: `values` always holds W elements; the first `length` are the stored
// elements, oldest first, and the rest are zero.
template <typename T>
struct FrameWindow {
  std::vector<T> values;
  std::size_t length = 0;

  std::span<const T> stored() const noexcept { return {values.data(), length}; }
};

template <typename T>
class FrameRing {
  using Buffer = qor_sdk_telemetry::triple_buffer::TripleBuffer<FrameWindow<T>>;

 public:
  using Window = FrameWindow<T>;
  using Reader = typename Buffer::Reader;

  // A store for windows of `capacity` elements. Gives nothing for a capacity of 0 or one
  // too large to allocate. Afterwards a reader obtains one empty window (length 0).
  static std::optional<FrameRing> create(std::size_t capacity) {
    if (capacity == 0) return std::nullopt;
    // Four arrays of W elements (ring and three slots); their byte size must be representable.
    if (!zirvo::checked_mul(capacity, 4 * sizeof(T))) return std::nullopt;
    try {
      qor_dsp::ringbuffer::local::LocalRingBuffer<T> ring;
      if (!ring.try_resize(capacity, 0)) return std::nullopt;
      auto halves = Buffer::create_without_merging(Window{std::vector<T>(capacity), 0});
      FrameRing store(std::move(ring), capacity, std::move(halves.writer),
                      std::move(halves.reader));
      store.writer_.publish();
      return store;
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    } catch (const std::length_error&) {
      return std::nullopt;
    }
  }

  FrameRing(FrameRing&&) noexcept = default;
  FrameRing& operator=(FrameRing&&) noexcept = default;

  // Appends `elements`, first dropping as many of the oldest stored ones as needed so that
  // the ring keeps the newest up to W elements, oldest first. Of a push longer than W only
  // its last W elements are kept.
  void push(std::span<const T> elements) noexcept {
    if (elements.size() >= capacity_) {
      elements = elements.last(capacity_);
      ring_.discard(ring_.stored());
    } else if (ring_.free() < elements.size()) {
      ring_.discard(elements.size() - ring_.free());
    }
    const bool all = ring_.push(elements);
    zirvo::check(all, "frame ring push must fit after dropping the oldest elements");
  }

  // Copies the stored elements, oldest first, into the writer's back slot with zeros after
  // them, and publishes that slot as the newest window.
  void publish() noexcept {
    Window& slot = writer_.back();
    const std::size_t n = ring_.peek(std::span<T>(slot.values));
    std::fill(slot.values.begin() + static_cast<std::ptrdiff_t>(n), slot.values.end(), T{});
    slot.length = n;
    writer_.publish();
  }

  // Empties the ring and publishes an empty window (W zeros, length 0).
  void clear() noexcept {
    ring_.clear();
    publish();
  }

  // The reader half, the first time it is asked for; nothing afterwards.
  std::optional<Reader> take_reader() noexcept {
    std::optional<Reader> out = std::move(reader_);
    reader_.reset();
    return out;
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t stored() const noexcept { return ring_.stored(); }

 private:
  FrameRing(qor_dsp::ringbuffer::local::LocalRingBuffer<T> ring, std::size_t capacity,
            typename Buffer::Writer writer, Reader reader)
      : ring_(std::move(ring)), capacity_(capacity), writer_(std::move(writer)),
        reader_(std::move(reader)) {}

  qor_dsp::ringbuffer::local::LocalRingBuffer<T> ring_;
  std::size_t capacity_;
  typename Buffer::Writer writer_;
  std::optional<Reader> reader_;
};

}  // namespace qor_processor::ring
