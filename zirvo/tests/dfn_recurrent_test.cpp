// The grouped linear layer and the squeezed GRU against the NumPy references, the kept state
// across passes, the checks that refuse unbuildable records and the stops left for invariants.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/custom_layers/dfn/grouped_linear.h"
#include "zirvo/src/custom_layers/dfn/squeezed_gru.h"
#include "zirvo/tests/dfn_blocks_util.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

using dfn_test::CaseArrays;
using dfn_test::cases_of;
using zirvo::custom_layers::dfn::grouped_linear::GroupedLinear;
using zirvo::custom_layers::dfn::grouped_linear::GroupedLinearConfig;
using zirvo::custom_layers::dfn::grouped_linear::GroupedLinearParams;
using zirvo::custom_layers::dfn::squeezed_gru::SqueezedGru;
using zirvo::custom_layers::dfn::squeezed_gru::SqueezedGruConfig;
using zirvo::custom_layers::dfn::squeezed_gru::SqueezedGruParams;
using zirvo::layers::gru::GruLayerParams;
using zirvo::layers::linear::LinearParams;
using zirvo::tensor::Tensor;

// Group records over a case's arrays named <prefix>w<g> and <prefix>b<g>.
GroupedLinearParams group_params(CaseArrays& a, const std::string& prefix, uint64_t groups,
                                 uint64_t in, uint64_t out) {
  // Slots are optional and start empty, so those at `groups` and above stay without a value; the
  // layer's own eight slots are tested for the same thing below.
  GroupedLinearParams p;
  for (uint64_t g = 0; g < groups; ++g) {
    const std::string n = std::to_string(g);
    // `in` and `out` are widths per group, not of the whole layer, and the weight is laid out [in,
    // out]. The caller does the division.
    p.groups[g] = LinearParams{a.tensor(prefix + "w" + n, {in, out}),
                               a.optional_tensor(prefix + "b" + n, {out})};
  }
  return p;
}

// `check` has to pass before the layer is built, because the constructor stops the process on a
// record it cannot use instead of reporting a problem.
TEST(GroupedLinearReference, EveryCaseMatchesTheDoubleReference) {
  const auto cases = cases_of("linear");
  // Without a lower bound on the count, an empty case list would let the loop below pass without
  // testing anything.
  ASSERT_GE(cases.size(), 4u);
  for (const auto* rc : cases) {
    SCOPED_TRACE(rc->name());
    CaseArrays a(*rc);
    const GroupedLinearConfig config{rc->count("inf"), rc->count("outf"), rc->count("groups")};
    // Integer division drops the remainder. Ten inputs in four groups give 2 per group and leave
    // inputs 8 and 9 outside the groups; six outputs give 1 per group.
    const uint64_t in = config.in_features / config.groups;
    const uint64_t out = config.out_features / config.groups;
    const auto params = group_params(a, "", config.groups, in, out);
    ASSERT_EQ(GroupedLinear::check(config, params), std::nullopt);
    const GroupedLinear layer(config, params);
    auto set = zirvo_test::layer_arenas();
    const uint64_t d0 = rc->count("d0"), d1 = rc->count("d1");
    // The config's full input width is the last dimension even when the groups cover less of it. A
    // rank 2 case leaves `d1` out of the shape.
    Tensor x = rc->count("rank") == 2
                   ? zirvo_test::heap_tensor(*set, a.values("x"), {d0, config.in_features})
                   : zirvo_test::heap_tensor(*set, a.values("x"), {d0, d1, config.in_features});
    // The pass takes ownership of `x`, which must not be used after this line.
    Tensor y = layer.forward(*set, std::move(x));
    EXPECT_EQ(dfn_test::dims_of(y), a.shape());
    // Input columns past the groups hold NaN in the references: a read would show.
    dfn_test::expect_matches(dfn_test::values_of(y), a.want(), rc->name());
    // This runs while `y` is still live, since `y` is the one tensor allowed to remain; the
    // release has to come after it.
    zirvo_test::expect_arenas_hold_only(*set, {&y});
    y.release();
  }
}

// Pins the rounding down of both widths: 10 / 4 = 2 inputs and 6 / 4 = 1 output per group. The
// layer is therefore 4 * 1 = 4 wide, not the configured 6.
TEST(GroupedLinearReference, TenInputsSixOutputsFourGroups) {
  for (const auto* rc : cases_of("linear")) {
    if (rc->name() != "linear_10_6_4") continue;
    CaseArrays a(*rc);
    const auto params = group_params(a, "", 4, 2, 1);
    const GroupedLinear layer({10, 6, 4}, params);
    EXPECT_EQ(layer.in_per_group, 2u);
    EXPECT_EQ(layer.out_per_group, 1u);
    EXPECT_EQ(layer.output_width(), 4u);
    for (uint64_t g = 4; g < 8; ++g) EXPECT_FALSE(layer.layers[g].has_value());
    return;
  }
  // Reached only if no case had the name, because the matching one returns from inside the loop. A
  // renamed reference case thus fails here instead of passing unnoticed.
  FAIL() << "case linear_10_6_4 missing";
}

// Owns the arrays that its records borrow, so it must outlive the params it hands out. The groups
// share one weight and one bias, sized for {6, 4, 2}: 6 / 2 = 3 inputs and 4 / 2 = 2 outputs per
// group.
struct GoodGroups {
  std::vector<float> w = std::vector<float>(3 * 2, 0.5f);
  std::vector<float> b = std::vector<float>(2, 0.1f);
  GroupedLinearParams params(uint64_t groups = 2) const {
    GroupedLinearParams p;
    for (uint64_t g = 0; g < groups; ++g) {
      p.groups[g] = LinearParams{Tensor::borrowed_contiguous(w.data(), {3, 2}),
                                 Tensor::borrowed_contiguous(b.data(), {2})};
    }
    return p;
  }
};

// Each row starts from valid records and spoils one thing, through the config or through `breaks`,
// so the expected message can be traced to that change.
TEST(GroupedLinearCheck, RefusesWhatConstructionOrForwardWouldStopOn) {
  GoodGroups good;
  ASSERT_EQ(GroupedLinear::check({6, 4, 2}, good.params()), std::nullopt);
  struct Row {
    const char* label;
    GroupedLinearConfig config;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*breaks)(GroupedLinearParams&);
    const char* expected_prefix;
  };
  // The configs are chosen to isolate the fault. Nine groups of 27 and 18 still give 3 by 2
  // weights, so the count alone is wrong; {6, 6, 2} asks for 3 outputs where 2 are stored; {6, 1,
  // 2} leaves 1 / 2 = 0 outputs per group.
  const Row rows[] = {
      {"zero groups", {6, 4, 0}, [](auto&) {}, "GroupedLinear: groups must be at least 1"},
      {"nine groups", {27, 18, 9}, [](auto&) {}, "GroupedLinear: 9 groups"},
      {"missing second group",
       {6, 4, 2},
       [](auto& p) { p.groups[1].reset(); },
       "GroupedLinear group 1: no weights stored"},
      {"missing first group",
       {6, 4, 2},
       [](auto& p) { p.groups[0].reset(); },
       "GroupedLinear group 0: no weights stored"},
      {"weight of another shape",
       {6, 6, 2},
       [](auto&) {},
       "GroupedLinear group 0 weight: expected [3, 3], found [3, 2]"},
      {"short bias",
       {6, 4, 2},
       [](auto& p) { p.groups[1]->bias->len = 1; },
       "GroupedLinear group 1 bias: needs 2 values"},
      {"group without outputs", {6, 1, 2}, [](auto&) {}, "GroupedLinear: 6 inputs and 1 outputs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Built anew for each row, since `breaks` edits the records in place and one row's damage must
    // not reach the next.
    auto params = good.params();
    row.breaks(params);
    const auto problem = GroupedLinear::check(row.config, params);
    ASSERT_TRUE(problem.has_value());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with the prefix. The rest of the text is left free.
    EXPECT_EQ(problem->rfind(row.expected_prefix, 0), 0u) << *problem;
  }
  // Slots at or above the group count are not looked at.
  auto params = good.params(1);
  params.groups[5] = std::nullopt;
  // With one group the 3 by 2 weight serves the whole layer, so {3, 2, 1} is valid although slots
  // 1 and up are empty.
  EXPECT_EQ(GroupedLinear::check({3, 2, 1}, params), std::nullopt);
}

// Here the constructor and the pass are called without `check`, to pin the messages of their own
// stops. One filled slot for two configured groups is enough to stop construction.
TEST(GroupedLinearDeath, ConstructionAndForwardStopsKeepTheirMessages) {
  GoodGroups good;
  EXPECT_FATAL(GroupedLinear({6, 4, 0}, good.params()), "attempt to divide by zero");
  EXPECT_FATAL(GroupedLinear({6, 4, 2}, good.params(1)), "Params should exist");
  // The last dimension is 6, the configured input width, so the rank is what stops this pass.
  EXPECT_FATAL(
      {
        const auto p = good.params();
        const GroupedLinear layer({6, 4, 2}, p);
        auto set = zirvo_test::layer_arenas();
        std::vector<float> x(6, 1.0f);
        layer.forward(*set, Tensor::borrowed_contiguous(x.data(), {1, 1, 1, 6})).release();
      },
      "4-dimensional inputs are not supported");
}

// --- Squeezed GRU --------------------------------------------------------------------------

struct GruCase {
  CaseArrays a;
  SqueezedGruConfig config;
  SqueezedGruParams params;

  // Fills the config first, then the records, whose shapes are derived from it. `output_size`
  // stays empty when the case has no output layer, and `linear_out` then stays empty too.
  explicit GruCase(const qor_testing::ReferenceCase& rc) : a(rc) {
    const uint64_t in = rc.count("input"), h = rc.count("hidden"), groups = rc.count("groups");
    config.num_layers = rc.count("layers");
    config.linear_groups = groups;
    config.batch_first = 1;
    config.linear_activation = rc.count("act") == 1;
    config.input_size = in;
    config.hidden_size = h;
    if (rc.count("has_output") == 1) config.output_size = rc.count("output");
    // The input layer maps `input` to `hidden`, so its groups take input / groups values and give
    // hidden / groups.
    params.linear_in = group_params(a, "in_", groups, in / groups, h / groups);
    for (uint64_t l = 0; l < config.num_layers; ++l) {
      const std::string n = std::to_string(l);
      // Layer 0 has the same shapes as the others because the input layer has already brought the
      // row to width h. The 3 * h columns hold the three gates side by side.
      params.gru.layers[l] =
          GruLayerParams{a.tensor("wih" + n, {h, 3 * h}), a.tensor("whh" + n, {h, 3 * h}),
                         a.tensor("bih" + n, {3 * h}), a.tensor("bhh" + n, {3 * h})};
    }
    if (config.output_size) {
      params.linear_out = group_params(a, "out_", groups, h / groups, *config.output_size / groups);
    }
  }
};

TEST(SqueezedGruReference, PassesContinueFromTheKeptStateUntilItIsZeroed) {
  const auto cases = cases_of("sgru");
  ASSERT_GE(cases.size(), 3u);
  for (const auto* rc : cases) {
    SCOPED_TRACE(rc->name());
    GruCase gc(*rc);
    ASSERT_EQ(SqueezedGru::check(gc.config, gc.params), std::nullopt);
    SqueezedGru layer(gc.config, gc.params);
    // A new layer has no state; the first pass creates it, as the assertion after that pass shows.
    EXPECT_FALSE(layer.state.has_value());
    auto set = zirvo_test::layer_arenas();
    const uint64_t b = rc->count("batch"), t = rc->count("frames");
    const auto& x = gc.a.values("x");
    // Captures by reference, so successive calls work on the same layer and continue from the
    // state the previous call left. The input is copied into a new tensor because the pass
    // consumes it.
    const auto run = [&] {
      Tensor y =
          layer.forward(*set, zirvo_test::heap_tensor(*set, x, {b, t, gc.config.input_size}));
      EXPECT_EQ(dfn_test::dims_of(y), (std::vector<uint64_t>{b, t, layer.output_width()}));
      zirvo_test::expect_arenas_hold_only(*set, {&y});
      // The values are copied out before the release, as the returned vector must outlive the
      // tensor's storage.
      auto values = dfn_test::values_of(y);
      y.release();
      return values;
    };
    const auto first = run();
    ASSERT_TRUE(layer.state.has_value());
    dfn_test::expect_matches(first, gc.a.want("want1"), rc->name() + " first pass");
    const auto second = run();
    dfn_test::expect_matches(second, gc.a.want("want2"), rc->name() + " second pass");
    // The input is the same in both passes, so a difference can come only from the kept state.
    // Equal results would mean that the state was dropped between them.
    EXPECT_NE(first, second);
    const float* kept = layer.state->data;
    // `zero_state` needs the state made by the first pass. The run that follows must repeat that
    // pass, which started with no state, so an absent state and a zeroed one have to mean the
    // same.
    layer.zero_state();
    EXPECT_EQ(layer.state->data, kept);  // zeroed in place, not replaced
    EXPECT_EQ(run(), first);             // bit for bit: the same computation from zeros
  }
}

TEST(SqueezedGruCheck, RefusesWhatConstructionOrForwardWouldStopOn) {
  for (const auto* rc : cases_of("sgru")) {
    if (rc->name() != "sgru_output") continue;
    GruCase gc(*rc);
    ASSERT_EQ(SqueezedGru::check(gc.config, gc.params), std::nullopt);
    struct Row {
      const char* label;
      void (*breaks)(SqueezedGruConfig&, SqueezedGruParams&);
      const char* expected_prefix;
    };
    // The rows rely on what this case has: an output layer, at least two groups and at least two
    // GRU layers. Without these, resetting slot 1 or `linear_out` would change nothing.
    const Row rows[] = {
        {"zero groups", [](auto& c, auto&) { c.linear_groups = 0; }, "GroupedLinear: groups"},
        {"no output weights", [](auto&, auto& p) { p.linear_out.reset(); },
         "SqueezedGru is configured with an output layer but no weights were provided"},
        {"no GRU layers", [](auto& c, auto&) { c.num_layers = 0; }, "SqueezedGru: 0 GRU layers"},
        {"five GRU layers", [](auto& c, auto&) { c.num_layers = 5; }, "SqueezedGru: 5 GRU layers"},
        {"missing second GRU layer", [](auto&, auto& p) { p.gru.layers[1].reset(); },
         "SqueezedGru GRU layer 1: no weights stored"},
        {"missing bias", [](auto&, auto& p) { p.gru.layers[0]->bias_hh.reset(); },
         "SqueezedGru GRU layer 0: no biases stored"},
        {"GRU weight of another shape",
         [](auto&, auto& p) {
           // A hidden-to-hidden weight is h by 3 * h, so 6 rows need 18 columns; 17 fits no hidden
           // size.
           p.gru.layers[1]->weight_hh.shape = zirvo::tensor::shape::Shape::place({6, 17});
         },
         "GRU layer 1 weight_hh"},
        {"output group missing", [](auto&, auto& p) { p.linear_out->groups[1].reset(); },
         "GroupedLinear group 1: no weights stored"},
        {"input group missing", [](auto&, auto& p) { p.linear_in.groups[1].reset(); },
         "GroupedLinear group 1: no weights stored"},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      // Loaded again from the reference case for each row, so an earlier row's edits are gone.
      GruCase broken(*rc);
      row.breaks(broken.config, broken.params);
      const auto problem = SqueezedGru::check(broken.config, broken.params);
      ASSERT_TRUE(problem.has_value());
      EXPECT_EQ(problem->rfind(row.expected_prefix, 0), 0u) << *problem;
    }
    // A hidden width the groups do not divide would feed the GRU a narrower row.
    GruCase odd(*rc);
    // Two groups of 7 / 2 = 3 outputs would give 6 values to a GRU that expects 7. The stored
    // weights keep their old shapes, so the expected message also requires this test to come
    // before the shape comparisons.
    odd.config.hidden_size = 7;
    const auto problem = SqueezedGru::check(odd.config, odd.params);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->rfind("SqueezedGru: hidden size 7 is not divisible by 2 groups", 0), 0u);
    return;
  }
  FAIL() << "case sgru_output missing";
}

TEST(SqueezedGruDeath, MissingOutputWeightsStopConstruction) {
  for (const auto* rc : cases_of("sgru")) {
    if (rc->name() != "sgru_output") continue;
    // The constructor has to stop by itself with the text that `check` reports for the same
    // record; a caller that skips `check` still gets that message.
    EXPECT_FATAL(
        {
          GruCase gc(*rc);
          gc.params.linear_out.reset();
          SqueezedGru layer(gc.config, gc.params);
        },
        "SqueezedGru is configured with an output layer but no weights were provided");
    return;
  }
  FAIL() << "case sgru_output missing";
}

}  // namespace
