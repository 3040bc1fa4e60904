"""Network descriptions for the test model writer, and the network presets.

Every record of a network description is declared once, as a list of (field, encoding) pairs in
file order; the same declaration drives the encoder, the JSON manifest of what was written and
the positions of every tag, boolean and variant byte (for failure tests).

Builders (`dfn`, `dfn_vad`, `fast_enhancer`, `audio_insight_crnn`, `observability_unet`,
`titanet`) take the hyper-parameters of a network, check the constraints the network puts on
them (so every built model is one a runner can build), and fill every weight with random,
well-scaled values of the shape its consuming layer needs: linear weights [in, out],
convolution weights [out, in/groups x kernel], batch-norm vectors [channels], GRU weights
[in, 3*hidden] and [hidden, 3*hidden].

Tensor fields hold NumPy arrays until the description is encoded; encoding places them in the
data region and replaces them with their `TensorRecord`. A field may also hold a
`TensorRecord` already, for tensors that view a shared slice of the data region.
"""

from __future__ import annotations

import dataclasses
import json
import math
from dataclasses import dataclass, field
from typing import Optional, Sequence

import numpy as np

try:
    from . import qormodel as q
except ImportError:  # run as a script from this folder
    import qormodel as q

# --- Encodings ------------------------------------------------------------------------------

U64 = ("u64",)
BOOL = ("bool",)
F32 = ("f32",)
PAIR = ("pair",)
TENSOR = ("tensor",)


def variant(name: str, last: int) -> tuple:
    return ("variant", name, last)


def record(cls) -> tuple:
    return ("record", cls)


def optional(inner: tuple, name: str) -> tuple:
    return ("opt", inner, name)


def array(inner: tuple, n: int) -> tuple:
    return ("array", inner, n)


OPT_TENSOR = optional(TENSOR, "optional tensor")
OPT_U64 = optional(U64, "optional u64")
ACTIVATION = variant("Activation", 6)
OPT_ACTIVATION = optional(ACTIVATION, "optional Activation")
UPSAMPLE_CONV = variant("UpsampleConv", 1)

# Activation indices.
RELU, LEAKY_RELU, GELU, SIGMOID, SILU, TANH, LINEAR = range(7)


def _record_class(name: str, schema: Sequence[tuple[str, tuple]]):
    """A dataclass with the given fields (all defaulting to None) and its schema."""
    cls = dataclasses.make_dataclass(name, [(f, object, field(default=None)) for f, _ in schema])
    cls.SCHEMA = list(schema)
    return cls


def _opt_record(cls, name: str) -> tuple:
    """An optional record; failures of its tag byte name it "optional <name>" (a qualified
    name counts by its last part)."""
    return optional(record(cls), f"optional {name.rsplit('::', 1)[-1]}")


LinearParams = _record_class("LinearParams", [("weight", TENSOR), ("bias", OPT_TENSOR)])
Conv2dParams = LinearParams
BatchNorm2dParams = _record_class("BatchNorm2dParams", [
    ("weight", TENSOR), ("bias", TENSOR), ("running_mean", TENSOR), ("running_var", TENSOR)])
Conv2dNormActParams = _record_class("Conv2dNormActParams", [
    ("conv", record(LinearParams)),
    ("pointwise", _opt_record(LinearParams, "Conv2dParams")),
    ("norm", _opt_record(BatchNorm2dParams, "BatchNorm2dParams")),
])
OPT_CONV2D_NORM_ACT = _opt_record(
    Conv2dNormActParams, "Conv2dNormActParams")
GroupedLinearParams = _record_class("GroupedLinearParams", [
    ("stored_size", U64),
    ("groups", array(_opt_record(LinearParams, "LinearParams"), 8)),
])
GruLayerParams = _record_class("GruLayerParams", [
    ("weight_ih", TENSOR), ("weight_hh", TENSOR), ("bias_ih", OPT_TENSOR), ("bias_hh", OPT_TENSOR)])
GruParams = _record_class("GruParams", [
    ("stored_size", U64),
    ("layers", array(_opt_record(GruLayerParams, "GruLayerParams"), 4)),
])
DfnVadConfig = _record_class("DfnVadConfig", [
    ("first_value", U64), ("channels", U64), ("kernel", PAIR), ("extra_layers", U64),
    ("lookahead", U64)])
SpeakerFusionConfig = _record_class("SpeakerFusionConfig", [
    ("features", U64), ("embedding_size", U64), ("hidden_size", OPT_U64)])
VadDecoderParams = _record_class("VadDecoderParams", [
    ("input_conv", record(Conv2dNormActParams)), ("linear1", record(LinearParams)),
    ("linear2", record(LinearParams)), ("stored_size", U64),
    ("extra_convs", array(OPT_CONV2D_NORM_ACT, 4)),
])
AttentionPoolConfig = _record_class("AttentionPoolConfig", [
    ("hidden_sizes", array(OPT_U64, 3)), ("hidden_activation", ACTIVATION),
    ("output_activation", ACTIVATION), ("temperature", F32)])
AttentionPoolParams = _record_class("AttentionPoolParams", [
    ("norm_weight", OPT_TENSOR), ("norm_bias", OPT_TENSOR), ("attention", record(LinearParams)),
    ("stored_size", U64),
    ("hidden", array(_opt_record(LinearParams, "LinearParams"), 3)),
    ("output", record(LinearParams)),
])
UnetEncoderStageParams = _record_class("UnetEncoderStageParams", [
    ("conv1", record(LinearParams)), ("bn1", record(BatchNorm2dParams)),
    ("conv2", record(LinearParams)), ("bn2", record(BatchNorm2dParams))])

# Dfn and DfnVad.
SqueezedGruParams = _record_class("SqueezedGruParams", [
    ("linear_in", record(GroupedLinearParams)), ("gru", record(GruParams)),
    ("linear_out", _opt_record(GroupedLinearParams,
                               "GroupedLinearParams")),
])
DfnEncoderParams = _record_class("DfnEncoderParams", [
    *[(n, record(Conv2dNormActParams)) for n in
      ("erb_conv0", "erb_conv1", "erb_conv2", "erb_conv3", "df_conv0", "df_conv1")],
    ("df_embedding", record(GroupedLinearParams)), ("gru", record(SqueezedGruParams)),
])
ErbDecoderParams = _record_class("ErbDecoderParams", [
    ("gru", record(SqueezedGruParams)),
    *[(n, record(Conv2dNormActParams)) for n in
      ("proj3", "conv3", "proj2", "conv2", "proj1", "conv1", "proj0", "output_conv")],
])
DfDecoderParams = _record_class("DfDecoderParams", [
    ("gru", record(SqueezedGruParams)), ("proj", record(Conv2dNormActParams)),
    ("output", record(GroupedLinearParams))])
FilmFusionParams = _record_class("FilmFusionParams", [
    ("linear1", record(LinearParams)), ("linear2", record(LinearParams))])

_DFN_HEAD = [
    ("fft_size", U64), ("hop_size", U64), ("erb_bands", U64), ("df_bins", U64), ("df_taps", U64),
    ("df_lookahead", U64), ("input_lookahead", U64), ("input_kernel", PAIR),
    ("conv_kernel", PAIR), ("conv_channels", U64), ("separable", BOOL),
]
DeepFilterNetParams = _record_class("DeepFilterNetParams", [
    *_DFN_HEAD,
    ("upsample_conv", UPSAMPLE_CONV), ("gru_hidden_size", U64), ("encoder_gru_layers", U64),
    ("erb_decoder_gru_layers", U64), ("df_decoder_gru_layers", U64), ("linear_groups", U64),
    ("erb_output_activation", OPT_ACTIVATION), ("df_output_activation", OPT_ACTIVATION),
    ("vad", _opt_record(DfnVadConfig, "DfnVadConfig")),
    ("speaker_fusion", _opt_record(
        SpeakerFusionConfig, "SpeakerFusionConfig")),
    ("erb_feature_matrix", TENSOR), ("encoder", record(DfnEncoderParams)),
    ("erb_decoder", record(ErbDecoderParams)), ("df_decoder", record(DfDecoderParams)),
    ("vad_decoder", _opt_record(VadDecoderParams,
                                "VadDecoderParams")),
    ("film_fusion", _opt_record(FilmFusionParams,
                                "FilmFusionParams")),
    ("erb_mask_matrix", TENSOR),
])
DfnVadParams = _record_class("DfnVadParams", [
    *_DFN_HEAD,
    ("gru_hidden_size", U64), ("encoder_gru_layers", U64), ("linear_groups", U64),
    ("vad", record(DfnVadConfig)), ("erb_feature_matrix", TENSOR),
    ("encoder", record(DfnEncoderParams)), ("vad_decoder", record(VadDecoderParams)),
])

# FastEnhancer.
FastEnhancerEncoderParams = _record_class("FastEnhancerEncoderParams", [
    ("stored_size", U64), ("input_conv", record(Conv2dNormActParams)),
    ("layers", array(OPT_CONV2D_NORM_ACT, 8))])
RnnFormerBlockParams = _record_class("RnnFormerBlockParams", [
    ("gru", record(GruParams)),
    *[(n, record(LinearParams)) for n in ("gru_proj", "freq_fc1", "freq_fc2", "out_proj")]])
RnnFormerParams = _record_class("RnnFormerParams", [
    ("freq_in", record(LinearParams)), ("freq_out", record(LinearParams)),
    ("rnn_in_conv", record(Conv2dNormActParams)), ("rnn_out_conv", record(Conv2dNormActParams)),
    ("stored_size", U64),
    ("blocks", array(_opt_record(
        RnnFormerBlockParams,
        "RnnFormerBlockParams"), 8)),
])
DecoderLayerParams = _record_class("DecoderLayerParams", [
    ("skip_conv", record(Conv2dNormActParams)), ("conv", record(Conv2dNormActParams))])
FastEnhancerDecoderParams = _record_class("FastEnhancerDecoderParams", [
    ("stored_size", U64), ("final_skip_conv", record(Conv2dNormActParams)),
    ("output_conv", record(Conv2dNormActParams)),
    ("layers", array(_opt_record(
        DecoderLayerParams, "DecoderLayerParams"),
        8)),
])
FastEnhancerParams = _record_class("FastEnhancerParams", [
    *[(n, U64) for n in (
        "fft_size", "conv_channels", "input_kernel", "freq_stride", "decoder_kernel",
        "decoder_layers", "encoder_kernel", "lookahead", "encoder_layers", "lookahead_layers",
        "filter_taps", "rnn_former_blocks", "rnn_channels", "rnn_freq_bins", "freq_hidden")],
    ("activation", ACTIVATION), ("encoder", record(FastEnhancerEncoderParams)),
    ("rnn_former", record(RnnFormerParams)), ("decoder", record(FastEnhancerDecoderParams)),
])

# Analysis networks.
AudioInsightConvBlockParams = _record_class("AudioInsightConvBlockParams", [
    ("conv", record(LinearParams)), ("norm", record(BatchNorm2dParams))])
AudioInsightCrnnParams = _record_class("AudioInsightCrnnParams", [
    ("segment_length", U64), ("segment_hop", U64), ("block_channels", array(U64, 3)),
    ("conv_kernel", PAIR), ("pool_sizes", array(PAIR, 3)), ("gru_layers", U64),
    ("gru_hidden_size", U64), ("head1_outputs", U64), ("head2_outputs", U64),
    ("head1_config", record(AttentionPoolConfig)), ("head2_config", record(AttentionPoolConfig)),
    ("conv_blocks", array(record(AudioInsightConvBlockParams), 6)), ("gru", record(GruParams)),
    ("head1", record(AttentionPoolParams)), ("head2", record(AttentionPoolParams)),
])
ObservabilityUnetParams = _record_class("ObservabilityUnetParams", [
    ("fft_size", U64), ("reserved", U64), ("base_channels", U64), ("conv_kernel", PAIR),
    ("stage_count", U64), ("head1_outputs", U64), ("head2_outputs", U64),
    ("head1_config", record(AttentionPoolConfig)), ("head2_config", record(AttentionPoolConfig)),
    ("stored_size", U64),
    ("stages", array(_opt_record(
        UnetEncoderStageParams,
        "UnetEncoderStageParams"),
        3)),
    ("bottleneck", record(UnetEncoderStageParams)), ("freq_proj", record(LinearParams)),
    ("head1", record(AttentionPoolParams)), ("head2", record(AttentionPoolParams)),
])

# TitaNet.
JasperConvBlockParams = _record_class("JasperConvBlockParams", [
    ("depthwise", record(LinearParams)), ("pointwise", record(LinearParams)),
    ("norm", record(BatchNorm2dParams))])
JasperResidualParams = _record_class("JasperResidualParams", [
    ("conv", record(LinearParams)), ("norm", record(BatchNorm2dParams))])
JasperBlockParams = _record_class("JasperBlockParams", [
    ("stored_size", U64),
    ("conv_blocks", array(_opt_record(JasperConvBlockParams, "JasperConvBlockParams"), 3)),
    ("fc1", record(LinearParams)), ("fc2", record(LinearParams)),
    ("residual", _opt_record(JasperResidualParams, "JasperResidualParams")),
])
TitaNetParams = _record_class("TitaNetParams", [
    ("filterbank", TENSOR), ("stored_size", U64),
    ("blocks", array(_opt_record(JasperBlockParams, "JasperBlockParams"), 5)),
    ("tdnn_conv", record(LinearParams)), ("attention_norm", record(BatchNorm2dParams)),
    ("attention_conv", record(LinearParams)), ("final_norm", record(BatchNorm2dParams)),
    ("final_conv", record(LinearParams)),
])

# Variant index of each payload record.
NETWORK_KINDS = {
    AudioInsightCrnnParams: 0,
    DeepFilterNetParams: 2,
    DfnVadParams: 3,
    FastEnhancerParams: 4,
    ObservabilityUnetParams: 5,
    TitaNetParams: 6,
}

# --- Encoding, manifest and failure sites ----------------------------------------------------


@dataclass
class Site:
    """A byte whose value the reader checks: an option tag, a boolean or a one-byte variant
    index, at `offset` in the metadata section."""

    offset: int
    kind: str  # "tag", "bool" or "variant"
    name: str = ""
    last: int = 1
    path: str = ""


def _encode(e: q.Encoder, kind: tuple, value, data: q.DataRegion, sites: list[Site], path: str):
    """Encodes `value` and returns a copy of it with every tensor replaced by its placed record
    (`value` itself is left as it is, so a model can be encoded again into a new region)."""
    tag = kind[0]
    if tag == "u64":
        e.u64(value)
    elif tag == "bool":
        sites.append(Site(len(e.buf), "bool", path=path))
        e.bool(value)
    elif tag == "f32":
        e.f32(value)
    elif tag == "variant":
        if not e.long_forms and value <= 250:
            sites.append(Site(len(e.buf), "variant", kind[1], kind[2], path))
        e.variant(value)
    elif tag == "pair":
        e.u64(value[0]).u64(value[1])
    elif tag == "tensor":
        if not isinstance(value, q.TensorRecord):
            value = data.add(value)
        value.encode(e)
    elif tag == "record":
        placed = dataclasses.replace(value)
        for name, sub in kind[1].SCHEMA:
            setattr(placed, name, _encode(e, sub, getattr(value, name), data, sites,
                                          f"{path}.{name}"))
        value = placed
    elif tag == "opt":
        sites.append(Site(len(e.buf), "tag", kind[2], 1, path))
        e.tag(value is not None)
        if value is not None:
            value = _encode(e, kind[1], value, data, sites, path)
    elif tag == "array":
        if len(value) != kind[2]:
            raise ValueError(f"{path}: array of {kind[2]} expected, got {len(value)}")
        value = [_encode(e, kind[1], v, data, sites, f"{path}[{i}]") for i, v in enumerate(value)]
    else:
        raise AssertionError(kind)
    return value


def _manifest(kind: tuple, value):
    tag = kind[0]
    if tag in ("u64", "variant"):
        return int(value)
    if tag == "bool":
        return bool(value)
    if tag == "f32":
        return float(np.float32(value))
    if tag == "pair":
        return [int(value[0]), int(value[1])]
    if tag == "tensor":
        return {"start": value.start, "end": value.end, "rank": value.rank,
                "shape": list(value.shape), "strides": list(value.strides)}
    if tag == "record":
        return {name: _manifest(sub, getattr(value, name)) for name, sub in kind[1].SCHEMA}
    if tag == "opt":
        return None if value is None else _manifest(kind[1], value)
    if tag == "array":
        return [_manifest(kind[1], v) for v in value]
    raise AssertionError(kind)


class Network:
    """A network description with a payload record (`Passthrough` of the writer has none).
    After encoding, `sites` lists the checked bytes and `manifest()` what was last written."""

    def __init__(self, params) -> None:
        self.params = params
        self.kind = NETWORK_KINDS[type(params)]
        self.sites: list[Site] = []
        self.placed = None

    def encode(self, e: q.Encoder, data: q.DataRegion) -> None:
        self.sites = []
        if not e.long_forms:
            self.sites.append(Site(len(e.buf), "variant", "ModelNetwork", 6, "network"))
        e.variant(self.kind)
        self.placed = _encode(e, record(type(self.params)), self.params, data, self.sites,
                              "network")

    def manifest(self) -> dict:
        if self.placed is None:
            raise RuntimeError("the network has not been encoded")
        return {"kind": self.kind, "params": _manifest(record(type(self.params)), self.placed)}


def manifest(model: q.Model, file: bytes) -> dict:
    """What a built file holds: the layout, the network description as written (tensor offsets
    relative to the data region) and every checked byte of the description."""
    lay = q.layout(file)
    out = {
        "metadata_offset": lay.metadata_offset,
        "metadata_length": lay.metadata_length,
        "data_offset": lay.data_offset,
        "data_length": len(file) - lay.data_offset,
    }
    if isinstance(model.network, Network):
        out["network"] = model.network.manifest()
        out["sites"] = [dataclasses.asdict(s) for s in model.network.sites]
    else:
        out["network"] = {"kind": model.network.KIND, "params": None}
        out["sites"] = []
    return out


# --- Weights ---------------------------------------------------------------------------------


class Weights:
    """Random, well-scaled weights of the shapes the consuming layers need."""

    def __init__(self, seed: int) -> None:
        self.rng = np.random.default_rng(seed)

    def normal(self, shape, scale: float) -> np.ndarray:
        return (self.rng.standard_normal(shape) * scale).astype(np.float32)

    def linear(self, n_in: int, n_out: int, bias: bool = True):
        """A linear layer [in, out] with optional bias [out]."""
        return LinearParams(self.normal((n_in, n_out), 1.0 / math.sqrt(max(n_in, 1))),
                            self.normal((n_out,), 0.1) if bias else None)

    def conv(self, n_out: int, fan_in: int, bias: bool = True):
        """A convolution weight [out, in/groups x kernel] with optional bias [out]."""
        return LinearParams(self.normal((n_out, fan_in), 1.0 / math.sqrt(max(fan_in, 1))),
                            self.normal((n_out,), 0.1) if bias else None)

    def batch_norm(self, channels: int):
        return BatchNorm2dParams(
            (1.0 + self.rng.standard_normal(channels) * 0.1).astype(np.float32),
            self.normal((channels,), 0.1),
            self.normal((channels,), 0.1),
            self.rng.uniform(0.5, 1.5, channels).astype(np.float32))

    def gru_layer(self, n_in: int, hidden: int):
        s = 1.0 / math.sqrt(hidden)
        return GruLayerParams(self.normal((n_in, 3 * hidden), s), self.normal((hidden, 3 * hidden), s),
                              self.normal((3 * hidden,), s), self.normal((3 * hidden,), s))

    def gru(self, n_in: int, hidden: int, layers: int):
        slots = [self.gru_layer(n_in if i == 0 else hidden, hidden) if i < layers else None
                 for i in range(4)]
        return GruParams(layers, slots)

    def grouped_linear(self, n_in: int, n_out: int, groups: int):
        _require(1 <= groups <= 8, f"grouped linear: groups {groups} outside 1..8")
        _require(n_in % groups == 0 and n_out % groups == 0,
                 f"grouped linear: {n_in} -> {n_out} not divisible into {groups} groups")
        slots = [self.linear(n_in // groups, n_out // groups) if g < groups else None
                 for g in range(8)]
        return GroupedLinearParams(groups, slots)

    def conv_norm_act(self, n_in: int, n_out: int, kernel: Sequence[int], separable: bool,
                      batch_norm: bool = True):
        """A Conv2dNormAct block: groups gcd(in, out) when separable, a pointwise 1x1
        convolution when the grouped kernel is not 1x1."""
        kt, kf = kernel
        groups = math.gcd(n_in, n_out) if separable else 1
        conv = self.conv(n_out, (n_in // groups) * kt * kf)
        pointwise = self.conv(n_out, n_out) if groups != 1 and (kt, kf) != (1, 1) else None
        return Conv2dNormActParams(conv, pointwise, self.batch_norm(n_out) if batch_norm else None)

    def squeezed_gru(self, n_in: int, hidden: int, output: Optional[int], layers: int,
                     groups: int):
        _require(1 <= layers <= 4, f"GRU layers {layers} outside 1..4")
        return SqueezedGruParams(
            self.grouped_linear(n_in, hidden, groups), self.gru(hidden, hidden, layers),
            self.grouped_linear(hidden, output, groups) if output is not None else None)

    def attention_pool(self, d: int, config, n_out: int):
        widths = list(config.hidden_sizes)
        present = [w for w in widths if w is not None]
        _require(widths[:len(present)] == present, "attention pool: hidden widths must be a prefix")
        hidden, prev = [], d
        for w in widths:
            if w is None:
                hidden.append(None)
            else:
                hidden.append(self.linear(prev, w))
                prev = w
        return AttentionPoolParams(
            (1.0 + self.rng.standard_normal(d) * 0.1).astype(np.float32), self.normal((d,), 0.1),
            self.linear(d, 1), len(present), hidden, self.linear(prev, n_out))


def _require(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


def erb_matrices(bins: int, bands: int) -> tuple[np.ndarray, np.ndarray]:
    """Bins-to-bands [F, E] (averaging) and bands-to-bins [E, F] (spreading) matrices of
    contiguous bands whose widths grow with frequency."""
    _require(1 <= bands <= bins, f"{bands} bands for {bins} bins")
    raw = np.geomspace(1, bins + 1, bands + 1) - 1
    edges = [0]
    for b in range(1, bands):
        edges.append(int(min(max(round(raw[b]), edges[-1] + 1), bins - (bands - b))))
    edges.append(bins)
    features = np.zeros((bins, bands), np.float32)
    mask = np.zeros((bands, bins), np.float32)
    for b in range(bands):
        lo, hi = edges[b], edges[b + 1]
        features[lo:hi, b] = 1.0 / (hi - lo)
        mask[b, lo:hi] = 1.0
    return features, mask


# --- Network builders ------------------------------------------------------------------------


@dataclass
class DfnConfig:
    fft_size: int = 32
    hop_size: int = 16
    erb_bands: int = 8
    df_bins: int = 4
    df_taps: int = 5
    df_lookahead: int = 2
    input_lookahead: int = 0
    input_kernel: tuple[int, int] = (3, 3)
    conv_kernel: tuple[int, int] = (1, 3)
    conv_channels: int = 4
    separable: bool = False
    gru_hidden_size: int = 8
    encoder_gru_layers: int = 1
    erb_decoder_gru_layers: int = 1
    df_decoder_gru_layers: int = 1
    linear_groups: int = 1
    erb_output_activation: Optional[int] = None
    df_output_activation: Optional[int] = None
    # VAD head: (channels, kernel, extra layers); speaker conditioner: (embedding, hidden).
    vad: Optional[tuple[int, tuple[int, int], int]] = None
    speaker_fusion: Optional[tuple[int, Optional[int]]] = None


def _check_dfn_common(c) -> None:
    bins = c.fft_size // 2 + 1
    _require(c.fft_size >= 2 and c.hop_size >= 1, "Dfn: fft and hop sizes must be positive")
    _require(c.erb_bands >= 4 and c.erb_bands % 4 == 0, "Dfn: erb_bands must be a multiple of 4")
    _require(c.erb_bands <= bins, "Dfn: more ERB bands than bins")
    _require(c.df_bins >= 2 and c.df_bins % 2 == 0 and c.df_bins <= bins,
             "Dfn: df_bins must be even and at most the bin count")
    _require(c.conv_channels >= 1, "Dfn: conv_channels must be positive")
    _require(c.input_lookahead <= c.df_lookahead <= c.df_taps - 1,
             "Dfn: needs input_lookahead <= df_lookahead <= df_taps - 1")
    window_end = c.df_taps - c.df_lookahead + c.input_lookahead
    _require(1 <= c.input_kernel[0] <= window_end, "Dfn: input kernel longer than the window")
    _require(min(*c.input_kernel, *c.conv_kernel) >= 1, "Dfn: kernels must be positive")
    _require(1 <= c.encoder_gru_layers <= 4, "Dfn: encoder GRU layers outside 1..4")


def _dfn_encoder(w: Weights, c):
    C, sep = c.conv_channels, c.separable
    m = c.erb_bands * C // 4
    return DfnEncoderParams(
        w.conv_norm_act(1, C, c.input_kernel, sep),
        w.conv_norm_act(C, C, c.conv_kernel, sep),
        w.conv_norm_act(C, C, c.conv_kernel, sep),
        w.conv_norm_act(C, C, c.conv_kernel, sep),
        w.conv_norm_act(2, C, c.input_kernel, sep),
        w.conv_norm_act(C, C, c.conv_kernel, sep),
        w.grouped_linear(c.df_bins * C // 2, m, c.linear_groups),
        w.squeezed_gru(2 * m, c.gru_hidden_size, None, c.encoder_gru_layers, c.linear_groups),
    )


def _vad_decoder(w: Weights, vad, hidden: int):
    channels, kernel, extra = vad
    _require(kernel[0] == 1, "VAD head: the time kernel must be 1 (the encoder emits one frame)")
    _require(channels >= 1 and 0 <= extra <= 4, "VAD head: channels >= 1 and extra layers 0..4")
    return VadDecoderParams(
        w.conv_norm_act(1, channels, kernel, False), w.linear(hidden, 1), w.linear(channels, 1),
        extra,
        [w.conv_norm_act(channels, channels, kernel, False) if i < extra else None
         for i in range(4)])


def dfn(c: DfnConfig, seed: int = 1) -> DeepFilterNetParams:
    """A DeepFilterNet description whose layers fit together."""
    _check_dfn_common(c)
    C, T, H, sep = c.conv_channels, c.df_taps, c.gru_hidden_size, c.separable
    _require(1 <= c.erb_decoder_gru_layers <= 4 and 1 <= c.df_decoder_gru_layers <= 4,
             "Dfn: decoder GRU layers outside 1..4")
    _require(c.erb_output_activation in (None, RELU, GELU, SIGMOID, SILU, TANH, LINEAR),
             "Dfn: the ERB output convolution cannot use LeakyReLU")
    _require(c.df_output_activation in (None, TANH, LINEAR),
             "Dfn: the DF decoder accepts only Tanh and Linear")
    w = Weights(seed)
    bins = c.fft_size // 2 + 1
    features, mask = erb_matrices(bins, c.erb_bands)
    m = c.erb_bands * C // 4

    def pixel_shuffle():
        kt, kf = c.conv_kernel
        if sep:
            return Conv2dNormActParams(w.conv(C, kt * kf), w.conv(2 * C, C), w.batch_norm(2 * C))
        return Conv2dNormActParams(w.conv(2 * C, C * kt * kf), None, w.batch_norm(2 * C))

    one = (1, 1)
    erb_decoder = ErbDecoderParams(
        w.squeezed_gru(H, H, m, c.erb_decoder_gru_layers, c.linear_groups),
        w.conv_norm_act(C, C, one, sep), w.conv_norm_act(C, C, c.conv_kernel, sep),
        w.conv_norm_act(C, C, one, sep), pixel_shuffle(),
        w.conv_norm_act(C, C, one, sep), pixel_shuffle(),
        w.conv_norm_act(C, C, one, sep), w.conv_norm_act(C, 1, c.conv_kernel, sep),
    )
    df_decoder = DfDecoderParams(
        w.squeezed_gru(H, H, None, c.df_decoder_gru_layers, c.linear_groups),
        w.conv_norm_act(C, 2 * T, one, sep),
        w.grouped_linear(H, 2 * T * c.df_bins, c.linear_groups),
    )
    vad_config = vad_decoder = None
    if c.vad is not None:
        vad_config = DfnVadConfig(0, c.vad[0], tuple(c.vad[1]), c.vad[2], 0)
        vad_decoder = _vad_decoder(w, c.vad, H)
    fusion = film = None
    if c.speaker_fusion is not None:
        embedding, hidden = c.speaker_fusion
        width = embedding if hidden is None else hidden
        fusion = SpeakerFusionConfig(H, embedding, hidden)
        film = FilmFusionParams(w.linear(embedding, width), w.linear(width, 2 * H))
    return DeepFilterNetParams(
        c.fft_size, c.hop_size, c.erb_bands, c.df_bins, T, c.df_lookahead, c.input_lookahead,
        tuple(c.input_kernel), tuple(c.conv_kernel), C, sep, 0, H, c.encoder_gru_layers,
        c.erb_decoder_gru_layers, c.df_decoder_gru_layers, c.linear_groups,
        c.erb_output_activation, c.df_output_activation, vad_config, fusion, features,
        _dfn_encoder(w, c), erb_decoder, df_decoder, vad_decoder, film, mask,
    )


def dfn_vad(c: DfnConfig, seed: int = 2) -> DfnVadParams:
    """A DfnVad description (the Dfn encoder and a VAD head); `c.vad` is required."""
    _check_dfn_common(c)
    _require(c.vad is not None, "DfnVad: the VAD head settings are required")
    w = Weights(seed)
    features, _ = erb_matrices(c.fft_size // 2 + 1, c.erb_bands)
    return DfnVadParams(
        c.fft_size, c.hop_size, c.erb_bands, c.df_bins, c.df_taps, c.df_lookahead,
        c.input_lookahead, tuple(c.input_kernel), tuple(c.conv_kernel), c.conv_channels,
        c.separable, c.gru_hidden_size, c.encoder_gru_layers, c.linear_groups,
        DfnVadConfig(0, c.vad[0], tuple(c.vad[1]), c.vad[2], 0), features, _dfn_encoder(w, c),
        _vad_decoder(w, c.vad, c.gru_hidden_size),
    )


@dataclass
class FastEnhancerConfig:
    fft_size: int = 32
    conv_channels: int = 4
    input_kernel: int = 3
    freq_stride: int = 2
    decoder_kernel: int = 3
    decoder_layers: int = 2
    encoder_kernel: int = 3
    lookahead: int = 1
    encoder_layers: int = 2
    lookahead_layers: int = 1
    filter_taps: int = 3
    rnn_former_blocks: int = 2
    rnn_channels: int = 4
    rnn_freq_bins: int = 4
    freq_hidden: int = 6
    activation: int = SILU


def fast_enhancer(c: FastEnhancerConfig, seed: int = 3) -> FastEnhancerParams:
    half = c.fft_size // 2
    _require(c.freq_stride >= 1 and half % c.freq_stride == 0,
             "FastEnhancer: freq_stride must divide fft_size / 2")
    _require(c.encoder_layers <= 8 and c.decoder_layers <= 8 and c.rnn_former_blocks <= 8,
             "FastEnhancer: at most 8 encoder layers, decoder layers and blocks")
    _require(c.decoder_layers <= c.encoder_layers, "FastEnhancer: more decoder than encoder layers")
    _require(c.lookahead_layers <= c.encoder_layers, "FastEnhancer: lookahead layers > encoder layers")
    _require(c.lookahead + 1 <= c.filter_taps, "FastEnhancer: lookahead window longer than the taps")
    _require(c.activation != LEAKY_RELU, "FastEnhancer: convolutions cannot use LeakyReLU")
    _require(min(c.conv_channels, c.input_kernel, c.decoder_kernel, c.encoder_kernel,
                 c.rnn_channels, c.rnn_freq_bins, c.freq_hidden, c.filter_taps) >= 1,
             "FastEnhancer: sizes must be positive")
    w = Weights(seed)
    C, D, H, S, T = c.conv_channels, c.rnn_channels, c.rnn_freq_bins, c.freq_stride, c.filter_taps
    f_prime = half // S
    enc = FastEnhancerEncoderParams(
        c.encoder_layers, w.conv_norm_act(2, C, (1, c.input_kernel), False),
        [w.conv_norm_act(C, C, ((c.lookahead if i < c.lookahead_layers else 0) + 1,
                                c.encoder_kernel), False) if i < c.encoder_layers else None
         for i in range(8)])
    blocks = [RnnFormerBlockParams(w.gru(D, D, 1), w.linear(D, D), w.linear(H, c.freq_hidden),
                                   w.linear(c.freq_hidden, H), w.linear(D, D))
              if i < c.rnn_former_blocks else None for i in range(8)]
    rnn = RnnFormerParams(w.linear(f_prime, H), w.linear(H, f_prime),
                          w.conv_norm_act(C, D, (1, 1), False), w.conv_norm_act(D, C, (1, 1), False),
                          c.rnn_former_blocks, blocks)
    dec = FastEnhancerDecoderParams(
        c.decoder_layers, w.conv_norm_act(2 * C, C, (1, 1), False),
        Conv2dNormActParams(w.conv(2 * T * S, C * c.input_kernel), None, None),
        [DecoderLayerParams(w.conv_norm_act(2 * C, C, (1, 1), False),
                            w.conv_norm_act(C, C, (1, c.decoder_kernel), False))
         if i < c.decoder_layers else None for i in range(8)])
    return FastEnhancerParams(
        c.fft_size, C, c.input_kernel, S, c.decoder_kernel, c.decoder_layers, c.encoder_kernel,
        c.lookahead, c.encoder_layers, c.lookahead_layers, T, c.rnn_former_blocks, D, H,
        c.freq_hidden, c.activation, enc, rnn, dec)


def attention_config(hidden: Sequence[Optional[int]] = (8, None, None),
                     hidden_activation: int = RELU, output_activation: int = LINEAR,
                     temperature: float = 1.0):
    return AttentionPoolConfig(list(hidden), hidden_activation, output_activation, temperature)


@dataclass
class AudioInsightCrnnConfig:
    bins: int = 17
    segment_length: int = 8
    segment_hop: int = 4
    block_channels: tuple[int, int, int] = (2, 3, 4)
    conv_kernel: tuple[int, int] = (3, 3)
    pool_sizes: tuple = ((8, 4), (4, 2), (2, 2))
    gru_layers: int = 2
    gru_hidden_size: int = 6
    head1_outputs: int = 3
    head2_outputs: int = 7
    head1_config: object = field(default_factory=lambda: attention_config((8, None, None)))
    head2_config: object = field(default_factory=lambda: attention_config((8, 5, None), GELU, SIGMOID, 0.5))


def audio_insight_crnn(c: AudioInsightCrnnConfig, seed: int = 4) -> AudioInsightCrnnParams:
    kh, kw = c.conv_kernel
    (p1h, p1w), (p2h, p2w), (p3h, p3w) = c.pool_sizes
    _require(kh % 2 == 1 and kw % 2 == 1, "AudioInsightCrnn: odd kernels keep the map size")
    _require(c.segment_length >= 1 and c.segment_hop >= 1, "AudioInsightCrnn: segment sizes >= 1")
    _require(1 <= p1h <= c.bins and 1 <= p1w <= c.segment_length and 1 <= p2h <= p1h
             and 1 <= p2w <= p1w and 1 <= p3h <= p2h and 1 <= p3w <= p2w,
             "AudioInsightCrnn: pool sizes larger than the feature maps")
    _require(1 <= c.gru_layers <= 4, "AudioInsightCrnn: GRU layers outside 1..4")
    _require(c.head1_outputs >= 3 and c.head2_outputs >= 7,
             "AudioInsightCrnn: heads need at least 3 and 7 outputs")
    w = Weights(seed)
    c1, c2, c3 = c.block_channels
    plan = [(1, c1, kw), (c1, c2, kw), (c2, c3, kw), (c3, c3, kw), (c3, c3, kw), (c3, c3, p3w)]
    blocks = [AudioInsightConvBlockParams(w.conv(o, i * kh * k), w.batch_norm(o)) for i, o, k in plan]
    d, hd = c3 * p3h, c.gru_hidden_size
    return AudioInsightCrnnParams(
        c.segment_length, c.segment_hop, list(c.block_channels), tuple(c.conv_kernel),
        [tuple(p) for p in c.pool_sizes], c.gru_layers, hd, c.head1_outputs, c.head2_outputs,
        c.head1_config, c.head2_config, blocks, w.gru(d, hd, c.gru_layers),
        w.attention_pool(hd, c.head1_config, c.head1_outputs),
        w.attention_pool(hd, c.head2_config, c.head2_outputs))


@dataclass
class ObservabilityUnetConfig:
    fft_size: int = 32
    base_channels: int = 2
    conv_kernel: tuple[int, int] = (3, 3)
    stage_count: int = 2
    head1_outputs: int = 3
    head2_outputs: int = 7
    head1_config: object = field(default_factory=lambda: attention_config((6, None, None)))
    head2_config: object = field(default_factory=lambda: attention_config((None, None, None), RELU, SIGMOID))


def observability_unet(c: ObservabilityUnetConfig, seed: int = 5) -> ObservabilityUnetParams:
    kh, kw = c.conv_kernel
    _require(kh % 2 == 1 and kw % 2 == 1, "ObservabilityUnet: odd kernels keep the map size")
    _require(0 <= c.stage_count <= 3, "ObservabilityUnet: stage_count outside 0..3")
    _require(c.base_channels >= 1, "ObservabilityUnet: base_channels must be positive")
    bins = c.fft_size // 2 + 1
    _require(bins >> c.stage_count >= 1, "ObservabilityUnet: too many stages for the bins")
    _require(c.head1_outputs >= 3 and c.head2_outputs >= 7,
             "ObservabilityUnet: heads need at least 3 and 7 outputs")
    w = Weights(seed)
    ch = [c.base_channels]
    for _ in range(3):
        ch.append(min(2 * ch[-1], 8 * c.base_channels))

    def stage(cin: int, cout: int):
        return UnetEncoderStageParams(w.conv(cout, cin * kh * kw), w.batch_norm(cout),
                                      w.conv(cout, cout * kh * kw), w.batch_norm(cout))

    n = c.stage_count
    stages = [stage(1 if i == 0 else ch[i - 1], ch[i]) if i < n else None for i in range(3)]
    cn = ch[n]
    return ObservabilityUnetParams(
        c.fft_size, 0, c.base_channels, tuple(c.conv_kernel), n, c.head1_outputs, c.head2_outputs,
        c.head1_config, c.head2_config, n, stages, stage(1 if n == 0 else ch[n - 1], cn),
        w.linear(bins >> n, 1), w.attention_pool(cn, c.head1_config, c.head1_outputs),
        w.attention_pool(cn, c.head2_config, c.head2_outputs))


# The fixed TitaNet layout: (input channels, output channels, conv blocks, kernel, residual).
TITANET_BLOCKS = [(80, 1024, 1, 3, False), (1024, 1024, 3, 7, True), (1024, 1024, 3, 11, True),
                  (1024, 1024, 3, 15, True), (1024, 3072, 1, 1, False)]
TITANET_MELS = 80
TITANET_CHANNELS = 3072
TITANET_ATTENTION = 128
TITANET_EMBEDDING = 192
TITANET_REDUCTION = 8


@dataclass
class TitaNetLayout:
    """Block rows (input channels, output channels, conv blocks, kernel, residual), attention
    channels and embedding size. Model files always run with the fixed layout; the small one
    is for tests that build the network directly with the same layout."""

    blocks: Sequence[tuple] = tuple(TITANET_BLOCKS)
    attention: int = TITANET_ATTENTION
    embedding: int = TITANET_EMBEDDING

    @property
    def mels(self) -> int:
        return self.blocks[0][0]

    @property
    def channels(self) -> int:
        return self.blocks[-1][1]


TITANET_FULL = TitaNetLayout()
# The fixed layout's kernels and repeats with a few channels (reduction 8 still leaves 2).
TITANET_SMALL = TitaNetLayout(
    blocks=((8, 16, 1, 3, False), (16, 16, 3, 7, True), (16, 16, 3, 11, True),
            (16, 16, 3, 15, True), (16, 24, 1, 1, False)),
    attention=4, embedding=6)


class _SharedWeights(Weights):
    """Weights that view slices of two random pools placed once in the data region (the format
    lets tensor records overlap): one of normal values and one of positive values for the
    batch-norm variances."""

    def __init__(self, seed: int, data: q.DataRegion, size: int, positive_size: int) -> None:
        super().__init__(seed)
        self.pool = data.add(self.rng.standard_normal(size).astype(np.float32) * 0.03)
        self.positive = data.add(self.rng.uniform(0.5, 1.5, positive_size).astype(np.float32))

    @staticmethod
    def _slice(pool: q.TensorRecord, shape, offset: int = 0) -> q.TensorRecord:
        n = int(np.prod(shape))
        start = pool.start + 4 * offset
        if start + 4 * n > pool.end:
            raise ValueError(f"shared pool too small for {shape}")
        slots, strides = q.right_aligned(tuple(shape))
        return q.TensorRecord(start, start + 4 * n, len(shape), slots, strides)

    def normal(self, shape, scale: float):
        shape = (shape,) if isinstance(shape, int) else tuple(shape)
        return self._slice(self.pool, shape, int(self.rng.integers(0, 1024)) if
                           np.prod(shape) + 1024 <= (self.pool.end - self.pool.start) // 4 else 0)

    def batch_norm(self, channels: int):
        return BatchNorm2dParams(self.normal(channels, 0), self.normal(channels, 0),
                                 self.normal(channels, 0), self._slice(self.positive, (channels,)))


def titanet_memory_plan(frames: int, bins: int, layout: TitaNetLayout = TITANET_FULL) -> q.MemoryPlan:
    """A plan that holds one pass over `frames` frames, in bytes. The stack's largest moment is
    the attention input [3C, T] together with its column matrix, above the per-channel means and
    deviations (the spectrum work and a block's kept input with its column matrix are smaller).
    The heap's is a block's 1x1 convolution output and its normalisation over the depthwise
    output, 2 Cout + Cin values per frame. Each gets 64 bytes of alignment per live slot."""
    c = layout.channels
    stack = 4 * frames * max(2 * 3 * c, bins + layout.mels, 2 * max(b[0] for b in layout.blocks))
    stack += 4 * 4 * c + 64 * 64
    heap = 4 * frames * max(2 * b[1] + b[0] for b in layout.blocks) + 4 * 8 * c + 64 * 64
    return q.MemoryPlan(0, stack, heap)


def titanet(bins: int = 17, seed: int = 6, shared: Optional[q.DataRegion] = None,
            layout: TitaNetLayout = TITANET_FULL, unused_records: bool = False) -> TitaNetParams:
    """A TitaNet description of `layout` (the fixed one has about 22 million weights). With
    `shared` every weight views a slice of one random pool placed in that data region; otherwise
    all weights are distinct. `unused_records` stores a residual for the first block and a
    second conv block for the last one, neither of which the layout runs."""
    if shared is not None:
        c = layout.channels
        largest = max([b[1] * b[0] for b in layout.blocks] +
                      [b[1] * b[1] for b in layout.blocks if b[2] > 1] +
                      [3 * c * layout.attention, 2 * c * layout.embedding])
        w: Weights = _SharedWeights(seed, shared, largest + 1024, 2 * layout.channels)
    else:
        w = Weights(seed)
    mels = layout.mels
    fb = np.abs(w.normal((1, mels, bins), 1.0)) if shared is None else w.normal(
        (1, mels, bins), 1.0)
    blocks = []
    last = len(layout.blocks) - 1
    for i, (cin, cout, repeat, k, residual) in enumerate(layout.blocks):
        convs = []
        extra = 1 if unused_records and i == last else 0
        for s in range(3):
            cs = cin if s == 0 else cout
            convs.append(JasperConvBlockParams(w.conv(cs, k), w.conv(cout, cs), w.batch_norm(cout))
                         if s < repeat + extra else None)
        keep_residual = residual or (unused_records and i == 0)
        blocks.append(JasperBlockParams(
            repeat, convs, w.linear(cout, cout // TITANET_REDUCTION),
            w.linear(cout // TITANET_REDUCTION, cout),
            JasperResidualParams(w.conv(cout, cin), w.batch_norm(cout)) if keep_residual else None))
    C, A = layout.channels, layout.attention
    return TitaNetParams(
        fb, 5, blocks, w.conv(A, 3 * C), w.batch_norm(A), w.conv(C, A), w.batch_norm(2 * C),
        w.conv(layout.embedding, 2 * C))


# --- Decode-only records with distinct integers ----------------------------------------------


def distinct_integers(params, start: int = 3):
    """Gives every integer field of `params` (sizes, counts, pairs; not tags, booleans or
    variant indices) its own value, cycling through the 1-, 3-, 5- and 9-byte varint ranges,
    so a reader that swaps two fields or reads one in the wrong width cannot match. The
    result no longer fits a network: it is for decoding only."""
    counter = [start]
    bases = (0, 300, 70_000, 5_000_000_000)

    def next_value() -> int:
        i = counter[0]
        counter[0] += 1
        return bases[i % 4] + i

    def walk(kind, value):
        tag = kind[0]
        if tag == "u64":
            return next_value()
        if tag == "pair":
            return (next_value(), next_value())
        if tag == "record":
            for name, sub in kind[1].SCHEMA:
                setattr(value, name, walk(sub, getattr(value, name)))
            return value
        if tag == "opt":
            return None if value is None else walk(kind[1], value)
        if tag == "array":
            return [walk(kind[1], v) for v in value]
        return value

    return walk(record(type(params)), params)


# --- Corruptions -----------------------------------------------------------------------------


def _step(obj, part: str):
    if part.endswith("]"):
        name, index = part[:-1].split("[")
        return getattr(obj, name)[int(index)]
    return getattr(obj, part)


def edit(params, path: str, value: str) -> None:
    """Changes one field of a network record, for files the runner factory must refuse.

    `path` names the field from the payload record (dotted, with [i] for array slots).
    `value`: "none" drops an optional record or tensor; an integer sets a count, setting or
    variant index; "rows-1" or "cols+1" makes a weight tensor one row short or one column
    long (the last axis is the columns, the one before it the rows)."""
    *parents, last = path.split(".")
    obj = params
    for part in parents:
        obj = _step(obj, part)
    if last.endswith("]"):
        name, index = last[:-1].split("[")
        container, key = getattr(obj, name), int(index)
        get, put = (lambda: container[key]), (lambda v: container.__setitem__(key, v))
    else:
        get, put = (lambda: getattr(obj, last)), (lambda v: setattr(obj, last, v))
    if value == "none":
        put(None)
    elif value == "rows-1" and isinstance(get(), q.TensorRecord):
        # A placed (shared) tensor: the same values viewed with one row fewer.
        t = get()
        if t.rank < 2:
            raise ValueError(f"{path}: tensor of rank {t.rank} has no rows")
        shape = list(t.shape[4 - t.rank:])
        shape[-2] -= 1
        slots, strides = q.right_aligned(tuple(shape))
        put(q.TensorRecord(t.start, t.start + 4 * int(np.prod(shape)), t.rank, slots, strides))
    elif value in ("rows-1", "cols+1"):
        t = np.asarray(get(), dtype=np.float32)
        if t.ndim < 1 or (value == "rows-1" and t.ndim < 2):
            raise ValueError(f"{path}: tensor of rank {t.ndim} has no {value[:4]}")
        if value == "rows-1":
            put(np.ascontiguousarray(t[..., :-1, :]))
        else:
            put(np.concatenate([t, np.zeros(t.shape[:-1] + (1,), np.float32)], axis=-1))
    else:
        old = get()
        put(type(old)(int(value, 0)) if isinstance(old, (bool, int)) else int(value, 0))


# --- Presets ---------------------------------------------------------------------------------

# Framing of the tiny presets (17 bins) and of the realistic ones (481 bins).
STFT_TINY = q.StftConfig(16000, 32, 32, 0, 0, 16)
STFT_48K = q.StftConfig(48000, 960, 960, 0, 0, 480)
# Decision settings of the voice-activity presets: for this kind the sensitivity is a
# probability threshold (0 ... 1), so the writer's default (an energy sensitivity of 6) would
# make the files unusable by a detector.
VAD_SETTINGS = q.VadConfig(0.5, q.Duration(0, 0), q.Duration(0, 30_000_000))


# An analysis runs its network once over up to the maximum frames, so its column matrices are
# far taller than a per-frame network's.
ANALYSIS_PLAN = q.MemoryPlan(1 << 16, 1 << 18, 1 << 20)


def _model(identifier: str, params, metadata, data: Optional[q.DataRegion] = None,
           long_forms: bool = False,
           memory_plan: Optional[q.MemoryPlan] = None) -> tuple[q.Model, q.Header]:
    plan = memory_plan
    if plan is None:
        plan = ANALYSIS_PLAN if isinstance(metadata, q.Analysis) else q.MemoryPlan(1 << 16, 1 << 16, 1 << 20)
    return q.Model(identifier=identifier, memory_plan=plan,
                   network=Network(params), metadata=metadata,
                   data=data if data is not None else q.DataRegion(), long_forms=long_forms), q.Header()


def dfn_tiny_config(**overrides) -> DfnConfig:
    return dataclasses.replace(DfnConfig(), **overrides)


def dfn_tiny_full_config() -> DfnConfig:
    return dfn_tiny_config(separable=True, linear_groups=2, erb_decoder_gru_layers=2,
                           erb_output_activation=SIGMOID, df_output_activation=LINEAR,
                           vad=(3, (1, 3), 2), speaker_fusion=(6, 5))


def dfn_realistic_config() -> DfnConfig:
    return DfnConfig(fft_size=960, hop_size=480, erb_bands=32, df_bins=96, df_taps=5,
                     df_lookahead=2, input_lookahead=2, input_kernel=(3, 3), conv_kernel=(1, 3),
                     conv_channels=64, separable=True, gru_hidden_size=256, encoder_gru_layers=1,
                     erb_decoder_gru_layers=2, df_decoder_gru_layers=2, linear_groups=8,
                     vad=(16, (1, 3), 1))


def _dfn_tiny():
    c = dfn_tiny_config()
    return _model("dfn-tiny", dfn(c), q.Enhancement(STFT_TINY, c.df_lookahead))


def _dfn_tiny_full():
    c = dfn_tiny_full_config()
    return _model("dfn-tiny-full", dfn(c),
                  q.TseEnhancement(STFT_TINY, c.df_lookahead, 77))


def _dfn_tiny_speaker():
    # Conditioned on the 192-value embedding of the enrollment runner.
    c = dataclasses.replace(dfn_tiny_full_config(), speaker_fusion=(TITANET_EMBEDDING, 5))
    return _model("dfn-tiny-speaker", dfn(c), q.TseEnhancement(STFT_TINY, c.df_lookahead, 77))


def _dfn_tiny_long_forms():
    c = dfn_tiny_full_config()
    return _model("dfn-tiny-long-forms", dfn(c), q.TseEnhancement(STFT_TINY, c.df_lookahead, 77),
                  long_forms=True)


def _dfn_vad_tiny():
    c = dfn_tiny_config(vad=(3, (1, 3), 1))
    return _model("dfn-vad-tiny", dfn_vad(c), q.Vad(STFT_TINY, c.df_lookahead, VAD_SETTINGS))


def _dfn_vad_tiny_deep():
    # Every option of the VAD network at once: separable blocks, two groups, two GRU layers,
    # a causal conv kernel, a lookahead inside the window and four head blocks of even width.
    c = dfn_tiny_config(separable=True, linear_groups=2, encoder_gru_layers=2, input_lookahead=1,
                        conv_kernel=(2, 3), vad=(3, (1, 4), 4))
    return _model("dfn-vad-tiny-deep", dfn_vad(c), q.Vad(STFT_TINY, c.df_lookahead, VAD_SETTINGS))


def _dfn_realistic():
    c = dfn_realistic_config()
    c.vad = None
    return _model("dfn-48k", dfn(c), q.Enhancement(STFT_48K, 2))


def _dfn_realistic_speaker():
    # The realistic network with its VAD head and a conditioner on a 192-value embedding
    # (no hidden width: the conditioner's first layer keeps the embedding's width). The head's
    # convolution over the 256 features outgrows the small presets' stack.
    c = dataclasses.replace(dfn_realistic_config(), speaker_fusion=(192, None))
    return _model("dfn-48k-speaker", dfn(c), q.TseEnhancement(STFT_48K, 2, 77),
                  memory_plan=q.MemoryPlan(1 << 16, 1 << 18, 1 << 20))


def _dfn_vad_realistic():
    c = dfn_realistic_config()
    # The scaled history and window copies of 481 bins outgrow the small presets' stack.
    return _model("dfn-vad-48k", dfn_vad(c), q.Vad(STFT_48K, 2, VAD_SETTINGS),
                  memory_plan=q.MemoryPlan(1 << 16, 1 << 18, 1 << 20))


def _fast_enhancer_tiny():
    c = FastEnhancerConfig()
    return _model("fast-enhancer-tiny", fast_enhancer(c), q.Enhancement(STFT_TINY, c.lookahead))


def fast_enhancer_mid_config() -> FastEnhancerConfig:
    # Three of everything, a lookahead of two frames in the first two encoder layers, unequal
    # widths throughout and GELU convolutions.
    return FastEnhancerConfig(fft_size=128, conv_channels=8, input_kernel=5, freq_stride=4,
                              decoder_kernel=3, decoder_layers=3, encoder_kernel=3, lookahead=2,
                              encoder_layers=3, lookahead_layers=2, filter_taps=5,
                              rnn_former_blocks=3, rnn_channels=12, rnn_freq_bins=6,
                              freq_hidden=10, activation=GELU)


def fast_enhancer_48k_config() -> FastEnhancerConfig:
    # Full-band framing at a realistic width: 481 bins reduced to 120 by a stride of 4.
    return FastEnhancerConfig(fft_size=960, conv_channels=24, input_kernel=8, freq_stride=4,
                              decoder_kernel=3, decoder_layers=2, encoder_kernel=3, lookahead=1,
                              encoder_layers=3, lookahead_layers=1, filter_taps=3,
                              rnn_former_blocks=2, rnn_channels=32, rnn_freq_bins=32,
                              freq_hidden=64, activation=RELU)


STFT_MID = q.StftConfig(16000, 128, 128, 0, 0, 64)


def _fast_enhancer_mid():
    c = fast_enhancer_mid_config()
    return _model("fast-enhancer-mid", fast_enhancer(c), q.Enhancement(STFT_MID, c.lookahead))


def _fast_enhancer_no_lookahead_layers():
    # The encoder still sees la + 1 frames, but every layer is a single-frame convolution.
    c = FastEnhancerConfig(lookahead=2, lookahead_layers=0, filter_taps=4, activation=RELU)
    return _model("fast-enhancer-no-lookahead-layers", fast_enhancer(c),
                  q.Enhancement(STFT_TINY, c.lookahead))


def _fast_enhancer_48k():
    # The fixed-framing model kind: its 960-point framing is built in, not stored.
    c = fast_enhancer_48k_config()
    return _model("fast-enhancer-48k", fast_enhancer(c), q.FixedEnhancement(),
                  memory_plan=q.MemoryPlan(1 << 16, 1 << 19, 1 << 21))


def _analysis() -> q.Analysis:
    return q.Analysis(STFT_TINY, 64, 4, (0.5, 0.25, 0.25))


def _audio_insight_crnn_tiny():
    return _model("audio-insight-crnn-tiny", audio_insight_crnn(AudioInsightCrnnConfig()), _analysis())


def _observability_unet_tiny():
    return _model("observability-unet-tiny", observability_unet(ObservabilityUnetConfig()), _analysis())


def _observability_unet_bottleneck():
    c = ObservabilityUnetConfig(stage_count=0)
    return _model("observability-unet-bottleneck", observability_unet(c), _analysis())


TITANET_FRAMES = 32


# Five-second analysis windows at 48 kHz (500 frames of 481 bins), for the benchmarks.
def _analysis_48k() -> q.Analysis:
    return q.Analysis(STFT_48K, 500, 100, (0.5, 0.25, 0.25))


def _audio_insight_crnn_48k():
    c = AudioInsightCrnnConfig(bins=481, segment_length=100, segment_hop=50,
                               block_channels=(16, 32, 64), pool_sizes=((64, 50), (32, 25), (8, 12)),
                               gru_hidden_size=128,
                               head1_config=attention_config((64, None, None)),
                               head2_config=attention_config((64, None, None), RELU, SIGMOID))
    return _model("audio-insight-crnn-48k", audio_insight_crnn(c), _analysis_48k(),
                  memory_plan=q.MemoryPlan(1 << 20, 1 << 24, 1 << 25))


def _observability_unet_48k():
    c = ObservabilityUnetConfig(fft_size=960, base_channels=8, stage_count=3,
                                head1_config=attention_config((32, None, None)))
    return _model("observability-unet-48k", observability_unet(c), _analysis_48k(),
                  memory_plan=q.MemoryPlan(1 << 20, 96 << 20, 64 << 20))


def _enrollment() -> q.Enrollment:
    return q.Enrollment(STFT_TINY, TITANET_FRAMES, (192, 0, 0))


def _titanet_model(identifier: str, params, data: Optional[q.DataRegion] = None):
    model, header = _model(identifier, params, _enrollment(), data)
    model.memory_plan = titanet_memory_plan(TITANET_FRAMES, 17)
    return model, header


def _titanet_shared():
    data = q.DataRegion()
    return _titanet_model("titanet-shared", titanet(17, shared=data), data)


def _titanet_distinct():
    return _titanet_model("titanet-distinct", titanet(17))


def _titanet_16k():
    # Ten seconds of 16 kHz speech in 10 ms hops with 512-point frames (257 bins), for the
    # enrollment benchmark.
    frames, stft = 1000, q.StftConfig(16000, 512, 400, 0, 0, 160)
    data = q.DataRegion()
    model, header = _model("titanet-16k", titanet(257, shared=data),
                           q.Enrollment(stft, frames, (192, 0, 0)), data)
    model.memory_plan = titanet_memory_plan(frames, 257)
    return model, header


def _titanet_small():
    # Runs only with the small layout (tests build it directly); the factory refuses it.
    return _titanet_model("titanet-small", titanet(17, layout=TITANET_SMALL, unused_records=True))


NETWORK_PRESETS = {
    "dfn-tiny": _dfn_tiny,
    "dfn-tiny-full": _dfn_tiny_full,
    "dfn-tiny-long-forms": _dfn_tiny_long_forms,
    "dfn-tiny-speaker": _dfn_tiny_speaker,
    "dfn-vad-tiny": _dfn_vad_tiny,
    "dfn-vad-tiny-deep": _dfn_vad_tiny_deep,
    "dfn-48k": _dfn_realistic,
    "dfn-vad-48k": _dfn_vad_realistic,
    "dfn-48k-speaker": _dfn_realistic_speaker,
    "fast-enhancer-tiny": _fast_enhancer_tiny,
    "fast-enhancer-mid": _fast_enhancer_mid,
    "fast-enhancer-no-lookahead-layers": _fast_enhancer_no_lookahead_layers,
    "fast-enhancer-48k": _fast_enhancer_48k,
    "audio-insight-crnn-tiny": _audio_insight_crnn_tiny,
    "observability-unet-tiny": _observability_unet_tiny,
    "observability-unet-bottleneck": _observability_unet_bottleneck,
    "audio-insight-crnn-48k": _audio_insight_crnn_48k,
    "observability-unet-48k": _observability_unet_48k,
    "titanet-shared": _titanet_shared,
    "titanet-distinct": _titanet_distinct,
    "titanet-small": _titanet_small,
    "titanet-16k": _titanet_16k,
}


def _register_distinct() -> None:
    full = dfn_tiny_full_config()
    makers = {
        "dfn-distinct": lambda: (dfn(full), q.Enhancement(STFT_TINY, 2)),
        "dfn-vad-distinct": lambda: (dfn_vad(dfn_tiny_config(vad=(3, (1, 3), 2))),
                                     q.Vad(STFT_TINY, 2, VAD_SETTINGS)),
        "fast-enhancer-distinct": lambda: (fast_enhancer(FastEnhancerConfig()),
                                           q.Enhancement(STFT_TINY, 1)),
        "audio-insight-crnn-distinct": lambda: (audio_insight_crnn(AudioInsightCrnnConfig()), _analysis()),
        "observability-unet-distinct": lambda: (observability_unet(ObservabilityUnetConfig(stage_count=3)),
                                                _analysis()),
    }
    for name, make in makers.items():
        def preset(name=name, make=make):
            params, metadata = make()
            return _model(name, distinct_integers(params), metadata)
        NETWORK_PRESETS[name] = preset


_register_distinct()


def register_all(register) -> None:
    for name, make in NETWORK_PRESETS.items():
        register(name, make)


def write_manifest(path: str, model: q.Model, file: bytes) -> None:
    with open(path, "w") as f:
        json.dump(manifest(model, file), f)


# --- Fuzzing seeds ---------------------------------------------------------------------------

_SEED_PRESETS = ("dfn-tiny", "dfn-tiny-full", "dfn-vad-tiny", "fast-enhancer-tiny",
                 "audio-insight-crnn-tiny", "observability-unet-tiny",
                 "observability-unet-bottleneck", "titanet-shared", "dfn-distinct",
                 "fast-enhancer-distinct", "audio-insight-crnn-distinct")


def _collapse_tensors(kind: tuple, value):
    """A copy of `value` whose every tensor is one element at the start of the data region."""
    tag = kind[0]
    if tag == "tensor":
        return q.TensorRecord(0, 4, 1, [1, 1, 1, 1], [1, 1, 1, 1])
    if tag == "record":
        out = dataclasses.replace(value)
        for name, sub in kind[1].SCHEMA:
            setattr(out, name, _collapse_tensors(sub, getattr(value, name)))
        return out
    if tag == "opt":
        return None if value is None else _collapse_tensors(kind[1], value)
    if tag == "array":
        return [_collapse_tensors(kind[1], v) for v in value]
    return value


# Whole files of these presets stay within a few tens of kilobytes.
_SMALL_FILE_PRESETS = ("dfn-tiny", "dfn-tiny-full", "dfn-vad-tiny", "fast-enhancer-tiny",
                       "audio-insight-crnn-tiny", "observability-unet-tiny",
                       "observability-unet-bottleneck", "dfn-distinct", "dfn-vad-distinct",
                       "fast-enhancer-distinct", "audio-insight-crnn-distinct",
                       "observability-unet-distinct")


def small_file_presets() -> tuple[str, ...]:
    """Network presets whose whole files are small enough to seed the fuzzer with."""
    return _SMALL_FILE_PRESETS


def compact_sections() -> dict[str, bytes]:
    """Metadata sections of the small network presets with every tensor record reduced to one
    element at offset 0, so each is a few kilobytes and decodes over any data region of at
    least 4 bytes: seeds for fuzzing the description decoders."""
    out = {}
    for name in _SEED_PRESETS:
        model, _ = NETWORK_PRESETS[name]()
        params = model.network.params
        model.network = Network(_collapse_tensors(record(type(params)), params))
        model.data = q.DataRegion()
        out[name] = model.metadata_section()[0]
    return out
