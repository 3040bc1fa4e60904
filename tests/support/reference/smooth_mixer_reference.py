"""NumPy float32 reference of the smooth mixer and the routing, per sample.

Independent of the C++ code: routing check, conservative mix at half the effective level, the
model-probability decision (decision.py), the dry/wet share, the smoothed speech gain and the
routing cross-fade. powf is the C library's, as the
stages use it; a smoothing ramp of 0 samples takes the gain to its target at once.

Usage: smooth_mixer_reference.py OUTDIR  (writes manifest.txt and the arrays of every case)
"""

import ctypes
import ctypes.util
import os
import sys

import numpy as np

from decision import Decision, seconds, to_count

f32 = np.float32
libm = ctypes.CDLL(ctypes.util.find_library("m"))
libm.powf.restype = ctypes.c_float
libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]

I32_MAX = 2**31 - 1


def fmax(a, b):  # NaN operands ignored
    if np.isnan(a):
        return f32(b)
    if np.isnan(b):
        return f32(a)
    return f32(max(a, b))


def coefficient(ramp):
    with np.errstate(divide="ignore"):  # a ramp of 0 gives powf(0.01, inf) = 0
        return f32(libm.powf(f32(0.01), f32(1) / f32(ramp)))


def run_case(out, name, p, level, mix, wet, dry, rate=48000, hop=480, enabled=True,
             smoothing_ns=100_000_000, min_ns=50_000_000, hold_ns=200_000_000, low_clip=0.2,
             tmax=0.6, max_dry_wet=0.8, routing_threshold=0.65, routing_ns=100_000_000):
    n_hops = len(p)
    wet = np.asarray(wet, dtype=np.float32)
    dry = np.asarray(dry, dtype=np.float32)
    low_clip, tmax, max_dry_wet = f32(low_clip), f32(tmax), f32(max_dry_wet)
    # Smooth mixer, built at the stream rate.
    decision = Decision(fmax(tmax, low_clip), seconds(hold_ns), seconds(min_ns), rate, hop)
    ramp = min(to_count(seconds(smoothing_ns) * f32(rate)), I32_MAX)
    coef = coefficient(ramp)
    gain = target = f32(0)
    countdown = 0
    # Routing: hop count at the model's rate and hop (the same here).
    r_thr = f32(routing_threshold)
    hop_count = to_count(seconds(routing_ns) * f32(rate) / f32(hop), 2**32 - 1)
    r_ramp = min(to_count(f32(0.03) * f32(rate)), I32_MAX)
    r_coef = coefficient(r_ramp)
    position = r_target = f32(0) if enabled else f32(1)
    r_countdown, count, switched = 0, 0, False

    output = np.zeros(n_hops * hop, dtype=np.float32)
    gains = np.zeros(n_hops, dtype=np.float32)
    positions = np.zeros(n_hops, dtype=np.float32)
    speech = np.zeros(n_hops, dtype=np.uint8)
    for k in range(n_hops):
        pk, lv, mx = f32(p[k]), f32(level[k]), f32(mix[k])
        w = wet[k * hop:(k + 1) * hop].copy()
        d = dry[k * hop:(k + 1) * hop]
        if enabled and not switched:
            if pk > r_thr:
                count += 1
                if count > hop_count:
                    switched, r_target, r_countdown = True, f32(1), r_ramp
            else:
                count = 0
        half = mx / f32(2)
        conservative = np.array([w[i] * half + d[i] * (f32(1) - half) for i in range(hop)],
                                dtype=np.float32)
        share = lv * max_dry_wet
        decision.set_threshold(fmax(np.sqrt(lv) * tmax, low_clip))
        sp = decision.decide(pk)
        target = f32(1) if sp else f32(0)
        countdown = ramp
        if ramp == 0:
            gain = target
        for i in range(hop):
            w[i] = w[i] * share + d[i] * (f32(1) - share)
        for i in range(hop):
            if countdown > 0:
                countdown -= 1
                gain = target if countdown == 0 else gain * coef + (f32(1) - coef) * target
            w[i] = w[i] * gain
        for i in range(hop):
            if r_countdown > 0:
                r_countdown -= 1
                position = r_target if r_countdown == 0 else \
                    position * r_coef + (f32(1) - r_coef) * r_target
            output[k * hop + i] = conservative[i] * (f32(1) - position) + w[i] * position
        gains[k], positions[k], speech[k] = gain, position, sp

    def save(what, array):
        np.asarray(array).tofile(os.path.join(out, f"{name}.{what}"))

    save("wet.f32", wet[: n_hops * hop])
    save("dry.f32", dry[: n_hops * hop])
    save("p.f32", np.asarray(p, dtype=np.float32))
    save("level.f32", np.asarray(level, dtype=np.float32))
    save("mix.f32", np.asarray(mix, dtype=np.float32))
    save("output.f32", output)
    save("gain.f32", gains)
    save("position.f32", positions)
    save("speech.u8", speech)
    return (f"name={name} rate={rate} hop={hop} hops={n_hops} enabled={int(enabled)} "
            f"smoothing_ns={smoothing_ns} min_ns={min_ns} hold_ns={hold_ns} "
            f"low_clip={float(low_clip)!r} tmax={float(tmax)!r} max_dry_wet={float(max_dry_wet)!r} "
            f"routing_threshold={routing_threshold!r} routing_ns={routing_ns}")


def main():
    out = sys.argv[1]
    rng = np.random.default_rng(7)
    hop = 480

    def signals(n):
        wet = (0.3 * rng.standard_normal(n * hop)).astype(np.float32)
        dry = (0.5 * rng.standard_normal(n * hop)).astype(np.float32)
        return wet, dry

    lines = []
    n = 20
    w, d = signals(n)
    # Probability 0.9 at every hop: the cross-fade starts at the 11th hop.
    lines.append(run_case(out, "routing_switch", [0.9] * n, [1.0] * n, [1.0] * n, w, d))
    # A probability of 0.6 in a run of 0.9 restarts the count.
    p = [0.9] * 5 + [0.6] + [0.9] * 14
    lines.append(run_case(out, "routing_restart", p, [1.0] * n, [1.0] * n, w, d))
    # Routing off: the smooth mixer's output from the first hop.
    lines.append(run_case(out, "routing_off", [0.9] * n, [1.0] * n, [1.0] * n, w, d,
                          enabled=False))
    # Steady state: level 1, max dry/wet 0.8; speech, then none (decay toward silence).
    n2 = 80
    w2, d2 = signals(n2)
    p2 = [0.9] * 40 + [0.1] * 40
    lines.append(run_case(out, "steady_state", p2, [1.0] * n2, [0.7] * n2, w2, d2,
                          enabled=False))
    # Thresholds: level 0.25, threshold max 0.6, low clip 0.2 give 0.3.
    pt = [0.31, 0.31, 0.29, 0.29, 0.29, 0.29, 0.31, 0.31, 0.31, 0.31, 0.31]
    m = len(pt)
    wt, dt = signals(m)
    lines.append(run_case(out, "threshold_quarter_level", pt, [0.25] * m, [0.25] * m, wt, dt,
                          min_ns=0, hold_ns=20_000_000))
    # Level 0: sqrt(0) * max gives 0, the low clip 0.2 rules.
    pz = [0.21, 0.19, 0.21, 0.19, 0.19, 0.19, 0.19, 0.21, 0.21, 0.21, 0.21]
    lines.append(run_case(out, "threshold_low_clip", pz, [0.0] * m, [0.0] * m, wt, dt,
                          min_ns=0, hold_ns=20_000_000))
    # The level changes mid-run: the recomputed threshold clears the decision history.
    lv = [1.0] * 5 + [0.49] * 6
    pl = [0.7] * 4 + [0.5] * 7
    lines.append(run_case(out, "threshold_level_change", pl, lv, lv, wt, dt, min_ns=0,
                          hold_ns=100_000_000))
    # Bypass (mix 0): the conservative mix is the dry signal; the mixer still uses the level.
    lines.append(run_case(out, "bypass", [0.9] * n, [0.7] * n, [0.0] * n, w, d))
    # Smoothing ramps shorter than a hop, and of no samples at all.
    lines.append(run_case(out, "short_ramp", [0.9] * 6 + [0.1] * 6, [1.0] * 12, [1.0] * 12,
                          w[: 12 * hop], d[: 12 * hop], enabled=False, smoothing_ns=5_000_000,
                          min_ns=0, hold_ns=0))
    lines.append(run_case(out, "zero_ramp", [0.9] * 6 + [0.1] * 6, [1.0] * 12, [1.0] * 12,
                          w[: 12 * hop], d[: 12 * hop], enabled=False, smoothing_ns=0,
                          min_ns=0, hold_ns=0))
    # Another rate: ramps and counts follow the stream rate and hop.
    w3 = (0.3 * rng.standard_normal(20 * 160)).astype(np.float32)
    d3 = (0.5 * rng.standard_normal(20 * 160)).astype(np.float32)
    lines.append(run_case(out, "rate_16k", [0.9] * 20, [0.8] * 20, [0.8] * 20, w3, d3,
                          rate=16000, hop=160, routing_ns=50_000_000))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
