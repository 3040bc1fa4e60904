"""NumPy double-precision reference of the enhancement hop with the plain dry/wet mix.

The hop as this system defines it, computed independently of the C++ code: the dry path delays the
input by D = N - H + H * F samples; the analysis scales every size of the model's STFT by
stream rate / model rate, hands the model Br = Nr/2 + 1 bins scaled by Nr/N (zeros beyond the
stream's bins); the test runner multiplies bin k by g[k] = 0.25 + 0.75 * k / (Br - 1); the
synthesis scales back by N/Nr, clears the imaginary parts of bin 0 and (even N) the Nyquist bin, and
overlap-adds with the window normalised so the overlapped squared windows sum to one. Then the
signal-to-noise sums (hops whose enhanced mean power reaches the threshold add their enhanced
energy and the energy the enhancement removed) and the mix wet * mix + dry * (1 - mix).

Usage: model_pipeline_reference.py OUTDIR  (writes manifest.txt and the arrays of every case)
"""

import os
import sys

import numpy as np


def window(n, length, symmetric):
    full = np.zeros(n)
    offset = (n - length) // 2
    if length == 1:
        full[offset] = 1.0
        return full
    denominator = length - 1 if symmetric else length
    k = np.arange(length)
    full[offset:offset + length] = 0.5 - 0.5 * np.cos(2.0 * np.pi * k / denominator)
    return full


def run_case(out, name, model_rate, nr, lr, hr, symmetric, frames, rate, hops, mix, threshold,
             seed):
    n = rate * nr // model_rate
    length = min(max(rate * lr // model_rate, 1), n)
    h = rate * hr // model_rate
    bins = n // 2 + 1
    model_bins = nr // 2 + 1
    shared = min(bins, model_bins)
    delay = n - h + h * frames

    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.25, 1.25, hops * h).astype(np.float32)
    # A quiet stretch and a silent one, so some hops stay below the SNR threshold.
    x[(hops // 3) * h:(hops // 3 + 3) * h] *= np.float32(0.01)
    x[(2 * hops // 3) * h:(2 * hops // 3 + 4) * h] = 0.0
    x64 = x.astype(np.float64)

    w = window(n, length, symmetric)
    sums = np.zeros(h)
    for k in range(n):
        sums[k % h] += w[k] * w[k]
    s_at = sums[np.arange(n) % h]
    synthesis = np.where(s_at > 1e-10, w / np.where(s_at > 0, s_at, 1.0), 0.0)
    gain = 0.25 + 0.75 * np.arange(model_bins) / (model_bins - 1)

    padded = np.concatenate([np.zeros(delay), x64])
    frame = np.zeros(n)
    overlap = np.zeros(n - h)
    output = np.zeros(hops * h)
    signal = noise = 0.0
    margin = np.inf
    for t in range(hops):
        hop = x64[t * h:(t + 1) * h]
        dry = padded[t * h:(t + 1) * h]
        frame = np.concatenate([frame[h:], hop])
        spectrum = np.fft.rfft(frame * w)
        model = np.zeros(model_bins, dtype=np.complex128)
        model[:shared] = spectrum[:shared] * (nr / n)
        model *= gain
        staged = np.zeros(bins, dtype=np.complex128)
        staged[:shared] = model[:shared] * (n / nr)
        staged[0] = staged[0].real
        if n % 2 == 0:  # the Nyquist bin of a real signal has no imaginary part
            staged[-1] = staged[-1].real
        # The real part of the inverse of a Hermitian-completed spectrum, for odd and even N.
        full = np.zeros(n, dtype=np.complex128)
        full[:bins] = staged
        for k in range(1, (n + 1) // 2):
            full[n - k] = np.conj(staged[k])
        y = np.fft.ifft(full).real * synthesis
        y[:n - h] += overlap
        wet = y[:h].copy()
        overlap = y[h:].copy()

        s = float(np.sum(wet * wet))
        m = float(np.sum(dry * dry))
        power = s / h
        margin = min(margin, abs(power - threshold) / threshold)
        if power >= threshold:
            signal += s
            noise += max(m - s, 0.0)
        output[t * h:(t + 1) * h] = wet * mix + dry * (1.0 - mix)

    x.tofile(os.path.join(out, f"{name}.input.f32"))
    output.astype(np.float32).tofile(os.path.join(out, f"{name}.output.f32"))
    clipped = int(np.sum(np.abs(x) >= 1.0))
    return (f"name={name} model_rate={model_rate} nr={nr} lr={lr} hr={hr} symmetric={symmetric} "
            f"frames={frames} rate={rate} hops={hops} mix={mix!r} threshold={threshold!r} "
            f"n={n} h={h} delay={delay} signal={signal!r} noise={noise!r} "
            f"input_clipped={clipped} margin={margin!r}")


def main():
    out = sys.argv[1]
    lines = []
    for i, rate in enumerate((48000, 44100, 22050, 16000)):
        lines.append(run_case(out, f"f2_{rate}", 48000, 960, 960, 480, 0, 2, rate, 30, 0.3, 0.02,
                              seed=11 + i))
    # A symmetric window shorter than the FFT, at a rate above the model's.
    lines.append(run_case(out, "short_window_44100", 16000, 512, 400, 160, 1, 1, 44100, 30, 0.7,
                          0.05, seed=5))
    # The fixed framing (F = 0) with only the enhanced signal.
    lines.append(run_case(out, "fixed_22050", 48000, 960, 960, 480, 0, 0, 22050, 25, 1.0, 0.02,
                          seed=9))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
