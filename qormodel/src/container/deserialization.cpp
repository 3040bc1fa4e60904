#include "qormodel/src/container/deserialization.h"

#include <algorithm>

#include "qormodel/src/container/crc32.h"
#include "qormodel/src/container/tensor_record.h"

namespace qormodel::container::deserialization {
namespace {

constexpr std::size_t kMagicOffset = 2;
constexpr std::size_t kMagicSize = sizeof(kContainerMagic);
constexpr std::size_t kMinHeaderLength = kMagicSize;

ContainerError unexpected_end(std::uint64_t missing) {
  return ContainerError::decode(DecodeCause::unexpected_end(missing));
}

std::uint32_t load_u32_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

Result<ModelDescription> decode_metadata_section(const std::uint8_t* section, std::size_t size) {
  ValueReader r(section, size);
  ModelDescription d;
  d.identifier = r.read_string();
  d.memory_plan = metadata::decode_memory_plan(r);
  if (!r.failed()) d.network = network::decode_model_network(r);
  if (!r.failed()) d.metadata = metadata::decode_model_metadata(r);
  if (r.failed()) return ContainerError::decode(*r.error());
  if (r.remaining() != 0) return ContainerError::decode(DecodeCause::message(kTrailingBytes));
  return d;
}

Result<ModelDescription> read_model_container(const std::uint8_t* buffer, std::size_t length) {
  // 1. Alignment of the buffer (the data region's alignment rests on it).
  if (reinterpret_cast<std::uintptr_t>(buffer) % kContainerAlignment != 0) {
    return ContainerError::misaligned(kContainerAlignment);
  }
  // 2.-4. Header length.
  if (length < 2) return unexpected_end(2 - length);
  const std::size_t h = static_cast<std::size_t>(buffer[0]) | static_cast<std::size_t>(buffer[1])
                                                                  << 8;
  if (2 + h > length) return unexpected_end(h - (length - 2));
  if (h < kMinHeaderLength) return unexpected_end(kMinHeaderLength - h);

  // 5. Header fields after the magic, read from [7, 2 + H) only.
  const std::size_t fields_begin = kMagicOffset + kMagicSize;
  const std::size_t header_end = 2 + h;
  ValueReader header(buffer + fields_begin, header_end - fields_begin);
  const std::uint32_t version = header.read_u32();
  const std::uint64_t body_length = header.read_u64();
  const std::uint32_t body_checksum = header.read_u32();
  const std::uint32_t header_checksum = header.read_u32();
  if (header.failed()) return ContainerError::decode(*header.error());

  // 6. Magic, compared only once the fields decoded.
  if (!std::equal(kContainerMagic, kContainerMagic + kMagicSize, buffer + kMagicOffset)) {
    return ContainerError::simple(ContainerErrorKind::BadMagic);
  }
  // 7. Version.
  if (version != CONTAINER_FORMAT_VERSION) {
    return ContainerError::unsupported_version(version, CONTAINER_FORMAT_VERSION);
  }
  // 8. Header checksum over the magic and the fields before the checksum field, where the field
  // is taken to be in its shortest form.
  const std::size_t tail = header.remaining();
  const std::size_t covered = h - tail - varint_length(header_checksum);
  if (crc32(buffer + kMagicOffset, covered) != header_checksum) {
    return ContainerError::simple(ContainerErrorKind::HeaderChecksumMismatch);
  }
  // 9. File length, compared without overflow.
  const std::size_t actual_body = length - header_end;
  if (actual_body != body_length) {
    std::uint64_t expected = header_end;
    if (__builtin_add_overflow(expected, body_length, &expected)) expected = UINT64_MAX;
    return ContainerError::length_mismatch(expected, length);
  }
  // 10.-11. Metadata length.
  if (body_length < 4) return unexpected_end(4 - body_length);
  const std::uint64_t m = load_u32_le(buffer + header_end);
  if (m > body_length - 4) return unexpected_end(m - (body_length - 4));
  // 12. Body checksum.
  if (crc32(buffer + header_end, actual_body) != body_checksum) {
    return ContainerError::simple(ContainerErrorKind::BodyChecksumMismatch);
  }
  // 13. Padding up to the 64-byte boundary of the data region.
  const std::size_t section_begin = header_end + 4;
  const std::size_t section_end = section_begin + m;
  const std::size_t padding =
      (kContainerAlignment - section_end % kContainerAlignment) % kContainerAlignment;
  const std::size_t available = length - section_end;
  if (available < padding) return unexpected_end(padding - available);
  const std::size_t data_begin = section_end + padding;

  // 14.-17. Metadata decode with the data region published; the scope clears it on return.
  TensorDecodeScope scope(buffer + data_begin, length - data_begin);
  return decode_metadata_section(buffer + section_begin, m);
}

}  // namespace qormodel::container::deserialization
