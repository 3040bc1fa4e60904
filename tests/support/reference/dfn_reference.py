"""Double-precision NumPy reference of the speech-enhancement network (Dfn) and its runners.

Written from the network's description, independently of the C++ code. The frame history,
input scaling, window, features, encoder and VAD head are those of the voice-activity
network's reference (dfn_vad_reference.py, imported); this file adds the FiLM speaker
conditioner, the ERB decoder (squeezed GRU, 1x1 projections, pixel-shuffle upsampling, output
convolution), the DF decoder (squeezed GRU, grouped output layer, projection of c0), the deep
filter over the T history frames, the high band taken from frame T - L - 1, the floored band
gains spread by the mask matrix, and the division by the input scale.

The weights are those of the test model writer's presets (same builders, seeds and field
edits), so the C++ side loads the very file this reference describes.

Usage: dfn_reference.py OUTDIR
Writes manifest.txt, one case per line (name, preset, edits, sizes, flags), and per case the
input frames (f32, [N, F, 2] interleaved), the speaker embedding when one is used (f32, [D]),
the enhanced frames (f64, [N, F, 2]) and, with a VAD head, the probabilities (f64, [N]).
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dfn_vad_reference as vr  # noqa: E402
from dfn_vad_reference import f64, grouped_linear, gru_step  # noqa: E402

qn = vr.qn

SIGMOID, TANH, LINEAR, SILU, RELU = 3, 5, 6, 4, 0
GAIN_FLOOR = 1e-4


def activation(kind, default):
    kind = default if kind is None else kind
    return {
        RELU: lambda v: np.maximum(v, 0.0),
        SIGMOID: vr.sigmoid,
        SILU: lambda v: v * vr.sigmoid(v),
        TANH: np.tanh,
        LINEAR: lambda v: v,
    }[kind]


def squeezed_gru(x, p, state, hidden, groups, out_width=None):
    """x [N] -> [hidden] or [out_width]: ReLU(grouped input projection), the GRU layers (state
    [layers, hidden] updated in place), ReLU(grouped output projection) when there is one."""
    h = np.maximum(grouped_linear(x[None], p.linear_in, len(x), hidden, groups)[0], 0.0)
    for layer in range(state.shape[0]):
        state[layer] = gru_step(h, state[layer], p.gru.layers[layer], hidden)
        h = state[layer]
    if out_width is not None:
        h = np.maximum(grouped_linear(h[None], p.linear_out, hidden, out_width, groups)[0], 0.0)
    return h


def pixel_shuffle(x, p, kernel, C, separable):
    """x [C, T, F] -> [C, T, 2F]: causal time and centred frequency padding, the convolution
    (C -> 2C, or depthwise C -> C followed by a 1x1 C -> 2C), batch norm over 2C, ReLU; output
    bin 2f + k of channel c is bin f of channel k C + c."""
    kt, kf = kernel
    xp = np.pad(x, ((0, 0), (kt - 1, 0), ((kf - 1) // 2, kf - 1 - (kf - 1) // 2)))
    _, tp, fp = xp.shape
    t_out, f_out = tp - kt + 1, fp - kf + 1

    def tap(src, i, j):
        return src[i:i + t_out, j:j + f_out]

    if separable:
        w = f64(p.conv.weight).reshape(C, kt, kf)
        y = np.zeros((C, t_out, f_out))
        for c in range(C):
            for i in range(kt):
                for j in range(kf):
                    y[c] += w[c, i, j] * tap(xp[c], i, j)
        if p.conv.bias is not None:
            y += f64(p.conv.bias)[:, None, None]
        y = np.einsum("oc,ctf->otf", f64(p.pointwise.weight), y)
        if p.pointwise.bias is not None:
            y += f64(p.pointwise.bias)[:, None, None]
    else:
        w = f64(p.conv.weight).reshape(2 * C, C, kt, kf)
        y = np.zeros((2 * C, t_out, f_out))
        for c in range(C):
            for i in range(kt):
                for j in range(kf):
                    y += w[:, c, i, j][:, None, None] * tap(xp[c], i, j)[None]
        if p.conv.bias is not None:
            y += f64(p.conv.bias)[:, None, None]
    n = p.norm
    scale = f64(n.weight) / np.sqrt(f64(n.running_var) + 1e-5)
    y = (y - f64(n.running_mean)[:, None, None]) * scale[:, None, None] + f64(n.bias)[:, None, None]
    y = np.maximum(y, 0.0)
    out = np.zeros((C, t_out, 2 * f_out))
    for k in range(2):
        out[:, :, k::2] = y[k * C:(k + 1) * C]
    return out


class DfnReference(vr.Reference):
    def __init__(self, params, bins):
        super().__init__(params, bins)
        p = params
        self.erb_state = np.zeros((p.erb_decoder_gru_layers, self.H))
        self.df_state = np.zeros((p.df_decoder_gru_layers, self.H))
        self.out_frame = p.df_taps - p.df_lookahead - 1

    def film(self, emb, speaker):
        f = self.p.film_fusion
        P = self.p.speaker_fusion.features
        h = speaker @ f64(f.linear1.weight)
        if f.linear1.bias is not None:
            h = h + f64(f.linear1.bias)
        h = h * vr.sigmoid(h)
        g = h @ f64(f.linear2.weight)
        if f.linear2.bias is not None:
            g = g + f64(f.linear2.bias)
        return (g[:P] + 1.0) * emb + g[P:]

    def erb_decoder(self, emb, enc):
        p, d, C, sep = self.p, self.p.erb_decoder, self.C, self.p.separable
        one, k = (1, 1), tuple(p.conv_kernel)
        u = squeezed_gru(emb, d.gru, self.erb_state, self.H, p.linear_groups, self.M)
        f3 = enc["e3"].shape[2]
        x = vr.conv_block(enc["e3"], d.proj3, one, C, C, 1, True, 0, sep)
        x = x + u.reshape(1, f3, C).transpose(2, 0, 1)  # [1, F3, C] -> [C, 1, F3]
        y = vr.conv_block(x, d.conv3, k, C, C, 1, True, 0, sep)
        x = vr.conv_block(enc["e2"], d.proj2, one, C, C, 1, True, 0, sep) + y
        y = pixel_shuffle(x, d.conv2, k, C, sep)
        x = vr.conv_block(enc["e1"], d.proj1, one, C, C, 1, True, 0, sep) + y
        y = pixel_shuffle(x, d.conv1, k, C, sep)
        x = vr.conv_block(enc["e0"], d.proj0, one, C, C, 1, True, 0, sep) + y
        out = activation(p.erb_output_activation, SIGMOID)
        return vr.conv_block(x, d.output_conv, k, C, 1, 1, True, 0, sep, activation=out)[0, 0]

    def df_decoder(self, emb, c0):
        """The T complex taps of every low bin, [df_bins, T]."""
        p, d, T, nb = self.p, self.p.df_decoder, self.T, self.p.df_bins
        c = squeezed_gru(emb, d.gru, self.df_state, self.H, p.linear_groups)
        q = vr.conv_block(c0, d.proj, (1, 1), self.C, 2 * T, 1, True, 0, p.separable)  # [2T, 1, nb]
        o = grouped_linear(c[None], d.output, self.H, 2 * T * nb, p.linear_groups)[0]
        o = activation(p.df_output_activation, TANH)(o).reshape(nb, 2 * T) + q[:, 0, :].T
        o = o.reshape(nb, T, 2)
        return o[:, :, 0] + 1j * o[:, :, 1]

    def step(self, frame, speaker=None):
        """One hop: the enhanced frame [F] (complex) and the VAD probability (or None)."""
        erb, spec = self.features(frame)
        enc = self.encoder(erb, spec)
        emb = enc["emb"][0]
        prob = self.vad(enc["emb"])[0] if self.p.vad is not None else None
        if speaker is not None and self.p.speaker_fusion is not None:
            emb = self.film(emb, speaker)
        bands = self.erb_decoder(emb, enc)
        taps = self.df_decoder(emb, enc["c0"])
        x = self.history * self.scale
        s = x[0] + 1j * x[1]  # [F, T]
        nb = self.p.df_bins
        low = np.sum(taps * s[:nb], axis=1)
        unmasked = np.concatenate([low, s[nb:, self.out_frame]])
        self.gains = np.maximum(bands, GAIN_FLOOR)
        spread = self.gains @ f64(self.p.erb_mask_matrix)
        return unmasked * spread / self.scale, prob


def noisy_frames(count, fft, hop, rate, seed):
    """STFT frames (sqrt-Hann window) of a voiced tone with vibrato and a moving level in white
    noise, with a silent stretch, so the features span a wide range."""
    rng = np.random.default_rng(seed)
    n = (count - 1) * hop + fft
    t = np.arange(n) / rate
    f0 = 150.0 * (1.0 + 0.05 * np.sin(2 * np.pi * 3.0 * t))
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voice = sum(np.sin(h * phase) / h for h in range(1, 12) if h * 150 < rate / 2.2)
    level = 0.3 * (1.0 + np.sin(2 * np.pi * 0.7 * t)) / 2.0
    signal = level * voice + 0.05 * rng.standard_normal(n)
    signal[(count // 3) * hop:(count // 3 + 8) * hop] = 0.0
    window = np.sqrt(np.hanning(fft + 1)[:fft])
    frames = np.stack([np.fft.rfft(window * signal[i * hop:i * hop + fft]) for i in range(count)])
    return frames.astype(np.complex64)


def floor_gains(params):
    """The output convolution's batch norm made to give a large negative value everywhere, so
    every band gain reaches the floor (the C++ side writes the same values into its file)."""
    n = params.erb_decoder.output_conv.norm
    n.weight[...] = 0.0
    n.bias[...] = -100.0


def case(name, preset, edits, count, seed, speaker=False, floor=False):
    model, _ = qn.NETWORK_PRESETS[preset]()
    params = model.network.params
    for edit in edits:
        path, value = edit.split("=", 1)
        qn.edit(params, path, value)
    if floor:
        floor_gains(params)
    stft = model.metadata.stft
    bins = stft.fft_size // 2 + 1
    ref = DfnReference(params, bins)
    frames = noisy_frames(count, stft.fft_size, params.hop_size, stft.sample_rate, seed)
    emb = None
    if speaker:
        d = params.speaker_fusion.embedding_size
        emb = np.random.default_rng(seed + 100).standard_normal(d).astype(np.float32)
    out = np.zeros((count, bins), np.complex128)
    probs = np.zeros(count)
    for n in range(count):
        out[n], prob = ref.step(frames[n].astype(np.complex128),
                                None if emb is None else emb.astype(np.float64))
        if prob is not None:
            probs[n] = prob
        if floor:
            assert np.all(ref.gains == GAIN_FLOOR), "the gains did not all reach the floor"
    arrays = {
        "frames": np.stack([frames.real, frames.imag], axis=-1).astype(np.float32),
        "out": np.stack([out.real, out.imag], axis=-1),
    }
    if params.vad is not None:
        arrays["probs"] = probs
    if emb is not None:
        arrays["speaker"] = emb
    kind = type(model.metadata).__name__
    speaker_id = getattr(model.metadata, "speaker_embedding_id", 0)
    vr.write(name, {"preset": preset, "edits": ",".join(edits) or "-", "frames": count,
                    "bins": bins, "vad": int(params.vad is not None), "speaker": int(speaker),
                    "floor": int(floor), "kind": kind, "speaker_id": speaker_id}, arrays)


def main():
    vr.OUT = sys.argv[1]
    os.makedirs(vr.OUT, exist_ok=True)
    case("tiny", "dfn-tiny", [], 120, 21)
    # The window of the last three frames, the output two frames behind the newest.
    case("tiny_lookahead", "dfn-tiny", ["input_lookahead=2"], 110, 22)
    case("tiny_full_speaker", "dfn-tiny-full", [], 120, 23, speaker=True)
    case("tiny_full_no_embedding", "dfn-tiny-full", [], 110, 24)
    case("tiny_full_floor", "dfn-tiny-full", [], 100, 25, speaker=True, floor=True)
    case("realistic", "dfn-48k", [], 104, 26)
    case("realistic_speaker", "dfn-48k-speaker", [], 104, 27, speaker=True)
    with open(os.path.join(vr.OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(vr.MANIFEST) + "\n")


if __name__ == "__main__":
    main()
