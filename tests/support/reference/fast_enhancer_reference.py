"""Double-precision NumPy reference of the FastEnhancer network and its enhancement runner.

Written from the network's description, independently of the C++ code: the frame history
(oldest frame first), the encoder over the newest la + 1 frames (centred frequency padding,
causal time padding with the layer's lookahead after the input, frequency stride, batch
normalisation, activation), skip tensors cut to their first frame, the RnnFormer (frequency
linear layers, 1x1 convolutions, blocks of a GRU along time per frequency row with kept state
and a frequency MLP, residual sums), the decoder joining the skip tensors deepest first, the
output convolution with its pixel shuffle, the deep filter over the history and the zero last
bin.

The weights are those of the test model writer's presets (the same builders, the same seeds,
the same field edits), so the C++ side loads the very file this reference describes.

Usage: fast_enhancer_reference.py OUTDIR
Writes manifest.txt, one case per line (name, preset, edits, sizes), and per case the input
frames (f32, [N, F, 2] interleaved) and the enhanced frames (f64, [N, F, 2] interleaved).
"""

import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("QOR_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import qormodel_networks as qn  # noqa: E402

OUT = sys.argv[1]
MANIFEST = []
FIXED_FFT = 960  # the built-in framing of the fixed-framing model kind


def f64(t):
    return np.asarray(t, dtype=np.float64)


_erf = np.vectorize(math.erf)


def activate(y, kind):
    if kind is None or kind == qn.LINEAR:
        return y
    if kind == qn.RELU:
        return np.maximum(y, 0.0)
    if kind == qn.GELU:
        return 0.5 * y * (1.0 + _erf(y / math.sqrt(2.0)))
    if kind == qn.SIGMOID:
        return 1.0 / (1.0 + np.exp(-y))
    if kind == qn.SILU:
        return y / (1.0 + np.exp(-y))
    if kind == qn.TANH:
        return np.tanh(y)
    raise ValueError(f"activation {kind}")


def convolve(x, weight, bias, kernel, cout, stride, lookahead):
    """x [Cin, T, F] -> [Cout, T', F']: frequency padded (kf - 1) // 2 before and the rest
    after, time padded kt - 1 - lookahead before and lookahead after, frequency stride."""
    kt, kf = kernel
    cin = x.shape[0]
    left = (kf - 1) // 2
    xp = np.pad(x, ((0, 0), (kt - 1 - lookahead, lookahead), (left, kf - 1 - left)))
    w = f64(weight).reshape(cout, cin, kt, kf)
    t_out = xp.shape[1] - kt + 1
    f_out = (xp.shape[2] - kf) // stride + 1
    y = np.zeros((cout, t_out, f_out))
    for i in range(kt):
        for j in range(kf):
            patch = xp[:, i:i + t_out, j:j + stride * (f_out - 1) + 1:stride]
            y += np.einsum("oc,ctf->otf", w[:, :, i, j], patch)
    if bias is not None:
        y += f64(bias)[:, None, None]
    return y


def conv_block(x, p, kernel, cout, stride, lookahead, act):
    """Convolution, batch normalisation (eps 1e-5), activation."""
    y = convolve(x, p.conv.weight, p.conv.bias, kernel, cout, stride, lookahead)
    n = p.norm
    scale = f64(n.weight) / np.sqrt(f64(n.running_var) + 1e-5)
    y = (y - f64(n.running_mean)[:, None, None]) * scale[:, None, None] + f64(n.bias)[:, None, None]
    return activate(y, act)


def linear(x, p):
    y = x @ f64(p.weight)
    return y + f64(p.bias) if p.bias is not None else y


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def gru_step(x, h, layer):
    """Rows of x [B, D] and h [B, D]; gates r, z, n along the 3D axis."""
    d = h.shape[1]
    gx = x @ f64(layer.weight_ih) + f64(layer.bias_ih)
    gh = h @ f64(layer.weight_hh) + f64(layer.bias_hh)
    r = sigmoid(gx[:, :d] + gh[:, :d])
    z = sigmoid(gx[:, d:2 * d] + gh[:, d:2 * d])
    n = np.tanh(gx[:, 2 * d:] + r * gh[:, 2 * d:])
    return (1.0 - z) * n + z * h


class Reference:
    def __init__(self, p, bins):
        self.p = p
        self.F = bins
        self.T = p.filter_taps
        self.history = np.zeros((2, bins, self.T))
        self.blocks = min(p.rnn_former_blocks, 8)
        self.states = [np.zeros((p.rnn_freq_bins, p.rnn_channels)) for _ in range(self.blocks)]

    def encoder(self, window):
        p, C, act = self.p, self.p.conv_channels, self.p.activation
        skips = [conv_block(window, p.encoder.input_conv, (1, p.input_kernel), C,
                            p.freq_stride, 0, act)]
        for i in range(p.encoder_layers):
            la = p.lookahead if i < p.lookahead_layers else 0
            skips.append(conv_block(skips[i], p.encoder.layers[i], (la + 1, p.encoder_kernel),
                                    C, 1, la, act))
        return [s[:, :1, :] for s in skips]  # [C, 1, F'] each: the oldest window frame

    def rnn_former(self, x):
        p, r = self.p, self.p.rnn_former
        C, D = p.conv_channels, p.rnn_channels
        a = linear(x[:, 0, :], r.freq_in)                                        # [C, H]
        a = conv_block(a[:, None, :], r.rnn_in_conv, (1, 1), D, 1, 0, None)      # [D, 1, H]
        e = a[:, 0, :].T                                                         # [H, D]
        for i in range(self.blocks):
            b = r.blocks[i]
            self.states[i] = gru_step(e, self.states[i], b.gru.layers[0])
            y = linear(self.states[i], b.gru_proj) + e
            mlp = linear(np.maximum(linear(y.T, b.freq_fc1), 0.0), b.freq_fc2).T  # [H, D]
            e = linear(mlp, b.out_proj) + y
        o = conv_block(e.T[:, None, :], r.rnn_out_conv, (1, 1), C, 1, 0, None)  # [C, 1, H]
        return linear(o[:, 0, :], r.freq_out)[:, None, :] + x                   # [C, 1, F']

    def decoder(self, x, skips):
        p, d, C, act = self.p, self.p.decoder, self.p.conv_channels, self.p.activation
        deepest = len(skips) - 1
        for i in range(p.decoder_layers):
            x = np.concatenate([x, skips[deepest - i]], axis=0)
            x = conv_block(x, d.layers[i].skip_conv, (1, 1), C, 1, 0, act)
            x = conv_block(x, d.layers[i].conv, (1, p.decoder_kernel), C, 1, 0, act)
        x = np.concatenate([x, skips[deepest - p.decoder_layers]], axis=0)
        x = conv_block(x, d.final_skip_conv, (1, 1), C, 1, 0, act)
        S, T = p.freq_stride, self.T
        y = convolve(x, d.output_conv.conv.weight, d.output_conv.conv.bias,
                     (1, p.input_kernel), 2 * T * S, 1, 0)                       # [2TS, 1, F']
        fp = y.shape[2]
        shuffled = np.zeros((2 * T, 1, fp * S))
        for k in range(S):
            shuffled[:, :, k::S] = y[k * 2 * T:(k + 1) * 2 * T]
        return shuffled.reshape(2, T, fp * S).transpose(0, 2, 1)                # [2, F-1, T]

    def frame(self, frame):
        self.history[:, :, :-1] = self.history[:, :, 1:]
        self.history[0, :, -1] = frame.real
        self.history[1, :, -1] = frame.imag
        la, F = self.p.lookahead, self.F
        spec = self.history[:, :F - 1, :]                                        # [2, F-1, T]
        window = spec.transpose(0, 2, 1)[:, -(la + 1):, :]                       # [2, la+1, F-1]
        skips = self.encoder(window)
        x = self.rnn_former(skips[-1])
        c = self.decoder(x, skips)
        out = np.zeros((2, F))
        out[0, :F - 1] = (c[0] * spec[0] - c[1] * spec[1]).sum(axis=1)
        out[1, :F - 1] = (c[1] * spec[0] + c[0] * spec[1]).sum(axis=1)
        return out


def frames_for(rng, count, bins, amplitude):
    re = rng.standard_normal((count, bins)) * amplitude
    im = rng.standard_normal((count, bins)) * amplitude
    re[count // 3] *= 1e-3  # a quiet frame and a silent one
    im[count // 3] *= 1e-3
    re[count // 2] = 0.0
    im[count // 2] = 0.0
    return (re + 1j * im).astype(np.complex64)


def case(name, preset, edits, count, seed, amplitude):
    model, _ = qn.NETWORK_PRESETS[preset]()
    params = model.network.params
    for edit in edits:
        path, value = edit.split("=", 1)
        qn.edit(params, path, value)
    stft = getattr(model.metadata, "stft", None)
    bins = (stft.fft_size if stft is not None else FIXED_FFT) // 2 + 1
    ref = Reference(params, bins)
    frames = frames_for(np.random.default_rng(seed), count, bins, amplitude)
    out = np.stack([ref.frame(frames[n].astype(np.complex128)).T for n in range(count)])
    interleaved = np.stack([frames.real, frames.imag], axis=-1).astype(np.float32)
    MANIFEST.append(f"name={name} preset={preset} edits={','.join(edits) or '-'} "
                    f"frames={count} bins={bins}")
    interleaved.ravel().tofile(os.path.join(OUT, f"{name}.frames.f32"))
    out.astype(np.float64).ravel().tofile(os.path.join(OUT, f"{name}.enhanced.bin"))


def main():
    os.makedirs(OUT, exist_ok=True)
    case("tiny", "fast-enhancer-tiny", [], 60, 21, 1.0)
    case("mid", "fast-enhancer-mid", [], 64, 22, 2.0)
    case("no_encoder", "fast-enhancer-mid", ["encoder_layers=0", "decoder_layers=0"], 52, 23, 1.0)
    case("short_decoder", "fast-enhancer-mid", ["decoder_layers=1"], 52, 24, 1.0)
    case("no_blocks", "fast-enhancer-mid", ["rnn_former_blocks=0"], 52, 25, 1.0)
    case("no_lookahead_layers", "fast-enhancer-no-lookahead-layers", [], 52, 26, 1.0)
    case("fixed_48k", "fast-enhancer-48k", [], 50, 27, 10.0)
    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(MANIFEST) + "\n")


main()
