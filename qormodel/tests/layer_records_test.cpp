// Layer parameter records and small network descriptions laid out byte by byte, independently
// of the test model writer: field order, optional slots that do not end their array, the exact
// length of every record, and the failures of activation and upsampling indices.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qormodel/src/container/layer_records.h"
#include "qormodel/src/container/network.h"
#include "qormodel/src/container/tensor_record.h"
#include "qormodel/testing/model_files.h"

namespace qormodel::layers {
namespace {

using container::DecodeCause;
using container::TensorDecodeScope;
using container::ValueReader;
using qormodel_testing::AlignedBytes;
using qormodel_testing::bytes;
using Bytes = std::vector<std::uint8_t>;

// A data region of 16 floats 0, 1, 2, ...
class LayerRecords : public ::testing::Test {
 protected:
  // The scope makes the region current for tensor decoding during the whole test, so the offsets
  // in the tensor records below resolve against it.
  LayerRecords() : region_(make_region()), scope_(region_.data(), region_.size()) {}

  static Bytes make_region() {
    Bytes b(64);
    for (int i = 0; i < 16; ++i) {
      const float v = static_cast<float>(i);
      // Copies the float's bytes instead of writing through a cast pointer, which keeps clear of
      // alignment and aliasing rules.
      std::memcpy(b.data() + 4 * i, &v, 4);
    }
    return b;
  }

  // A rank-1 tensor record of `n` floats from float index `first`.
  static Bytes vec(std::uint8_t first, std::uint8_t n) {
    // The bytes are start, end, rank, four shape entries and four strides. vec(2, 3) gives 8, 20,
    // 1, then shape 1, 1, 1, 3 and strides 3, 3, 3, 1. Each value fits in one byte because it
    // stays below 0xFB, where the longer integer forms begin.
    return {static_cast<std::uint8_t>(4 * first),
            static_cast<std::uint8_t>(4 * (first + n)),
            1,
            1,
            1,
            1,
            n,
            n,
            n,
            n,
            1};
  }

  // Decoded tensors point into the region, so the tests compare addresses and thereby check the
  // offset as well.
  const float* at(std::size_t index) const {
    return reinterpret_cast<const float*>(region_.data()) + index;
  }

  // Declared before the scope on purpose: members are built in this order and destroyed in
  // reverse, so the buffer exists for as long as the scope refers to it.
  AlignedBytes region_;
  TensorDecodeScope scope_;
};

TEST_F(LayerRecords, LinearParamsWithoutBiasEndsAfterItsWeight) {
  // The last byte, 0xEE, belongs to no field. The record takes 11 bytes of tensor and one
  // absent-bias tag, so the reader must stop at 12 of 13 bytes.
  const Bytes b = bytes({vec(2, 3), {0x00}, {0xEE}});
  ValueReader r(b.data(), b.size());
  LinearParams p;
  decode(r, p);
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(r.position(), b.size() - 1);
  EXPECT_EQ(p.weight.data, at(2));
  EXPECT_EQ(p.weight.len, 3u);
  EXPECT_FALSE(p.bias.has_value());
}

TEST_F(LayerRecords, ConvBlockWithoutPointwiseAndNormIsItsConvolutionAndTwoZeroBytes) {
  // The convolution is a weight, a present tag and a bias; the two closing zeros are the absent
  // tags of pointwise and norm. That makes 25 bytes.
  const Bytes b = bytes({vec(0, 4), {0x01}, vec(4, 2), {0x00, 0x00}});
  ValueReader r(b.data(), b.size());
  Conv2dNormActParams p;
  decode(r, p);
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(r.position(), b.size());
  ASSERT_TRUE(p.conv.bias.has_value());
  EXPECT_EQ(p.conv.bias->data, at(4));
  EXPECT_FALSE(p.pointwise.has_value());
  EXPECT_FALSE(p.norm.has_value());
}

TEST_F(LayerRecords, ConvBlockFieldsInOrder) {
  // conv (no bias), pointwise (bias), norm: weight, bias, running mean, running variance.
  const Bytes b = bytes({vec(0, 1),
                         {0x00},
                         {0x01},
                         vec(1, 1),
                         {0x01},
                         vec(2, 1),
                         {0x01},
                         vec(3, 1),
                         vec(4, 1),
                         vec(5, 1),
                         vec(6, 1)});
  // Every tensor starts at a different float index, 0 to 6, so two swapped fields would show up as
  // a wrong address. Only the optional members carry a tag; the four norm tensors follow one
  // another without any.
  ValueReader r(b.data(), b.size());
  Conv2dNormActParams p;
  decode(r, p);
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(r.position(), b.size());
  ASSERT_TRUE(p.pointwise && p.pointwise->bias && p.norm);
  EXPECT_EQ(p.pointwise->weight.data, at(1));
  EXPECT_EQ(p.pointwise->bias->data, at(2));
  EXPECT_EQ(p.norm->weight.data, at(3));
  EXPECT_EQ(p.norm->bias.data, at(4));
  EXPECT_EQ(p.norm->running_mean.data, at(5));
  EXPECT_EQ(p.norm->running_var.data, at(6));
}

TEST_F(LayerRecords, GroupedLinearSlotsZeroAndTwoPresentSlotOneAbsent) {
  const Bytes b = bytes({{0x05},
                         {0x01},
                         vec(0, 2),
                         {0x00},
                         {0x00},
                         {0x01},
                         vec(2, 2),
                         {0x01},
                         vec(4, 1),
                         Bytes(5, 0x00)});
  // Slot 0 has no bias, slot 1 is a lone zero, slot 2 has a bias, and five zeros fill slots 3 to
  // 7. The stored size of 5 matches neither the eight slots nor the two present ones, so it cannot
  // be steering the decoding.
  ValueReader r(b.data(), b.size());
  GroupedLinearParams p;
  decode(r, p);
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(r.position(), b.size());
  EXPECT_EQ(p.stored_size, 5u);
  ASSERT_TRUE(p.groups[0] && p.groups[2] && p.groups[2]->bias);
  EXPECT_FALSE(p.groups[1]);
  EXPECT_EQ(p.groups[2]->weight.data, at(2));
  for (std::size_t g = 3; g < 8; ++g) EXPECT_FALSE(p.groups[g]) << g;
}

TEST_F(LayerRecords, GruWithFourAbsentLayersAndLayerFieldOrder) {
  {
    // A stored size of 7 followed by four absent tags: the number of slots read is fixed and does
    // not come from the size.
    const Bytes b = {0x07, 0x00, 0x00, 0x00, 0x00};
    ValueReader r(b.data(), b.size());
    GruParams p;
    decode(r, p);
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(r.position(), b.size());
    EXPECT_EQ(p.stored_size, 7u);
    for (const auto& layer : p.layers) EXPECT_FALSE(layer);
  }
  // Stored size 1, layer 0 absent, then layer 1 with both weights, no bias_ih and a bias_hh at
  // index 6; the last two zeros are layers 2 and 3.
  const Bytes b =
      bytes({{0x01, 0x00, 0x01}, vec(0, 3), vec(3, 3), {0x00}, {0x01}, vec(6, 3), {0x00, 0x00}});
  ValueReader r(b.data(), b.size());
  GruParams p;
  decode(r, p);
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(r.position(), b.size());
  ASSERT_FALSE(p.layers[0]);
  ASSERT_TRUE(p.layers[1]);
  EXPECT_EQ(p.layers[1]->weight_ih.data, at(0));
  EXPECT_EQ(p.layers[1]->weight_hh.data, at(3));
  EXPECT_FALSE(p.layers[1]->bias_ih);
  ASSERT_TRUE(p.layers[1]->bias_hh);
  EXPECT_EQ(p.layers[1]->bias_hh->data, at(6));
}

TEST_F(LayerRecords, SmallSettingsRecordsInFieldOrder) {
  {
    // Six different values, so each field shows which byte it was read from; kernel takes two of
    // them, 3 and 4.
    const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    ValueReader r(b.data(), b.size());
    DfnVadConfig c;
    decode(r, c);
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(r.position(), b.size());
    EXPECT_EQ(c.first_value, 1u);
    EXPECT_EQ(c.channels, 2u);
    EXPECT_EQ(c.kernel, (Pair{3, 4}));
    EXPECT_EQ(c.extra_layers, 5u);
    EXPECT_EQ(c.lookahead, 6u);
  }
  {
    // Outer tag 1, two varints, inner tag 0: four bytes.
    const Bytes b = {0x01, 0x06, 0xFB, 0x2C, 0x01, 0x00, 0xEE};
    // 0xFB announces a two-byte little-endian value, so 0x2C 0x01 is 0x012C, or 300. The reader
    // consumes six bytes and leaves 0xEE untouched.
    ValueReader r(b.data(), b.size());
    std::optional<SpeakerFusionConfig> c;
    decode_optional(r, c, kOptionSpeakerFusionConfig);
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(r.position(), b.size() - 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->features, 6u);
    EXPECT_EQ(c->embedding_size, 300u);
    EXPECT_FALSE(c->hidden_size);
  }
  {
    // The hidden sizes are 16, absent and 32, each with its own tag. The temperature is not packed
    // like the integers: its four raw little-endian bytes form 0x3F000000, which is 0.5.
    const Bytes b = {0x01, 0x10, 0x00, 0x01, 0x20, 0x02, 0x03, 0x00, 0x00, 0x00, 0x3F};
    ValueReader r(b.data(), b.size());
    AttentionPoolConfig c;
    decode(r, c);
    ASSERT_FALSE(r.failed());
    EXPECT_EQ(r.position(), b.size());
    EXPECT_EQ(c.hidden_sizes[0], 16u);
    EXPECT_FALSE(c.hidden_sizes[1]);
    EXPECT_EQ(c.hidden_sizes[2], 32u);
    EXPECT_EQ(c.hidden_activation, Activation::GELU);
    EXPECT_EQ(c.output_activation, Activation::Sigmoid);
    EXPECT_EQ(c.temperature, 0.5f);
  }
}

TEST_F(LayerRecords, EnumerationAndTruncationFailures) {
  struct Case {
    const char* name;
    Bytes bytes;
    int record;  // 0 activation, 1 upsampling kind, 2 attention-pool settings
    DecodeCause cause;
  };
  // An unexpected-variant cause carries the lowest and highest accepted index and the one found.
  // The long form of 7 fails just like the short one, so the decoded value is checked and not the
  // raw byte, while 0xFD is refused as a marker. In the temperature case three absent tags and the
  // activations 0 and 6 pass, and two of the float's four bytes remain.
  const Case cases[] = {
      {"activation 7", {0x07}, 0, DecodeCause::unexpected_variant("Activation", 0, 6, 7)},
      {"activation 7, 3-byte form",
       {0xFB, 0x07, 0x00},
       0,
       DecodeCause::unexpected_variant("Activation", 0, 6, 7)},
      {"activation, 9-byte marker",
       {0xFD, 0, 0, 0, 0, 0, 0, 0, 0},
       0,
       DecodeCause::invalid_integer_marker(0xFD)},
      {"upsampling kind 2", {0x02}, 1, DecodeCause::unexpected_variant("UpsampleConv", 0, 1, 2)},
      {"temperature cut after two bytes",
       {0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00},
       2,
       DecodeCause::unexpected_end(2)},
      {"hidden width tag 2", {0x00, 0x02}, 2, DecodeCause::unexpected_variant(kOptionU64, 0, 1, 2)},
      {"output activation 8",
       {0x00, 0x00, 0x00, 0x00, 0x08},
       2,
       DecodeCause::unexpected_variant("Activation", 0, 6, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueReader r(c.bytes.data(), c.bytes.size());
    if (c.record == 0) {
      // The returned value is dropped because failure is recorded in the reader.
      decode_activation(r);
    } else if (c.record == 1) {
      decode_upsample_conv(r);
    } else {
      AttentionPoolConfig config;
      decode(r, config);
    }
    // Must hold before the next line dereferences the error; a failed assertion leaves the whole
    // test, and the trace then names the case.
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(*r.error(), c.cause);
  }
  // The accepted counterpart to the failing index 2: 1 is the highest valid upsampling kind.
  const Bytes transposed = {0x01};
  ValueReader r(transposed.data(), transposed.size());
  EXPECT_EQ(decode_upsample_conv(r), UpsampleConv::Transposed);
  EXPECT_FALSE(r.failed());
}

TEST_F(LayerRecords, TensorFailuresInsideARecordPassThrough) {
  // The bias record ends past the 64-byte region.
  const Bytes b = bytes({vec(0, 1), {0x01, 0x00, 0x44, 0x01}});
  // After the present tag, the bias claims bytes 0 to 0x44, which is 68 and beyond 64. The input
  // stops after the rank, yet the expected cause is the range and not a truncation, so the range
  // has to be checked before the shape is read.
  ValueReader r(b.data(), b.size());
  LinearParams p;
  decode(r, p);
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(*r.error(), DecodeCause::message(container::kTensorOutsideRegion));
  // The failed bias must not be left behind half filled.
  EXPECT_FALSE(p.bias);
}

}  // namespace
}  // namespace qormodel::layers

namespace qormodel::network {
namespace {

using container::TensorDecodeScope;
using container::ValueReader;
using qormodel_testing::AlignedBytes;
using qormodel_testing::bytes;
using Bytes = std::vector<std::uint8_t>;

// One float at bytes 0 to 4, rank 1, with all shape entries and strides 1. The helpers below build
// on its 11 bytes: 12 for linear, 14 for conv_block and 44 for batch_norm.
const Bytes kTensor = {0x00, 0x04, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
Bytes linear() { return bytes({kTensor, {0x00}}); }
Bytes conv_block() { return bytes({linear(), {0x00, 0x00}}); }
Bytes batch_norm() { return bytes({kTensor, kTensor, kTensor, kTensor}); }

ModelNetwork decode_all(ValueReader& r) {
  // Static because the returned network may hold tensors that point into the region after this
  // function has ended. The scope is needed only while decoding and ends with the call.
  static const AlignedBytes region(Bytes(64, 0));
  TensorDecodeScope scope(region.data(), region.size());
  return decode_model_network(r);
}

TEST(NetworkRecords, PassthroughIsTheSingleByteOne) {
  const Bytes b = {0x01};
  ValueReader r(b.data(), b.size());
  const auto n = decode_all(r);
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(r.position(), 1u);
  EXPECT_EQ(n.kind, NetworkKind::Passthrough);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(n.payload));
}

TEST(NetworkRecords, FastEnhancerWithOnlyAbsentArrayEntries) {
  Bytes b = {0x04};
  // Each integer setting gets its own position as its value, so the checks below can tell which
  // one a field received.
  for (std::uint8_t v = 1; v <= 15; ++v) b.push_back(v);
  b.push_back(0x04);                                  // activation SiLU
  b = bytes({b, {0x09}, conv_block(), Bytes(8, 0)});  // encoder
  // 0xFC introduces a four-byte little-endian value, here 0x00010000. Together with the encoder's
  // single byte 9 and the decoder's 0xFB form of 300, the stored sizes cover three integer widths.
  b = bytes({b,
             linear(),
             linear(),
             conv_block(),
             conv_block(),
             {0xFC, 0x00, 0x00, 0x01, 0x00},
             Bytes(8, 0)});  // RnnFormer, stored size 65536
  b = bytes({b, {0xFB, 0x2C, 0x01}, conv_block(), conv_block(), Bytes(8, 0)});  // decoder
  ValueReader r(b.data(), b.size());
  const auto n = decode_all(r);
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(r.position(), b.size());
  const auto* p = n.fast_enhancer();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->fft_size, 1u);
  EXPECT_EQ(p->freq_stride, 4u);
  EXPECT_EQ(p->lookahead_layers, 10u);
  EXPECT_EQ(p->freq_hidden, 15u);
  EXPECT_EQ(p->activation, Activation::SiLU);
  EXPECT_EQ(p->encoder.stored_size, 9u);
  EXPECT_EQ(p->rnn_former.stored_size, 65536u);
  EXPECT_EQ(p->decoder.stored_size, 300u);
  // Each of the three arrays has eight slots, all filled from the runs of eight zero bytes above.
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_FALSE(p->encoder.layers[i]);
    EXPECT_FALSE(p->rnn_former.blocks[i]);
    EXPECT_FALSE(p->decoder.layers[i]);
  }
}

TEST(NetworkRecords, TitaNetWithFiveAbsentBlocks) {
  // The kind byte 6, the filterbank tensor, stored size 5 and five absent tags come first; the
  // fixed records after them bring the total to 142 bytes.
  const Bytes b = bytes({{0x06},
                         kTensor,
                         {0x05},
                         Bytes(5, 0),
                         linear(),
                         batch_norm(),
                         linear(),
                         batch_norm(),
                         linear()});
  ValueReader r(b.data(), b.size());
  const auto n = decode_all(r);
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(r.position(), b.size());
  ASSERT_NE(n.titanet(), nullptr);
  EXPECT_EQ(n.titanet()->stored_size, 5u);
  for (const auto& block : n.titanet()->blocks) EXPECT_FALSE(block);
  // One byte short: a truncation, and nothing of the record survives.
  ValueReader shorter(b.data(), b.size() - 1);
  // The byte cut off is just the bias tag of the final convolution. Everything before it decodes,
  // and still the whole payload has to be dropped.
  const auto failed = decode_all(shorter);
  ASSERT_TRUE(shorter.failed());
  EXPECT_EQ(shorter.error()->kind, container::DecodeCauseKind::UnexpectedEnd);
  EXPECT_EQ(failed.titanet(), nullptr);
}

}  // namespace
}  // namespace qormodel::network
