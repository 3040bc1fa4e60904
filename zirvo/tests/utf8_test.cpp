// The strict UTF-8 validator: the valid prefix of each byte string and the length of the
// ill-formed run at the first failure, as Python's bytes.decode("utf-8") reports them (the
// error's start, and its end minus start for the run).

#include "zirvo/src/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::size_t valid_prefix;
  std::size_t bad_run;  // 0 when the whole string is valid
};

const Utf8Case kCases[] = {
    {"empty", "", 0, 0},
    {"ascii", "0.5", 3, 0},
    {"two three four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", 9, 0},
    {"largest BMP and U+10FFFF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 7, 0},
    {"lone FF", "a\xFF", 1, 1},
    {"stray continuation", "ab\x80", 2, 1},
    {"overlong C0 AF", "\xC0\xAF", 0, 1},
    {"overlong E0 80 80", "x\xE0\x80\x80", 1, 1},
    {"overlong F0 80", "\xF0\x80\x80\x80", 0, 1},
    {"surrogate ED A0 80", "\xED\xA0\x80", 0, 1},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 1},
    {"F5 lead", "\xF5\x80\x80\x80", 0, 1},
    {"truncated three bytes at end", "\xE2\x82", 0, 2},
    {"truncated three bytes before ASCII",
     "\xE2\x82"
     "A",
     0, 2},
    {"truncated four bytes", "ok\xF0\x9F\x98", 2, 3},
    {"lead at end", "\xC3", 0, 1},
    {"extra continuation", "\xF0\x9F\x98\x80\x80", 4, 1},
    {"NUL is valid", std::string("a\0b", 3), 3, 0},
};

TEST(Utf8, ValidPrefixAndIllFormedRun) {
  for (const Utf8Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(zirvo::utf8::valid_prefix(bytes, c.bytes.size()), c.valid_prefix);
    EXPECT_EQ(zirvo::utf8::is_valid(c.bytes), c.bad_run == 0);
    if (c.bad_run != 0) {
      const zirvo::utf8::Sequence seq =
          zirvo::utf8::next_sequence(bytes + c.valid_prefix, c.bytes.size() - c.valid_prefix);
      EXPECT_FALSE(seq.valid);
      EXPECT_EQ(seq.length, c.bad_run);
    }
  }
}

}  // namespace
