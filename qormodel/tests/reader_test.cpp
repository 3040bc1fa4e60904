// The container reader: every check in its order with its exact error, valid files in their
// long and short forms, the golden byte vector shared with the writer's tests, and round trips
// of every model kind through files produced by the test model writer.
//
// Every buffer is exactly the file's size and starts on a 64-byte boundary, so the
// AddressSanitizer tree catches any read outside it.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "qormodel/src/container/deserialization.h"
#include "qormodel/src/container/tensor_record.h"
#include "qormodel/testing/model_files.h"

namespace qormodel::container::deserialization {
namespace {

using metadata::Duration;
using qormodel_testing::AlignedBytes;
using qormodel_testing::bytes;
using qormodel_testing::write_model;
using Bytes = std::vector<std::uint8_t>;

// The largest expected length the reader can report: a body length too big to add to the header's
// size ends up here instead of wrapping round.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The buffer is freed on return, so callers may use what the description owns but must not follow
// anything that points into the file.
Result<ModelDescription> read(const Bytes& file, std::size_t misalign = 0) {
  AlignedBytes buf(file, misalign);
  auto result = read_model_container(buf.data(), buf.size());
  // Checked before the caller looks at the result, so it holds for failed reads as much as for
  // successful ones.
  EXPECT_FALSE(TensorDecodeContext::current()) << "decode context left filled";
  return result;
}

void expect_error(const Bytes& file, const ContainerError& expected, std::size_t misalign = 0) {
  const auto r = read(file, misalign);
  ASSERT_FALSE(r.ok());
  // The kind is compared first because it makes the shorter message; the full comparison after it
  // covers the cause, numbers and path.
  EXPECT_EQ(r.error().kind, expected.kind);
  EXPECT_EQ(r.error(), expected);
}

// Short form for the error of a read that lacked this many bytes.
ContainerError end(std::uint64_t missing) {
  return ContainerError::decode(DecodeCause::unexpected_end(missing));
}

// The first two bytes, low byte first, hold the header's length without counting themselves: 0x11
// 0x00 gives 17, so the header ends at offset 19. The file must have at least two bytes.
std::size_t header_length(const Bytes& file) { return file[0] | file[1] << 8; }

// The golden file, laid out by hand:
//   11 00                 header length 17
//   5D 0F B7 3E 91        magic
//   07                    version 7
//   35                    body length 53
//   FC AD 88 03 21        body checksum 0x210388AD (uint32_t form)
//   FC 95 8B BD 08        header checksum 0x08BD8B95 over the 12 bytes from the magic
//   23 00 00 00           metadata length 35
//   02 61 62              identifier "ab"
//   40 80 FB 2C 01        memory plan 64, 128, 300
//   01                    network: Passthrough
//   02                    metadata: Vad
//   FB 80 3E FB 40 01 FB 40 01 00 01 A0
//                         16000 Hz, FFT 320, window 320, Hann, symmetric, hop 160
//   02                    look-ahead 2 frames
//   00 00 00 3F           sensitivity 0.5
//   00 FC 80 B2 E6 0E     minimum speech 0 s + 250 000 000 ns
//   01 00                 hold 1 s + 0 ns
//   00 x 6                padding: 6 + 17 + 35 = 58, up to 64
//   00 00 80 3F 00 00 00 C0   data region: 1.0, -2.0
const Bytes kGolden = {0x11, 0x00, 0x5D, 0x0F, 0xB7, 0x3E, 0x91, 0x07, 0x35, 0xFC, 0xAD, 0x88,
                       0x03, 0x21, 0xFC, 0x95, 0x8B, 0xBD, 0x08, 0x23, 0x00, 0x00, 0x00, 0x02,
                       0x61, 0x62, 0x40, 0x80, 0xFB, 0x2C, 0x01, 0x01, 0x02, 0xFB, 0x80, 0x3E,
                       0xFB, 0x40, 0x01, 0xFB, 0x40, 0x01, 0x00, 0x01, 0xA0, 0x02, 0x00, 0x00,
                       0x00, 0x3F, 0x00, 0xFC, 0x80, 0xB2, 0xE6, 0x0E, 0x01, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0};

TEST(Reader, GoldenFileDecodes) {
  // The parts add up to 2 + 17 + 4 + 35 + 6 + 8 = 72; the body length of 53 is the last four of
  // them.
  ASSERT_EQ(kGolden.size(), 72u);
  const auto r = read(kGolden);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error().kind);
  const ModelDescription& d = r.value();
  EXPECT_EQ(d.identifier, "ab");
  EXPECT_EQ(d.memory_plan, (metadata::MemoryPlan{64, 128, 300}));
  EXPECT_EQ(d.network.kind, network::NetworkKind::Passthrough);
  const auto* vad = d.metadata.get<metadata::Vad>();
  ASSERT_NE(vad, nullptr);
  EXPECT_EQ(vad->stft, (metadata::StftConfig{16000, 320, 320, metadata::WindowType::Hann,
                                             metadata::WindowSymmetry::Symmetric, 160}));
  EXPECT_EQ(vad->lookahead_frames, 2u);
  // 250 000 000 ns is a quarter of a second, stored with the marker FC in the u32 form, while the
  // hold of 1 s needs one byte for each part.
  EXPECT_EQ(vad->vad, (metadata::VadConfig{0.5f, Duration{0, 250'000'000}, Duration{1, 0}}));
}

// Ties the writer to the same hand-made bytes as the reader. Without it, the two could share a
// mistake in the format and every round trip would still pass.
TEST(Reader, WriterProducesTheGoldenFile) { EXPECT_EQ(write_model("--preset golden"), kGolden); }

// Files from one run of the writer, looked up by their arguments.
class WriterFiles {
 public:
  // The writer returns files in argument order, so the argument string can serve as the key. A
  // string given twice ends up as one entry.
  explicit WriterFiles(const std::vector<std::string>& args) {
    const auto files = qormodel_testing::write_models(args);
    for (std::size_t i = 0; i < args.size(); ++i) files_[args[i]] = files[i];
  }
  // at() throws for a string that was not in the constructor's list, so a mistyped lookup fails
  // instead of giving an empty file. The reference lasts as long as this object.
  const Bytes& operator()(const std::string& args) const { return files_.at(args); }

 private:
  std::map<std::string, Bytes> files_;
};

// Several files have two faults, and the error reported shows which check runs first: alignment,
// header length, decoding of the header fields, magic, version, header checksum, file length, then
// the body. For example, wrong magic with version 8 is BadMagic, and an appended byte with a
// flipped body bit is a length mismatch.
TEST(Reader, ChecksInOrder) {
  const WriterFiles w({
      "--preset fixed",
      "--preset long-forms",
      "--header magic=0102030405 --header version=8",
      "--header version=8",
      "--header version=6 --header header_checksum=1",
      "--flip 15:0",
      "--flip 10:3",
      "--preset small-header-checksum --header header_checksum_form=5 --header tail=",
      "--append 00",
      "--append 00 --flip 30:1",
      "--truncate=-1",
      "--header body_length=0xFFFFFFFFFFFFFFFF",
      "--header body=",
      "--header body=000000",
      "--header body=0A000000AABBCC",
      "--flip 24:0",
      "--flip=-1:5",
  });
  const Bytes& fixed = w("--preset fixed");
  // The flip offsets depend on this layout: magic at 2, version at 7, body length at 8, body
  // checksum at 9, header checksum at 14, metadata length at 19 and the section from 23. Flip 15
  // thus hits the header checksum's value and flip 10 that of the body checksum.
  ASSERT_EQ(header_length(fixed), 17u);  // 1-byte version and body length, 5-byte checksums
  ASSERT_TRUE(read(fixed).ok());
  const std::size_t size = fixed.size();
  ASSERT_GT(size, 2 + 17 + 4 + 11u);  // the last byte is padding
  const Bytes magic = {0x5D, 0x0F, 0xB7, 0x3E, 0x91};
  Bytes long_forms = w("--preset long-forms");
  // Confirms that offset 7 holds the marker before it is changed. 253 announces eight bytes, which
  // the version field refuses at once, before the checksum this change also breaks is compared.
  ASSERT_EQ(long_forms[7], 252);  // version in the uint32_t form
  long_forms[7] = 253;
  // A body length of 2^64 - 1 (9-byte form; the padding shrinks by the 8 extra header bytes).
  const Bytes& huge_body = w("--header body_length=0xFFFFFFFFFFFFFFFF");

  struct Case {
    const char* name;
    Bytes file;
    ContainerError error;
    // Last and defaulted, so that only the alignment rows have to give it.
    std::size_t misalign = 0;
  };
  // Worked counts: a header of 64 bytes with 5 present lacks 59, and a header of 17 in a 10-byte
  // file lacks 17 - 8 = 9. A header of length 4 is one short of the magic even though the file
  // goes on, as reads stop at the header's own end. A metadata length of 10 with three bytes after
  // it lacks 7.
  const Case cases[] = {
      {"misaligned by 1", fixed, ContainerError::misaligned(64), 1},
      {"misaligned by 32", fixed, ContainerError::misaligned(64), 32},
      {"misaligned and empty", {}, ContainerError::misaligned(64), 8},
      {"empty file", {}, end(2)},
      {"one byte", {0x11}, end(1)},
      {"header longer than the file", bytes({{0x40, 0x00}, magic}), end(59)},
      {"file cut inside the header", Bytes(fixed.begin(), fixed.begin() + 10), end(9)},
      {"header length 4 with the magic", bytes({{0x04, 0x00}, magic}), end(1)},
      {"header length 0", {0x00, 0x00}, end(5)},
      {"header of the magic alone", bytes({{0x05, 0x00}, magic}), end(1)},
      {"wrong magic, fields cut short", {0x06, 0x00, 0, 0, 0, 0, 0, 0x07}, end(1)},
      {"version in the 8-byte form", long_forms,
       ContainerError::decode(DecodeCause::invalid_integer_marker(253))},
      {"wrong magic, version 8", w("--header magic=0102030405 --header version=8"),
       ContainerError::simple(ContainerErrorKind::BadMagic)},
      {"version 8", w("--header version=8"), ContainerError::unsupported_version(8, 7)},
      {"version 6, bad header checksum", w("--header version=6 --header header_checksum=1"),
       ContainerError::unsupported_version(6, 7)},
      {"header checksum flipped", w("--flip 15:0"),
       ContainerError::simple(ContainerErrorKind::HeaderChecksumMismatch)},
      {"body checksum field flipped", w("--flip 10:3"),
       ContainerError::simple(ContainerErrorKind::HeaderChecksumMismatch)},
      {"header checksum in a longer form",
       w("--preset small-header-checksum --header header_checksum_form=5 --header tail="),
       ContainerError::simple(ContainerErrorKind::HeaderChecksumMismatch)},
      {"one byte appended", w("--append 00"), ContainerError::length_mismatch(size, size + 1)},
      {"one byte appended, body flipped", w("--append 00 --flip 30:1"),
       ContainerError::length_mismatch(size, size + 1)},
      {"one byte missing", w("--truncate=-1"), ContainerError::length_mismatch(size, size - 1)},
      {"body length 2^64 - 1 (expected length saturates)", huge_body,
       ContainerError::length_mismatch(kU64Max, huge_body.size())},
      {"empty body", w("--header body="), end(4)},
      {"body of 3 bytes", w("--header body=000000"), end(1)},
      {"metadata length beyond the body", w("--header body=0A000000AABBCC"), end(7)},
      {"bit flipped in the metadata section", w("--flip 24:0"),
       ContainerError::simple(ContainerErrorKind::BodyChecksumMismatch)},
      {"bit flipped in the padding", w("--flip=-1:5"),
       ContainerError::simple(ContainerErrorKind::BodyChecksumMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.file, c.error, c.misalign);
  }
}

TEST(Reader, MetadataLengthIsCheckedBeforeTheBodyChecksum) {
  // Setting the top bit of M (offset 2 + 17 + 3) leaves the body checksum wrong too; the length
  // check comes first and reports how far M reaches past the body.
  const Bytes fixed = write_model("--preset fixed");
  // The metadata length is a fixed four-byte field, low byte first, at 2 + 17 = 19.
  const std::uint32_t m = fixed[19] | fixed[20] << 8 | fixed[21] << 16 | fixed[22] << 24;
  // What follows the length field: the file without the 19 bytes before it and its own 4.
  const std::uint64_t body_after_m = fixed.size() - 19 - 4;
  // Bit 7 of byte 22 is bit 31 of the length. With the golden file's numbers, 35 + 2147483648 - 49
  // = 2147483634 bytes would be missing. The addition comes first so that the unsigned subtraction
  // cannot wrap.
  expect_error(write_model("--flip 22:7"), end(m + 0x80000000ull - body_after_m));
}

TEST(Reader, BodyChecksumCoversTheDataRegion) {
  const Bytes weights = write_model("--preset weights");
  // Shows the file is valid as written, so the failures below come from the flipped bit alone.
  ASSERT_TRUE(read(weights).ok());
  for (std::size_t back : {1u, 4u, 20u}) {
    // Starts again from the valid file, so just one bit differs each time.
    Bytes flipped = weights;
    flipped[flipped.size() - back] ^= 0x10;
    expect_error(flipped, ContainerError::simple(ContainerErrorKind::BodyChecksumMismatch));
  }
}

TEST(Reader, PaddingCutShort) {
  // Metadata length 1, one section byte and nothing after it: 6 + 17 + 1 = 24, so 40 bytes of
  // padding are missing.
  const Bytes file = write_model("--header body=0100000000");
  // The 40 below is worked out from a 17-byte header, so a writer that chose other field widths
  // has to fail here first.
  ASSERT_EQ(header_length(file), 17u);
  // The lone section byte is an empty identifier with no memory plan after it, which would lack 1
  // byte. Getting 40 shows that the padding is checked before the section is decoded.
  expect_error(file, end(40));
}

// The writer wraps each section in a file whose header and checksums hold, so these errors come
// from decoding the section itself.
TEST(Reader, MetadataSectionFailures) {
  struct Case {
    const char* name;
    std::string args;
    DecodeCause cause;
  };
  // Identifier "x", memory plan 0 0 0.
  const std::string head = "0178000000";
  // The identifier is a length and then its bytes: 02 61 lacks one, and FD with eight length bytes
  // asks for 2^40 and finds one. Invalid UTF-8 reports the offset of the bad sequence within the
  // identifier: C3 28 fails at 0, and a surrogate after the letter a at 1. Trailing bytes are an
  // error only once the full record has decoded.
  const std::vector<Case> cases = {
      {"empty section", "--section ''", DecodeCause::unexpected_end(1)},
      {"identifier short by one", "--section 0261", DecodeCause::unexpected_end(1)},
      {"identifier of 2^40 bytes", "--section FD000000000001000061",
       DecodeCause::unexpected_end((1ull << 40) - 1)},
      {"identifier C3 28", "--section 02C328", DecodeCause::invalid_utf8(0)},
      {"identifier with a surrogate", "--section 0461EDA080", DecodeCause::invalid_utf8(1)},
      {"memory plan cut off", "--section 017800", DecodeCause::unexpected_end(1)},
      {"network variant 7", "--section " + head + "07",
       DecodeCause::unexpected_variant("ModelNetwork", 0, 6, 7)},
      {"network variant 7, u32 form", "--section " + head + "FC07000000",
       DecodeCause::unexpected_variant("ModelNetwork", 0, 6, 7)},
      {"network payload cut off", "--section " + head + "0204", DecodeCause::unexpected_end(1)},
      {"metadata kind 6", "--section " + head + "0106",
       DecodeCause::unexpected_variant("ModelMetadata", 0, 5, 6)},
      {"metadata missing", "--section " + head + "01", DecodeCause::unexpected_end(1)},
      {"trailing byte", "--section-suffix 00", DecodeCause::message(kTrailingBytes)},
      {"trailing bytes after a full record", "--preset vad --section-suffix 0102",
       DecodeCause::message(kTrailingBytes)},
  };
  std::vector<std::string> args;
  // The argument strings are both the writer's jobs and the keys for looking the files up below.
  for (const auto& c : cases) args.push_back(c.args);
  const WriterFiles w(args);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(w(c.args), ContainerError::decode(c.cause));
  }
}

TEST(Reader, ValidLayouts) {
  // Long forms of version and body length, tail bytes after the header checksum.
  const Bytes long_forms = write_model("--preset long-forms");
  ASSERT_TRUE(read(long_forms).ok());
  // The tail is read by nothing: any change to it still reads.
  Bytes tail_changed = long_forms;
  const std::size_t h = header_length(long_forms);
  // The last and third-last bytes of the header, both in the tail. The header checksum covers only
  // what comes before it, so it still matches.
  tail_changed[2 + h - 1] ^= 0xFF;
  tail_changed[2 + h - 3] = 0;
  const auto r = read(tail_changed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().identifier, "fixed");
  // A 3-byte header checksum in its shortest form.
  EXPECT_TRUE(read(write_model("--preset small-header-checksum")).ok());
  // Section ending on a 64-byte boundary with an empty data region.
  const Bytes aligned = write_model("--preset aligned-section");
  // Takes just the two low bytes of the metadata length, which is enough for a section below 65536
  // bytes.
  const std::uint32_t m = aligned[2 + header_length(aligned)] | aligned[3 + header_length(aligned)]
                                                                    << 8;
  // 6 is the two-byte header length plus the four-byte metadata length, so the sum is where the
  // section ends.
  ASSERT_EQ((6 + header_length(aligned) + m) % 64, 0u);
  // No padding and no data follow, so the data region is empty and starts right at the end of the
  // file.
  ASSERT_EQ(aligned.size(), 6 + header_length(aligned) + m);
  EXPECT_TRUE(read(aligned).ok());
}

TEST(Reader, IdentifierIsAnOwnedCopy) {
  const Bytes file = write_model("--preset enhancement-full");
  std::string id;
  {
    AlignedBytes buf(file);
    auto r = read_model_container(buf.data(), buf.size());
    ASSERT_TRUE(r.ok());
    id = std::move(r.value().identifier);
    // Checked while the buffer is still alive, since the address range means nothing once it has
    // been freed.
    EXPECT_FALSE(id.data() >= reinterpret_cast<const char*>(buf.data()) &&
                 id.data() < reinterpret_cast<const char*>(buf.data() + buf.size()));
  }
  // Read after the buffer is gone, when text still borrowed from the file would be a use after
  // free.
  EXPECT_EQ(id, "enhancer-v1");
}

// --- Round trips of every model kind through the writer -----------------------------------

metadata::ModelMetadata read_metadata(const std::string& preset, const std::string& id) {
  const auto r = read(write_model("--preset " + preset));
  // The fatal ASSERT macros need a function that returns void, so the failure is recorded here and
  // the next line leaves by hand.
  EXPECT_TRUE(r.ok());
  // value() must not be called on a failed read; the caller gets a default record, and its own
  // checks then run on that.
  if (!r.ok()) return {};
  EXPECT_EQ(r.value().identifier, id);
  return r.value().metadata;
}

TEST(RoundTrip, EnhancementWithEveryOptionalField) {
  const auto m = read_metadata("enhancement-full", "enhancer-v1");
  const auto* e = m.get<metadata::Enhancement>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(m.stft_config(), (metadata::StftConfig{48000, 960, 960, metadata::WindowType::Hann,
                                                   metadata::WindowSymmetry::Periodic, 480}));
  EXPECT_EQ(m.lookahead_frames(), 2u);
  // The fractions in this test are sums of powers of two and so exact as floats, which makes plain
  // equality right.
  EXPECT_EQ(m.default_enhancement_level(), 0.75f);
  EXPECT_EQ(m.enhancement_level_scale(), 1.5f);
  EXPECT_EQ(m.vad_config(), (metadata::VadConfig{4.5f, {0, 100'000'000}, {0, 50'000'000}}));
  EXPECT_EQ(m.dynamic_oa_config(), (metadata::DynamicOaConfig{{0, 20'000'000},
                                                              {0, 60'000'000},
                                                              {0, 80'000'000},
                                                              0.25f,
                                                              0.5f,
                                                              0.875f,
                                                              0.625f,
                                                              {2, 500'000'000}}));
  // Only the target speaker kind carries an embedding id, so the accessor is empty even with every
  // option of this kind set.
  EXPECT_FALSE(m.speaker_embedding_id());
}

TEST(RoundTrip, EnhancementWithoutOptionalFields) {
  const auto m = read_metadata("enhancement-bare", "enhancer-bare");
  ASSERT_EQ(m.kind(), metadata::ModelKind::Enhancement);
  // The full enhancement file is periodic and this one symmetric, so between them both symmetry
  // values pass through the writer.
  EXPECT_EQ(m.stft_config().window_symmetry, metadata::WindowSymmetry::Symmetric);
  EXPECT_EQ(m.lookahead_frames(), 0u);
  EXPECT_FALSE(m.default_enhancement_level());
  EXPECT_FALSE(m.enhancement_level_scale());
  EXPECT_FALSE(m.vad_config());
  EXPECT_FALSE(m.dynamic_oa_config());
}

TEST(RoundTrip, TargetSpeakerEnhancement) {
  const auto full = read_metadata("tse-full", "tse");
  ASSERT_EQ(full.kind(), metadata::ModelKind::TseEnhancement);
  EXPECT_EQ(full.stft_config(), (metadata::StftConfig{16000, 512, 400, metadata::WindowType::Hann,
                                                      metadata::WindowSymmetry::Symmetric, 128}));
  EXPECT_EQ(full.lookahead_frames(), 3u);
  // Too large for the u16 form, whose limit is 65535, while the bare file's id of 7 fits in one
  // byte.
  EXPECT_EQ(full.speaker_embedding_id(), 123456789u);
  EXPECT_EQ(full.default_enhancement_level(), 0.5f);
  EXPECT_EQ(full.enhancement_level_scale(), 2.0f);
  EXPECT_EQ(full.vad_config(), (metadata::VadConfig{5.0f, {1, 0}, {0, 40'000'000}}));
  // The empty braces are durations of zero: a present record may hold zeros, unlike the bare file,
  // where the record is absent.
  EXPECT_EQ(full.dynamic_oa_config(),
            (metadata::DynamicOaConfig{{0, 10'000'000}, {}, {}, 0.125f, 0.75f, 1.0f, 0.5f, {}}));
  const auto bare = read_metadata("tse-bare", "tse-bare");
  EXPECT_EQ(bare.lookahead_frames(), 1u);
  EXPECT_EQ(bare.speaker_embedding_id(), 7u);
  EXPECT_FALSE(bare.default_enhancement_level());
  EXPECT_FALSE(bare.vad_config());
  EXPECT_FALSE(bare.dynamic_oa_config());
}

TEST(RoundTrip, Vad) {
  const auto m = read_metadata("vad", "vad");
  ASSERT_EQ(m.kind(), metadata::ModelKind::Vad);
  // 257 is 512 / 2 + 1.
  EXPECT_EQ(m.stft_config().num_bins(), 257u);
  EXPECT_EQ(m.stft_config().hop_size, 256u);
  EXPECT_EQ(m.lookahead_frames(), 1u);
  // 0.6 is not exact in binary; the comparison holds because the file stores the same nearest
  // float as the literal.
  EXPECT_EQ(m.vad_config(), (metadata::VadConfig{0.6f, {0, 200'000'000}, {0, 300'000'000}}));
  EXPECT_FALSE(m.dynamic_oa_config());
}

TEST(RoundTrip, Analysis) {
  const auto full = read_metadata("analysis-full", "analysis");
  ASSERT_EQ(full.kind(), metadata::ModelKind::Analysis);
  EXPECT_EQ(full.max_frames(), 313u);
  EXPECT_EQ(full.min_frames(), 50u);
  EXPECT_EQ(full.risk_weights(), (std::array<float, 3>{0.5f, 0.25f, 0.125f}));
  // This kind's record has no look-ahead field, so the accessor answers 0 instead of failing.
  EXPECT_EQ(full.lookahead_frames(), 0u);
  // 70000 is beyond 16 bits and 5 000 000 000 beyond 32, so the two values need the four-byte and
  // eight-byte forms.
  EXPECT_EQ(full.get<metadata::Analysis>()->streaming,
            (metadata::StreamingConfig{70000, 5'000'000'000}));
  const auto bare = read_metadata("analysis-bare", "analysis-bare");
  EXPECT_EQ(bare.max_frames(), 100u);
  EXPECT_EQ(bare.min_frames(), 10u);
  EXPECT_EQ(bare.risk_weights(), (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
  EXPECT_FALSE(bare.get<metadata::Analysis>()->streaming);
}

TEST(RoundTrip, FixedEnhancement) {
  const auto m = read_metadata("fixed", "fixed");
  ASSERT_EQ(m.kind(), metadata::ModelKind::FixedEnhancement);
  // The file stores only the kind byte for this record, so the framing must come from the same
  // constant the decoder uses.
  EXPECT_EQ(m.stft_config(), metadata::kFixedEnhancementStft);
  EXPECT_EQ(m.lookahead_frames(), 0u);
}

TEST(RoundTrip, Enrollment) {
  const auto m = read_metadata("enrollment", "enrollment");
  ASSERT_EQ(m.kind(), metadata::ModelKind::Enrollment);
  EXPECT_EQ(m.stft_config().window_length, 400u);
  EXPECT_EQ(m.enrollment_frames(), 500u);
  // The order matters as well as the values, and 2^40 is there to need the eight-byte form.
  EXPECT_EQ(m.enrollment_further_values(), (std::array<std::uint64_t, 3>{192, 3, 1ull << 40}));
  EXPECT_EQ(m.lookahead_frames(), 0u);
  EXPECT_FALSE(m.vad_config());
}

}  // namespace
}  // namespace qormodel::container::deserialization
