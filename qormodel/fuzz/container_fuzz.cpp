// libFuzzer target over the container reader: any byte string, copied into an exact-size
// 64-byte-aligned buffer (so AddressSanitizer sees every read past its end), must yield a
// description or an error value, never a crash, leak or out-of-bounds read.
//
// Each input is read twice: as a whole file, and as the metadata section of a container built
// around it with correct lengths and checksums and a small data region, so the record decoders
// are reached without the fuzzer having to find matching checksums.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <vector>

#include "qormodel/src/container/crc32.h"
#include "qormodel/src/container/deserialization.h"
#include "qormodel/src/container/tensor_record.h"
#include "zirvo/src/base/fatal.h"

using qormodel::container::deserialization::read_model_container;

namespace {

using qormodel::container::crc32;
using qormodel::container::varint_length;

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A valid container whose metadata section is `section`. The header has a fixed length of 25:
// version (1 byte), body length (9-byte form), body checksum (5-byte form), header checksum in
// its shortest form followed by tail bytes up to 5.
std::vector<std::uint8_t> wrap(const std::uint8_t* section, std::size_t m) {
  constexpr std::size_t h = 25;
  constexpr std::size_t data_region = 256;
  const std::size_t padding = (64 - (6 + h + m) % 64) % 64;
  std::vector<std::uint8_t> body;
  put_le(body, m, 4);
  body.insert(body.end(), section, section + m);
  body.resize(body.size() + padding, 0);
  for (std::size_t i = 0; i < data_region; ++i) body.push_back(static_cast<std::uint8_t>(i * 37));
  std::vector<std::uint8_t> file;
  put_le(file, h, 2);
  file.insert(file.end(), {0x5D, 0x0F, 0xB7, 0x3E, 0x91, 7, 253});
  put_le(file, body.size(), 8);
  file.push_back(252);
  put_le(file, crc32(body.data(), body.size()), 4);
  const std::uint32_t header_crc = crc32(file.data() + 2, file.size() - 2);
  const std::size_t n = varint_length(header_crc);
  if (n == 1) {
    file.push_back(static_cast<std::uint8_t>(header_crc));
  } else {
    file.push_back(n == 3 ? 251 : 252);
    put_le(file, header_crc, static_cast<int>(n - 1));
  }
  file.resize(2 + h, 0xEE);  // tail
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Reads one buffer; returns the error kind (Decode when it decoded).
qormodel::container::ContainerErrorKind read_once(const std::uint8_t* data, std::size_t size) {
  auto kind = qormodel::container::ContainerErrorKind::Decode;
  auto* buffer = static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, std::align_val_t{64}));
  if (size != 0) std::memcpy(buffer, data, size);
  {
    auto result = read_model_container(buffer, size);
    if (!result.ok()) kind = result.error().kind;
    if (result.ok()) {
      const auto& d = result.value();
      // Touch what the consumers read, so a dangling or oversized value is noticed.
      volatile std::size_t sink = d.identifier.size();
      sink = sink + d.metadata.stft_config().num_bins() + d.metadata.lookahead_frames();
      (void)sink;
    }
    // The decode context is always cleared again.
    zirvo::check(!qormodel::container::TensorDecodeContext::current(), "decode context left filled");
  }
  ::operator delete(buffer, std::align_val_t{64});
  return kind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_once(data, size);
  const std::vector<std::uint8_t> wrapped = wrap(data, size);
  // A wrapped input passes every check before the metadata decode.
  zirvo::check(read_once(wrapped.data(), wrapped.size()) == qormodel::container::ContainerErrorKind::Decode,
               "wrapped container rejected before its metadata section");
  return 0;
}
