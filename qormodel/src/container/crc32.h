#pragma once
// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and final complement
// 0xFFFFFFFF), as both container checksums use it.

#include <cstddef>
#include <cstdint>

namespace qormodel::container {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace qormodel::container
