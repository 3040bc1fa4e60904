#pragma once
// The reader of `.qormodel` container files. It checks the header, both checksums and the
// lengths, then decodes the metadata section while the data region is published to the tensor
// decoder, so every weight of the result views the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "qormodel/src/container/error.h"
#include "qormodel/src/container/metadata.h"
#include "qormodel/src/container/network.h"

namespace qormodel::container {

// The only container format version this reader accepts; also the compatible model version the
// core reports.
inline constexpr std::uint32_t CONTAINER_FORMAT_VERSION = 7;

// The magic bytes at offset 2.
inline constexpr std::uint8_t kContainerMagic[5] = {0x5D, 0x0F, 0xB7, 0x3E, 0x91};

// Required alignment of the buffer and of the data region inside the file.
inline constexpr std::size_t kContainerAlignment = 64;

inline constexpr std::string_view kTrailingBytes = "Trailing bytes in model container section";

// A decoded container. Valid only while the buffer it was read from stays in place: every
// tensor of the network description views it. The identifier is an owned copy.
struct ModelDescription {
  std::string identifier;
  metadata::MemoryPlan memory_plan;
  network::ModelNetwork network;
  metadata::ModelMetadata metadata;
};

namespace deserialization {

// Reads a whole container from `buffer` (`length` bytes, start aligned to 64 bytes). Checks
// run in a fixed order and the first failure is returned; nothing of a failed decode survives.
// Uses the calling thread's tensor decode context for the time of the metadata decode.
Result<ModelDescription> read_model_container(const std::uint8_t* buffer, std::size_t length);

}  // namespace deserialization
}  // namespace qormodel::container
