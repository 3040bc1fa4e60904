#!/usr/bin/env python3
"""Reference data for the DSP tests, computed with NumPy and SciPy from the algorithms'
definitions (not from the C++ code), in double precision unless a bit-exact float32 replica is
the point.

    dsp_reference.py <command> <output file> [args...]

Commands: fft, windows, stft (<model rate> <Nr> <Lr> <Hr> <symmetric> <rate> <hops>)...,
noise (<rate> <hop> <samples>).... The output file holds named arrays (see reference_data.h).
"""

import struct
import sys

import numpy as np


class Writer:
    def __init__(self, path):
        self.file = open(path, "wb")

    def put(self, name, values, kind):
        dtype = {"f": "<f4", "d": "<f8", "I": "<u4"}[kind]
        array = np.ascontiguousarray(np.asarray(values).astype(dtype, copy=False).ravel())
        encoded = name.encode()
        self.file.write(struct.pack("<H", len(encoded)) + encoded + kind.encode())
        self.file.write(struct.pack("<Q", array.size) + array.tobytes())

    def close(self):
        self.file.close()


def complex_pairs(spectrum):
    return np.stack([spectrum.real, spectrum.imag], axis=-1)


def fft_reference(out, _args):
    rng = np.random.default_rng(20240611)
    lengths = list(range(1, 601)) + [882, 960, 1031, 1920, 3833, 3840]
    out.put("lengths", lengths, "I")
    for n in lengths:
        x = rng.standard_normal(n).astype(np.float32)
        out.put(f"x{n}", x, "f")
        out.put(f"X{n}", complex_pairs(np.fft.rfft(x.astype(np.float64))), "d")
        bins = n // 2 + 1
        y_spec = (rng.standard_normal(bins) + 1j * rng.standard_normal(bins)).astype(np.complex64)
        out.put(f"Y{n}", complex_pairs(y_spec), "f")
        # Unnormalised inverse of the Hermitian spectrum; irfft ignores the imaginary parts of
        # bin 0 and of the Nyquist bin of even lengths, as the real-output transform must.
        out.put(f"y{n}", np.fft.irfft(y_spec.astype(np.complex128), n) * n, "d")


WINDOW_NAMES = {0: "hann", 1: "hamming", 2: "blackman"}


def windows_reference(out, _args):
    import scipy.signal  # slow to import: only this command needs it

    cases = []
    for kind in (0, 1, 2):
        for symmetric in (0, 1):
            for n, length in ((4, 4), (5, 5), (8, 1), (10, 7), (11, 6), (960, 960), (960, 800),
                              (441, 441), (882, 440), (2, 2), (3, 2)):
                cases.append((n, length, kind, symmetric))
    out.put("cases", np.array(cases).ravel(), "I")
    for i, (n, length, kind, symmetric) in enumerate(cases):
        w = scipy.signal.get_window(WINDOW_NAMES[kind], length, fftbins=not symmetric)
        full = np.zeros(n)
        offset = (n - length) // 2
        full[offset:offset + length] = w
        out.put(f"w{i}", full, "d")


def window64(n, length, symmetric):
    """Hann window of the STFT, centred in n values, in double precision."""
    full = np.zeros(n)
    offset = (n - length) // 2
    if length == 1:
        full[offset] = 1.0
        return full
    denominator = length - 1 if symmetric else length
    k = np.arange(length)
    full[offset:offset + length] = 0.5 - 0.5 * np.cos(2.0 * np.pi * k / denominator)
    return full


def stft_reference(out, args):
    """One case per seven arguments; the arrays of case i are named "<i>:<name>"."""
    for i in range(len(args) // 7):
        stft_case(out, f"{i}:", *(int(a) for a in args[7 * i:7 * i + 7]))


def stft_case(out, prefix, model_rate, nr, lr, hr, symmetric, rate, hops):
    n = rate * nr // model_rate
    length = min(max(rate * lr // model_rate, 1), n)
    h = rate * hr // model_rate
    bins = n // 2 + 1
    model_bins = nr // 2 + 1
    shared = min(bins, model_bins)

    rng = np.random.default_rng(rate * 7 + nr)
    x = rng.uniform(-1.0, 1.0, hops * h).astype(np.float32)
    out.put(prefix + "sizes", [n, h, length, bins, model_bins], "I")
    out.put(prefix + "x", x, "f")

    w = window64(n, length, symmetric)
    sums = np.zeros(h)
    for k in range(n):
        sums[k % h] += w[k] * w[k]
    s_at = sums[np.arange(n) % h]
    synthesis = np.where(s_at > 1e-10, w / np.where(s_at > 0, s_at, 1.0), 0.0) / n

    frame = np.zeros(n)
    overlap = np.zeros(n - h)
    spectra = np.zeros((hops, model_bins), dtype=np.complex128)
    output = np.zeros(hops * h)
    for t in range(hops):
        frame = np.concatenate([frame[h:], x[t * h:(t + 1) * h].astype(np.float64)])
        spectrum = np.fft.rfft(frame * w)
        spectra[t, :shared] = spectrum[:shared] * (nr / n)

        staged = np.zeros(bins, dtype=np.complex128)
        staged[:shared] = spectra[t, :shared] * (n / nr)
        staged[0] = staged[0].real
        if n % 2 == 0:
            staged[-1] = staged[-1].real
        y = np.fft.irfft(staged, n) * n * synthesis
        y[:n - h] += overlap
        output[t * h:(t + 1) * h] = y[:h]
        overlap = y[h:].copy()
    out.put(prefix + "spectra", complex_pairs(spectra), "d")
    out.put(prefix + "output", output, "d")


def noise_reference(out, args):
    """One case per three arguments; the arrays of case i are named "<i>:<name>"."""
    for i in range(len(args) // 3):
        noise_case(out, f"{i}:", *(int(a) for a in args[3 * i:3 * i + 3]))


def noise_case(out, prefix, rate, _hop, samples):
    f32 = np.float32
    coefficient = f32(0.99 ** (16000.0 / rate))
    one_minus = f32(1.0) - coefficient
    scale = f32(2.3283064e-10)

    def run(steps):
        """Filtered values y of `steps` generator steps from the seed, float32 bit for bit."""
        state = 0x5EED1EAF
        states = []
        for _ in range(steps):
            state ^= (state << 13) & 0xFFFFFFFF
            state ^= state >> 17
            state ^= (state << 5) & 0xFFFFFFFF
            states.append(state)
        u = (np.array(states, dtype=np.uint32).astype(np.float32) * scale) * f32(2.0) - f32(1.0)
        driven = (u * one_minus).tolist()
        ys = []
        y = f32(0.0)
        for d in driven:
            y = f32(d) + y * coefficient
            ys.append(y)
        return np.array(ys, dtype=np.float32)

    calibration = run(400000)
    total = float(np.sum(calibration.astype(np.float64) ** 2))
    gain = f32(np.sqrt(400000.0 / total)) * f32(0.0005623413)

    rng = np.random.default_rng(rate)
    x = (rng.standard_normal(samples) * 1e-3).astype(np.float32)
    ys = run(samples)
    noisy = gain * ys + x
    out.put(prefix + "coefficient", [coefficient], "f")
    out.put(prefix + "gain", [gain], "f")
    out.put(prefix + "calibration_rms", [np.sqrt(np.mean((gain * calibration).astype(np.float64) ** 2))], "d")
    out.put(prefix + "x", x, "f")
    out.put(prefix + "noisy", noisy, "f")


COMMANDS = {"fft": fft_reference, "windows": windows_reference, "stft": stft_reference,
            "noise": noise_reference}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    out = Writer(sys.argv[2])
    try:
        COMMANDS[sys.argv[1]](out, sys.argv[3:])
    finally:
        out.close()


if __name__ == "__main__":
    main()
