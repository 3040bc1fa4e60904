#pragma once
// Tensor records: a byte range of the container's data region plus rank, shape and strides.
// Decoding one yields a view of the mapped file (no copy); the data region reaches the decoder
// through the calling thread's decode context, which the container reader fills for the time
// of one metadata decode.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qormodel/src/container/value_reader.h"
#include "zirvo/src/tensor/tensor.h"

namespace qormodel::container {

// The calling thread's slot for the data region being decoded.
class TensorDecodeContext {
 public:
  struct Region {
    const std::uint8_t* data;
    std::size_t size;
  };

  // Fills the slot; stops the program with "tensor decode context already in use" when the
  // slot is already filled (a nested decode on the same thread).
  static void publish(const std::uint8_t* data, std::size_t size) noexcept;
  // Empties the slot.
  static void clear() noexcept;
  // The published region, or nothing.
  static std::optional<Region> current() noexcept;
};

// Publishes a region for the lifetime of the scope and clears it on every way out.
class TensorDecodeScope {
 public:
  TensorDecodeScope(const std::uint8_t* data, std::size_t size) noexcept {
    TensorDecodeContext::publish(data, size);
  }
  ~TensorDecodeScope() { TensorDecodeContext::clear(); }
  TensorDecodeScope(const TensorDecodeScope&) = delete;
  TensorDecodeScope& operator=(const TensorDecodeScope&) = delete;
};

inline constexpr std::string_view kTensorOutsideRegion = "Tensor offsets outside of data region";
inline constexpr std::string_view kTensorLengthNotMultiple =
    "Tensor byte length is not a multiple of element size";
inline constexpr std::string_view kTensorMisaligned = "Tensor data is not properly aligned";
inline constexpr std::string_view kTensorRankTooLarge = "Tensor rank is larger than 4";
inline constexpr std::string_view kTensorLeadingSlots =
    "Tensor shape slots before its rank are not 1";
inline constexpr std::string_view kTensorAddressesOutside =
    "Tensor shape and strides address elements outside of its data";

// Reads one tensor record at the reader's position and returns a Borrowed tensor viewing the
// data region (no copy): `len` float elements from the record's start, rank, shape and strides as
// stored. Every element the shape and strides address lies in [0, len). Must run while the
// thread's decode context is filled (the program stops with "tensor decode context is empty"
// otherwise). On failure the reader holds the cause and the returned tensor is empty.
zirvo::tensor::Tensor decode_tensor(ValueReader& r) noexcept;

// An optional tensor: a tag byte (a byte other than 0 or 1 fails naming `type`), then the
// record when present.
std::optional<zirvo::tensor::Tensor> decode_optional_tensor(
    ValueReader& r, std::string_view type = "optional tensor") noexcept;

}  // namespace qormodel::container
