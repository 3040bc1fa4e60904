// Metadata records over inline bytes: the variant lists, the required and optional parts, and
// the accessors by model kind.

#include <gtest/gtest.h>

#include <vector>

#include "qormodel/src/container/metadata.h"
#include "qormodel/testing/model_files.h"

namespace qormodel::metadata {
namespace {

using container::DecodeCause;
using qormodel_testing::AlignedBytes;
using qormodel_testing::bytes;
using Bytes = std::vector<std::uint8_t>;

// 16000 Hz, FFT 320, window 320, Hann, periodic, hop 160.
const Bytes kStft = {251, 0x80, 0x3E, 251, 0x40, 0x01, 251, 0x40, 0x01, 0, 0, 160};
// What decoding kStft must yield, so the two change together. 0x80 0x3E after the marker 251 is
// 0x3E80, 16000, and 0x40 0x01 is 0x0140, 320; the hop of 160 fits in one byte and needs no
// marker.
const StftConfig kStftValue{16000, 320, 320, WindowType::Hann, WindowSymmetry::Periodic, 160};

// One decode with all the tests look at: the record, the cause if it failed, and how many bytes
// the reader left unread.
struct Decoded {
  ModelMetadata metadata;
  std::optional<DecodeCause> error;
  std::size_t left;
};

// decode_model_metadata returns a record even when it fails, so success is judged by the reader's
// error, which is taken after the call. The record is returned by value because the buffer dies
// here.
Decoded decode(const Bytes& b) {
  AlignedBytes buf(b);
  container::ValueReader r(buf.data(), buf.size());
  ModelMetadata m = decode_model_metadata(r);
  return {m, r.error(), r.remaining()};
}

// Each row breaks one byte or stops early, and the expected cause carries the range and the
// offending value, or the number of bytes still missing.
TEST(ModelMetadata, FailuresOverInlineBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeCause error;
  };
  // In the rows with kStft, the kind byte and the 12 framing bytes come first. Half a VadConfig is
  // look-ahead 0, four bytes of sensitivity and one of seconds, so the nanoseconds byte is the 1
  // missing. The optional level cut short has three of its four float bytes. The overflowing
  // duration pairs the largest count of seconds with 0x3B9ACA00 nanoseconds, which is one whole
  // second more.
  const Case cases[] = {
      {"kind 6", {6}, DecodeCause::unexpected_variant("ModelMetadata", 0, 5, 6)},
      {"kind 6 in the u16 form",
       {251, 6, 0},
       DecodeCause::unexpected_variant("ModelMetadata", 0, 5, 6)},
      {"window type 1", bytes({{0, 251, 0x80, 0x3E, 20, 20, 1, 0, 10}}),
       DecodeCause::unexpected_variant("WindowType", 0, 0, 1)},
      {"symmetry 2", bytes({{2, 251, 0x80, 0x3E, 20, 20, 0, 2, 10}}),
       DecodeCause::unexpected_variant("WindowSymmetry", 0, 1, 2)},
      {"sample rate in the 8-byte form",
       {0, 253, 0x80, 0x3E, 0, 0, 0, 0, 0, 0},
       DecodeCause::invalid_integer_marker(253)},
      {"vad without its VadConfig", bytes({{2}, kStft, {0}}), DecodeCause::unexpected_end(4)},
      {"vad with half a VadConfig", bytes({{2}, kStft, {0, 0, 0, 0x3F, 0, 0}}),
       DecodeCause::unexpected_end(1)},
      {"enhancement without its tag bytes", bytes({{0}, kStft, {0}}),
       DecodeCause::unexpected_end(1)},
      {"enhancement with one tag byte", bytes({{0}, kStft, {0, 0, 0, 0}}),
       DecodeCause::unexpected_end(1)},
      {"optional level tag 2", bytes({{0}, kStft, {0, 2}}),
       DecodeCause::unexpected_variant("optional f32", 0, 1, 2)},
      {"optional level cut short", bytes({{0}, kStft, {0, 1, 0, 0, 0x3F}}),
       DecodeCause::unexpected_end(1)},
      {"optional VadConfig tag 3", bytes({{0}, kStft, {0, 0, 0, 3}}),
       DecodeCause::unexpected_variant("optional VadConfig", 0, 1, 3)},
      {"optional DynamicOaConfig tag 2", bytes({{1}, kStft, {0, 9, 0, 0, 0, 2}}),
       DecodeCause::unexpected_variant("optional DynamicOaConfig", 0, 1, 2)},
      {"optional StreamingConfig tag 2",
       bytes({{3}, kStft, {10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}),
       DecodeCause::unexpected_variant("optional StreamingConfig", 0, 1, 2)},
      {"overflowing duration",
       bytes({{2},
              kStft,
              {0, 0, 0, 0, 0x3F},
              {253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 252, 0x00, 0xCA, 0x9A, 0x3B}}),
       DecodeCause::invalid_duration(UINT64_MAX, 1'000'000'000)},
      {"enrollment missing a further value", bytes({{5}, kStft, {1, 2, 3}}),
       DecodeCause::unexpected_end(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.bytes);
    // Must stop the test here, as the next line dereferences the optional.
    ASSERT_TRUE(d.error.has_value());
    EXPECT_EQ(*d.error, c.error);
  }
}

// Kind 4 has no payload: the framing comes from a constant, and accessors for parts this kind
// lacks answer zero or empty.
TEST(ModelMetadata, FixedEnhancementIsOneByteWithTheBuiltInFraming) {
  const Decoded d = decode({4});
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.left, 0u);
  EXPECT_EQ(d.metadata.kind(), ModelKind::FixedEnhancement);
  EXPECT_EQ(d.metadata.stft_config(), kFixedEnhancementStft);
  // An FFT of 960 gives 960 / 2 + 1 = 481.
  EXPECT_EQ(d.metadata.stft_config().num_bins(), 481u);
  EXPECT_EQ(d.metadata.lookahead_frames(), 0u);
  EXPECT_FALSE(d.metadata.vad_config());
  EXPECT_FALSE(d.metadata.dynamic_oa_config());
  EXPECT_FALSE(d.metadata.default_enhancement_level());
}

TEST(ModelMetadata, EnhancementWithAbsentOptionsNeedsItsFourTagBytes) {
  // Look-ahead 3, then one zero tag each for level, scale, VadConfig and DynamicOaConfig. An
  // absent option still takes its tag byte, so nothing may be left over.
  const Decoded d = decode(bytes({{0}, kStft, {3, 0, 0, 0, 0}}));
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.left, 0u);
  const auto* e = d.metadata.get<Enhancement>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->stft, kStftValue);
  EXPECT_EQ(d.metadata.lookahead_frames(), 3u);
  EXPECT_FALSE(d.metadata.default_enhancement_level());
  EXPECT_FALSE(d.metadata.enhancement_level_scale());
  EXPECT_FALSE(d.metadata.vad_config());
  EXPECT_FALSE(d.metadata.dynamic_oa_config());
}

TEST(ModelMetadata, DecodingConsumesExactlyTheRecord) {
  // A Vad record followed by two unrelated bytes leaves them unread.
  const Decoded d = decode(bytes({{2}, kStft, {7, 0, 0, 0, 0x3F, 0, 0, 1, 0}, {0xAB, 0xCD}}));
  ASSERT_FALSE(d.error);
  // The record takes 1 + 12 + 9 bytes: look-ahead 7, four bytes for 0.5, then 0 s + 0 ns and 1 s +
  // 0 ns. Running out of input is the decoder's business, but leftover bytes are for its caller to
  // judge.
  EXPECT_EQ(d.left, 2u);
  ASSERT_TRUE(d.metadata.vad_config());
  EXPECT_EQ(d.metadata.vad_config()->sensitivity, 0.5f);
  EXPECT_EQ(d.metadata.vad_config()->speech_hold_duration, (container::Duration{1, 0}));
  EXPECT_EQ(d.metadata.lookahead_frames(), 7u);
}

TEST(StftConfig, BinCount) {
  StftConfig c;
  c.fft_size = 960;
  EXPECT_EQ(c.num_bins(), 481u);
  // Integer division drops the odd sample: 961 / 2 + 1 is 481 too.
  c.fft_size = 961;
  EXPECT_EQ(c.num_bins(), 481u);
  c.fft_size = 512;
  EXPECT_EQ(c.num_bins(), 257u);
}

TEST(VadConfig, DefaultsWhenAbsent) {
  const VadConfig d;
  EXPECT_EQ(d.sensitivity, 6.0f);
  EXPECT_EQ(d.minimum_speech_duration.as_seconds(), 0.0f);
  // 0.03 has no exact float form, so this comparison allows a few units of rounding where the two
  // above are exact.
  EXPECT_FLOAT_EQ(d.speech_hold_duration.as_seconds(), 0.03f);
}

}  // namespace
}  // namespace qormodel::metadata
