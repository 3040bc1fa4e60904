"""Network presets of the test model writer: the sizes each network needs are enforced, the
weights have the shapes their consuming layers need (worked out by hand from the network
layouts), and every preset is a self-consistent file."""

import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from support import qormodel as q
from support import qormodel_networks as n

WRITER = Path(__file__).parent / "support" / "qormodel.py"


def built(name):
    model, header = n.NETWORK_PRESETS[name]()
    file = q.build(model, header)
    return model, file, n.manifest(model, file)


def tensors(node, path="network"):
    """(path, tensor entry) of every tensor in a manifest subtree."""
    if isinstance(node, dict):
        if set(node) == {"start", "end", "rank", "shape", "strides"}:
            yield path, node
            return
        for k, v in node.items():
            yield from tensors(v, f"{path}.{k}")
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from tensors(v, f"{path}[{i}]")


def at(manifest, path):
    node = manifest["network"]["params"]
    for part in path.replace("]", "").replace("[", ".").split("."):
        node = node[int(part)] if isinstance(node, list) else node[part]
    return node


def used_shape(t):
    return t["shape"][4 - t["rank"]:]


@pytest.mark.parametrize("name", sorted(set(n.NETWORK_PRESETS) - {"titanet-distinct"}))
def test_every_tensor_lies_in_the_data_region_and_rebuilds_identically(name):
    model, file, manifest = built(name)
    region = manifest["data_length"]
    assert q.build(model) == file  # building again gives the same bytes
    for path, t in tensors(manifest["network"]["params"]):
        assert 0 <= t["start"] <= t["end"] <= region, path
        assert t["start"] % 4 == 0 and (t["end"] - t["start"]) % 4 == 0, path
        count = int(np.prod(t["shape"]))
        reach = sum((s - 1) * st for s, st in zip(t["shape"], t["strides"]))
        assert count == 0 or reach < (t["end"] - t["start"]) // 4, path


def test_realistic_dfn_shapes():
    # C 64, E 32, df_bins 96, T 5, H 256, 8 groups, separable, input kernel (3, 3),
    # convolution kernel (1, 3), 481 bins.
    _, _, m = built("dfn-48k")
    expected = {
        "erb_feature_matrix": [481, 32],
        "erb_mask_matrix": [32, 481],
        # 1 -> 64: gcd 1, a standard convolution without pointwise weights.
        "encoder.erb_conv0.conv.weight": [64, 9],
        # 2 -> 64 separable: groups 2 = input channels, depthwise [out, kernel], then 64 -> 64.
        "encoder.df_conv0.conv.weight": [64, 9],
        "encoder.df_conv0.pointwise.weight": [64, 64],
        # 64 -> 64 separable (1, 3): depthwise plus pointwise.
        "encoder.erb_conv1.conv.weight": [64, 3],
        "encoder.erb_conv1.pointwise.weight": [64, 64],
        "encoder.erb_conv1.norm.running_var": [64],
        # DF embedding 64*96/2 = 3072 -> 64*32/4 = 512 in 8 groups.
        "encoder.df_embedding.groups[7].weight": [384, 64],
        "encoder.df_embedding.groups[7].bias": [64],
        # Encoder GRU input 2*512 = 1024 -> 256 in 8 groups, GRU gates [in, 3H].
        "encoder.gru.linear_in.groups[0].weight": [128, 32],
        "encoder.gru.gru.layers[0].weight_ih": [256, 768],
        "encoder.gru.gru.layers[0].weight_hh": [256, 768],
        "encoder.gru.gru.layers[0].bias_hh": [768],
        # ERB decoder GRU with output projection 256 -> 512; two layers.
        "erb_decoder.gru.linear_out.groups[3].weight": [32, 64],
        "erb_decoder.gru.gru.layers[1].weight_ih": [256, 768],
        # Pixel-shuffle layers: depthwise 64 -> 64, pointwise 64 -> 128, norm over 128.
        "erb_decoder.conv2.conv.weight": [64, 3],
        "erb_decoder.conv2.pointwise.weight": [128, 64],
        "erb_decoder.conv2.norm.weight": [128],
        # 1x1 separable projections: depthwise 1x1, no pointwise.
        "erb_decoder.proj0.conv.weight": [64, 1],
        # Output convolution 64 -> 1: gcd 1, standard.
        "erb_decoder.output_conv.conv.weight": [1, 192],
        # DF projection 64 -> 2T = 10, 1x1: gcd 2 groups, [10, 64/2].
        "df_decoder.proj.conv.weight": [10, 32],
        # DF output 256 -> 2*5*96 = 960 in 8 groups.
        "df_decoder.output.groups[5].weight": [32, 120],
    }
    for path, shape in expected.items():
        assert used_shape(at(m, path)) == shape, path
    assert at(m, "encoder.erb_conv0.pointwise") is None
    assert at(m, "erb_decoder.proj0.pointwise") is None
    assert at(m, "encoder.gru.linear_out") is None
    assert at(m, "encoder.gru.gru.layers[1]") is None
    assert at(m, "df_decoder.gru.gru.layers[1]") is not None
    assert at(m, "vad") is None and at(m, "vad_decoder") is None


def test_dfn_vad_head_and_speaker_conditioner_shapes():
    _, _, m = built("dfn-tiny-full")
    # VAD head: 3 channels, kernel (1, 3), 2 extra layers; GRU width 8.
    assert used_shape(at(m, "vad_decoder.input_conv.conv.weight")) == [3, 3]
    assert used_shape(at(m, "vad_decoder.extra_convs[1].conv.weight")) == [3, 9]
    assert at(m, "vad_decoder.extra_convs[2]") is None
    assert used_shape(at(m, "vad_decoder.linear1.weight")) == [8, 1]
    assert used_shape(at(m, "vad_decoder.linear2.weight")) == [3, 1]
    # Conditioner: embedding 6, hidden 5, 2 * 8 outputs.
    assert at(m, "speaker_fusion") == {"features": 8, "embedding_size": 6, "hidden_size": 5}
    assert used_shape(at(m, "film_fusion.linear1.weight")) == [6, 5]
    assert used_shape(at(m, "film_fusion.linear2.weight")) == [5, 16]


def test_fast_enhancer_shapes():
    # FFT 32 (16 bins after the input convolution's stride 2 -> F' = 8), C 4, K 3, T 3, D 4,
    # H 4, freq hidden 6, lookahead 1 on the first of two encoder layers.
    _, _, m = built("fast-enhancer-tiny")
    expected = {
        "encoder.input_conv.conv.weight": [4, 6],
        "encoder.layers[0].conv.weight": [4, 24],
        "encoder.layers[1].conv.weight": [4, 12],
        "rnn_former.freq_in.weight": [8, 4],
        "rnn_former.freq_out.weight": [4, 8],
        "rnn_former.rnn_in_conv.conv.weight": [4, 4],
        "rnn_former.blocks[1].gru.layers[0].weight_ih": [4, 12],
        "rnn_former.blocks[1].freq_fc1.weight": [4, 6],
        "rnn_former.blocks[1].freq_fc2.weight": [6, 4],
        "decoder.final_skip_conv.conv.weight": [4, 8],
        "decoder.output_conv.conv.weight": [12, 12],
        "decoder.layers[1].conv.conv.weight": [4, 12],
    }
    for path, shape in expected.items():
        assert used_shape(at(m, path)) == shape, path
    assert at(m, "encoder.layers[2]") is None and at(m, "rnn_former.blocks[2]") is None


def test_analysis_network_shapes():
    _, _, crnn = built("audio-insight-crnn-tiny")
    # Channels 2, 3, 4, kernel (3, 3), last pool (2, 2): conv 5 spans width 2; D = 4 * 2.
    assert used_shape(at(crnn, "conv_blocks[0].conv.weight")) == [2, 9]
    assert used_shape(at(crnn, "conv_blocks[5].conv.weight")) == [4, 24]
    assert used_shape(at(crnn, "gru.layers[0].weight_ih")) == [8, 18]
    assert used_shape(at(crnn, "gru.layers[1].weight_ih")) == [6, 18]
    assert used_shape(at(crnn, "head2.hidden[1].weight")) == [8, 5]
    assert used_shape(at(crnn, "head2.output.weight")) == [5, 7]
    _, _, unet = built("observability-unet-tiny")
    # c0 2, two stages (2, 4 channels), bottleneck 4 -> 8, 17 bins >> 2 = 4.
    assert used_shape(at(unet, "stages[1].conv1.weight")) == [4, 18]
    assert at(unet, "stages[2]") is None
    assert used_shape(at(unet, "bottleneck.conv1.weight")) == [8, 36]
    assert used_shape(at(unet, "freq_proj.weight")) == [4, 1]
    assert used_shape(at(unet, "head1.attention.weight")) == [8, 1]


def test_titanet_layouts():
    _, file, m = built("titanet-shared")
    counts = [int(np.prod(used_shape(t))) for _, t in tensors(m["network"]["params"])]
    assert 21_000_000 < sum(counts) < 23_000_000
    assert len(file) < 20_000_000  # the tensors share one pool
    assert used_shape(at(m, "filterbank")) == [1, 80, 17]
    assert used_shape(at(m, "blocks[4].conv_blocks[0].pointwise.weight")) == [3072, 1024]
    assert used_shape(at(m, "blocks[1].residual.conv.weight")) == [1024, 1024]
    assert at(m, "blocks[0].residual") is None and at(m, "blocks[0].conv_blocks[1]") is None
    assert used_shape(at(m, "tdnn_conv.weight")) == [128, 9216]
    assert used_shape(at(m, "final_norm.running_var")) == [6144]


def test_titanet_distinct_weights_do_not_overlap():
    model, header = n.NETWORK_PRESETS["titanet-distinct"]()
    file = q.build(model, header)
    m = n.manifest(model, file)
    ranges = sorted((t["start"], t["end"]) for _, t in tensors(m["network"]["params"]))
    assert all(a[1] <= b[0] for a, b in zip(ranges, ranges[1:]))
    assert sum(e - s for s, e in ranges) // 4 > 21_000_000


def test_long_forms_change_only_the_encoding():
    _, short_file, short = built("dfn-tiny-full")
    _, long_file, long = built("dfn-tiny-long-forms")
    assert long["network"] == short["network"]
    assert long["metadata_length"] > short["metadata_length"]


def test_distinct_presets_have_no_repeated_integer():
    for name in ("dfn-distinct", "fast-enhancer-distinct", "observability-unet-distinct"):
        model, _ = n.NETWORK_PRESETS[name]()
        values = []

        def walk(kind, value):
            if kind[0] == "u64":
                values.append(value)
            elif kind[0] == "pair":
                values.extend(value)
            elif kind[0] == "record":
                for f, sub in kind[1].SCHEMA:
                    walk(sub, getattr(value, f))
            elif kind[0] == "opt" and value is not None:
                walk(kind[1], value)
            elif kind[0] == "array":
                for v in value:
                    walk(kind[1], v)

        walk(n.record(type(model.network.params)), model.network.params)
        assert len(values) >= 10 and len(set(values)) == len(values), name
        assert {len(q.varint(v)) for v in values} == {1, 3, 5, 9}, name


@pytest.mark.parametrize("make, message", [
    (lambda: n.dfn(n.dfn_tiny_config(erb_bands=6)), "multiple of 4"),
    (lambda: n.dfn(n.dfn_tiny_config(df_bins=3)), "df_bins"),
    (lambda: n.dfn(n.dfn_tiny_config(df_lookahead=5)), "df_lookahead"),
    (lambda: n.dfn(n.dfn_tiny_config(input_lookahead=3)), "df_lookahead"),
    (lambda: n.dfn(n.dfn_tiny_config(input_kernel=(4, 3))), "input kernel"),
    (lambda: n.dfn(n.dfn_tiny_config(linear_groups=3)), "groups"),
    (lambda: n.dfn(n.dfn_tiny_config(linear_groups=9)), "groups"),
    (lambda: n.dfn(n.dfn_tiny_config(encoder_gru_layers=5)), "GRU layers"),
    (lambda: n.dfn(n.dfn_tiny_config(df_output_activation=n.RELU)), "Tanh and Linear"),
    (lambda: n.dfn(n.dfn_tiny_config(erb_output_activation=n.LEAKY_RELU)), "LeakyReLU"),
    (lambda: n.dfn(n.dfn_tiny_config(vad=(3, (2, 3), 0))), "time kernel"),
    (lambda: n.dfn_vad(n.dfn_tiny_config()), "required"),
    (lambda: n.fast_enhancer(n.FastEnhancerConfig(freq_stride=3)), "freq_stride"),
    (lambda: n.fast_enhancer(n.FastEnhancerConfig(freq_stride=0)), "freq_stride"),
    (lambda: n.fast_enhancer(n.FastEnhancerConfig(decoder_layers=3)), "decoder"),
    (lambda: n.fast_enhancer(n.FastEnhancerConfig(lookahead=3)), "taps"),
    (lambda: n.fast_enhancer(n.FastEnhancerConfig(encoder_layers=9, decoder_layers=0,
                                                   lookahead_layers=0)), "at most 8"),
    (lambda: n.fast_enhancer(n.FastEnhancerConfig(activation=n.LEAKY_RELU)), "LeakyReLU"),
    (lambda: n.audio_insight_crnn(n.AudioInsightCrnnConfig(head2_outputs=6)), "3 and 7"),
    (lambda: n.audio_insight_crnn(n.AudioInsightCrnnConfig(pool_sizes=((18, 4), (4, 2), (2, 2)))),
     "pool sizes"),
    (lambda: n.audio_insight_crnn(n.AudioInsightCrnnConfig(gru_layers=0)), "GRU layers"),
    (lambda: n.audio_insight_crnn(n.AudioInsightCrnnConfig(
        head1_config=n.attention_config((None, 4, None)))), "prefix"),
    (lambda: n.observability_unet(n.ObservabilityUnetConfig(stage_count=4)), "stage_count"),
    (lambda: n.observability_unet(n.ObservabilityUnetConfig(conv_kernel=(2, 3))), "odd"),
])
def test_builders_refuse_sizes_the_networks_cannot_build(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def test_command_line_writes_the_manifest(tmp_path):
    out, manifest = tmp_path / "m.qormodel", tmp_path / "m.json"
    subprocess.run([sys.executable, str(WRITER), str(out), "--preset", "dfn-vad-tiny",
                    "--manifest", str(manifest)], check=True)
    m = json.loads(manifest.read_text())
    file = out.read_bytes()
    assert m["network"]["kind"] == 3
    assert m["data_offset"] % 64 == 0 and m["data_offset"] + m["data_length"] == len(file)
    section = file[m["metadata_offset"]:m["metadata_offset"] + m["metadata_length"]]
    # Every checked byte holds a valid value: 0 or 1 for tags and booleans, an index in range.
    for s in m["sites"]:
        assert section[s["offset"]] <= s["last"], s
