// The value encoding over inline bytes: varint forms per field width, cut-off markers, tags,
// booleans, float, strict UTF-8 strings, durations, and the CRC-32 check value.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qormodel/src/container/crc32.h"
#include "qormodel/src/container/value_reader.h"
#include "qormodel/testing/model_files.h"

namespace qormodel::container {
namespace {

using qormodel_testing::AlignedBytes;
using Bytes = std::vector<std::uint8_t>;

// The field width matters because the same bytes can be valid for one width and refused for the
// other: marker 253 is accepted only for 64 bits.
enum class Width { U32, U64 };

// Each case sets either `value` or `error`, and the test chooses its checks by whether `value` is
// present.
struct VarintCase {
  const char* name;
  Bytes bytes;
  Width width;
  std::optional<std::uint64_t> value;  // expected value, or
  std::optional<DecodeCause> error;    // expected failure
};

// Widens the 32-bit result so that one table and one comparison serve both widths.
std::uint64_t read(ValueReader& r, Width w) {
  return w == Width::U32 ? r.read_u32() : r.read_u64();
}

std::vector<VarintCase> varint_cases() {
  const Bytes u64max{253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<VarintCase> cases;
  // These forms behave alike in both widths. Those using marker 253 differ and are added after the
  // loop.
  for (Width w : {Width::U32, Width::U64}) {
    cases.push_back({"zero", {0}, w, 0, {}});
    cases.push_back({"largest one-byte", {250}, w, 250, {}});
    // 251 is itself a marker, so the value 251 needs the two-byte form: the first 251 is the
    // marker and the second is the low payload byte.
    cases.push_back({"u16 form of 251", {251, 251, 0}, w, 251, {}});
    // The reader accepts a longer form than the value needs, so a decoded value does not tell how
    // many bytes it took.
    cases.push_back({"u16 form of 5 (longer than needed)", {251, 5, 0}, w, 5, {}});
    cases.push_back({"u16 form max", {251, 0xFF, 0xFF}, w, 0xFFFF, {}});
    // The payload is little-endian: bytes 1, 2, 3, 4 give 0x04030201.
    cases.push_back({"u32 form", {252, 1, 2, 3, 4}, w, 0x04030201, {}});
    cases.push_back({"u32 form of 7", {252, 7, 0, 0, 0}, w, 7, {}});
    cases.push_back({"u32 form max", {252, 0xFF, 0xFF, 0xFF, 0xFF}, w, 0xFFFFFFFF, {}});
    cases.push_back({"128-bit marker",
                     {254, 1, 2, 3, 4, 5, 6, 7, 8},
                     w,
                     {},
                     DecodeCause::invalid_integer_marker(254)});
    cases.push_back({"reserved marker", {255}, w, {}, DecodeCause::invalid_integer_marker(255)});
    // The count in unexpected_end is the number of bytes still missing, not the number wanted: 1
    // for an absent first byte, 2 after a lone 251, and 1 when one of those two is present.
    cases.push_back({"empty", {}, w, {}, DecodeCause::unexpected_end(1)});
    cases.push_back({"u16 marker alone", {251}, w, {}, DecodeCause::unexpected_end(2)});
    cases.push_back({"u16 marker, 1 byte", {251, 1}, w, {}, DecodeCause::unexpected_end(1)});
    cases.push_back({"u32 marker alone", {252}, w, {}, DecodeCause::unexpected_end(4)});
    cases.push_back({"u32 marker, 3 bytes", {252, 1, 2, 3}, w, {}, DecodeCause::unexpected_end(1)});
  }
  cases.push_back({"u64 form in 64-bit field",
                   u64max,
                   Width::U64,
                   std::numeric_limits<std::uint64_t>::max(),
                   {}});
  cases.push_back({"u64 form of 3", {253, 3, 0, 0, 0, 0, 0, 0, 0}, Width::U64, 3, {}});
  cases.push_back({"u64 form in 32-bit field",
                   u64max,
                   Width::U32,
                   {},
                   DecodeCause::invalid_integer_marker(253)});
  // The marker is judged against the field width before its payload is looked for, so this is an
  // invalid marker and not an end that is 8 bytes short.
  cases.push_back({"u64 marker alone, 32-bit",
                   {253},
                   Width::U32,
                   {},
                   DecodeCause::invalid_integer_marker(253)});
  cases.push_back({"u64 marker alone", {253}, Width::U64, {}, DecodeCause::unexpected_end(8)});
  cases.push_back({"u64 marker, 7 bytes",
                   {253, 1, 2, 3, 4, 5, 6, 7},
                   Width::U64,
                   {},
                   DecodeCause::unexpected_end(1)});
  return cases;
}

TEST(Varint, EveryFormInEachWidthAtTheEndAndInTheMiddle) {
  for (const auto& c : varint_cases()) {
    // At the end of the buffer, and followed by ten more bytes (so the marker's payload never
    // decides where reading stops). Cut-off cases only exist at the end.
    for (bool middle : {false, true}) {
      // The ten appended bytes would supply the missing payload, and the read would then succeed
      // instead of failing.
      if (middle && c.error && c.error->kind == DecodeCauseKind::UnexpectedEnd) continue;
      Bytes input = c.bytes;
      if (middle) input.insert(input.end(), 10, 0xEE);
      AlignedBytes buf(input);
      ValueReader r(buf.data(), buf.size());
      const std::uint64_t v = read(r, c.width);
      SCOPED_TRACE(std::string(c.name) + (c.width == Width::U32 ? " u32" : " u64") +
                   (middle ? " middle" : " end"));
      if (c.value) {
        ASSERT_FALSE(r.failed());
        EXPECT_EQ(v, *c.value);
        // The position must stop right after the encoded form, even when more bytes follow.
        EXPECT_EQ(r.position(), c.bytes.size());
      } else {
        ASSERT_TRUE(r.failed());
        EXPECT_EQ(*r.error(), *c.error);
      }
    }
  }
}

TEST(Varint, ShortestLength) {
  // The values sit on both sides of each step. Beyond 250 the length is one marker byte plus a
  // payload of 2, 4 or 8, giving 3, 5 or 9.
  EXPECT_EQ(varint_length(0), 1u);
  EXPECT_EQ(varint_length(250), 1u);
  EXPECT_EQ(varint_length(251), 3u);
  EXPECT_EQ(varint_length(65535), 3u);
  EXPECT_EQ(varint_length(65536), 5u);
  EXPECT_EQ(varint_length(0xFFFFFFFFu), 5u);
  EXPECT_EQ(varint_length(0x100000000u), 9u);
}

TEST(ValueReader, FirstFailureSticksAndNothingMoreIsConsumed) {
  // 2 is not a boolean, so the first read fails. The position stays at 0 because the refused byte
  // is not consumed, and the later integer read returns 0 without replacing the first error.
  AlignedBytes buf(Bytes{2, 0, 0, 0, 0});
  ValueReader r(buf.data(), buf.size());
  EXPECT_FALSE(r.read_bool());
  EXPECT_EQ(r.read_u64(), 0u);  // would be 2 without the sticky failure
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(*r.error(), DecodeCause::invalid_boolean(2));
}

// `value` counts only when `ok` is true; for a refused byte the test compares the errors instead.
struct ByteCase {
  std::uint8_t byte;
  bool ok;
  bool value;
};

TEST(ValueReader, TagsAndBooleans) {
  const ByteCase cases[] = {
      {0, true, false}, {1, true, true}, {2, false, false}, {255, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.byte));
    AlignedBytes buf(Bytes{c.byte});
    // Each read gets its own reader over the same byte, because a read moves the position and a
    // failure would block the next one.
    ValueReader tags(buf.data(), buf.size());
    const bool present = tags.read_option_tag("optional VadConfig");
    ValueReader bools(buf.data(), buf.size());
    const bool value = bools.read_bool();
    if (c.ok) {
      EXPECT_FALSE(tags.failed());
      EXPECT_FALSE(bools.failed());
      EXPECT_EQ(present, c.value);
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(*tags.error(), DecodeCause::unexpected_variant("optional VadConfig", 0, 1, c.byte));
      EXPECT_EQ(*bools.error(), DecodeCause::invalid_boolean(c.byte));
    }
  }
  // A null pointer with size 0 is a valid empty input: the reader reports one missing byte.
  ValueReader empty(nullptr, 0);
  empty.read_option_tag("optional f32");
  EXPECT_EQ(*empty.error(), DecodeCause::unexpected_end(1));
  ValueReader empty_bool(nullptr, 0);
  empty_bool.read_bool();
  EXPECT_EQ(*empty_bool.error(), DecodeCause::unexpected_end(1));
}

TEST(ValueReader, VariantIndicesOutOfRangeInEveryForm) {
  // 6 is one past the largest index, written in the one-, three- and five-byte forms, followed by
  // the largest 32-bit value. The error must carry the decoded index whichever form was used.
  const Bytes cases[] = {{6}, {251, 6, 0}, {252, 6, 0, 0, 0}, {252, 0xFF, 0xFF, 0xFF, 0xFF}};
  for (const auto& bytes : cases) {
    AlignedBytes buf(bytes);
    ValueReader r(buf.data(), buf.size());
    r.read_variant("ModelMetadata", 5);
    // A single byte is the index itself. In the longer forms byte 1 is the low payload byte, and
    // 0xFF there occurs only in the all-ones case.
    std::uint64_t found = bytes.size() == 1 ? 6 : (bytes[1] == 0xFF ? 0xFFFFFFFFu : 6);
    EXPECT_EQ(*r.error(), DecodeCause::unexpected_variant("ModelMetadata", 0, 5, found));
  }
  // The limit passed to read_variant is inclusive, so 5 is accepted, here in a longer form than it
  // needs.
  AlignedBytes ok(Bytes{251, 5, 0});
  ValueReader r(ok.data(), ok.size());
  EXPECT_EQ(r.read_variant("ModelMetadata", 5), 5u);
  EXPECT_FALSE(r.failed());
}

TEST(ValueReader, RawF32) {
  // Little-endian, these four bytes are 0xBFC00000. A float has no marker, so it takes exactly 4
  // bytes.
  AlignedBytes buf(Bytes{0x00, 0x00, 0xC0, 0xBF, 0x01});  // -1.5 then one more byte
  ValueReader r(buf.data(), buf.size());
  EXPECT_EQ(r.read_f32(), -1.5f);
  EXPECT_EQ(r.position(), 4u);
  // One byte is left of the 4 needed, so 3 are missing.
  r.read_f32();
  EXPECT_EQ(*r.error(), DecodeCause::unexpected_end(3));

  // Tag 1 promises a float but only 3 of its bytes follow.
  AlignedBytes opt(Bytes{1, 0, 0, 0x80});
  ValueReader o(opt.data(), opt.size());
  o.read_optional_f32("optional f32");
  EXPECT_EQ(*o.error(), DecodeCause::unexpected_end(1));
  // A whole float follows the tag, yet tag 2 is refused before the payload matters.
  AlignedBytes bad(Bytes{2, 0, 0, 0x80, 0x3F});
  ValueReader b(bad.data(), bad.size());
  b.read_optional_f32("optional f32");
  EXPECT_EQ(*b.error(), DecodeCause::unexpected_variant("optional f32", 0, 1, 2));
}

struct StringCase {
  const char* name;
  Bytes text;
  // A broken sequence counts from its lead byte, not from the byte that breaks it: 'o', 'k', 0xE2,
  // 0x82 gives 2, and a bad third byte at the very start gives 0.
  std::optional<std::size_t> invalid_at;  // valid prefix length when invalid
};

TEST(ValueReader, StringsAreStrictUtf8) {
  const StringCase cases[] = {
      {"empty", {}, {}},
      {"ascii", {'a', 'b', 'c'}, {}},
      {"two-byte", {0xC3, 0xA9}, {}},
      {"three-byte euro", {0xE2, 0x82, 0xAC}, {}},
      {"largest BMP", {0xEF, 0xBF, 0xBF}, {}},
      {"four-byte", {0xF0, 0x9D, 0x84, 0x9E}, {}},
      {"U+10FFFF", {0xF4, 0x8F, 0xBF, 0xBF}, {}},
      {"C3 28", {0xC3, 0x28}, 0},
      {"lone continuation", {'a', 0x80}, 1},
      {"overlong two-byte C0 AF", {'a', 'b', 0xC0, 0xAF}, 2},
      {"overlong two-byte C1 BF", {0xC1, 0xBF}, 0},
      {"overlong three-byte", {0xE0, 0x80, 0xAF}, 0},
      {"overlong four-byte", {0xF0, 0x80, 0x80, 0xAF}, 0},
      {"surrogate D800", {0xED, 0xA0, 0x80}, 0},
      {"surrogate DFFF", {'x', 0xED, 0xBF, 0xBF}, 1},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, 0},
      {"F5 lead", {0xF5, 0x80, 0x80, 0x80}, 0},
      {"FF", {0xFF}, 0},
      {"cut-off sequence", {'o', 'k', 0xE2, 0x82}, 2},
      {"bad third byte", {0xE2, 0x82, 0x41}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = c.text;
    // The length prefix can be a plain byte because the texts are all far shorter than 251; a
    // longer one would need a marker form.
    input.insert(input.begin(), static_cast<std::uint8_t>(c.text.size()));
    AlignedBytes buf(input);
    ValueReader r(buf.data(), buf.size());
    const std::string s = r.read_string();
    if (c.invalid_at) {
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(*r.error(), DecodeCause::invalid_utf8(*c.invalid_at));
    } else {
      ASSERT_FALSE(r.failed());
      EXPECT_EQ(s, std::string(c.text.begin(), c.text.end()));
      EXPECT_EQ(r.remaining(), 0u);
    }
  }
}

TEST(ValueReader, StringLengthBeyondWhatIsLeftFailsBeforeAllocating) {
  // 2^40 bytes claimed, 3 present: the missing count is reported and nothing is reserved (an
  // attempt to reserve a terabyte would abort the process).
  AlignedBytes buf(Bytes{253, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b', 'c'});
  ValueReader r(buf.data(), buf.size());
  r.read_string();
  EXPECT_EQ(*r.error(), DecodeCause::unexpected_end((std::uint64_t{1} << 40) - 3));

  // The same rule at the smallest shortfall: 4 bytes claimed and 3 present leave 1 missing.
  AlignedBytes short_by_one(Bytes{4, 'a', 'b', 'c'});
  ValueReader s(short_by_one.data(), short_by_one.size());
  s.read_string();
  EXPECT_EQ(*s.error(), DecodeCause::unexpected_end(1));
}

TEST(ValueReader, DurationsAreNormalised) {
  struct Case {
    Bytes bytes;
    std::optional<Duration> value;
    std::optional<DecodeCause> error;
  };
  // Nanoseconds of 1e9 or more carry into the seconds: 2.5e9 adds 2 to 1 and leaves 500'000'000.
  // At the largest seconds value, 999'999'999 needs no carry and passes, while 1e9 would overflow
  // and fails with both numbers as they were read. The nanosecond field is 32 bits wide, so marker
  // 253 is refused there.
  const Case cases[] = {
      {{1, 252, 0x00, 0xF9, 0x02, 0x95}, Duration{3, 500'000'000}, {}},  // 1 s + 2.5e9 ns
      {{0, 252, 0x00, 0xCA, 0x9A, 0x3B}, Duration{1, 0}, {}},            // exactly 1e9 ns
      {{253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 252, 0xFF, 0xC9, 0x9A, 0x3B},
       Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999},
       {}},
      {{253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 252, 0x00, 0xCA, 0x9A, 0x3B},
       {},
       DecodeCause::invalid_duration(std::numeric_limits<std::uint64_t>::max(), 1'000'000'000)},
      {{5}, {}, DecodeCause::unexpected_end(1)},
      {{5, 253, 0, 0, 0, 0, 0, 0, 0, 0}, {}, DecodeCause::invalid_integer_marker(253)},
  };
  for (const auto& c : cases) {
    AlignedBytes buf(c.bytes);
    ValueReader r(buf.data(), buf.size());
    const Duration d = r.read_duration();
    if (c.value) {
      ASSERT_FALSE(r.failed());
      EXPECT_EQ(d, *c.value);
    } else {
      EXPECT_EQ(*r.error(), *c.error);
    }
  }
  // 3 s plus 0.5e9 ns is 3.5 s.
  EXPECT_FLOAT_EQ((Duration{3, 500'000'000}.as_seconds()), 3.5f);
}

TEST(Crc32, CheckValue) {
  // The nine ASCII digits are the customary check input for CRC-32, and 0xCBF43926 is its
  // published result.
  const char* check = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(check), std::strlen(check)), 0xCBF43926u);
  // Empty input gives 0, and the null pointer is never read because the length is 0.
  EXPECT_EQ(crc32(nullptr, 0), 0u);
  const std::uint8_t zero = 0;
  // A single zero byte does not give 0, because CRC-32 starts from all ones. A start value of 0
  // would let leading zero bytes go unnoticed.
  EXPECT_EQ(crc32(&zero, 1), 0xD202EF8Du);
}

}  // namespace
}  // namespace qormodel::container
