/*
 * Offers ids to qor_set_sdk_id and reads the outcome back through sdk_kind_is_set and
 * current_sdk_kind. A table covers sequences offered by one thread, and a separate test races two
 * threads. The checks run in a child whose exit status carries the verdict to the parent, 0
 * meaning that the expectations held.
 */
#include "core/qor-sdk-telemetry/src/sdk_kind.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

#include "include/qor.h"

namespace {

struct SdkIdCase {
  const char* name;
  std::vector<uint32_t> offers;
  // Tells an accepted 0 from no accepted id, since current_sdk_kind gives 0 for both.
  bool set;
  uint32_t expected;
};

// The identifier is process-wide and set at most once, so every case runs in its own child.
class SdkIdTest : public testing::TestWithParam<SdkIdCase> {};

TEST_P(SdkIdTest, FirstAcceptedIdWins) {
  const SdkIdCase& c = GetParam();
  EXPECT_EXIT(
      {
        if (qor_sdk_telemetry::sdk_kind_is_set()) std::_Exit(2);
        for (uint32_t id : c.offers) qor_set_sdk_id(id);
        bool ok = qor_sdk_telemetry::sdk_kind_is_set() == c.set &&
                  qor_sdk_telemetry::current_sdk_kind() == c.expected;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Ignored offers leave the slot free, so {12, 3} ends at 3, while {3, 4} stays at 3. Cut to eight
// bits before the range check, 256 and 259 would pass as 0 and 3.
INSTANTIATE_TEST_SUITE_P(
    Table, SdkIdTest,
    testing::Values(SdkIdCase{"none", {}, false, 0}, SdkIdCase{"zero", {0}, true, 0},
                    SdkIdCase{"nine", {9}, true, 9}, SdkIdCase{"ten_ignored", {10}, false, 0},
                    SdkIdCase{"huge_ignored", {0xFFFFFFFFu, 256, 259}, false, 0},
                    SdkIdCase{"twelve_then_three", {12, 3}, true, 3},
                    SdkIdCase{"three_then_four", {3, 4}, true, 3},
                    SdkIdCase{"four_then_seven", {4, 7}, true, 4},
                    SdkIdCase{"three_then_two", {3, 2}, true, 3}),
    [](const testing::TestParamInfo<SdkIdCase>& info) { return std::string(info.param.name); });

TEST(SdkIdRace, TwoThreadsKeepExactlyOne) {
  EXPECT_EXIT(
      {
        for (int round = 0; round < 1; ++round) {
          // Releases both threads together so that their offers can overlap; either may win.
          std::barrier start(2);
          std::thread a([&] {
            start.arrive_and_wait();
            qor_set_sdk_id(5);
          });
          std::thread b([&] {
            start.arrive_and_wait();
            qor_set_sdk_id(6);
          });
          a.join();
          b.join();
        }
        uint32_t kept = qor_sdk_telemetry::current_sdk_kind();
        // Later offers from either side must not move it.
        qor_set_sdk_id(kept == 5 ? 6 : 5);
        bool ok = (kept == 5 || kept == 6) && qor_sdk_telemetry::current_sdk_kind() == kept;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
