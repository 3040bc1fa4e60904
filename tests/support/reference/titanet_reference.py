"""Double-precision reference of the speaker-embedding network, written from its description:
log-mel features normalised per feature, five Jasper blocks (separable convolution blocks with
ReLU between them, squeeze-excite gate, optional 1x1 residual, final ReLU), attentive statistics
pooling, batch normalisation, 1x1 convolution and length normalisation.

Usage: titanet_reference.py <preset> <small|full> <output dir> <frames> [<frames> ...]

The weights are those of the writer preset (built again from its seed). For every frame count
T the script writes, into the output dir:
  utterance_T.f32    the input spectrum as interleaved (real, imaginary) f32, T frames of F
                     bins followed by 7 bins of a partial frame
  embedding_T.f64    the embedding of the T whole frames
With "blocks" as an extra first frame argument it also writes, for the first T given,
block_i_in.f32 and block_i_out.f64: the input of block i (the previous block's reference
output rounded to f32, the features for block 0) and the block's output from that input, and
pool_in.f32 and pool_out.f64: random encoder frames of 3 time steps and their pooled means and
deviations.
"""

from __future__ import annotations

import os
import sys

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import qormodel_networks as n  # noqa: E402

BLOCK_EPS = 1e-3
HEAD_EPS = 1e-5
VAR_FLOOR = 1e-10
PARTIAL_BINS = 7


POOL_FRAMES = 3


def f64(t):
    return None if t is None else np.asarray(t, dtype=np.float64)


def batch_norm(x, p, eps):
    scale = f64(p.weight) / np.sqrt(f64(p.running_var) + eps)
    return (x - f64(p.running_mean)[:, None]) * scale[:, None] + f64(p.bias)[:, None]


def pointwise(x, p):
    y = f64(p.weight) @ x
    return y if p.bias is None else y + f64(p.bias)[:, None]


def depthwise(x, p, k, d):
    w = f64(p.weight)  # [C, k]
    pad = d * (k - 1) // 2
    c, t = x.shape
    xp = np.zeros((c, t + 2 * pad))
    xp[:, pad:pad + t] = x
    y = np.zeros((c, t))
    for j in range(k):
        y += w[:, j:j + 1] * xp[:, j * d:j * d + t]
    return y if p.bias is None else y + f64(p.bias)[:, None]


def relu(x):
    return np.maximum(x, 0.0)


def jasper_block(x, params, row):
    cin, cout, repeat, k, residual = row
    y = x
    for s in range(repeat):
        if s > 0:
            y = relu(y)
        cb = params.conv_blocks[s]
        y = batch_norm(pointwise(depthwise(y, cb.depthwise, k, 1), cb.pointwise), cb.norm, BLOCK_EPS)
    m = y.mean(axis=1)
    h = relu(m @ f64(params.fc1.weight) + f64(params.fc1.bias))
    g = 1.0 / (1.0 + np.exp(-(h @ f64(params.fc2.weight) + f64(params.fc2.bias))))
    z = y * g[:, None]
    if residual:
        r = params.residual
        z = z + batch_norm(pointwise(x, r.conv), r.norm, BLOCK_EPS)
    return relu(z)


def features(spec, fb, frames):
    """spec: complex [T, F]."""
    power = (np.abs(spec) ** 2).T  # [F, T]
    mel = f64(fb)[0] @ power
    v = np.log(mel + 2.0 ** -24)
    if frames == 1:
        return np.zeros_like(v)
    mean = v.mean(axis=1, keepdims=True)
    std = v.std(axis=1, ddof=1, keepdims=True)
    return (v - mean) / (std + 1e-5)


def pooled(e, p):
    """The attentive statistics pooling alone: the weighted means, then the weighted deviations."""
    t = e.shape[1]
    mean = e.mean(axis=1)
    std = np.sqrt(np.maximum(((e - mean[:, None]) ** 2).mean(axis=1), VAR_FLOOR))
    joined = np.concatenate([e, np.repeat(mean[:, None], t, 1), np.repeat(std[:, None], t, 1)])
    a = np.tanh(batch_norm(relu(pointwise(joined, p.tdnn_conv)), p.attention_norm, HEAD_EPS))
    logits = pointwise(a, p.attention_conv)
    w = np.exp(logits - logits.max(axis=1, keepdims=True))
    w /= w.sum(axis=1, keepdims=True)
    mu = (e * w).sum(axis=1)
    q = (w * (e - mu[:, None]) ** 2).sum(axis=1)
    return np.concatenate([mu, np.sqrt(np.maximum(q, VAR_FLOOR))])


def head(e, p):
    y = pointwise(batch_norm(pooled(e, p)[:, None], p.final_norm, HEAD_EPS), p.final_conv)[:, 0]
    norm = np.sqrt((y ** 2).sum())
    return y / norm if norm > 0 else y


def main() -> None:
    preset, layout_name, out = sys.argv[1], sys.argv[2], sys.argv[3]
    rest = sys.argv[4:]
    want_blocks = bool(rest) and rest[0] == "blocks"
    frame_counts = [int(v) for v in (rest[1:] if want_blocks else rest)]
    layout = n.TITANET_SMALL if layout_name == "small" else n.TITANET_FULL
    model, _ = n.NETWORK_PRESETS[preset]()
    params = model.network.params
    bins = np.asarray(params.filterbank).shape[2]
    rng = np.random.default_rng(2024)
    for i, frames in enumerate(frame_counts):
        total = frames * bins + PARTIAL_BINS
        spec = (rng.standard_normal(total) + 1j * rng.standard_normal(total)).astype(np.complex64)
        inter = np.empty(2 * total, np.float32)
        inter[0::2], inter[1::2] = spec.real, spec.imag
        inter.tofile(os.path.join(out, f"utterance_{frames}.f32"))
        whole = spec[:frames * bins].astype(np.complex128).reshape(frames, bins)
        x = features(whole, params.filterbank, frames)
        for b, row in enumerate(layout.blocks):
            x_in = x.astype(np.float32).astype(np.float64) if want_blocks and i == 0 else x
            x = jasper_block(x_in, params.blocks[b], row)
            if want_blocks and i == 0:
                x_in.astype(np.float32).tofile(os.path.join(out, f"block_{b}_in.f32"))
                x.tofile(os.path.join(out, f"block_{b}_out.f64"))
        head(x, params).tofile(os.path.join(out, f"embedding_{frames}.f64"))
    if want_blocks:
        # Unit-scale frames straight into the pooling, three of them: the plain deviation's
        # divisor (T, not T - 1) changes these weights by far more than rounding does, while
        # the encoder's own outputs leave the pooling nearly blind to it.
        e = rng.standard_normal((layout.channels, POOL_FRAMES)).astype(np.float32)
        e.tofile(os.path.join(out, "pool_in.f32"))
        pooled(e.astype(np.float64), params).tofile(os.path.join(out, "pool_out.f64"))


if __name__ == "__main__":
    main()
