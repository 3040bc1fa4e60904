"""NumPy float32 reference of the energy voice-activity detector, per sample.

Independent of the C++ code: a noise gate with a peak envelope on a copy of each hop, the
energy of the gated copy, and the vote/run decision (decision.py, shared with the mixer's
reference). The cosine and power functions are the C library's cosf and powf, as the detector uses them.

Usage: energy_vad_reference.py OUTDIR  (writes manifest.txt and the arrays of every case)
"""

import ctypes
import ctypes.util
import os
import sys

import numpy as np

from decision import NANOS, Decision, seconds as ns_to_f32_seconds

f32 = np.float32
libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.cosf.restype = ctypes.c_float
libm.cosf.argtypes = [ctypes.c_float]
libm.powf.restype = ctypes.c_float
libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]

OPEN = f32(0.017782794)
CLOSE = f32(0.01)
PI = f32(3.1415927)
HOLD_NS = 100_000_000
FULL_SCALE = f32(1.0)


class Gate:
    def __init__(self, rate):
        r = f32(rate)
        self.period_ns = int(round(NANOS / rate))
        self.release = f32(1) / (r * ns_to_f32_seconds(400_000_000))
        self.attack = f32(1) / (r * ns_to_f32_seconds(6_000_000))
        self.decay = (OPEN - CLOSE) / (f32(0.013333334) * r)
        self.reset()

    def reset(self):
        self.timer = 0
        self.u = f32(0)
        self.env = f32(0)
        self.active = False

    def sample(self, x):
        x = f32(x)
        # The envelope sees at most full scale; NaN and infinite samples are skipped.
        m = abs(x)
        if np.isinf(m):
            m = f32(np.nan)
        elif m > FULL_SCALE:
            m = FULL_SCALE
        if not self.active and m > OPEN:
            self.active = True
        fallen = self.env - self.decay
        self.env = fallen if np.isnan(m) else max(fallen, m)
        release = True
        if self.active and self.env < CLOSE:
            self.active = False
            self.timer = self.period_ns
        elif self.active:
            self.u = min(self.u + self.attack, f32(1))
            release = False
        else:
            self.timer += self.period_ns
        if release and self.timer > HOLD_NS:
            self.u = max(self.u - self.release, f32(0))
        return x * (f32(1) - f32(libm.cosf(PI * self.u))) * f32(0.5)


def run_case(out, name, signal, rate=48000, hop=480, sensitivity=6.0, hold_ns=30_000_000,
             min_ns=0, reset_before=-1):
    signal = np.asarray(signal, dtype=np.float32)
    n_hops = len(signal) // hop
    gate = Gate(rate)
    threshold = f32(libm.powf(f32(10), -f32(sensitivity)))
    decision = Decision(threshold, ns_to_f32_seconds(hold_ns), ns_to_f32_seconds(min_ns), rate, hop)
    gated = np.zeros(n_hops * hop, dtype=np.float32)
    energy = np.zeros(n_hops, dtype=np.float32)
    speech = np.zeros(n_hops, dtype=np.uint8)
    state = np.zeros((n_hops, 3), dtype=np.float32)  # u, envelope, active
    timer = np.zeros(n_hops, dtype=np.uint64)
    for k in range(n_hops):
        if k == reset_before:
            gate.reset()
            decision.reset()
        e = f32(0)
        for i in range(k * hop, (k + 1) * hop):
            g = gate.sample(signal[i])
            gated[i] = g
            e = f32(e + g * g)
        energy[k] = e
        speech[k] = decision.decide(e)
        state[k] = (gate.u, gate.env, f32(1) if gate.active else f32(0))
        timer[k] = gate.timer
    signal[: n_hops * hop].tofile(os.path.join(out, f"{name}.input.f32"))
    gated.tofile(os.path.join(out, f"{name}.gated.f32"))
    energy.tofile(os.path.join(out, f"{name}.energy.f32"))
    speech.tofile(os.path.join(out, f"{name}.speech.u8"))
    state.tofile(os.path.join(out, f"{name}.state.f32"))
    timer.tofile(os.path.join(out, f"{name}.timer.u64"))
    return (f"name={name} rate={rate} hop={hop} sensitivity={sensitivity!r} hold_ns={hold_ns} "
            f"min_ns={min_ns} reset_before={reset_before} hops={n_hops}")


def tone(amplitude, samples, rate=48000, freq=1000.0):
    t = np.arange(samples, dtype=np.float64)
    return (amplitude * np.sin(2 * np.pi * freq * t / rate)).astype(np.float32)


def main():
    out = sys.argv[1]
    np.seterr(invalid="ignore")  # an infinite sample on a closed gate gives NaN, as in C
    lines = []
    lines.append(run_case(out, "silence", np.zeros(4 * 480)))
    # Opening: the attack covers 288 samples; speech from the fifth hop (minimum run 5).
    lines.append(run_case(out, "tone_open", tone(0.5, 8 * 480), min_ns=50_000_000))
    # Stopping: envelope fall from the peak, 0.1 s hold, 0.4 s release; the quiet tone that
    # follows (below the close threshold) makes the release visible in the gated samples.
    stop = np.concatenate([tone(0.5, 10 * 480), tone(0.005, 140 * 480)])
    lines.append(run_case(out, "tone_stop", stop))
    lines.append(run_case(out, "below_open", tone(0.015, 6 * 480)))
    nan_tone = tone(0.5, 4 * 480)
    nan_tone[480 + 100] = np.nan
    lines.append(run_case(out, "nan_in_tone", nan_tone))
    nan_quiet = np.zeros(3 * 480, dtype=np.float32)
    nan_quiet[10] = np.nan
    lines.append(run_case(out, "nan_in_silence", nan_quiet))
    # Samples beyond full scale and infinities inside a quiet tone: the envelope is bounded by
    # full scale, infinities are skipped, and the gate closes again.
    spikes = tone(0.003, 300 * 480)
    spikes[480 + 7] = 300.0
    spikes[480 + 9] = 2.5
    spikes[100 * 480 + 3] = np.inf
    spikes[150 * 480 + 5] = -np.inf
    spikes[250 * 480 + 11] = np.inf
    lines.append(run_case(out, "beyond_full_scale", spikes))
    # Sensitivity table on a quiet tone whose open-gate energy lies near 0.09.
    for s in (1.0, 2.0, 3.0, 15.0):
        lines.append(run_case(out, f"sensitivity_{int(s)}", tone(0.02, 6 * 480), sensitivity=s))
    # Reset request before the fourth hop: closed gate, empty votes, zero run.
    lines.append(run_case(out, "reset_request", tone(0.5, 8 * 480), min_ns=50_000_000,
                          reset_before=3))
    lines.append(run_case(out, "rate_16k", np.concatenate(
        [tone(0.5, 6 * 160, rate=16000), np.zeros(20 * 160, dtype=np.float32)]),
        rate=16000, hop=160, hold_ns=100_000_000, min_ns=20_000_000))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
