"""Reference outputs of the two analysis networks, in double precision, written from the
networks' descriptions alone: magnitudes of the buffered spectrogram, the segment CNN and GRU
of AudioInsightCrnn, the encoder stages and frequency projection of ObservabilityUnet, and the
attention-pool heads. Each case writes the model file, the input bins and the ten values.

Usage: analysis_reference.py <output dir>. Writes manifest.txt, one case per line
(name=... count=...), and <name>.model.bin, <name>.input.f32 (interleaved re, im),
<name>.expected.f64.
"""

import dataclasses
import sys
from pathlib import Path

import numpy as np
from scipy.special import erf

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests"))
from support import qormodel as q  # noqa: E402
from support import qormodel_networks as n  # noqa: E402


def f64(t):
    return None if t is None else np.asarray(t, dtype=np.float64)


def activation(kind, x):
    if kind == 0:
        return np.maximum(x, 0.0)
    if kind == 1:
        return np.where(x > 0, x, 0.01 * x)
    if kind == 2:
        return 0.5 * x * (1.0 + erf(x / np.sqrt(2.0)))
    if kind == 3:
        return 1.0 / (1.0 + np.exp(-x))
    if kind == 4:
        return x / (1.0 + np.exp(-x))
    if kind == 5:
        return np.tanh(x)
    return x


def linear(p, x):
    y = x @ f64(p.weight)
    return y if p.bias is None else y + f64(p.bias)


def conv2d(p, x, kernel, padding):
    """x [C, H, W]; weight [O, C kh kw], tap (c, ky, kx) at column (c kh + ky) kw + kx."""
    kh, kw = kernel
    ph, pw = padding
    c, h, w = x.shape
    weight = f64(p.weight).reshape(-1, c, kh, kw)
    xp = np.pad(x, ((0, 0), (ph, ph), (pw, pw)))
    oh, ow = h + 2 * ph - kh + 1, w + 2 * pw - kw + 1
    out = np.zeros((weight.shape[0], oh, ow))
    for ky in range(kh):
        for kx in range(kw):
            out += np.einsum("oc,chw->ohw", weight[:, :, ky, kx], xp[:, ky:ky + oh, kx:kx + ow])
    if p.bias is not None:
        out += f64(p.bias)[:, None, None]
    return out


def batch_norm(p, x):
    scale = f64(p.weight) / np.sqrt(f64(p.running_var) + 1e-5)
    return (x - f64(p.running_mean)[:, None, None]) * scale[:, None, None] + f64(p.bias)[:, None, None]


def adaptive_max_pool(x, size):
    c, h, w = x.shape
    oh, ow = size
    out = np.empty((c, oh, ow))
    for i in range(oh):
        r0, r1 = (i * h) // oh, -((-(i + 1) * h) // oh)
        for j in range(ow):
            c0, c1 = (j * w) // ow, -((-(j + 1) * w) // ow)
            out[:, i, j] = x[:, r0:r1, c0:c1].max(axis=(1, 2))
    return out


def max_pool_2x2(x):
    c, h, w = x.shape
    h2, w2 = h // 2, w // 2
    return x[:, :2 * h2, :2 * w2].reshape(c, h2, 2, w2, 2).max(axis=(2, 4))


def gru(p, layers, hidden, seq):
    x = seq
    for l in range(layers):
        layer = p.layers[l]
        wih, whh, bih, bhh = f64(layer.weight_ih), f64(layer.weight_hh), f64(layer.bias_ih), f64(layer.bias_hh)
        h = np.zeros(hidden)
        out = []
        for t in range(x.shape[0]):
            gx = x[t] @ wih + bih
            gh = h @ whh + bhh
            r = 1.0 / (1.0 + np.exp(-(gx[:hidden] + gh[:hidden])))
            z = 1.0 / (1.0 + np.exp(-(gx[hidden:2 * hidden] + gh[hidden:2 * hidden])))
            cand = np.tanh(gx[2 * hidden:] + r * gh[2 * hidden:])
            h = (1.0 - z) * cand + z * h
            out.append(h)
        x = np.array(out).reshape(len(out), hidden)
    return x


def attention_pool(config, p, x):
    """x [T, d] -> n_out scores."""
    d = x.shape[1]
    mean = x.mean(axis=1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True)
    normed = (x - mean) / np.sqrt(var + 1e-5)
    if p.norm_weight is not None:
        normed = normed * f64(p.norm_weight)
    if p.norm_bias is not None:
        normed = normed + f64(p.norm_bias)
    if x.shape[0] == 0:
        pooled = np.zeros(d)
    else:
        scores = linear(p.attention, normed)[:, 0] / config.temperature
        e = np.exp(scores - scores.max())
        pooled = (e / e.sum()) @ normed
    v = pooled
    for k, size in enumerate(config.hidden_sizes):
        if size is None:
            break
        v = activation(config.hidden_activation, linear(p.hidden[k], v))
    return activation(config.output_activation, linear(p.output, v))


def crnn_forward(p, mags):
    frames, bins = mags.shape
    L, hop = p.segment_length, p.segment_hop
    segments = 1 if frames <= L else -(-(frames - L) // hop) + 1
    kh, kw = p.conv_kernel
    pools = p.pool_sizes
    vectors = []
    for s in range(segments):
        seg = np.zeros((1, bins, L))
        part = mags[s * hop:s * hop + L]
        seg[0, :, :part.shape[0]] = part.T

        def block(i, x, kernel=(kh, kw), padding=(kh // 2, kw // 2)):
            cb = p.conv_blocks[i]
            return np.maximum(batch_norm(cb.norm, conv2d(cb.conv, x, kernel, padding)), 0.0)

        x = adaptive_max_pool(block(0, seg), pools[0])
        x = adaptive_max_pool(block(1, x), pools[1])
        x = block(2, x)
        x = adaptive_max_pool(block(3, x), pools[2])
        x = block(4, x)
        x = block(5, x, (kh, pools[2][1]), (kh // 2, 0))
        vectors.append(x.reshape(-1))
    out = gru(p.gru, p.gru_layers, p.gru_hidden_size, np.array(vectors))
    return (attention_pool(p.head1_config, p.head1, out),
            attention_pool(p.head2_config, p.head2, out))


def unet_block(stage, x, kernel):
    kh, kw = kernel
    for conv, bn in ((stage.conv1, stage.bn1), (stage.conv2, stage.bn2)):
        x = batch_norm(bn, conv2d(conv, x, kernel, (kh // 2, kw // 2)))
        x = np.where(x > 0, x, 0.01 * x)
    return x


def unet_forward(p, mags):
    kernel = tuple(p.conv_kernel)
    x = mags[None, :, :]  # [1, time, frequency]
    channels = [p.base_channels]
    for _ in range(3):
        channels.append(min(2 * channels[-1], 8 * p.base_channels))
    for i in range(p.stage_count):
        if x.shape[1] == 0:
            break
        x = max_pool_2x2(unet_block(p.stages[i], x, kernel))
    cn = channels[p.stage_count]
    if x.shape[1] == 0:
        seq = np.zeros((0, cn))  # a time axis with nothing left: the heads pool nothing
    else:
        y = unet_block(p.bottleneck, x, kernel)
        seq = linear(p.freq_proj, y)[:, :, 0].T  # [time, channels]
    return (attention_pool(p.head1_config, p.head1, seq),
            attention_pool(p.head2_config, p.head2, seq))


BINS = 17


def crnn_hop_zero():
    params = n.audio_insight_crnn(n.AudioInsightCrnnConfig(segment_length=64), seed=15)
    return dataclasses.replace(params, segment_hop=0)


def cases():
    crnn = n.AudioInsightCrnnConfig
    unet = n.ObservabilityUnetConfig
    yield "crnn_many_segments", n.audio_insight_crnn(crnn()), 30 * BINS
    yield "crnn_fewer_than_l", n.audio_insight_crnn(crnn()), 5 * BINS
    yield "crnn_exactly_l", n.audio_insight_crnn(crnn()), 8 * BINS
    yield "crnn_partial_frame", n.audio_insight_crnn(crnn()), 21 * BINS + 9
    yield "crnn_fewer_than_f", n.audio_insight_crnn(crnn()), 10
    yield "crnn_l_plus_one_hop_l", n.audio_insight_crnn(crnn(segment_hop=8)), 9 * BINS
    # A hop of 0 is never divided by when no input exceeds one segment: the segment holds all
    # of the model's 64 frames.
    yield "crnn_hop_zero_one_segment", crnn_hop_zero(), 64 * BINS
    yield "crnn_max_frames", n.audio_insight_crnn(crnn(gru_layers=3), seed=11), 64 * BINS
    yield "crnn_wide_heads", n.audio_insight_crnn(crnn(head1_outputs=5, head2_outputs=9), seed=12), 20 * BINS
    yield "unet_even_frames", n.observability_unet(unet()), 32 * BINS
    yield "unet_odd_frames", n.observability_unet(unet()), 31 * BINS
    yield "unet_no_stages", n.observability_unet(unet(stage_count=0)), 13 * BINS
    yield "unet_three_stages", n.observability_unet(unet(stage_count=3), seed=13), 29 * BINS + 3
    yield "unet_frames_below_2n", n.observability_unet(unet(stage_count=3), seed=13), 5 * BINS
    yield "unet_time_vanishes_late", n.observability_unet(unet()), 3 * BINS
    yield "unet_fewer_than_f", n.observability_unet(unet()), 10
    yield "unet_wide_heads", n.observability_unet(unet(head1_outputs=4, head2_outputs=8), seed=14), 17 * BINS


def main(out_dir: str) -> None:
    out = Path(out_dir)
    rng = np.random.default_rng(2024)
    lines = []
    for name, params, count in cases():
        bins = rng.standard_normal((count, 2)).astype(np.float32)
        frames = count // BINS
        pairs = bins[:frames * BINS].astype(np.float64)
        mags = np.sqrt(pairs[:, 0] ** 2 + pairs[:, 1] ** 2).reshape(frames, BINS)
        forward = crnn_forward if isinstance(params, n.AudioInsightCrnnParams) else unet_forward
        y1, y2 = forward(params, mags)
        expected = np.concatenate([y1[:3], y2[:7]])
        model = q.Model(identifier=name, memory_plan=n.ANALYSIS_PLAN,
                        network=n.Network(params),
                        metadata=q.Analysis(n.STFT_TINY, 64, 4, (0.5, 0.25, 0.25)))
        (out / f"{name}.model.bin").write_bytes(q.build(model))
        (out / f"{name}.input.f32").write_bytes(bins.astype("<f4").tobytes())
        (out / f"{name}.expected.f64").write_bytes(expected.astype("<f8").tobytes())
        lines.append(f"name={name} count={count}")
    (out / "manifest.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
