"""Reference scores of the collector/analyzer pair, written from the pair's description alone:
the low-level noise added to every hop, the short-time transform of the noisy hops at the
model's own rate, the newest window of frames (oldest first), the analysis network in double
precision (analysis_reference.py) and the combination of the ten raw values into seven scores.

Usage: collector_reference.py <output dir> <preset> <hops> [<preset> <hops> ...]. For case i
writes <i>.model.bin (the preset), <i>.input.f32 (hops x hop samples at the model's rate) and
<i>.expected.f64 (the seven scores after all hops), <i>.silent.f64 (the scores of a window of
zeros), and the same line in manifest.txt
("preset=... samples=...").
"""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from support import qormodel as q  # noqa: E402
from support import qormodel_networks as n  # noqa: E402
import analysis_reference as ar  # noqa: E402


def noise(rate, samples):
    """gain * y of the first `samples` generator steps after configuration, float32 bit for bit."""
    f32 = np.float32
    coefficient = f32(0.99 ** (16000.0 / rate))
    one_minus = f32(1.0) - coefficient

    def run(steps):
        state = 0x5EED1EAF
        states = np.empty(steps, dtype=np.uint32)
        for i in range(steps):
            state ^= (state << 13) & 0xFFFFFFFF
            state ^= state >> 17
            state ^= (state << 5) & 0xFFFFFFFF
            states[i] = state
        u = (states.astype(np.float32) * f32(2.3283064e-10)) * f32(2.0) - f32(1.0)
        driven = (u * one_minus).tolist()
        ys = np.empty(steps, dtype=np.float32)
        y = f32(0.0)
        for i, d in enumerate(driven):
            y = f32(d) + y * coefficient
            ys[i] = y
        return ys

    calibration = run(400000)
    total = float(np.sum(calibration.astype(np.float64) ** 2))
    gain = f32(np.sqrt(400000.0 / total)) * f32(0.0005623413)
    return gain * run(samples)


def hann(n, length, symmetric):
    full = np.zeros(n)
    offset = (n - length) // 2
    denominator = length - 1 if symmetric else length
    k = np.arange(length)
    full[offset:offset + length] = 0.5 - 0.5 * np.cos(2.0 * np.pi * k / denominator)
    return full


def spectra(stft, x):
    """One rfft frame per hop; the frame holds the newest fft_size samples, zeros before."""
    nfft, hop = stft.fft_size, stft.hop_size
    w = hann(nfft, stft.window_length, stft.window_symmetry == 1)
    frame = np.zeros(nfft)
    out = []
    for t in range(len(x) // hop):
        frame = np.concatenate([frame[hop:], x[t * hop:(t + 1) * hop].astype(np.float64)])
        out.append(np.fft.rfft(frame * w))
    return np.array(out)


def combine(r, weights):
    w0, w1, w2 = weights
    interfering = r[7] if np.isnan(r[6]) else r[6] if np.isnan(r[7]) else max(r[6], r[7])
    return [w2 * r[1] + (w1 * r[0] + w0 * r[2]), r[3], r[4], interfering, r[5], r[8], r[9]]


def case(out, i, preset, hops, rng):
    model, header = n.NETWORK_PRESETS[preset]()
    meta = model.metadata
    stft = meta.stft
    samples = hops * stft.hop_size
    x = (rng.uniform(-0.5, 0.5, samples)).astype(np.float32)
    noisy = x + noise(stft.sample_rate, samples)  # float32 sum, as the collector forms it
    spec = spectra(stft, noisy)
    window = spec[-meta.max_frames:]
    mags = np.abs(window)
    params = model.network.params
    forward = ar.crnn_forward if isinstance(params, n.AudioInsightCrnnParams) else ar.unet_forward
    y1, y2 = forward(params, mags)
    raw = np.concatenate([y1[:3], y2[:7]])
    y1, y2 = forward(params, np.zeros_like(mags))
    silent = combine(np.concatenate([y1[:3], y2[:7]]), meta.risk_weights)
    (out / f"{i}.silent.f64").write_bytes(np.array(silent).astype("<f8").tobytes())
    (out / f"{i}.model.bin").write_bytes(q.build(model, header))
    (out / f"{i}.input.f32").write_bytes(x.astype("<f4").tobytes())
    (out / f"{i}.expected.f64").write_bytes(np.array(combine(raw, meta.risk_weights)).astype("<f8").tobytes())
    return f"preset={preset} samples={samples}"


def main(argv):
    out = Path(argv[0])
    rng = np.random.default_rng(77)
    lines = [case(out, i, argv[1 + 2 * i], int(argv[2 + 2 * i]), rng) for i in range((len(argv) - 1) // 2)]
    (out / "manifest.txt").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
