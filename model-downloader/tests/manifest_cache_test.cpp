/*
 * Checks the rules that decide how long a cached manifest may be used, with no network or file
 * involved. The pieces follow the path of a response: raw header values are reduced to usable
 * ones, these give a lifetime, and the lifetime with the time of fetching decides freshness.
 * Numbers in headers are tried on their own, up to the edge of 64 bits.
 */
#include <gtest/gtest.h>

#include "model-downloader/src/manifest_cache.h"

namespace qor_model_downloader {
namespace {

// With a stamp of 1000 and a lifetime of 50, seconds 1000 to 1049 are fresh and 1050 is not.
TEST(Freshness, HalfOpenWindowAndFutureStamps) {
  CachedManifest entry;
  entry.fetched_at = 1000;
  entry.max_age = 50;
  EXPECT_TRUE(is_fresh(entry, 1000));
  EXPECT_TRUE(is_fresh(entry, 1049));
  EXPECT_FALSE(is_fresh(entry, 1050));
  EXPECT_FALSE(is_fresh(entry, 999));  // stamped in the future: the clock was set back
  entry.max_age = 0;
  EXPECT_FALSE(is_fresh(entry, 1000));
  entry.fetched_at = 0;
  // A lifetime this long must not overflow: the entry stays fresh until its age equals UINT64_MAX.
  entry.max_age = UINT64_MAX;
  EXPECT_TRUE(is_fresh(entry, UINT64_MAX - 1));
  EXPECT_FALSE(is_fresh(entry, UINT64_MAX));
}

TEST(ParseU64, DecimalWithOptionalPlus) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+42"), 42u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  // 18446744073709551616 is 2^64, one too many: overflow gives no value instead of wrapping or
  // stopping at the maximum.
  for (const char* bad : {"", "+", "-1", "18446744073709551616", "99999999999999999999", "1 ",
                          "0x10", "++1", "\"60\""}) {
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  }
}

TEST(Lifetime, CacheControlDirectives) {
  struct Case {
    const char* cache_control;
    uint64_t age;
    uint64_t max_age;
    bool no_store;
  };
  // The age is taken off the lifetime, 60 - 10 = 50, and 600 with age 900 gives 0 instead of
  // wrapping. The last max-age wins, and a bare no-cache gives 0 while one naming a header leaves
  // max-age in force.
  const Case cases[] = {
      {"max-age=60", 10, 50, false},
      {"public, max-age=300, max-age=120", 0, 120, false},
      {"MAX-AGE = 30", 0, 30, false},
      {"max-age=\"60\"", 0, 0, false},
      {"max-age=600", 900, 0, false},
      {"max-age=100,no-store", 0, 0, true},
      {"No-Store", 0, 0, true},
      {"no-cache", 0, 0, false},
      {"no-cache, max-age=60", 0, 0, false},
      {"no-cache=\"set-cookie\", max-age=60", 0, 60, false},
      {"private, must-revalidate", 0, 0, false},
      {"max-age=18446744073709551615", 1, UINT64_MAX - 1, false},
      {"max-age=99999999999999999999999", 0, 0, false},
      {"s-maxage=100", 0, 0, false},
      {"\tmax-age=+7\t", 0, 7, false},
  };
  for (const Case& c : cases) {
    Lifetime life = lifetime(std::string(c.cache_control), c.age);
    EXPECT_EQ(life.max_age, c.max_age) << c.cache_control;
    EXPECT_EQ(life.no_store, c.no_store) << c.cache_control;
  }
  EXPECT_EQ(lifetime(std::nullopt, 0).max_age, 0u);
}

TEST(CacheHeaders, JoinsUsableValuesAndReadsAgeAndTag) {
  // The value with non-ASCII bytes is dropped and the others are joined by a comma; of several
  // ages or tags the first counts.
  CacheHeaders h = cache_headers({"max-age=100", "caf\xC3\xA9", "no-store"}, {" +12\t", "99"},
                                 {"W/\"abc\"", "\"other\""});
  EXPECT_EQ(h.cache_control, "max-age=100,no-store");
  EXPECT_EQ(h.age, 12u);
  EXPECT_EQ(h.etag, "W/\"abc\"");
  EXPECT_TRUE(lifetime(h.cache_control, h.age).no_store);

  CacheHeaders none = cache_headers({}, {"-5"}, {"\"t\xFF\""});
  EXPECT_EQ(none.cache_control, std::nullopt);
  EXPECT_EQ(none.age, 0u);
  EXPECT_EQ(none.etag, std::nullopt);
  EXPECT_EQ(cache_headers({""}, {"18446744073709551616"}, {}).cache_control, std::nullopt);
  EXPECT_EQ(cache_headers({""}, {"18446744073709551616"}, {}).age, 0u);
}

}  // namespace
}  // namespace qor_model_downloader
