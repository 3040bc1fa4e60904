// Tensor records over inline bytes: the byte-range checks in their order, the shape and stride
// checks that keep every view inside its range, zero copy, and the decode context.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "qormodel/src/container/tensor_record.h"
#include "qormodel/testing/model_files.h"
#include "tests/support/cpp/expect_fatal.h"

namespace qormodel::container {
namespace {

using qormodel_testing::AlignedBytes;
using Bytes = std::vector<std::uint8_t>;

// Shortest varint, written out independently of the reader.
void put_varint(Bytes& out, std::uint64_t v) {
  // Values up to 250 are their own single byte, which leaves 251, 252 and 253 free to announce a
  // 2-, 4- or 8-byte payload. 300 is 0x012C, so it becomes 251, 0x2C, 0x01.
  if (v <= 250) {
    out.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  int n = v <= 0xFFFF ? 2 : v <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(n == 2 ? 251 : n == 4 ? 252 : 253);
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes the fields in the order the decoder takes them and checks nothing, so a case can hold an
// impossible range, rank or stride. A negative stride goes out as its two's complement bits: -1
// becomes 2^64 - 1 and takes the nine-byte form.
Bytes record(std::uint64_t start, std::uint64_t end, std::uint64_t rank,
             std::array<std::uint64_t, 4> shape, std::array<std::int64_t, 4> strides) {
  Bytes out;
  put_varint(out, start);
  put_varint(out, end);
  put_varint(out, rank);
  for (auto s : shape) put_varint(out, s);
  for (auto s : strides) put_varint(out, static_cast<std::uint64_t>(s));
  return out;
}

// A 64-byte-aligned data region of `floats` values 0, 1, 2, ...
std::vector<std::uint8_t> region_bytes(std::size_t floats) {
  Bytes out(floats * 4);
  for (std::size_t i = 0; i < floats; ++i) {
    const float f = static_cast<float>(i);
    std::memcpy(out.data() + 4 * i, &f, 4);
  }
  return out;
}

// decode_in fills exactly one of the two, so a test checks `error` before it reads `view`.
struct Outcome {
  std::optional<zirvo::tensor::Tensor> view;
  std::optional<DecodeCause> error;
};

// The view in the result points into `region`, so the region must outlive the returned Outcome.
// The record bytes and the scope end with this call, and the scope has to be open before
// decode_tensor runs because the decoder finds the region through it.
Outcome decode_in(const AlignedBytes& region, const Bytes& rec) {
  AlignedBytes meta(rec);
  TensorDecodeScope scope(region.data(), region.size());
  ValueReader r(meta.data(), meta.size());
  zirvo::tensor::Tensor t = decode_tensor(r);
  if (r.failed()) return {std::nullopt, r.error()};
  // A good record is used up to its last byte. Bytes left over would mean that a field was skipped
  // or read in the wrong form.
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(t.storage.kind(), zirvo::tensor::TensorStorage::Kind::Borrowed);
  return {std::move(t), std::nullopt};
}

// Shapes are right-aligned in four slots, so a vector of n has its extent last and 1 in the unused
// leading slots.
constexpr std::array<std::uint64_t, 4> kVector(std::uint64_t n) { return {1, 1, 1, n}; }
// Row-major strides for that vector: the last axis steps by 1 and the leading slots carry n, so n
// = 4 gives {4, 4, 4, 1}.
constexpr std::array<std::int64_t, 4> kUnit(std::int64_t n) { return {n, n, n, 1}; }

TEST(TensorRecord, ByteRangeChecksInOrder) {
  AlignedBytes region(region_bytes(16));  // L = 64
  struct Case {
    const char* name;
    Bytes rec;
    std::string_view message;
  };
  // The fields here are all below 251, so the record is 11 bytes, one for each, and the cut leaves
  // 9. The range and shape are good, so the failure can come only from the strides.
  Bytes cut = record(0, 8, 1, kVector(2), kUnit(2));
  cut.resize(cut.size() - 2);  // stride varints cut off
  // Only the offsets 8 and 4 remain. The range error expected for this record shows that the range
  // is judged before the rank is read; otherwise the result would be an unexpected end.
  Bytes bad_range_cut = record(8, 4, 1, kVector(1), kUnit(1));
  bad_range_cut.resize(2);  // nothing after the end offset
  // Each record gets past the checks ahead of the one it names. Length 6 starts aligned at 0,
  // while the misaligned range 2 to 6 has a good length of 4. In the address cases, stride 2 over
  // 4 elements reaches float 6 of a 4-float range, and a 2 by 3 shape needs 6 floats where 20
  // bytes hold 5. The product case gives 2 * 2^62 = 2^63, and the sum case adds 2^62 twice; both
  // are one past the largest int64. Rank 0 still addresses one element, so an empty range cannot
  // hold it.
  const Case cases[] = {
      {"end beyond the region", record(0, 68, 1, kVector(17), kUnit(17)), kTensorOutsideRegion},
      {"end before start", record(8, 4, 1, kVector(1), kUnit(1)), kTensorOutsideRegion},
      {"bad range cut short after its end", bad_range_cut, kTensorOutsideRegion},
      {"length not a multiple of 4", record(0, 6, 1, kVector(1), kUnit(1)),
       kTensorLengthNotMultiple},
      {"misaligned start", record(2, 6, 1, kVector(1), kUnit(1)), kTensorMisaligned},
      {"rank 5", record(0, 16, 5, kVector(4), kUnit(4)), kTensorRankTooLarge},
      {"rank 2 with a leading slot not 1", record(0, 24, 2, {1, 2, 1, 3}, {6, 3, 3, 1}),
       kTensorLeadingSlots},
      {"rank 0 with a shape", record(0, 16, 0, kVector(4), kUnit(4)), kTensorLeadingSlots},
      {"shape larger than the range", record(0, 20, 2, {1, 1, 2, 3}, {6, 6, 3, 1}),
       kTensorAddressesOutside},
      {"stride reaching past the range", record(0, 16, 1, kVector(4), {8, 8, 8, 2}),
       kTensorAddressesOutside},
      {"negative stride", record(4, 20, 1, kVector(4), {4, 4, 4, -1}), kTensorAddressesOutside},
      {"stride product overflows", record(0, 64, 1, kVector(3), {3, 3, 3, std::int64_t{1} << 62}),
       kTensorAddressesOutside},
      {"stride sum overflows",
       record(0, 64, 2, {1, 1, 3, 3}, {9, 9, std::int64_t{1} << 61, std::int64_t{1} << 61}),
       kTensorAddressesOutside},
      {"rank 0 over no bytes", record(0, 0, 0, {1, 1, 1, 1}, {1, 1, 1, 1}),
       kTensorAddressesOutside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = decode_in(region, c.rec);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(*o.error, DecodeCause::message(c.message));
  }
  // Two strides are missing but the expected count is 1, because reading stops at the first varint
  // that has no byte.
  const Outcome o = decode_in(region, cut);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(*o.error, DecodeCause::unexpected_end(1));
}

TEST(TensorRecord, AcceptedRecordsViewTheRegionWithoutCopy) {
  AlignedBytes region(region_bytes(16));
  const auto* base = reinterpret_cast<const float*>(region.data());
  struct Case {
    const char* name;
    Bytes rec;
    // The start offset divided by 4: a record starting at byte 8 must point at float 2.
    std::uint64_t offset;  // in floats
    std::uint64_t len;
  };
  // `len` follows the byte range, not the element count: the broadcast 4 by 4 view has 16 elements
  // over 4 floats. The transposed view reaches 2 * 1 + 1 * 3 = 5, the last of its 6 floats. With a
  // zero extent no element is addressed, so even negative strides pass. A range that is empty at
  // byte 64 gives a pointer one past the last float.
  const Case cases[] = {
      {"matrix", record(8, 32, 2, {1, 1, 2, 3}, {6, 6, 3, 1}), 2, 6},
      {"whole region", record(0, 64, 4, {2, 2, 2, 2}, {8, 4, 2, 1}), 0, 16},
      {"rank 0 scalar", record(60, 64, 0, {1, 1, 1, 1}, {1, 1, 1, 1}), 15, 1},
      {"broadcast stride 0", record(0, 16, 2, {1, 1, 4, 4}, {0, 0, 0, 1}), 0, 4},
      {"transposed view", record(0, 24, 2, {1, 1, 3, 2}, {6, 6, 1, 3}), 0, 6},
      {"zero extent with any strides", record(4, 4, 2, {1, 1, 0, 7}, {-5, 99, 1000, -1000}), 1, 0},
      {"empty range at the region end", record(64, 64, 1, kVector(0), kUnit(0)), 16, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = decode_in(region, c.rec);
    ASSERT_FALSE(o.error.has_value()) << o.error->name;
    // Equal addresses, not equal values, are what prove that nothing was copied.
    EXPECT_EQ(o.view->data, base + c.offset);
    EXPECT_EQ(o.view->len, c.len);
  }
  const Outcome m = decode_in(region, cases[0].rec);
  EXPECT_EQ(m.view->rank, 2u);
  EXPECT_EQ(m.view->shape.slots, (std::array<std::uint64_t, 4>{1, 1, 2, 3}));
  EXPECT_EQ(m.view->strides.slots, (std::array<std::int64_t, 4>{6, 6, 3, 1}));
  // Strides 3 and 1 match the 2 by 3 shape packed row by row.
  EXPECT_TRUE(m.view->is_contiguous());
  EXPECT_EQ(m.view->data[5], 7.0f);  // element 5 of a view starting at float 2
}

TEST(TensorRecord, EmptyRegionAndOverlappingRecords) {
  // With a region of length 0 the range 0 to 0 is still inside, while an end of 4 is already
  // outside.
  AlignedBytes empty(Bytes{});
  const Outcome o = decode_in(empty, record(0, 0, 1, kVector(0), kUnit(0)));
  ASSERT_FALSE(o.error.has_value());
  EXPECT_EQ(o.view->len, 0u);
  const Outcome past = decode_in(empty, record(0, 4, 1, kVector(1), kUnit(1)));
  EXPECT_EQ(*past.error, DecodeCause::message(kTensorOutsideRegion));

  AlignedBytes region(region_bytes(4));
  // Two records may name the same bytes; both views then share one address.
  const Bytes rec = record(0, 16, 1, kVector(4), kUnit(4));
  const Outcome a = decode_in(region, rec);
  const Outcome b = decode_in(region, rec);
  EXPECT_EQ(a.view->data, b.view->data);
}

TEST(TensorRecord, OptionalTensorTag) {
  AlignedBytes region(region_bytes(4));
  // One scope serves all three tags, since decode_optional_tensor is called here directly and not
  // through decode_in.
  TensorDecodeScope scope(region.data(), region.size());
  for (std::uint8_t tag : {0, 1, 2}) {
    Bytes rec{tag};
    // Only tag 1 is followed by a record. Tag 0 must finish with nothing left to read, and tag 2
    // must fail on the tag itself.
    if (tag == 1) {
      const Bytes r = record(0, 16, 1, kVector(4), kUnit(4));
      rec.insert(rec.end(), r.begin(), r.end());
    }
    AlignedBytes meta(rec);
    ValueReader r(meta.data(), meta.size());
    const auto t = decode_optional_tensor(r, "optional tensor");
    if (tag == 2) {
      EXPECT_EQ(*r.error(), DecodeCause::unexpected_variant("optional tensor", 0, 1, 2));
    } else {
      EXPECT_FALSE(r.failed());
      EXPECT_EQ(t.has_value(), tag == 1);
      EXPECT_EQ(r.remaining(), 0u);
    }
  }
}

TEST(TensorDecodeContext, IsPerScopeAndRefusesNesting) {
  EXPECT_FALSE(TensorDecodeContext::current());
  {
    const std::uint8_t byte = 0;
    TensorDecodeScope scope(&byte, 1);
    ASSERT_TRUE(TensorDecodeContext::current());
    EXPECT_EQ(TensorDecodeContext::current()->data, &byte);
    // Opening a second scope while one is active is fatal, so a decode cannot silently switch to
    // another region.
    EXPECT_FATAL(TensorDecodeScope nested(&byte, 1), "tensor decode context already in use");
  }
  // Leaving the block clears the context, which is what allows a later scope to open.
  EXPECT_FALSE(TensorDecodeContext::current());
  // The record itself is valid for an empty range, so the absent scope is the only reason for the
  // fatal error.
  const Bytes rec = record(0, 0, 1, kVector(0), kUnit(0));
  EXPECT_FATAL(
      {
        ValueReader r(rec.data(), rec.size());
        decode_tensor(r);
      },
      "tensor decode context is empty");
}

}  // namespace
}  // namespace qormodel::container
