// libFuzzer target over the container reader: any byte string, copied into an exact-size
// 64-byte-aligned buffer (so AddressSanitizer sees every read past its end), must yield a
// description or an error value, never a crash, leak or out-of-bounds read.
//
// Each input is read twice: as a whole file, and as the metadata section of a container built
// around it with correct lengths and checksums and a small data region, so the record decoders
// are reached without the fuzzer having to find matching checksums.
//
// Every tensor of an accepted description is walked: the data region is located from the file's
// own bytes, and every element the tensor's shape and strides address must lie inside both its
// own elements and that region; the elements are read, so AddressSanitizer also sees them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <string>
#include <vector>

#include "qormodel/src/container/crc32.h"
#include "qormodel/src/container/deserialization.h"
#include "qormodel/src/container/tensor_record.h"
#include "qormodel/testing/description_walk.h"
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

// The data region of an accepted file, from its bytes: after the 2-byte header length, the
// header, the 4-byte metadata length, the metadata section and the padding to a multiple of 64
// from the file's start.
struct Region {
  const std::uint8_t* begin;
  const std::uint8_t* end;
};

Region data_region(const std::uint8_t* file, std::size_t size) {
  const std::size_t h = file[0] | std::size_t{file[1]} << 8;
  const std::size_t m = file[2 + h] | std::size_t{file[3 + h]} << 8 |
                        std::size_t{file[4 + h]} << 16 | std::size_t{file[5 + h]} << 24;
  const std::size_t section_end = 6 + h + m;
  const std::size_t begin = (section_end + 63) / 64 * 64;
  zirvo::check(begin <= size, "accepted file ends before its data region");
  return {file + begin, file + size};
}

// Visits every tensor of a description and checks the elements it addresses.
struct TensorCheck {
  Region region;
  volatile float sink = 0.0f;

  template <typename T>
  void leaf(const std::string&, const T&) {}
  void absent(const std::string&) {}

  void element(const zirvo::tensor::Tensor& t, __int128 offset) {
    zirvo::check(offset >= 0 && offset < static_cast<__int128>(t.len),
                 "tensor addresses an element outside its own");
    const auto* at =
        reinterpret_cast<const std::uint8_t*>(t.data + static_cast<std::size_t>(offset));
    zirvo::check(at >= region.begin && at + sizeof(float) <= region.end,
                 "tensor addresses an element outside the data region");
    sink = sink + t.data[offset];
  }

  void leaf(const std::string&, const zirvo::tensor::Tensor& t) {
    std::uint64_t count = 1;
    for (std::size_t k = 0; k < 4; ++k) {
      if (t.shape[k] == 0) return;  // no element addressed
      count = __builtin_mul_overflow(count, t.shape[k], &count) ? UINT64_MAX : count;
    }
    // The offset is linear in the indices, so its extremes lie at the corners of the index
    // box: the 16 corners bound every element. Small tensors are also walked element by element.
    for (unsigned corner = 0; corner < 16; ++corner) {
      __int128 offset = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (corner >> k & 1) offset += static_cast<__int128>(t.shape[k] - 1) * t.strides[k];
      }
      element(t, offset);
    }
    if (count > 4096) return;
    for (std::uint64_t i = 0; i < count; ++i) {
      __int128 offset = 0;
      std::uint64_t rest = i;
      for (std::size_t k = 4; k-- > 0;) {
        offset += static_cast<__int128>(rest % t.shape[k]) * t.strides[k];
        rest /= t.shape[k];
      }
      element(t, offset);
    }
  }
};

// Reads one buffer; returns the error kind (Decode when it decoded).
qormodel::container::ContainerErrorKind read_once(const std::uint8_t* data, std::size_t size) {
  auto kind = qormodel::container::ContainerErrorKind::Decode;
  auto* buffer =
      static_cast<std::uint8_t*>(::operator new (size == 0 ? 1 : size, std::align_val_t{64}));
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
      TensorCheck check{data_region(buffer, size)};
      qormodel_testing::walk_description(d.network, check);
    }
    // The decode context is always cleared again.
    zirvo::check(!qormodel::container::TensorDecodeContext::current(),
                 "decode context left filled");
  }
  ::operator delete (buffer, std::align_val_t{64});
  return kind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_once(data, size);
  const std::vector<std::uint8_t> wrapped = wrap(data, size);
  // A wrapped input passes every check before the metadata decode.
  zirvo::check(
      read_once(wrapped.data(), wrapped.size()) == qormodel::container::ContainerErrorKind::Decode,
      "wrapped container rejected before its metadata section");
  return 0;
}
