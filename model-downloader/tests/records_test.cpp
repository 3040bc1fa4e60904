/*
 * Pins down how the manifest and the cached manifest are read from JSON and how the cached one is
 * written back. Malformed or unfit documents must end in a JsonError, sometimes with an exact text
 * and position, and accepted ones are compared with the records they should give. The write tests
 * compare whole strings, so key order, spacing and escapes are all part of what they fix. The
 * tests work on strings in memory and share no state, only the read_error helper.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "model-downloader/src/records.h"

namespace qor_model_downloader {
namespace {

// Turns a refusal into its text so that tests can compare it. A document that is read gives
// "(read)", which matches none of the expected texts, so a wrongly accepted document fails the
// comparison. Exceptions other than JsonError pass through and fail the test.
std::string read_error(const std::string& json) {
  try {
    read_manifest(json);
  } catch (const JsonError& e) {
    return e.text;
  }
  return "(read)";
}

TEST(ManifestRead, ExtraKeysAtEveryLevelAreSkipped) {
  // Unknown keys stand in the root, in a model and in a version record, some of them before the
  // known fields. The version's own fields come in reverse order, so they must be matched by name,
  // and the checksum keeps its upper case.
  Manifest m =
      read_manifest(R"( {"schema": 3, "models": {"zarna-l-48khz": {"updated": [1, {"x": null}],
      "versions": {"v7": {"size": 12, "checksum": "AB", "filename": "z.qormodel", "file": "z/7.qormodel"}}}},
      "extra": {"deep": [true]}} )");
  ASSERT_EQ(m.models.size(), 1u);
  const ModelMetadata& r = m.models.at("zarna-l-48khz").versions.at("v7");
  EXPECT_EQ(r, (ModelMetadata{"z/7.qormodel", "z.qormodel", "AB"}));
}

// Values no record takes are passed over by the reader, but the document must still be JSON.
TEST(ManifestRead, MalformedSkippedValuesRefuseTheDocument) {
  // Each entry breaks JSON in its own way: an empty array slot, a bare word, a missing colon or
  // comma, a trailing comma, a leading zero, a cut-off literal or an unknown escape.
  for (const char* bad : {"[1,,2]", "abc", "NaN", R"({"a" 1})", "1.2.3", "tru", "nul", "[1 2]",
                          R"("\x")", "{\"a\": }", "[1,]", "01", "-", R"({"a": 1,})"}) {
    const std::string manifest = std::string(R"({"models": {}, "extra": )") + bad + "}";
    EXPECT_THROW(read_manifest(manifest), JsonError) << manifest;
    const std::string nested =
        std::string(R"({"models": {"m": {"versions": {}, "x": [)") + bad + "]}}}";
    EXPECT_THROW(read_manifest(nested), JsonError) << nested;
    // Here the skipped value stands before the manifest, so the reader has to get past it to reach
    // a required field.
    const std::string cache = std::string(R"({"fetched_at": 1, "max_age": 2, "skip": )") + bad +
                              R"(, "manifest": {"models": {}}})";
    EXPECT_THROW(read_cached_manifest(cache), JsonError) << cache;
  }
  // The same places with valid values read.
  EXPECT_NO_THROW(
      read_manifest(R"({"models": {}, "extra": [1, 2.5e3, -0, "\u00e9", true, null, {"a": []}]})"));
}

TEST(ManifestRead, RecordsMayBeArraysOfTheirFields) {
  // The outer array is the manifest with its one field, the next is the model with its one field,
  // and the innermost lists file, filename and checksum in that order. The maps between them stay
  // objects, because their keys are data.
  Manifest m = read_manifest(R"([{"a": [{"v7": ["f", "n", "c"]}]}])");
  EXPECT_EQ(m.models.at("a").versions.at("v7"), (ModelMetadata{"f", "n", "c"}));
}

TEST(ManifestRead, RepeatedMapKeyKeepsTheLaterValue) {
  // A repeated key in a map is allowed, unlike a repeated record field, which is refused as a
  // duplicate. The first "a" has no versions, so finding "f2" shows that the second entry counted.
  Manifest m = read_manifest(R"({"models": {"a": {"versions": {}},
      "a": {"versions": {"v7": {"file": "f2", "filename": "n2", "checksum": "c2"}}}}})");
  EXPECT_EQ(m.models.at("a").versions.at("v7").file, "f2");
}

TEST(ManifestRead, EscapesAreDecoded) {
  // The raw string hands the backslashes to the reader untouched. U+00E9 must come out as the two
  // UTF-8 bytes C3 A9, and the escapes are decoded in map keys as well as in values.
  Manifest m = read_manifest(R"({"models": {"\u00e9\n": {"versions": {}}}})");
  EXPECT_EQ(m.models.count("\xC3\xA9\n"), 1u);
}

// Each refusal names what is wrong and where the reader stopped.
TEST(ManifestRead, RefusalsCarryTheirTextAndPosition) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Lines and columns count from 1. In the duplicate case the first 13 characters run to the end
  // of the empty map, a comma and a space follow, and the second key's opening quotation mark is
  // column 16. Entries without a position fix only the message.
  const Case cases[] = {
      {R"({"models": {"a": {"versions": {"v7": {"file": "f", "filename": "n"}}}}})",
       "missing field `checksum` at line 1"},
      {R"({"models": {}, "models": {}})", "duplicate field `models` at line 1 column 16"},
      {"{\"models\": {\"a\": {\"versions\": {\"v7\":\n [\"f\", \"n\"]}}}}",
       "invalid length 2, expected struct ModelMetadata with 3 elements at line 2 column 2"},
      {R"([])", "invalid length 0, expected struct Manifest with 1 element at line 1 column 1"},
      {R"([{}, {}])", "invalid length 2, expected struct Manifest with 1 element"},
      {R"({"models": {"a": 5}})",
       "invalid type: found a number, expected struct Model at line 1 column 18"},
      {R"({"models": []})", "invalid type: found an array, expected a map at line 1 column 12"},
      {R"({"models": {"a": {"versions": {"v7": {"file": 1, "filename": "n", "checksum": "c"}}}}})",
       "invalid type: found a number, expected a string"},
      {R"("text")", "invalid type: found a string, expected struct Manifest at line 1 column 1"},
      {R"({"models": {}} x)", "at line 1 column 16"},
      {"{\"models\": {\n\n  \"a\": {\"versions\": nul}}}", "at line 3"},
      {"", "at line 1 column 1"},
  };
  for (const Case& c : cases) {
    std::string text = read_error(c.json);
    EXPECT_NE(text.find(c.text), std::string::npos) << c.json << "\n  gave: " << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << c.json;
  }
}

// Nesting is refused beyond kMaxJsonDepth levels (the outermost value is the first), at the
// bracket that goes too deep, wherever the deep value is and whatever it holds; brackets in
// strings do not count.
TEST(JsonNesting, BoundedAt1024LevelsInBothDocuments) {
  // Wraps a 0 in the given number of opening and closing pieces, so the value is complete JSON and
  // only its depth can be the reason for a refusal.
  auto nested = [](size_t levels, const char* open, const char* close) {
    std::string value;
    for (size_t i = 0; i < levels; ++i) value += open;
    value += "0";
    for (size_t i = 0; i < levels; ++i) value += close;
    return value;
  };
  const std::string manifest_head = R"({"models": {}, "x": )";
  const std::string cache_head = R"({"fetched_at": 1, "max_age": 2, "skip": )";
  const std::string cache_tail = R"(, "manifest": {"models": {}}})";
  const std::string too_deep = "nesting deeper than 1024 levels at line 1 column ";
  // The expected text spells out 1024, so a changed limit stops the test here instead of producing
  // confusing mismatches below.
  ASSERT_EQ(kMaxJsonDepth, 1024u);
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"k":)", "}"}}) {
    const size_t open_size = std::string_view(open).size();
    // The root is the first level: its field holds the other 1023, and one more is too many.
    const std::string at_limit = nested(kMaxJsonDepth - 1, open, close);
    const std::string beyond = nested(kMaxJsonDepth, open, close);
    EXPECT_NO_THROW(read_manifest(manifest_head + at_limit + "}")) << open;
    EXPECT_NO_THROW(read_cached_manifest(cache_head + at_limit + cache_tail)) << open;
    // The refused bracket is the 1024th of the value, with 1023 openings before it. The head is 20
    // characters long, so "[" gives column 20 + 1023 + 1 = 1044, and the five-character object
    // opening gives 20 + 5115 + 1 = 5136.
    const size_t column = manifest_head.size() + (kMaxJsonDepth - 1) * open_size + 1;
    EXPECT_EQ(read_error(manifest_head + beyond + "}"), too_deep + std::to_string(column));
    try {
      read_cached_manifest(cache_head + beyond + cache_tail);
      ADD_FAILURE() << "read " << open;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.text,
                too_deep + std::to_string(cache_head.size() + (kMaxJsonDepth - 1) * open_size + 1));
    }
  }
  // Far deeper, as served: refused, not read down one call per level.
  EXPECT_EQ(read_error(manifest_head + nested(100000, "[", "]") + "}"),
            too_deep + std::to_string(manifest_head.size() + kMaxJsonDepth));
  EXPECT_THROW(read_cached_manifest(cache_head + nested(100000, "[", "]") + cache_tail), JsonError);
  // Brackets inside strings, escaped quotation marks among them, are text.
  const std::string text = "\"\\\"" + std::string(2000, '[') + "\\\\\"";
  // The string starts with an escaped quotation mark and ends with an escaped backslash just
  // before the closing mark. Misreading either would misplace the end of the string, and the 2000
  // brackets would exceed the limit if counted.
  EXPECT_NO_THROW(read_manifest(manifest_head + "[" + text + "]}")) << text;
}

TEST(CachedManifestRead, EtagMayBeAbsentOrNull) {
  CachedManifest a =
      read_cached_manifest(R"({"fetched_at": 5, "max_age": 6, "manifest": {"models": {}}})");
  EXPECT_EQ(a.etag, std::nullopt);
  EXPECT_EQ(a.fetched_at, 5u);
  EXPECT_EQ(a.max_age, 6u);
  // The array form gives fetched_at, max_age, etag and manifest by position. The first number is
  // 2^64 - 1, the largest value the field can hold.
  CachedManifest b = read_cached_manifest(R"([18446744073709551615, 0, null, [{}]])");
  EXPECT_EQ(b.fetched_at, UINT64_MAX);
  EXPECT_EQ(b.etag, std::nullopt);
}

TEST(CachedManifestRead, IntegersMustBeUnsigned64Bit) {
  // The third value is 2^64, one more than fits, and must be refused rather than wrapped to 0. A
  // number in quotation marks is not converted.
  for (const char* age : {"-1", "1.5", "18446744073709551616", "\"7\""}) {
    std::string json = std::string(R"({"fetched_at": 5, "max_age": )") + age +
                       R"(, "etag": null, "manifest": {"models": {}}})";
    EXPECT_THROW(read_cached_manifest(json), JsonError) << age;
  }
  // Only etag may be left out: a missing manifest is refused in the array form and in the object
  // form.
  EXPECT_THROW(read_cached_manifest(R"([1, 2, null])"), JsonError);
  EXPECT_THROW(read_cached_manifest(R"({"fetched_at": 1, "max_age": 2, "etag": null})"), JsonError);
}

TEST(CachedManifestWrite, CompactOrderedAndReadsBack) {
  CachedManifest entry;
  entry.fetched_at = 1700000000;
  entry.max_age = 50;
  // Models and versions are inserted out of order, while the expected text has them sorted. The
  // second filename holds a quotation mark, a backslash, a newline and a control byte, which the
  // writer must escape.
  entry.manifest.models["b"].versions["v7"] = {"b/7", "b.qormodel", "CD"};
  entry.manifest.models["a"].versions["v8"] = {"a/8", "a\"\\\n\x01.bin", "ab"};
  entry.manifest.models["a"].versions["v7"] = {"a/7", "a.bin", "ef"};
  std::string json = write_cached_manifest(entry);
  EXPECT_EQ(
      json,
      R"({"fetched_at":1700000000,"max_age":50,"etag":null,"manifest":{"models":{"a":{"versions":{)"
      R"("v7":{"file":"a/7","filename":"a.bin","checksum":"ef"},)"
      R"("v8":{"file":"a/8","filename":"a\"\\\n\u0001.bin","checksum":"ab"}}},)"
      R"("b":{"versions":{"v7":{"file":"b/7","filename":"b.qormodel","checksum":"CD"}}}}}})");
  EXPECT_EQ(read_cached_manifest(json), entry);
  // The etag contains quotation marks itself, so it survives only if writing escapes them and
  // reading undoes it.
  entry.etag = "W/\"x y\"";
  EXPECT_EQ(read_cached_manifest(write_cached_manifest(entry)), entry);
}

TEST(CachedManifestWrite, SameContentSameBytesWhateverTheServerOrder) {
  // The two documents differ in model order, in field order and in array against object form, yet
  // describe the same content.
  Manifest one = read_manifest(
      R"({"models": {"b": {"versions": {"v7": ["1", "2", "3"]}}, "a": {"versions": {}}}})");
  Manifest two = read_manifest(
      R"({"models": {"a": {"versions": {}}, "b": {"versions": {"v7": {"checksum": "3", "filename": "2", "file": "1"}}}}})");
  CachedManifest x{1, 2, "t", one};
  CachedManifest y{1, 2, "t", two};
  EXPECT_EQ(write_cached_manifest(x), write_cached_manifest(y));
}

}  // namespace
}  // namespace qor_model_downloader
