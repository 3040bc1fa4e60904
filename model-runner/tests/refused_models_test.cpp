// Model files the factory must refuse: every one gives a reason instead of a runner, never a stop.
//
// One row per corrupted file; each network's rows name what its check must find. A network
// that is not built into the library yet is refused by name whatever its file holds, so its
// rows expect that reason until the network lands and its own reasons replace it. Analysis
// models are refused for whatever would stop an analysis later: missing records, heads with
// fewer than 3 and 7 outputs, a zero hop, and any weight shape the network does not derive.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "model-runner/tests/model_loading.h"

namespace model_runner {
namespace {

using model_runner_testing::load_models;
using model_runner_testing::refusal_of;

constexpr const char* kHuge = "memory plan asks for more than 1 GiB";
constexpr const char* kOverflow = "memory plan regions overflow when rounded and added";

std::string not_built(const char* network) {
  return std::string("network ") + network + " is not built into this library";
}

struct Row {
  std::string args;    // writer arguments: preset and corruptions
  std::string reason;  // the refusal text must contain this
};

// Per network: the preset, and the corruptions its check must catch. A network not built
// into the library yet is refused by name, its preset included; once built, each corruption
// names the reason its check gives (a null reason keeps the not-built expectation).
struct Corruption {
  const char* args;
  const char* reason;
};
struct Network {
  const char* preset;
  const char* name;
  bool built;
  std::vector<Corruption> corruptions;
};

// Networks refused by name until built, then by the corruptions their checks catch.
void add_network_rows(std::vector<Row>& r) {
  constexpr const char* kSmallPlan = "memory plan too small for one forward pass";
  const Network networks[] = {
      {"audio-insight-crnn-tiny",
       "AudioInsightCrnn",
       true,
       {{"--set gru.layers[0]=none", "GRU layer 0: missing"},
        {"--set gru.layers[1].bias_ih=none", "GRU layer 1: no input-hidden bias"},
        {"--set gru.layers[1].bias_hh=none", "GRU layer 1: no hidden-hidden bias"},
        {"--set gru_layers=5", "GRU: 5 layers, expected 1 to 4"},
        {"--set gru_layers=0", "GRU: 0 layers, expected 1 to 4"},
        {"--set gru_hidden_size=7", "GRU layer 0 weight_ih"},
        {"--set gru.layers[0].weight_hh=rows-1", "GRU layer 0 weight_hh"},
        {"--set conv_blocks[0].conv.weight=rows-1", "conv block 0: Conv2D weight"},
        {"--set conv_blocks[5].conv.weight=cols+1", "conv block 5: Conv2D weight"},
        {"--set block_channels[2]=5", "conv block 2: Conv2D weight"},
        {"--set head1.output.weight=cols+1", "head 1: output layer"},
        {"--set head2.hidden[1]=none", "head 2: attention pool: hidden layer 2 has no weights"},
        {"--set head2_config.hidden_sizes[0]=none",
         "head 2: attention pool: hidden sizes do not form a prefix"},
        {"--set head1_outputs=2", "head 1: fewer than 3 outputs"},
        {"--set head2_outputs=6", "head 2: fewer than 7 outputs"},
        {"--set segment_hop=0", "segments: hop 0"},
        {"--set segment_length=0", "segments: length 0"},
        {"--memory-plan 0:0:0", kSmallPlan}}},
      {"observability-unet-tiny",
       "ObservabilityUnet",
       true,
       {{"--set stages[0]=none", "encoder: stage 0 has no parameters"},
        {"--set stages[1]=none", "encoder: stage 1 has no parameters"},
        {"--set stage_count=3", "encoder: stage 2 has no parameters"},
        {"--set stage_count=9", "encoder: 9 stages, at most 3 exist"},
        {"--set freq_proj.weight=rows-1", "frequency projection: expected [4, 1], found [3, 1]"},
        {"--set fft_size=64", "reads 33 bins, the model's framing gives 17"},
        {"--set base_channels=3", "encoder stage 0: Conv2D weight"},
        {"--set base_channels=0", "base channels outside 1 to 2^32"},
        {"--set bottleneck.conv2.weight=cols+1", "bottleneck: Conv2D weight"},
        {"--set head1_outputs=2", "head 1: fewer than 3 outputs"},
        {"--set head2_outputs=6", "head 2: fewer than 7 outputs"},
        {"--set head2.output.weight=cols+1", "head 2: output layer"},
        {"--memory-plan 0:0:0", kSmallPlan}}},
      {"observability-unet-bottleneck",
       "ObservabilityUnet",
       true,
       {{"--set bottleneck.conv1.weight=rows-1", "bottleneck: Conv2D weight"},
        {"--set head1.attention.weight=rows-1", "head 1: attention layer"},
        {"--memory-plan 64:64:0", kSmallPlan}}},
  };
  for (const Network& n : networks) {
    const std::string preset = std::string("--preset ") + n.preset;
    if (!n.built) r.push_back({preset, not_built(n.name)});
    r.push_back({preset + " --memory-plan 0:0x40000000:1", kHuge});
    for (const Corruption& c : n.corruptions) {
      r.push_back({preset + " " + c.args, c.reason != nullptr ? c.reason : not_built(n.name)});
    }
  }
}

// The enhancement network on its bare preset.
void add_dfn_rows(std::vector<Row>& r) {
  // Built networks: each corruption with the reason its check gives.
  const std::vector<Row> dfn = {
      {"--set encoder.erb_conv0.conv.weight=rows-1", "erb_conv0"},
      {"--set encoder.erb_conv0.conv.weight=cols+1", "erb_conv0"},
      {"--set encoder.df_embedding.groups[0]=none", "df_embedding: GroupedLinear group 0"},
      {"--set erb_decoder.gru.gru.layers[0]=none", "ERB decoder gru: SqueezedGru GRU layer 0"},
      {"--set erb_decoder.gru.linear_out=none", "ERB decoder gru: "},
      {"--set erb_decoder.gru.linear_out.groups[0].weight=cols+1", "ERB decoder gru: "},
      {"--set erb_decoder.proj3.conv.weight=rows-1", "ERB decoder proj3"},
      {"--set erb_decoder.proj0.norm=none",
       "ERB decoder proj0: Conv2dNormAct is configured with a norm"},
      {"--set erb_decoder.conv3.conv.weight=cols+1", "ERB decoder conv3"},
      {"--set erb_decoder.conv2.norm=none",
       "ERB decoder conv2: Conv2dNormAct is configured with a norm"},
      {"--set erb_decoder.conv1.conv.weight=cols+1", "ERB decoder conv1"},
      {"--set erb_decoder.conv1.norm=none",
       "ERB decoder conv1: Conv2dNormAct is configured with a norm"},
      {"--set erb_decoder.output_conv.conv.weight=rows-1", "ERB decoder output_conv"},
      {"--set df_decoder.proj.conv.weight=rows-1", "DF decoder proj"},
      {"--set df_decoder.gru.gru.layers[0].bias_hh=none", "GRU layer 0: no biases stored"},
      {"--set df_decoder.output.groups[0].weight=cols+1",
       "DF decoder output: GroupedLinear group 0"},
      {"--set df_decoder.output.groups[0]=none", "DF decoder output: GroupedLinear group 0"},
      {"--set df_decoder_gru_layers=2", "DF decoder gru: "},
      {"--set erb_decoder_gru_layers=0", "ERB decoder gru: "},
      // Output activations the decoders would stop on at the first pass.
      {"--set df_output_activation=0", "Unsupported activation ReLU in DfDecoder"},
      {"--set df_output_activation=3", "Unsupported activation Sigmoid in DfDecoder"},
      {"--set erb_output_activation=1", "LeakyReLU activation is not supported in Conv2dNormAct"},
      {"--set upsample_conv=1", "Transposed upsampling convolution not supported yet"},
      {"--set erb_mask_matrix=rows-1", "ERB mask matrix"},
      {"--set erb_mask_matrix=cols+1", "ERB mask matrix"},
      {"--set erb_feature_matrix=rows-1", "ERB feature matrix"},
      {"--set erb_bands=12", "ERB feature matrix has 8 bands"},
      {"--set df_bins=18", "18 DF bins of a 17-bin spectrum"},
      {"--set df_bins=0", "0 DF bins"},
      {"--set df_bins=6", "df_embedding"},
      {"--set df_taps=2", "put the frames outside"},
      {"--set df_lookahead=5", "put the frames outside"},
      {"--set input_lookahead=3", "put the frames outside"},
      {"--set df_lookahead=4", "an input kernel of 3 frames"},
      {"--set fft_size=0", "no usable input scale"},
      {"--set hop_size=0", "no usable input scale"},
      {"--set linear_groups=0", "groups must be at least 1"},
      {"--set linear_groups=3", "GroupedLinear"},
      {"--set conv_channels=5", "erb_conv0"},
      {"--set gru_hidden_size=9", "gru: "},
      {"--memory-plan 0:0:0", "memory plan too small for one forward pass"},
      {"--memory-plan 0x10000:0x400:0x100000", "the stack arena ran out"},
      {"--memory-plan 0x10000:0x10000:0x40", "the heap arena ran out"},
      {"--memory-plan 0:0x40000000:1", kHuge},
  };
  for (const Row& c : dfn) r.push_back({"--preset dfn-tiny " + c.args, c.reason});
}

void add_dfn_full_rows(std::vector<Row>& r) {
  // The VAD head and the speaker conditioner, with their records.
  const std::vector<Row> dfn_full = {
      {"--set vad_decoder=none", "Expected VAD decoder params"},
      {"--set film_fusion=none", "Expected conditioner params"},
      {"--set vad.extra_layers=3", "VAD decoder block 2: no weights stored"},
      {"--set vad_decoder.linear1.weight=rows-1", "VAD decoder feature linear"},
      {"--set vad_decoder.input_conv.norm=none", "VAD decoder input_conv"},
      {"--set speaker_fusion.features=7", "speaker conditioner: 7 features for an embedding of 8"},
      {"--set speaker_fusion.embedding_size=0", "speaker conditioner: zero embedding"},
      {"--set film_fusion.linear1.weight=rows-1", "speaker conditioner linear1 weight"},
      {"--set film_fusion.linear2.weight=cols+1", "speaker conditioner linear2 weight"},
      {"--set film_fusion.linear2.bias=cols+1", "speaker conditioner linear2 bias"},
      {"--set erb_decoder.conv1.pointwise=none",
       "ERB decoder conv1: Conv2dNormAct is configured with a separable layer"},
      {"--set erb_decoder.conv2.pointwise=none",
       "ERB decoder conv2: Conv2dNormAct is configured with a separable layer"},
      {"--set erb_decoder.conv2.pointwise.weight=cols+1", "ERB decoder conv2"},
      {"--set encoder.df_conv1.pointwise=none",
       "df_conv1: Conv2dNormAct is configured with a separable"},
      {"--memory-plan 64:64:64", "memory plan too small for one forward pass"},
  };
  for (const Row& c : dfn_full) r.push_back({"--preset dfn-tiny-full " + c.args, c.reason});
  // The enhancement pairs the factory serves with this network.
  r.push_back({"--preset dfn-48k --set df_output_activation=0",
               "Unsupported activation ReLU in DfDecoder"});
  r.push_back(
      {"--preset dfn-48k --memory-plan 0x10000:0x4000:0x100000", "the stack arena ran out"});
}

void add_dfn_vad_rows(std::vector<Row>& r) {
  const std::vector<Row> dfn_vad = {
      {"--set encoder.gru.gru.layers[0]=none", "gru: SqueezedGru GRU layer 0: no weights stored"},
      {"--set encoder.gru.gru.layers[0].bias_hh=none", "GRU layer 0: no biases stored"},
      {"--set encoder.erb_conv0.conv.weight=rows-1", "erb_conv0"},
      {"--set encoder.erb_conv2.conv.weight=cols+1", "erb_conv2"},
      {"--set encoder.df_conv1.norm=none", "df_conv1: Conv2dNormAct is configured with a norm"},
      {"--set encoder.df_embedding.groups[0]=none", "df_embedding: GroupedLinear group 0"},
      {"--set encoder.df_embedding.groups[0].weight=cols+1", "df_embedding: GroupedLinear group 0"},
      {"--set encoder.gru.linear_in.groups[0].weight=rows-1", "gru: GroupedLinear group 0"},
      {"--set vad_decoder.linear1.weight=rows-1", "VAD decoder feature linear"},
      {"--set vad_decoder.linear2.weight=cols+1", "VAD decoder channel linear"},
      {"--set vad_decoder.input_conv.conv.weight=cols+1", "VAD decoder input_conv"},
      {"--set vad_decoder.input_conv.norm=none", "VAD decoder input_conv"},
      // The head asks for a second block the file does not hold.
      {"--set vad.extra_layers=2", "VAD decoder block 1: no weights stored"},
      {"--set vad.channels=0", "zero input or output channels"},
      {"--set linear_groups=0", "groups must be at least 1"},
      {"--set linear_groups=9", "at most 8 are stored"},
      {"--set encoder_gru_layers=5", "1 to 4 are supported"},
      {"--set conv_channels=5", "erb_conv0"},
      {"--set erb_bands=12", "ERB feature matrix has 8 bands"},
      {"--set erb_feature_matrix=rows-1", "ERB feature matrix"},
      {"--set df_bins=18", "18 DF bins of a 17-bin spectrum"},
      {"--set df_bins=0", "0 DF bins"},
      {"--set df_lookahead=6", "put the window outside"},
      {"--set input_lookahead=3", "put the window outside"},
      {"--set df_lookahead=4", "an input kernel of 3 frames"},
      {"--set fft_size=0", "no usable input scale"},
      {"--set hop_size=0", "no usable input scale"},
      {"--set gru_hidden_size=9", "gru: "},
      {"--memory-plan 0:0:0", "memory plan too small for one forward pass"},
      {"--memory-plan 0x10000:0x400:0x100000", "the stack arena ran out"},
      {"--memory-plan 0x10000:0x10000:0x40", "the heap arena ran out"},
      {"--memory-plan 0:0x10000:0x100000", "the bump arena ran out"},
      {"--memory-plan 0:0x40000000:1", kHuge},
  };
  for (const Row& c : dfn_vad) r.push_back({"--preset dfn-vad-tiny " + c.args, c.reason});
  // The deep head stores four blocks; without the second one it is refused as soon as it
  // asks for two or more, and builds while it asks for one.
  r.push_back({"--preset dfn-vad-tiny-deep --set vad_decoder.extra_convs[1]=none",
               "VAD decoder block 1: no weights stored"});
  r.push_back(
      {"--preset dfn-vad-tiny-deep --set vad_decoder.extra_convs[3]=none "
       "--set vad.extra_layers=6",
       "VAD decoder block 3: no weights stored"});
  r.push_back({"--preset dfn-vad-tiny-deep --set vad_decoder.extra_convs[0].norm=none",
               "VAD decoder block 0: Conv2dNormAct is configured with a norm"});
}

void add_fast_enhancer_rows(std::vector<Row>& r) {
  // FastEnhancer: counts, sizes that must fit together, and every record and weight it runs.
  const std::vector<Row> fast_enhancer = {
      {"--set freq_stride=0", "FastEnhancer: a frequency stride of 0"},
      {"--set encoder_layers=9", "9 encoder layers, at most 8 are stored"},
      {"--set decoder_layers=9", "9 decoder layers, at most 8 are stored"},
      {"--set decoder_layers=3", "3 decoder layers for 2 encoder layers"},
      {"--set encoder.layers[1]=none", "encoder layer 1: no weights stored"},
      {"--set decoder.layers[0]=none", "decoder layer 0: no weights stored"},
      {"--set rnn_former.blocks[0]=none", "RnnFormer block 0: no weights stored"},
      // Counts above the stored blocks; above 8 the eight slots must all be there.
      {"--set rnn_former_blocks=3", "RnnFormer block 2: no weights stored"},
      {"--set rnn_former_blocks=9", "RnnFormer block 2: no weights stored"},
      {"--set lookahead=3", "a window of lookahead 3 + 1 frames in 3 history frames"},
      {"--set lookahead=0xffffffffffffffff", "a window of lookahead"},
      {"--set lookahead_layers=2", "encoder layer 1: Conv2D weight"},
      {"--set fft_size=64", "reduced bins, which do not make the 16 bins"},
      {"--set freq_stride=4", "RnnFormer freq_in: expected [4, 4], found [8, 4]"},
      {"--set filter_taps=4", "decoder output_conv: Conv2D weight"},
      {"--set input_kernel=4", "encoder input_conv: Conv2D weight"},
      {"--set conv_channels=5", "encoder input_conv"},
      {"--set rnn_channels=5", "RnnFormer rnn_in_conv"},
      {"--set rnn_freq_bins=5", "RnnFormer freq_in"},
      {"--set rnn_freq_bins=0", "RnnFormer: 0 frequency rows"},
      {"--set freq_hidden=7", "RnnFormer block 0: freq_fc1"},
      {"--set decoder_kernel=5", "decoder layer 0 conv: Conv2D weight"},
      {"--set activation=1", "LeakyReLU activation is not supported in Conv2dNormAct"},
      {"--set encoder.input_conv.conv.weight=cols+1", "encoder input_conv: Conv2D weight"},
      {"--set encoder.layers[0].norm=none",
       "encoder layer 0: Conv2dNormAct is configured with a norm"},
      {"--set rnn_former.freq_out.weight=cols+1", "RnnFormer freq_out"},
      {"--set rnn_former.rnn_out_conv.norm=none",
       "RnnFormer rnn_out_conv: Conv2dNormAct is configured with a norm"},
      {"--set rnn_former.blocks[0].gru.layers[0]=none",
       "RnnFormer block 0: GRU layer 0: no weights"},
      {"--set rnn_former.blocks[1].gru.layers[0].bias_hh=none",
       "RnnFormer block 1: GRU layer 0: no biases stored"},
      {"--set rnn_former.blocks[1].gru.layers[0].weight_hh=rows-1", "RnnFormer block 1: "},
      {"--set rnn_former.blocks[0].gru_proj.weight=rows-1", "RnnFormer block 0: gru_proj"},
      {"--set rnn_former.blocks[1].freq_fc2.weight=cols+1", "RnnFormer block 1: freq_fc2"},
      {"--set rnn_former.blocks[1].out_proj.weight=cols+1", "RnnFormer block 1: out_proj"},
      {"--set decoder.layers[1].skip_conv.conv.weight=cols+1", "decoder layer 1 skip_conv"},
      {"--set decoder.final_skip_conv.conv.weight=rows-1", "decoder final_skip_conv"},
      {"--set decoder.output_conv.conv.weight=rows-1", "decoder output_conv"},
      {"--memory-plan 0:0:0", "memory plan too small for one forward pass"},
      {"--memory-plan 0x10000:0x100:0x100000", "the stack arena ran out"},
      {"--memory-plan 0x10000:0x10000:0x40", "the heap arena ran out"},
      {"--memory-plan 0:0x10000:0x100000", "the bump arena ran out"},
      {"--memory-plan 0:0x40000000:1", kHuge},
  };
  for (const Row& c : fast_enhancer)
    r.push_back({"--preset fast-enhancer-tiny " + c.args, c.reason});
  // The fixed-framing kind runs on 481 bins whatever FFT size the record states.
  r.push_back({"--preset fast-enhancer-48k --set fft_size=32",
               "reduced bins, which do not make the 480 bins"});
}

void add_titanet_rows(std::vector<Row>& r) {
  // TitaNet: every record the fixed layout runs and every weight matrix, on the preset whose
  // weights share one pool (one distinct-weight file for a widened matrix).
  const Row titanet[] = {
      {"--preset titanet-shared --set blocks[0]=none", "Jasper block 0: missing"},
      {"--preset titanet-shared --set blocks[1].residual=none",
       "Jasper block 1: residual: missing"},
      {"--preset titanet-shared --set blocks[3].conv_blocks[2]=none",
       "Jasper block 3: conv block 2: missing"},
      {"--preset titanet-shared --set blocks[0].conv_blocks[0].depthwise.weight=rows-1",
       "Jasper block 0: conv block 0: depthwise convolution: Conv1D weight: expected [80, 3]"},
      {"--preset titanet-shared --set blocks[2].conv_blocks[1].pointwise.weight=rows-1",
       "Jasper block 2: conv block 1: pointwise convolution"},
      {"--preset titanet-shared --set blocks[4].conv_blocks[0].pointwise.weight=rows-1",
       "Jasper block 4: conv block 0: pointwise convolution"},
      {"--preset titanet-shared --set blocks[3].conv_blocks[0].depthwise.weight=rows-1",
       "Jasper block 3: conv block 0: depthwise convolution"},
      {"--preset titanet-shared --set blocks[1].fc1.weight=rows-1",
       "Jasper block 1: squeeze-excite fc1"},
      {"--preset titanet-shared --set blocks[4].fc2.weight=rows-1",
       "Jasper block 4: squeeze-excite fc2"},
      {"--preset titanet-shared --set blocks[2].residual.conv.weight=rows-1",
       "Jasper block 2: residual convolution"},
      {"--preset titanet-shared --set filterbank=rows-1", "mel filterbank: expected [n, 80, 17]"},
      {"--preset titanet-shared --set tdnn_conv.weight=rows-1", "tdnn convolution"},
      {"--preset titanet-shared --set attention_conv.weight=rows-1", "attention convolution"},
      {"--preset titanet-shared --set final_conv.weight=rows-1", "final convolution"},
      {"--preset titanet-distinct --set final_conv.weight=cols+1", "final convolution"},
      // The small layout's weights do not fit the fixed one.
      {"--preset titanet-small", "Jasper block 0: conv block 0"},
      {"--preset titanet-shared --memory-plan 0:0x40000000:1", kHuge},
      {"--preset titanet-shared --memory-plan 0:0:0",
       "memory plan too small for one forward pass: the stack arena ran out"},
  };
  r.insert(r.end(), std::begin(titanet), std::end(titanet));
}

std::vector<Row> rows() {
  std::vector<Row> r = {
      // Plans are checked for every network, Passthrough included.
      {"--preset fixed --memory-plan 0x80000000:0:0", kHuge},
      {"--preset enhancement-bare --memory-plan 0:0:0x40000001", kHuge},
      {"--preset fixed --memory-plan 0xffffffffffffffff:1:1", kOverflow},
      {"--preset enhancement-bare --memory-plan 64:0xffffffffffffffc1:0", kOverflow},
      // A network that reads no frames would stop at its first frame.
      {"--preset dfn-vad-tiny --set df_taps=0", "the network reads 0 frames"},
      {"--preset fast-enhancer-tiny --set filter_taps=0", "the network reads 0 frames"},
  };
  add_dfn_rows(r);
  add_dfn_full_rows(r);
  add_dfn_vad_rows(r);
  add_fast_enhancer_rows(r);
  add_titanet_rows(r);
  add_network_rows(r);
  return r;
}

TEST(RefusedModels, EveryCorruptedFileIsRefusedWithAReason) {
  const std::vector<Row> table = rows();
  std::vector<std::string> args;
  for (const Row& row : table) args.push_back(row.args);
  auto models = load_models(args);
  ASSERT_EQ(models.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].args);
    ASSERT_NE(models[i].model, nullptr);
    const CreateRunnerResult result = create_runner(*models[i].model);
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    const std::string why = refusal_of(result);
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why.find(table[i].reason), std::string::npos) << "reason: " << why;
  }
}

}  // namespace
}  // namespace model_runner
