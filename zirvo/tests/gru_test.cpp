/*
 * Tests the stacked GRU against a plain double implementation and against itself in other call
 * patterns. `Weights` makes random weights and the records that borrow them; the same object feeds
 * both the tested `Gru` and `reference`, so the two see identical numbers. A pass consumes its
 * input and an optional state and returns the output with the updated state, which a caller hands
 * to the next pass to continue a sequence. The later tests cover inconsistent shapes and the
 * messages of the stops.
 */
#include "zirvo/src/layers/gru.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

using zirvo::layers::gru::Gru;
using zirvo::layers::gru::GruConfig;
using zirvo::layers::gru::GruLayerParams;
using zirvo::layers::gru::GruLayerRef;
using zirvo::layers::gru::GruOutput;
using zirvo::layers::gru::GruParams;
using zirvo::tensor::Tensor;
using zirvo_test::heap_tensor;
using zirvo_test::layer_arenas;

enum class Biases { Both, InputOnly, None };

// Weights of a stacked GRU kept alive for the borrowed tensors of its GruParams.
struct Weights {
  uint64_t input, hidden, layers;
  std::vector<std::vector<float>> wih, whh, bih, bhh;
  // Borrows from the vectors above, so the `Weights` object has to stay alive while these records
  // are in use.
  GruParams params;

  // The seed is a local copy that moves on by four per layer, so no two arrays of one object share
  // a seed.
  Weights(uint64_t input, uint64_t hidden, uint64_t layers, Biases biases, uint32_t seed)
      : input(input), hidden(hidden), layers(layers) {
    for (uint64_t l = 0; l < layers; ++l) {
      // Only the first layer sees the input width; the later ones read the hidden states of the
      // layer below.
      const uint64_t in = l == 0 ? input : hidden;
      wih.push_back(zirvo_test::random_values(in * 3 * hidden, seed++, -0.8f, 0.8f));
      whh.push_back(zirvo_test::random_values(hidden * 3 * hidden, seed++, -0.8f, 0.8f));
      bih.push_back(zirvo_test::random_values(3 * hidden, seed++));
      bhh.push_back(zirvo_test::random_values(3 * hidden, seed++));
    }
    // A second loop, so that the data pointers are taken once the outer vectors have stopped
    // growing.
    for (uint64_t l = 0; l < layers; ++l) {
      const uint64_t in = l == 0 ? input : hidden;
      GruLayerParams p{Tensor::borrowed_contiguous(wih[l].data(), {in, 3 * hidden}),
                       Tensor::borrowed_contiguous(whh[l].data(), {hidden, 3 * hidden}),
                       std::nullopt, std::nullopt};
      // `InputOnly` sets the first bias and leaves the second empty, the half-filled record that
      // the tests below need.
      if (biases != Biases::None) {
        p.bias_ih = Tensor::borrowed_contiguous(bih[l].data(), {3 * hidden});
      }
      if (biases == Biases::Both) {
        p.bias_hh = Tensor::borrowed_contiguous(bhh[l].data(), {3 * hidden});
      }
      params.layers[l] = std::move(p);
    }
  }
};

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The GRU from its definition in double, gates r, z, n:
//   r = s(x Wr + bir + h Ur + bhr), z = s(x Wz + biz + h Uz + bhz),
//   n = tanh(x Wn + bin + r (h Un + bhn)), h' = (1 - z) n + z h.
// Biases count only when the layer has both. x is [T][B][F]; returns the last layer's states
// [T][B][H] and fills `state` [L][B][H].
std::vector<double> reference(const Weights& w, bool biased, const std::vector<float>& x,
                              uint64_t t_count, uint64_t b_count, std::vector<double>& state) {
  const uint64_t hd = w.hidden;
  // Holds the sequence going into the current layer, in [T][B] order, and is replaced by that
  // layer's output at the end of each round.
  std::vector<double> seq(x.begin(), x.end());
  uint64_t width = w.input;
  for (uint64_t l = 0; l < w.layers; ++l) {
    std::vector<double> next(t_count * b_count * hd);
    for (uint64_t b = 0; b < b_count; ++b) {
      // Points into `state`, so the loop starts from the caller's initial state and leaves the
      // final one in its place. For layer 1, batch 2 of 3 and hidden 7 the offset is (3 + 2) * 7 =
      // 35.
      double* h = &state[(l * b_count + b) * hd];
      // Time has to run forward inside one batch entry, since each step reads the `h` written by
      // the step before.
      for (uint64_t t = 0; t < t_count; ++t) {
        const double* xt = &seq[(t * b_count + b) * width];
        std::vector<double> gx(3 * hd, 0.0), gh(3 * hd, 0.0), hn(hd);
        for (uint64_t k = 0; k < 3 * hd; ++k) {
          // The weights are stored with one row per input feature and 3 * hd columns, so f picks
          // the row and k the gate and lane: with hd 7, k = 7 to 13 belongs to z.
          for (uint64_t f = 0; f < width; ++f) gx[k] += xt[f] * w.wih[l][f * 3 * hd + k];
          for (uint64_t f = 0; f < hd; ++f) gh[k] += h[f] * w.whh[l][f * 3 * hd + k];
          if (biased) {
            gx[k] += w.bih[l][k];
            gh[k] += w.bhh[l][k];
          }
        }
        // Starts after `gx` and `gh` are complete, because each value of `gh` depends on the whole
        // old state.
        for (uint64_t j = 0; j < hd; ++j) {
          const double r = sigmoid(gx[j] + gh[j]);
          const double z = sigmoid(gx[hd + j] + gh[hd + j]);
          const double n = std::tanh(gx[2 * hd + j] + r * gh[2 * hd + j]);
          hn[j] = (1 - z) * n + z * h[j];
        }
        for (uint64_t j = 0; j < hd; ++j) {
          h[j] = hn[j];
          next[(t * b_count + b) * hd + j] = hn[j];
        }
      }
    }
    // The hidden states of this layer become the next layer's input, which is why the width
    // changes to `hd`.
    seq = next;
    width = hd;
  }
  return seq;
}

// The loop runs over `want`, so the caller must make sure that `got` has at least as many values.
// A failed assertion leaves this helper but not the test that called it.
void expect_close(const float* got, const std::vector<double>& want, const std::string& label) {
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], 2e-5) << label << " at " << i;
  }
}

// Layers 1 to 3, rank 2 and both rank-3 orders, the three bias forms, with and without an
// initial state.
TEST(Gru, MatchesTheDefinition) {
  // The four sizes differ from one another, so swapped dimensions lead to a wrong shape or wrong
  // values.
  const uint64_t f = 5, hd = 7, t_count = 6, b3 = 3;
  uint32_t seed = 1;
  int index = 0;
  for (uint64_t layers : {1, 2, 3})
    for (int form = 0; form < 3; ++form)  // 0: [T, F], 1: [T, B, F], 2: [B, T, F]
      for (Biases biases : {Biases::Both, Biases::InputOnly, Biases::None}) {
        // Alternates from case to case. A form and bias pair comes round again 9 cases later, with
        // the next layer count, so its parity flips and the pair is tried both with and without a
        // state.
        const bool given_state = index++ % 2 == 1;
        const std::string label = "layers " + std::to_string(layers) + " form " +
                                  std::to_string(form) + " biases " + std::to_string(int(biases)) +
                                  (given_state ? " state" : "");
        const Weights w(f, hd, layers, biases, seed);
        // A three-layer `Weights` uses 12 seeds, so a step of 20 keeps the cases' weights apart.
        seed += 20;
        // The bias flag is set only for `Both`. An input-only record therefore runs as an unbiased
        // layer, and the reference is told the same.
        const Gru gru(GruConfig{f, hd, layers, uint8_t(form == 2), uint8_t(biases == Biases::Both)},
                      w.params);
        ASSERT_EQ(gru.check_shapes(), std::nullopt) << label;
        const uint64_t b_count = form == 0 ? 1 : b3;
        const auto x_tb = zirvo_test::random_values(t_count * b_count * f, seed++);  // [T][B][F]
        std::vector<float> x_in = x_tb;
        if (form == 2) {  // the same sequences laid out [B][T][F]
          for (uint64_t t = 0; t < t_count; ++t)
            for (uint64_t b = 0; b < b_count; ++b)
              for (uint64_t k = 0; k < f; ++k)
                x_in[(b * t_count + t) * f + k] = x_tb[(t * b_count + b) * f + k];
        }
        const uint64_t state_size = layers * b_count * hd;
        std::vector<float> initial = given_state ? zirvo_test::random_values(state_size, seed++)
                                                 : std::vector<float>(state_size, 0.0f);
        // Copied before the pass, because a given state is updated in place and `initial` then
        // holds the result.
        std::vector<double> state(initial.begin(), initial.end());
        // The reference works on the [T][B] layout for all three forms; the batch-first result is
        // rearranged afterwards.
        const auto want = reference(w, biases == Biases::Both, x_tb, t_count, b_count, state);

        auto set = layer_arenas();
        Tensor input = form == 0   ? heap_tensor(*set, x_in, {t_count, f})
                       : form == 1 ? heap_tensor(*set, x_in, {t_count, b_count, f})
                                   : heap_tensor(*set, x_in, {b_count, t_count, f});
        std::optional<Tensor> kept;
        // A rank 2 input has no batch dimension, and its state leaves it out too. If no state is
        // given, `kept` stays empty and the reference starts from zeros.
        if (given_state) {
          kept = form == 0 ? Tensor::borrowed_contiguous(initial.data(), {layers, hd})
                           : Tensor::borrowed_contiguous(initial.data(), {layers, b_count, hd});
        }
        GruOutput out = gru.forward(*set, std::move(input), std::move(kept));
        std::vector<double> want_out = want;
        if (form == 2) {
          for (uint64_t t = 0; t < t_count; ++t)
            for (uint64_t b = 0; b < b_count; ++b)
              for (uint64_t j = 0; j < hd; ++j)
                want_out[(b * t_count + t) * hd + j] = want[(t * b_count + b) * hd + j];
          EXPECT_EQ(out.output.shape, zirvo::tensor::shape::Shape::place({b_count, t_count, hd}));
        }
        // The comparison below reads as many values as `want_out` has, so the count has to be
        // right first.
        ASSERT_EQ(out.output.element_count(), want_out.size()) << label;
        expect_close(out.output.data, want_out, label + " output");
        expect_close(out.state.data, state, label + " state");
        if (given_state) {
          // The returned state uses the caller's storage, which shows the update happened in place
          // without a new allocation.
          EXPECT_EQ(out.state.data, initial.data()) << label;
        }
        zirvo_test::expect_arenas_hold_only(*set, {&out.output});
        out.output.release();
      }
}

// Five calls of one frame must match one call of five frames bit for bit, as streaming use relies
// on. The whole pass has its own arenas, so it does not disturb the bump figure measured for the
// steps.
TEST(Gru, OneCallEqualsFrameByFrameCallsWithTheKeptState) {
  const uint64_t f = 4, hd = 6, layers = 2, t_count = 5;
  const Weights w(f, hd, layers, Biases::Both, 300);
  const Gru gru(GruConfig{f, hd, layers, 0, 1}, w.params);
  const auto x = zirvo_test::random_values(t_count * f, 301);

  auto whole_set = layer_arenas();
  GruOutput whole = gru.forward(*whole_set, heap_tensor(*whole_set, x, {t_count, f}), std::nullopt);

  auto set = layer_arenas();
  std::optional<Tensor> kept;
  uint64_t bump_after_first = 0;
  for (uint64_t t = 0; t < t_count; ++t) {
    const std::vector<float> frame(x.begin() + t * f, x.begin() + (t + 1) * f);
    // The first call gets no state and makes a zero one; later calls get the state moved out of
    // the previous step. `kept` is refilled at the end of each round, before it is read again.
    GruOutput step = gru.forward(*set, heap_tensor(*set, frame, {1, f}), std::move(kept));
    if (t == 0) bump_after_first = set->bump.used;
    // The streaming output is the last layer's state.
    for (uint64_t j = 0; j < hd; ++j) {
      // With two layers the state holds layer 0 in its first `hd` values and the last layer after
      // them, hence the offset.
      EXPECT_TRUE(zirvo_test::same_value(step.output.data[j], step.state.data[hd + j]));
      EXPECT_TRUE(zirvo_test::same_value(step.output.data[j], whole.output.data[t * hd + j]))
          << "frame " << t << " lane " << j;
    }
    zirvo_test::expect_arenas_hold_only(*set, {&step.output});
    step.output.release();
    // Moved after the comparisons above, which still read `step.state`.
    kept = std::move(step.state);
  }
  EXPECT_EQ(set->bump.used, bump_after_first);  // the zero state is carved once
  for (uint64_t i = 0; i < layers * hd; ++i) {
    EXPECT_TRUE(zirvo_test::same_value(kept->data[i], whole.state.data[i])) << i;
  }
  whole.output.release();
}

// Both layers share the same weights and differ only in the batch-first flag, so the outputs must
// be equal bit for bit once their indices are swapped.
TEST(Gru, BatchFirstIsTheTransposedLayout) {
  const uint64_t f = 3, hd = 5, layers = 2, t_count = 4, b_count = 2;
  const Weights w(f, hd, layers, Biases::Both, 400);
  const Gru tf(GruConfig{f, hd, layers, 0, 1}, w.params);
  const Gru bf(GruConfig{f, hd, layers, 1, 1}, w.params);
  const auto x_bt = zirvo_test::random_values(b_count * t_count * f, 401);
  std::vector<float> x_tb(x_bt.size());
  for (uint64_t b = 0; b < b_count; ++b)
    for (uint64_t t = 0; t < t_count; ++t)
      for (uint64_t k = 0; k < f; ++k) {
        x_tb[(t * b_count + b) * f + k] = x_bt[(b * t_count + t) * f + k];
      }
  auto set = layer_arenas();
  GruOutput a = bf.forward(*set, heap_tensor(*set, x_bt, {b_count, t_count, f}), std::nullopt);
  GruOutput b = tf.forward(*set, heap_tensor(*set, x_tb, {t_count, b_count, f}), std::nullopt);
  for (uint64_t bi = 0; bi < b_count; ++bi)
    for (uint64_t t = 0; t < t_count; ++t)
      for (uint64_t j = 0; j < hd; ++j) {
        EXPECT_TRUE(zirvo_test::same_value(a.output.data[(bi * t_count + t) * hd + j],
                                           b.output.data[(t * b_count + bi) * hd + j]));
      }
  // The state is laid out layer, batch, hidden whichever input order is used, so it is compared
  // without rearranging.
  for (uint64_t i = 0; i < layers * b_count * hd; ++i) {
    EXPECT_TRUE(zirvo_test::same_value(a.state.data[i], b.state.data[i]));
  }
  a.output.release();
  b.output.release();
}

TEST(Gru, ShapeCheckRefusesInconsistentWeights) {
  const Weights w(4, 3, 2, Biases::Both, 500);
  // The matching config comes first, to show that the refusals below are due to the changed
  // number.
  EXPECT_EQ(Gru(GruConfig{4, 3, 2, 0, 1}, w.params).check_shapes(), std::nullopt);
  EXPECT_TRUE(Gru(GruConfig{5, 3, 2, 0, 1}, w.params).check_shapes().has_value());  // input width
  EXPECT_TRUE(Gru(GruConfig{4, 2, 2, 0, 1}, w.params).check_shapes().has_value());  // hidden size
  // Three gates of 3 lanes need 9 bias values, so 8 is one short.
  const std::vector<float> short_bias(8, 0.0f);
  GruParams shortened;
  // The weights are views of the valid ones, which leaves the biases as the only mismatch. One
  // layer is configured, so the other slots may stay empty.
  shortened.layers[0] =
      GruLayerParams{w.params.layers[0]->weight_ih.view(), w.params.layers[0]->weight_hh.view(),
                     Tensor::borrowed_contiguous(short_bias.data(), {8}),
                     Tensor::borrowed_contiguous(short_bias.data(), {8})};
  EXPECT_TRUE(Gru(GruConfig{4, 3, 1, 0, 1}, shortened).check_shapes().has_value());
}

TEST(GruDeathTest, FixedMessages) {
  // Four layers fill every slot, so asking for five below runs past the end of the slots instead
  // of meeting an empty one.
  const Weights w(2, 2, 4, Biases::Both, 600);
  const Weights unbiased(2, 2, 1, Biases::None, 610);
  const Weights input_only(2, 2, 1, Biases::InputOnly, 620);
  GruParams missing;
  EXPECT_FATAL(Gru(GruConfig{2, 2, 1, 0, 0}, missing), "GruParams missing layer parameters");
  EXPECT_FATAL(Gru(GruConfig{2, 2, 1, 0, 1}, unbiased.params),
               "GRU layer was configured with bias but no input-hidden bias was provided");
  EXPECT_FATAL(Gru(GruConfig{2, 2, 1, 0, 1}, input_only.params),
               "GRU layer was configured with bias but no hidden-hidden bias was provided");
  EXPECT_FATAL(Gru(GruConfig{2, 2, 5, 0, 1}, w.params), "index 4 is past the end of 4 elements");
  const Gru gru(GruConfig{2, 2, 1, 0, 1}, w.params);
  // Sixteen values cover the shapes used below: {16}, {2, 2, 2, 2} and {8, 2}.
  const std::vector<float> xv(16, 1.0f);
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        gru.forward(*set, Tensor::borrowed_contiguous(xv.data(), {16}), std::nullopt);
      },
      "Input must have 2 or 3 dimensions");
  // The last dimension is the configured input width 2, so the rank is the reason for this stop.
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        gru.forward(*set, Tensor::borrowed_contiguous(xv.data(), {2, 2, 2, 2}), std::nullopt);
      },
      "Input must have 2 or 3 dimensions");
  // Without a layer nothing would ever write the output: refused when the record is built, and
  // by the forward pass of a record whose count was changed afterwards.
  EXPECT_FATAL(Gru(GruConfig{2, 2, 0, 0, 1}, w.params),
               "GRU has no layer: its output would never be written");
  Gru emptied(GruConfig{2, 2, 1, 0, 1}, w.params);
  // Changed after construction, so the constructor's own refusal has already been passed and the
  // forward pass must catch it.
  emptied.num_layers = 0;
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        emptied.forward(*set, Tensor::borrowed_contiguous(xv.data(), {8, 2}), std::nullopt);
      },
      "GRU has no layer: its output would never be written");
  Gru empty(GruConfig{2, 2, 1, 0, 1}, w.params);
  // The layer count stays 1 while its slot is emptied, so the pass gets beyond the count and stops
  // at the layer itself.
  empty.layers[0] = GruLayerRef{};
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        empty.forward(*set, Tensor::borrowed_contiguous(xv.data(), {8, 2}), std::nullopt);
      },
      "Layer parameters should be present");
}

}  // namespace
