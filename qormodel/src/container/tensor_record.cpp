/*
 * Turns a stored tensor record into a borrowed view of a data region that the same thread
 * published beforehand. The region sits in a thread-local slot, so a decode on another thread
 * needs its own publish. Decoding reads the byte range, then rank, shape and strides, and builds
 * the view once every check has passed. The region's memory must outlive the returned tensors,
 * since they point into it.
 */
#include "qormodel/src/container/tensor_record.h"

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"

namespace qormodel::container {
namespace {

struct Slot {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Kept apart from pointer and size, so an empty region still counts as published.
  bool filled = false;
};

thread_local Slot tls_slot;

// True when every element addressed by shape and strides lies in [0, len). Leading slots hold
// 1, so all four slots can be walked; a zero extent addresses nothing.
bool addresses_inside(const zirvo::tensor::shape::Shape& shape,
                      const zirvo::tensor::strides::Strides& strides, std::uint64_t len) noexcept {
  for (std::uint64_t extent : shape.slots) {
    if (extent == 0) return true;
  }
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    // An extent of 1 uses index 0 alone, so its stride is never applied and may hold any value.
    if (shape[k] == 1) continue;
    if (shape[k] - 1 > static_cast<std::uint64_t>(INT64_MAX)) return false;
    const auto reach =
        zirvo::checked_mul<std::int64_t>(static_cast<std::int64_t>(shape[k] - 1), strides[k]);
    if (!reach) return false;
    // Shape {1, 1, 2, 3} with last strides 3 and 1 reaches 3 + 2 = 5, so `len` must be at least 6.
    // A negative reach moves `lowest` below 0, which is refused at the end.
    auto& end = *reach >= 0 ? highest : lowest;
    const auto sum = zirvo::checked_add<std::int64_t>(end, *reach);
    if (!sum) return false;
    end = *sum;
  }
  return lowest == 0 && static_cast<std::uint64_t>(highest) < len;
}

}  // namespace

void TensorDecodeContext::publish(const std::uint8_t* data, std::size_t size) noexcept {
  zirvo::check(!tls_slot.filled, "tensor decode context already in use");
  tls_slot = {data, size, true};
}

void TensorDecodeContext::clear() noexcept { tls_slot = {}; }

std::optional<TensorDecodeContext::Region> TensorDecodeContext::current() noexcept {
  if (!tls_slot.filled) return std::nullopt;
  return Region{tls_slot.data, tls_slot.size};
}

zirvo::tensor::Tensor decode_tensor(ValueReader& r) noexcept {
  zirvo::check(tls_slot.filled, "tensor decode context is empty");
  const Slot region = tls_slot;
  const std::uint64_t start = r.read_u64();
  const std::uint64_t end = r.read_u64();
  if (r.failed()) return {};
  // An inverted range must stop here, because the unsigned `end - start` below would wrap.
  if (end < start || end > region.size) {
    r.fail(DecodeCause::message(kTensorOutsideRegion));
    return {};
  }
  if ((end - start) % sizeof(float) != 0) {
    r.fail(DecodeCause::message(kTensorLengthNotMultiple));
    return {};
  }
  // Tests the real address: an aligned `start` is not enough when the region itself begins off a
  // boundary.
  if ((reinterpret_cast<std::uintptr_t>(region.data) + start) % alignof(float) != 0) {
    r.fail(DecodeCause::message(kTensorMisaligned));
    return {};
  }
  const std::uint64_t rank = r.read_u64();
  zirvo::tensor::shape::Shape shape;
  zirvo::tensor::strides::Strides strides;
  for (auto& s : shape.slots) s = r.read_u64();
  for (auto& s : strides.slots) s = static_cast<std::int64_t>(r.read_u64());
  // Failed reads yield zeros, and a zero extent would pass the bounds check below.
  if (r.failed()) return {};
  // Must precede the `4 - rank` loop bound, which would wrap for a larger rank.
  if (rank > 4) {
    r.fail(DecodeCause::message(kTensorRankTooLarge));
    return {};
  }
  for (std::size_t k = 0; k < 4 - rank; ++k) {
    if (shape[k] != 1) {
      r.fail(DecodeCause::message(kTensorLeadingSlots));
      return {};
    }
  }
  const std::uint64_t len = (end - start) / sizeof(float);
  if (!addresses_inside(shape, strides, len)) {
    r.fail(DecodeCause::message(kTensorAddressesOutside));
    return {};
  }
  // start <= end <= region size, so the pointer stays inside (or one past) the region.
  const auto* data = reinterpret_cast<const float*>(region.data + start);
  return zirvo::tensor::Tensor::borrowed(data, len, rank, shape, strides);
}

std::optional<zirvo::tensor::Tensor> decode_optional_tensor(ValueReader& r,
                                                            std::string_view type) noexcept {
  // An empty result means absent or failed; `r.failed()` tells the two apart.
  if (!r.read_option_tag(type)) return std::nullopt;
  zirvo::tensor::Tensor t = decode_tensor(r);
  if (r.failed()) return std::nullopt;
  return t;
}

}  // namespace qormodel::container
