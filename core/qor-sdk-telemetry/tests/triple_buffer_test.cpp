#include "core/qor-sdk-telemetry/src/triple_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/cpp/alloc_counter.h"
#include "tests/support/cpp/expect_fatal.h"

namespace {

using qor_sdk_telemetry::triple_buffer::kFreshBit;
using qor_sdk_telemetry::triple_buffer::kIndexMask;
using Buffer = qor_sdk_telemetry::triple_buffer::TripleBuffer<uint64_t>;

// Back, middle and front must always be a permutation of 0, 1, 2, and the bits above the
// fresh flag are always zero.
void expect_permutation(const Buffer::Writer& w, const Buffer::Reader& r) {
  const uint8_t state = w.shared_state();
  const uint8_t middle = state & kIndexMask;
  EXPECT_EQ(state & ~(kIndexMask | kFreshBit), 0) << "state " << int(state);
  EXPECT_LE(w.back_index(), 2);
  EXPECT_LE(middle, 2);
  EXPECT_LE(r.front_index(), 2);
  EXPECT_EQ((1u << w.back_index()) | (1u << middle) | (1u << r.front_index()), 7u)
      << "back " << int(w.back_index()) << " middle " << int(middle) << " front "
      << int(r.front_index());
}

std::optional<uint64_t> value_of(const uint64_t* p) {
  return p ? std::optional<uint64_t>(*p) : std::nullopt;
}

TEST(TripleBufferTest, CreationLayout) {
  auto [w, r] = Buffer::create(42);
  EXPECT_EQ(w.back_index(), 0);
  EXPECT_EQ(w.shared_state(), 2);  // middle slot 2, fresh flag clear
  EXPECT_EQ(r.front_index(), 1);
  EXPECT_FALSE(r.pending());
  EXPECT_EQ(w.last(), 42u);
  EXPECT_EQ(w.back(), 42u);
  EXPECT_EQ(r.read(), nullptr);
  EXPECT_EQ(r.take(), nullptr);
  // Every slot holds the initial value: the writer passes through all three.
  EXPECT_EQ(w.back(), 42u);  // slot 0
  w.publish();
  EXPECT_EQ(w.back_index(), 2);
  EXPECT_EQ(w.back(), 42u);
  ASSERT_NE(r.take(), nullptr);  // the reader hands slot 1 to the middle
  w.publish();
  EXPECT_EQ(w.back_index(), 1);
  EXPECT_EQ(w.back(), 42u);
}

// One operation of a sequence. Writer operations carry a value: `Publish` writes it into the
// back slot and publishes; `Merge` publishes it as a contribution (standalone = v, merged =
// last + v). Reader operations carry the expected result (nullopt = nothing).
enum class Op { Publish, Merge, Read, Take };
struct Step {
  Op op;
  uint64_t value = 0;              // Publish/Merge: the value or contribution
  std::optional<uint64_t> expect;  // Read/Take: the result; Publish: unused
  bool replaced_unread = false;    // Publish: expected result of publish()
};

Step publish(uint64_t v, bool replaced_unread) {
  return {Op::Publish, v, std::nullopt, replaced_unread};
}
Step merge(uint64_t v) { return {Op::Merge, v, std::nullopt, false}; }
Step read(std::optional<uint64_t> e) { return {Op::Read, 0, e, false}; }
Step take(std::optional<uint64_t> e) { return {Op::Take, 0, e, false}; }

struct SequenceCase {
  std::string name;
  std::vector<Step> steps;
};

class TripleBufferSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(TripleBufferSequence, Runs) {
  auto [w, r] = Buffer::create(0);
  int i = 0;
  for (const Step& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (s.op) {
      case Op::Publish:
        w.back() = s.value;
        EXPECT_EQ(w.publish(), s.replaced_unread);
        break;
      case Op::Merge: w.publish_merged(s.value, w.last() + s.value); break;
      case Op::Read: EXPECT_EQ(value_of(r.read()), s.expect); break;
      case Op::Take: EXPECT_EQ(value_of(r.take()), s.expect); break;
    }
    expect_permutation(w, r);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TripleBufferSequence,
    testing::Values(
        SequenceCase{"nothing_published",
                     {read(std::nullopt), take(std::nullopt), read(std::nullopt)}},
        SequenceCase{"read_repeats_then_take_consumes_once",
                     {publish(7, false), read(7), read(7), take(7), take(std::nullopt)}},
        SequenceCase{"second_publish_reports_unread_first",
                     {publish(1, false), publish(2, true), read(2), take(2), take(std::nullopt)}},
        SequenceCase{"take_sees_newest_of_two", {publish(1, false), publish(2, true), take(2)}},
        SequenceCase{"publish_after_take_reports_taken",
                     {publish(1, false), take(1), publish(2, false), take(2)}},
        SequenceCase{"publish_after_read_reports_taken",
                     {publish(1, false), read(1), publish(2, false), read(2), read(2)}},
        SequenceCase{
            "pending_read_value_precedes_newer_publication",
            {publish(1, false), read(1), publish(2, false), take(1), take(2), take(std::nullopt)}},
        SequenceCase{
            "read_replaces_pending_with_newer",
            {publish(1, false), read(1), publish(2, false), read(2), take(2), take(std::nullopt)}},
        SequenceCase{"many_publications_keep_newest",
                     {publish(1, false), publish(2, true), publish(3, true), publish(4, true),
                      publish(5, true), take(5), take(std::nullopt)}},
        SequenceCase{"merges_add_until_taken_then_restart",
                     {merge(3), merge(4), take(7), merge(5), take(5), take(std::nullopt)}},
        SequenceCase{"merge_after_read_starts_alone",
                     {merge(3), read(3), merge(4), take(3), take(4), take(std::nullopt)}},
        SequenceCase{"long_unread_run_accumulates",
                     {merge(1), merge(2), merge(3), merge(4), merge(5), take(15), merge(6),
                      merge(7), take(13)}}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(TripleBufferTest, LastFollowsTheMergingPublication) {
  auto [w, r] = Buffer::create(0);
  w.publish_merged(3, 3);
  EXPECT_EQ(w.last(), 3u);
  w.publish_merged(4, w.last() + 4);  // unread: merged
  EXPECT_EQ(w.last(), 7u);
  ASSERT_NE(r.take(), nullptr);
  w.publish_merged(5, w.last() + 5);  // taken: standalone
  EXPECT_EQ(w.last(), 5u);
}

// A reader operation placed between the writer's load and its compare-exchange.
enum class HookOp { None, Take, Read };
struct RaceCase {
  std::string name;
  std::vector<uint64_t> before;  // contributions merged before the interfered one
  bool take_before = false;      // a take after those contributions, before the race
  HookOp in_hook;                // the reader operation in the first round
  uint64_t contribution;         // the interfered contribution
  int rounds;                    // expected compare-exchange rounds
  std::optional<uint64_t> in_hook_result;
  std::vector<std::optional<uint64_t>> takes_after;  // results of takes afterwards
};

class TripleBufferRace : public testing::TestWithParam<RaceCase> {};

TEST_P(TripleBufferRace, EveryContributionCountedOnce) {
  const RaceCase& c = GetParam();
  auto [w, r] = Buffer::create(0);
  uint64_t total = 0, seen = 0;
  for (uint64_t v : c.before) {
    w.publish_merged(v, w.last() + v);
    total += v;
  }
  if (c.take_before) {
    if (const uint64_t* p = r.take()) seen += *p;
  }
  int rounds = 0;
  std::optional<uint64_t> hook_result;
  w.publish_merged_with_hook(c.contribution, w.last() + c.contribution, [&] {
    ++rounds;
    expect_permutation(w, r);
    if (rounds > 1) return;
    if (c.in_hook == HookOp::Take) {
      hook_result = value_of(r.take());
      if (hook_result) seen += *hook_result;
    } else if (c.in_hook == HookOp::Read) {
      hook_result = value_of(r.read());
    }
    expect_permutation(w, r);
  });
  total += c.contribution;
  EXPECT_EQ(rounds, c.rounds);
  EXPECT_EQ(hook_result, c.in_hook_result);
  expect_permutation(w, r);
  std::vector<std::optional<uint64_t>> after;
  for (size_t i = 0; i < c.takes_after.size(); ++i) {
    after.push_back(value_of(r.take()));
    if (after.back()) seen += *after.back();
    expect_permutation(w, r);
  }
  EXPECT_EQ(after, c.takes_after);
  EXPECT_EQ(seen, total);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TripleBufferRace,
    testing::Values(
        // Unread a; the take in the window gets a, the merged a+b candidate is abandoned and b
        // is published alone.
        RaceCase{
            "take_between_load_and_exchange", {5}, false, HookOp::Take, 7, 2, 5, {7, std::nullopt}},
        RaceCase{"take_of_merged_value", {5, 6}, false, HookOp::Take, 7, 2, 11, {7, std::nullopt}},
        // A read in the window clears the fresh flag as well; its value stays pending for the
        // next take.
        RaceCase{"read_between_load_and_exchange",
                 {5},
                 false,
                 HookOp::Read,
                 7,
                 2,
                 5,
                 {5, 7, std::nullopt}},
        // Nothing fresh: the take in the window finds nothing and the first round succeeds.
        RaceCase{"take_with_nothing_fresh",
                 {5},
                 true,
                 HookOp::Take,
                 7,
                 1,
                 std::nullopt,
                 {7, std::nullopt}},
        RaceCase{"take_before_first_publication",
                 {},
                 false,
                 HookOp::Take,
                 7,
                 1,
                 std::nullopt,
                 {7, std::nullopt}},
        RaceCase{
            "no_interference", {5}, false, HookOp::None, 7, 1, std::nullopt, {12, std::nullopt}}),
    [](const testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

TEST(TripleBufferTest, InterferedRoundRecordsTheStandaloneValueAsLast) {
  auto [w, r] = Buffer::create(0);
  w.publish_merged(5, 5);
  w.publish_merged_with_hook(7, 12, [&, done = false]() mutable {
    if (!done) r.take();
    done = true;
  });
  EXPECT_EQ(w.last(), 7u);
}

// Random interleavings from one thread, with reader operations also placed in the merging
// publication's race window. The indices always stay a permutation. In runs whose reader only
// takes (as the usage-metrics reader does), the values taken add up to every contribution
// exactly once; a non-consuming read may legitimately be overtaken by a newer publication,
// so runs that mix in reads and plain publications check the permutation only.
TEST(TripleBufferTest, RandomInterleavings) {
  std::mt19937 rng(12345);
  for (int run = 0; run < 60; ++run) {
    const bool take_only = run % 2 == 0;
    auto [w, r] = Buffer::create(0);
    uint64_t contributed = 0, consumed = 0;
    for (int i = 0; i < 400; ++i) {
      switch (rng() % (take_only ? 4 : 5)) {
        case 0: {
          const uint64_t v = 1 + rng() % 9;
          w.publish_merged(v, w.last() + v);
          contributed += v;
          break;
        }
        case 1: {
          // A merge with a take or read in the race window.
          const uint64_t v = 1 + rng() % 9;
          const bool use_take = take_only || rng() % 2 == 0;
          bool done = false;
          w.publish_merged_with_hook(v, w.last() + v, [&] {
            if (done) return;
            done = true;
            if (use_take) {
              if (const uint64_t* p = r.take()) consumed += *p;
            } else {
              r.read();
            }
          });
          contributed += v;
          break;
        }
        case 2:
        case 3:
          if (const uint64_t* p = r.take()) consumed += *p;
          break;
        case 4:
          if (rng() % 2 == 0) {
            r.read();
          } else {
            w.back() = rng() % 100;
            w.publish();
          }
          break;
      }
      expect_permutation(w, r);
      if (HasFailure()) return;
    }
    while (const uint64_t* p = r.take()) consumed += *p;
    if (take_only) {
      EXPECT_EQ(consumed, contributed) << "run " << run;
    }
  }
}

TEST(TripleBufferTest, EitherHalfMayBeReleasedFirst) {
  {
    auto halves = Buffer::create(1);
    Buffer::Reader reader = std::move(halves.reader);
    {
      Buffer::Writer writer = std::move(halves.writer);
      writer.back() = 9;
      writer.publish();
    }
    ASSERT_NE(reader.read(), nullptr);
    EXPECT_EQ(*reader.read(), 9u);
  }
  {
    auto halves = Buffer::create(1);
    Buffer::Writer writer = std::move(halves.writer);
    { Buffer::Reader reader = std::move(halves.reader); }
    writer.back() = 3;
    writer.publish();
    writer.publish_merged(1, 2);
  }
}

TEST(TripleBufferTest, BufferWithoutMergingPublishesPlainlyAndRefusesToMerge) {
  auto [w, r] = Buffer::create_without_merging(4);
  EXPECT_EQ(w.shared_state(), 2);
  EXPECT_EQ(r.read(), nullptr);
  EXPECT_EQ(w.back(), 4u);
  w.back() = 5;
  EXPECT_FALSE(w.publish());
  ASSERT_NE(r.read(), nullptr);
  EXPECT_EQ(*r.read(), 5u);
  EXPECT_FATAL(w.publish_merged(1, 1), "triple buffer made without a merge record");
}

TEST(TripleBufferTest, OperationsAfterCreationNeitherAllocateNorLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "allocation counting unavailable";
  auto [w, r] = Buffer::create(0);
  qor_testing::CountingScope scope;
  for (int i = 0; i < 100; ++i) {
    w.back() = i;
    w.publish();
    w.publish_merged(1, w.last() + 1);
    r.read();
    r.take();
  }
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

}  // namespace
