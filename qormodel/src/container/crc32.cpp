/*
 * Computes checksums through zlib; an empty range gives 0 without its pointer being read.
 */
#include "qormodel/src/container/crc32.h"

#include <zlib.h>

namespace qormodel::container {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) noexcept {
  if (size == 0) return 0;
  return static_cast<std::uint32_t>(crc32_z(0L, data, size));
}

}  // namespace qormodel::container
