"""Double-precision NumPy reference of the voice-activity network and its runner.

Written from the network's description, independently of the C++ code: the frame history
(oldest frame first), the input scaling, the window, the ERB and low-bin features, the encoder
(convolution blocks with causal time and centred frequency padding, separable split by the gcd
of the channel counts, batch normalisation, ReLU; the grouped DF embedding; the squeezed GRU
with its kept state) and the VAD head.

The weights are those of the test model writer's presets (the same builders, the same seeds,
the same field edits), so the C++ side loads the very file this reference describes.

Usage: dfn_vad_reference.py OUTDIR (the enhancement network's reference imports the layers and
the encoder from here)
Writes manifest.txt, one case per line (name, preset, edits, sizes), and per case the input
frames (f32, [N, F, 2] interleaved), the probabilities (f64, [N]) and, for the encoder cases,
its f32 inputs and f64 outputs per frame.
"""

import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("QOR_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import qormodel_networks as qn  # noqa: E402

OUT = None  # set by main
MANIFEST = []


def write(name, fields, arrays):
    MANIFEST.append(" ".join([f"name={name}"] + [f"{k}={v}" for k, v in fields.items()]))
    for what, a in arrays.items():
        a = np.asarray(a)
        suffix = {np.float32: "f32", np.float64: "bin"}[a.dtype.type]
        a.ravel().tofile(os.path.join(OUT, f"{name}.{what}.{suffix}"))


def f64(t):
    return np.asarray(t, dtype=np.float64)


# --- Layers ----------------------------------------------------------------------------------


def conv_block(x, p, kernel, cin, cout, freq_stride, time_padding, lookahead, separable,
               activation=None):
    """x [Cin, T, F] -> [Cout, T', F']: padding, (grouped) convolution, pointwise when
    separable with a kernel other than 1x1, batch norm (eps 1e-5), then `activation` (a
    function of the array; ReLU when not given)."""
    kt, kf = kernel
    total = kf - 1
    left, right = total // 2, total - total // 2
    before, after = (kt - 1 - lookahead, lookahead) if time_padding else (0, 0)
    xp = np.pad(x, ((0, 0), (before, after), (left, right)))
    groups = math.gcd(cin, cout) if separable else 1
    w = f64(p.conv.weight).reshape(cout, cin // groups, kt, kf)
    _, tp, fp = xp.shape
    t_out = tp - kt + 1
    f_out = (fp - kf) // freq_stride + 1
    y = np.zeros((cout, t_out, f_out))
    per_out = cout // groups
    for o in range(cout):
        g = o // per_out
        for ci in range(cin // groups):
            src = xp[g * (cin // groups) + ci]
            for i in range(kt):
                for j in range(kf):
                    cols = np.arange(f_out) * freq_stride + j
                    y[o] += w[o, ci, i, j] * src[i:i + t_out][:, cols]
        if p.conv.bias is not None:
            y[o] += f64(p.conv.bias)[o]
    if groups != 1 and (kt, kf) != (1, 1):
        y = np.einsum("oc,ctf->otf", f64(p.pointwise.weight), y)
        if p.pointwise.bias is not None:
            y += f64(p.pointwise.bias)[:, None, None]
    n = p.norm
    scale = f64(n.weight) / np.sqrt(f64(n.running_var) + 1e-5)
    y = (y - f64(n.running_mean)[:, None, None]) * scale[:, None, None] + f64(n.bias)[:, None, None]
    return np.maximum(y, 0.0) if activation is None else activation(y)


def grouped_linear(x, p, n_in, n_out, groups):
    """x [N, >= in] -> [N, groups * (out / groups)]: group g maps its slice of the inputs."""
    ip, op = n_in // groups, n_out // groups
    out = np.zeros((x.shape[0], groups * op))
    for g in range(groups):
        layer = p.groups[g]
        y = x[:, g * ip:(g + 1) * ip] @ f64(layer.weight)
        if layer.bias is not None:
            y = y + f64(layer.bias)
        out[:, g * op:(g + 1) * op] = y
    return out


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def gru_step(x, h, layer, hidden):
    """One step, gates r, z, n in that order along the 3H axis."""
    gx = x @ f64(layer.weight_ih) + f64(layer.bias_ih)
    gh = h @ f64(layer.weight_hh) + f64(layer.bias_hh)
    H = hidden
    r = sigmoid(gx[:H] + gh[:H])
    z = sigmoid(gx[H:2 * H] + gh[H:2 * H])
    n = np.tanh(gx[2 * H:] + r * gh[2 * H:])
    return (1.0 - z) * n + z * h


# --- The network -----------------------------------------------------------------------------


class Reference:
    def __init__(self, params, bins):
        self.p = params
        self.F = bins
        p = params
        self.T = p.df_taps
        self.window_end = p.df_taps - p.df_lookahead + p.input_lookahead
        self.kt0 = p.input_kernel[0]
        self.scale = 2.0 * p.hop_size / float(p.fft_size * p.fft_size)
        self.C = p.conv_channels
        self.M = p.erb_bands * self.C // 4
        self.D = p.df_bins * self.C // 2
        self.H = p.gru_hidden_size
        self.history = np.zeros((2, bins, self.T))
        self.state = np.zeros((p.encoder_gru_layers, self.H))

    def features(self, frame):
        """Pushes one frame [F] complex and returns the encoder inputs (f64)."""
        self.history[:, :, :-1] = self.history[:, :, 1:]
        self.history[0, :, -1] = frame.real
        self.history[1, :, -1] = frame.imag
        x = self.history * self.scale
        win = x[:, :, self.window_end - self.kt0:self.window_end]  # [2, F, kt0]
        power = win[0] ** 2 + win[1] ** 2  # [F, kt0]
        bands = power.T @ f64(self.p.erb_feature_matrix)  # [kt0, E]
        erb = np.log10(bands + 1e-10) * 10.0 / 40.0
        spec = win.transpose(0, 2, 1)[:, :, :self.p.df_bins]  # [2, kt0, df_bins]
        return erb, spec

    def encoder(self, erb, spec):
        p, e, C = self.p, self.p.encoder, self.C
        il, sep, groups = p.input_lookahead, p.separable, p.linear_groups
        e0 = conv_block(erb[None], e.erb_conv0, p.input_kernel, 1, C, 1, False, il, sep)
        e1 = conv_block(e0, e.erb_conv1, p.conv_kernel, C, C, 2, True, 0, sep)
        e2 = conv_block(e1, e.erb_conv2, p.conv_kernel, C, C, 2, True, 0, sep)
        e3 = conv_block(e2, e.erb_conv3, p.conv_kernel, C, C, 1, True, 0, sep)
        c0 = conv_block(spec, e.df_conv0, p.input_kernel, 2, C, 1, False, il, sep)
        c1 = conv_block(c0, e.df_conv1, p.conv_kernel, C, C, 2, True, 0, sep)
        frames = c1.shape[1]
        c1_rows = c1.transpose(1, 2, 0).reshape(frames, -1)  # index f * C + c
        d = np.maximum(grouped_linear(c1_rows, e.df_embedding, self.D, self.M, groups), 0.0)
        e3_rows = e3.transpose(1, 2, 0).reshape(frames, -1)
        x = np.concatenate([e3_rows, d], axis=1)
        h = np.maximum(grouped_linear(x, e.gru.linear_in, 2 * self.M, self.H, groups), 0.0)
        emb = np.zeros((frames, self.H))
        for t in range(frames):
            v = h[t]
            for layer in range(p.encoder_gru_layers):
                self.state[layer] = gru_step(v, self.state[layer], e.gru.gru.layers[layer], self.H)
                v = self.state[layer]
            emb[t] = v
        return {"e0": e0, "e1": e1, "e2": e2, "e3": e3, "emb": emb, "c0": c0}

    def vad(self, emb):
        p, d = self.p, self.p.vad_decoder
        K = p.vad.channels
        kernel = tuple(p.vad.kernel)
        y = conv_block(emb[None], d.input_conv, kernel, 1, K, 1, False, p.vad.lookahead, False)
        for i in range(min(p.vad.extra_layers, 4)):
            y = conv_block(y, d.extra_convs[i], kernel, K, K, 1, False, p.vad.lookahead, False)
        y = y @ f64(d.linear1.weight)[:, 0]  # [K, T']
        if d.linear1.bias is not None:
            y = y + f64(d.linear1.bias)[0]
        z = y.T @ f64(d.linear2.weight)[:, 0]  # [T']
        if d.linear2.bias is not None:
            z = z + f64(d.linear2.bias)[0]
        return sigmoid(z)


def frames_for(rng, count, bins, amplitude):
    re = rng.standard_normal((count, bins)) * amplitude
    im = rng.standard_normal((count, bins)) * amplitude
    # Some quiet and some silent frames, so the log features span a wide range.
    re[count // 3] *= 1e-3
    im[count // 3] *= 1e-3
    re[count // 2] = 0.0
    im[count // 2] = 0.0
    return (re + 1j * im).astype(np.complex64)


def case(name, preset, edits, count, seed, amplitude, encoder_maps=False):
    model, _ = qn.NETWORK_PRESETS[preset]()
    params = model.network.params
    for edit in edits:
        path, value = edit.split("=", 1)
        qn.edit(params, path, value)
    bins = model.metadata.stft.fft_size // 2 + 1
    ref = Reference(params, bins)
    frames = frames_for(np.random.default_rng(seed), count, bins, amplitude)
    probs = np.zeros(count)
    maps = {k: [] for k in ("feat_erb", "feat_spec", "e0", "e1", "e2", "e3", "emb", "c0")}
    for n in range(count):
        erb, spec = ref.features(frames[n].astype(np.complex128))
        if encoder_maps:
            # The encoder is checked on its own from the f32 features the C++ side is given.
            erb = erb.astype(np.float32).astype(np.float64)
            spec = spec.astype(np.float32).astype(np.float64)
            maps["feat_erb"].append(erb.astype(np.float32))
            maps["feat_spec"].append(spec.astype(np.float32))
        out = ref.encoder(erb, spec)
        if encoder_maps:
            for k in ("e0", "e1", "e2", "e3", "emb", "c0"):
                maps[k].append(out[k])
        probs[n] = ref.vad(out["emb"])[0]
    interleaved = np.stack([frames.real, frames.imag], axis=-1).astype(np.float32)
    arrays = {"frames": interleaved, "probs": probs}
    if encoder_maps:
        arrays.update({k: np.stack(v) for k, v in maps.items()})
    write(name, {"preset": preset, "edits": ",".join(edits) or "-", "frames": count,
                 "bins": bins, "encoder": int(encoder_maps)}, arrays)


def main():
    global OUT
    OUT = sys.argv[1]
    os.makedirs(OUT, exist_ok=True)
    case("tiny", "dfn-vad-tiny", [], 64, 11, 1.0, encoder_maps=True)
    case("tiny_deep", "dfn-vad-tiny-deep", [], 64, 12, 0.5, encoder_maps=True)
    case("realistic", "dfn-vad-48k", [], 56, 13, 30.0, encoder_maps=True)
    case("extra0", "dfn-vad-tiny", ["vad.extra_layers=0"], 52, 14, 1.0)
    case("extra6", "dfn-vad-tiny-deep", ["vad.extra_layers=6"], 52, 15, 0.5)
    # A lookahead of all the taps: the window ends input_lookahead frames into the history.
    case("lookahead_at_taps", "dfn-vad-tiny", ["df_lookahead=5", "input_lookahead=3"], 52, 16, 1.0)
    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(MANIFEST) + "\n")


if __name__ == "__main__":
    main()
