"""Double-precision NumPy references of the Dfn building blocks.

Written from the blocks' description, independently of the C++ code: the convolution block
(causal time padding, centred frequency padding, separable split by gcd of the channel counts,
batch normalisation, activation), the pixel shuffle, the ERB features and gains, the complex
deep filter, the grouped linear layer and the squeezed GRU with its kept state.

Inputs are drawn as float32 (the C++ side reads the same values); expected outputs are float64.

Usage: dfn_blocks_reference.py OUTDIR  (writes manifest.txt and the arrays of every case)
"""

import math
import os
import sys

import numpy as np
from math import erf

OUT = sys.argv[1]
MANIFEST = []

ACT = {"none": -1, "relu": 0, "leaky": 1, "gelu": 2, "sigmoid": 3, "silu": 4, "tanh": 5, "linear": 6}


def rand(rng, *shape, lo=-1.0, hi=1.0):
    return rng.uniform(lo, hi, size=shape).astype(np.float32)


def write(name, fields, arrays):
    line = [f"name={name}"] + [f"{k}={v}" for k, v in fields.items()]
    MANIFEST.append(" ".join(line))
    for what, a in arrays.items():
        a = np.asarray(a)
        suffix = {np.float32: "f32", np.float64: "bin", np.uint64: "u64"}[a.dtype.type]
        a.ravel().tofile(os.path.join(OUT, f"{name}.{what}.{suffix}"))


def activate(y, kind):
    y = y.astype(np.float64)
    if kind in ("none", "linear"):
        return y
    if kind == "relu":
        return np.where(y > 0, y, 0.0)
    if kind == "gelu":
        return 0.5 * y * (1.0 + np.vectorize(erf)(y / math.sqrt(2.0)))
    if kind == "sigmoid":
        return 1.0 / (1.0 + np.exp(-y))
    if kind == "silu":
        return y / (1.0 + np.exp(-y))
    if kind == "tanh":
        return np.tanh(y)
    raise ValueError(kind)


def grouped_conv(xp, w, bias, groups, stride_f, dil_f):
    """xp [B, C, Tp, Fp] already padded; w [O, C/groups, kt, kf]; time stride/dilation 1."""
    b_count, c, tp, fp = xp.shape
    o, cg, kt, kf = w.shape
    og = o // groups
    t_out = tp - kt + 1
    f_out = (fp - dil_f * (kf - 1) - 1) // stride_f + 1
    y = np.zeros((b_count, o, t_out, f_out))
    for oc in range(o):
        g = oc // og
        for ci in range(cg):
            src = xp[:, g * cg + ci].astype(np.float64)
            for i in range(kt):
                for j in range(kf):
                    cols = np.arange(f_out) * stride_f + j * dil_f
                    y[:, oc] += w[oc, ci, i, j] * src[:, i:i + t_out][:, :, cols]
        if bias is not None:
            y[:, oc] += bias[oc]
    return y


def batch_norm(y, p):
    w, b, m, v = (a.astype(np.float64) for a in p)
    scale = w / np.sqrt(v + 1e-5)
    return (y - m[None, :, None, None]) * scale[None, :, None, None] + b[None, :, None, None]


def pointwise(y, pw, pwb):
    z = np.einsum("oc,bctf->botf", pw.astype(np.float64), y)
    if pwb is not None:
        z += pwb[None, :, None, None]
    return z


def conv_block_case(rng, name, kt, kf, cin, cout, look=0, fstride=1, fdil=1, act="none",
                    fpad=False, tpad=False, sep=False, bn=False, batch=1, frames=4, bins=9,
                    store_pw=None, conv_bias=True, pw_bias=True):
    # Layout rules of the block.
    pad_low = pad_high = 0
    if fpad:
        total = (kf - 1) * fdil
        pad_low = total // 2
        pad_high = total - pad_low
    before, after = (kt - 1 - look, look) if tpad else (0, 0)
    symmetric = fpad and pad_low == pad_high
    explicit = (0, 0, before, after) if symmetric else (pad_low, pad_high, before, after)
    groups = math.gcd(cin, cout) if sep else 1
    wants_pw = groups != 1 and (kt, kf) != (1, 1)
    if groups == 1:
        mode = 0
    elif groups == cin and cout % cin == 0:
        mode = 2
    else:
        mode = 1
    store_pw = wants_pw if store_pw is None else store_pw

    x = rand(rng, batch, cin, frames, bins)
    w = rand(rng, cout, cin // groups, kt, kf)
    b = rand(rng, cout) if conv_bias else None
    pw = rand(rng, cout, cout) if store_pw else None
    pwb = rand(rng, cout) if store_pw and pw_bias else None
    stats = (rand(rng, cout, lo=0.5, hi=1.5), rand(rng, cout), rand(rng, cout),
             rand(rng, cout, lo=0.2, hi=2.0)) if bn else None

    xp = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (before, after), (pad_low, pad_high)))
    y = grouped_conv(xp, w, b, groups, fstride, fdil)
    if wants_pw:
        y = pointwise(y, pw, pwb)
    if bn:
        y = batch_norm(y, stats)
    y = activate(y, act)

    arrays = {"x": x, "w": w, "want": y, "shape": np.array(y.shape, dtype=np.uint64)}
    if b is not None:
        arrays["b"] = b
    if pw is not None:
        arrays["pw"] = pw
    if pwb is not None:
        arrays["pwb"] = pwb
    if stats is not None:
        for key, a in zip(("bnw", "bnb", "bnm", "bnv"), stats):
            arrays[key] = a
    write(name, dict(kind="conv", kt=kt, kf=kf, cin=cin, cout=cout, look=look, fstride=fstride,
                     fdil=fdil, act=ACT[act], fpad=int(fpad), tpad=int(tpad), sep=int(sep),
                     bn=int(bn), batch=batch, frames=frames, bins=bins,
                     w_rows=cout, w_cols=(cin // groups) * kt * kf, exp_groups=groups,
                     exp_mode=mode, exp_pw=int(wants_pw),
                     exp_padding=",".join(map(str, explicit)) if any(explicit) else "none",
                     exp_conv_fpad=pad_low if symmetric else 0),
          arrays)


def shuffle_case(rng, name, cin, conv_out, groups, kt, kf, pad, upscale, oc, act="none",
                 pw_out=None, bn=False, batch=1, frames=3, bins=4):
    fl, fr, tb, ta = pad
    mode = 0 if groups == 1 else 2
    x = rand(rng, batch, cin, frames, bins)
    w = rand(rng, conv_out, cin // groups, kt, kf)
    b = rand(rng, conv_out)
    xp = np.pad(x.astype(np.float64), ((0, 0), (0, 0), (tb, ta), (fl, fr)))
    y = grouped_conv(xp, w, b, groups, 1, 1)
    arrays = {"x": x, "w": w, "b": b}
    channels = conv_out
    if pw_out is not None:
        pw, pwb = rand(rng, pw_out, conv_out), rand(rng, pw_out)
        y = np.einsum("oc,bctf->botf", pw.astype(np.float64), y) + pwb[None, :, None, None]
        arrays.update(pw=pw, pwb=pwb)
        channels = pw_out
    if bn:
        stats = (rand(rng, channels, lo=0.5, hi=1.5), rand(rng, channels), rand(rng, channels),
                 rand(rng, channels, lo=0.2, hi=2.0))
        y = batch_norm(y, stats)
        arrays.update(zip(("bnw", "bnb", "bnm", "bnv"), stats))
    y = activate(y, act)
    # out[b, c, t, f * u + k] = y[b, k * oc + c, t, f]
    bsz, _, t_out, f_out = y.shape
    out = np.zeros((bsz, oc, t_out, f_out * upscale))
    for k in range(upscale):
        for c in range(oc):
            for f in range(f_out):
                out[:, c, :, f * upscale + k] = y[:, k * oc + c, :, f]
    arrays.update(want=out, shape=np.array(out.shape, dtype=np.uint64))
    write(name, dict(kind="shuffle", cin=cin, conv_out=conv_out, groups=groups, mode=mode, kt=kt,
                     kf=kf, fl=fl, fr=fr, tb=tb, ta=ta, u=upscale, oc=oc, act=ACT[act],
                     pw=int(pw_out is not None), pw_out=pw_out or 0, bn=int(bn), batch=batch,
                     frames=frames, bins=bins), arrays)


def erb_case(rng, name, batch, bins, frames, bands, log, fill=None, history=None, start=0):
    total = history or frames
    if fill is None:
        x = rand(rng, batch, 2, bins, total)
    else:
        x = np.full((batch, 2, bins, total), fill, dtype=np.float32)
        if batch > 1:
            x[1:] = rand(rng, batch - 1, 2, bins, total)  # batches after 0 are not read
    m = rand(rng, bins, bands, lo=0.0, hi=1.0) if fill is None else np.ones((bins, bands), np.float32)
    window = x[0, :, :, start:start + frames].astype(np.float64)
    power = (window[0] ** 2 + window[1] ** 2).T  # [W, F]
    r = power @ m.astype(np.float64)
    if log:
        r = np.log10(r + 1e-10) * 10.0 / 40.0
    write(name, dict(kind="erb", batch=batch, bins=bins, frames=frames, bands=bands, log=int(log),
                     history=total, start=start),
          {"x": x, "m": m, "want": r.reshape(1, 1, frames, bands)})


def mask_case(rng, name, bands, bins, gains=None):
    g = rand(rng, 1, 1, 1, bands, lo=-0.5, hi=1.5) if gains is None else \
        np.full((1, 1, 1, bands), gains, dtype=np.float32)
    mask = rand(rng, bands, bins, lo=0.0, hi=1.0)
    s = rand(rng, 1, 2, 1, bins)
    floored = np.where(g.astype(np.float64) < np.float64(np.float32(1e-4)),
                       np.float64(np.float32(1e-4)), g.astype(np.float64))
    spread = floored.reshape(1, bands) @ mask.astype(np.float64)  # [1, F]
    y = s.astype(np.float64) * spread.reshape(1, 1, 1, bins)
    write(name, dict(kind="mask", bands=bands, bins=bins),
          {"g": g, "mask": mask, "s": s, "want": y, "want_gains": floored.reshape(bands)})


def filter_case(rng, name, batch, bins, frames, taps=None, coef=None, history=None):
    total = history or frames
    s = rand(rng, batch, 2, bins, total)
    if coef is None:
        c = rand(rng, batch, 2, bins, taps or frames)
    else:
        c = np.zeros((batch, 2, bins, taps or frames), np.float32)
        c[:, 0, :, coef[0]] = coef[1]
        c[:, 1, :, coef[0]] = coef[2]
    win = s[:, :, :, total - frames:].astype(np.float64)
    cc = c[:, :, :, :frames].astype(np.float64)
    re = (cc[:, 0] * win[:, 0] - cc[:, 1] * win[:, 1]).sum(axis=2)
    im = (cc[:, 1] * win[:, 0] + cc[:, 0] * win[:, 1]).sum(axis=2)
    out = np.stack([re, im], axis=1)[..., None]  # [B, 2, F, 1]
    write(name, dict(kind="filter", batch=batch, bins=bins, frames=frames,
                     taps=c.shape[3], history=total), {"s": s, "c": c, "want": out})


def grouped_linear(x, ws, bs, groups, in_features, out_features):
    ipg, opg = in_features // groups, out_features // groups
    rows = x.reshape(-1, x.shape[-1]).astype(np.float64)
    out = np.zeros((rows.shape[0], groups * opg))
    for g in range(groups):
        part = rows[:, g * ipg:(g + 1) * ipg] @ ws[g].astype(np.float64)
        if bs[g] is not None:
            part += bs[g]
        out[:, g * opg:(g + 1) * opg] = part
    return out.reshape(x.shape[:-1] + (groups * opg,))


def linear_case(rng, name, in_features, out_features, groups, rows_shape, bias_groups):
    ipg, opg = in_features // groups, out_features // groups
    x = rand(rng, *rows_shape, in_features)
    x[..., groups * ipg:] = np.nan  # columns past the groups must never be read
    ws = [rand(rng, ipg, opg) for _ in range(groups)]
    bs = [rand(rng, opg) if g in bias_groups else None for g in range(groups)]
    y = grouped_linear(x, ws, bs, groups, in_features, out_features)
    arrays = {"x": x, "want": y, "shape": np.array(y.shape, dtype=np.uint64)}
    for g in range(groups):
        arrays[f"w{g}"] = ws[g]
        if bs[g] is not None:
            arrays[f"b{g}"] = bs[g]
    write(name, dict(kind="linear", inf=in_features, outf=out_features, groups=groups,
                     rank=len(rows_shape) + 1, d0=rows_shape[0],
                     d1=rows_shape[1] if len(rows_shape) > 1 else 0,
                     bias_mask=sum(1 << g for g in bias_groups)), arrays)


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def gru_pass(x, layers, state):
    """x [B, T, H]; layers: list of (wih, whh, bih, bhh); state [L, B, H]; gates r, z, n."""
    seq = x.astype(np.float64)
    state = state.copy()
    for l, (wih, whh, bih, bhh) in enumerate(layers):
        h = state[l]
        hidden = h.shape[1]
        outs = []
        for t in range(seq.shape[1]):
            gx = seq[:, t] @ wih + bih
            gh = h @ whh + bhh
            r = sigmoid(gx[:, :hidden] + gh[:, :hidden])
            z = sigmoid(gx[:, hidden:2 * hidden] + gh[:, hidden:2 * hidden])
            n = np.tanh(gx[:, 2 * hidden:] + r * gh[:, 2 * hidden:])
            h = (1.0 - z) * n + z * h
            outs.append(h)
        state[l] = h
        seq = np.stack(outs, axis=1)
    return seq, state


def squeezed_gru_case(rng, name, input_size, hidden, num_layers, groups, output_size, act,
                      batch, frames):
    x = rand(rng, batch, frames, input_size)
    arrays = {"x": x}
    ipg, hpg = input_size // groups, hidden // groups
    lin_w = [rand(rng, ipg, hpg) for _ in range(groups)]
    lin_b = [rand(rng, hpg) for _ in range(groups)]
    for g in range(groups):
        arrays[f"in_w{g}"], arrays[f"in_b{g}"] = lin_w[g], lin_b[g]
    layers = []
    for l in range(num_layers):
        p = (rand(rng, hidden, 3 * hidden), rand(rng, hidden, 3 * hidden), rand(rng, 3 * hidden),
             rand(rng, 3 * hidden))
        layers.append(tuple(a.astype(np.float64) for a in p))
        arrays.update({f"wih{l}": p[0], f"whh{l}": p[1], f"bih{l}": p[2], f"bhh{l}": p[3]})
    out_w = out_b = None
    if output_size is not None:
        opg = output_size // groups
        out_w = [rand(rng, hpg, opg) for _ in range(groups)]
        out_b = [rand(rng, opg) for _ in range(groups)]
        for g in range(groups):
            arrays[f"out_w{g}"], arrays[f"out_b{g}"] = out_w[g], out_b[g]

    def run(state):
        h = grouped_linear(x, lin_w, lin_b, groups, input_size, hidden)
        if act:
            h = np.maximum(h, 0.0)
        y, state = gru_pass(h, layers, state)
        if out_w is not None:
            y = grouped_linear(y, out_w, out_b, groups, hidden, output_size)
            if act:
                y = np.maximum(y, 0.0)
        return y, state

    first, state = run(np.zeros((num_layers, batch, hidden)))
    second, _ = run(state)
    arrays.update(want1=first, want2=second)
    write(name, dict(kind="sgru", input=input_size, hidden=hidden, layers=num_layers,
                     groups=groups, output=output_size if output_size is not None else 0,
                     has_output=int(output_size is not None), act=int(act), batch=batch,
                     frames=frames), arrays)


def main():
    rng = np.random.default_rng(20240611)
    # Convolution blocks.
    conv_block_case(rng, "separable16", 1, 3, 16, 16, act="relu", fpad=True, tpad=True, sep=True,
                    bn=True, frames=2, bins=8)
    conv_block_case(rng, "gcd1", 2, 3, 2, 15, act="tanh", fpad=True, tpad=True, sep=True,
                    bn=True, frames=3, bins=6, store_pw=False)
    conv_block_case(rng, "depthwise1x1", 1, 1, 8, 8, act="sigmoid", fpad=True, tpad=True,
                    sep=True, bn=True, frames=2, bins=5, store_pw=False)
    conv_block_case(rng, "kf3", 1, 3, 3, 4, act="relu", fpad=True, tpad=False, frames=2, bins=7)
    conv_block_case(rng, "kf4", 1, 4, 3, 4, act="gelu", fpad=True, tpad=False, frames=2, bins=7)
    conv_block_case(rng, "kt3", 3, 3, 2, 3, fpad=True, tpad=False, frames=5, bins=6,
                    conv_bias=False)
    conv_block_case(rng, "grouped_strided", 2, 3, 4, 6, look=1, fstride=2, fdil=2, act="silu",
                    fpad=True, tpad=True, sep=True, bn=True, batch=2, frames=3, bins=11)
    conv_block_case(rng, "asymmetric_time", 3, 2, 2, 2, act="linear", fpad=True, tpad=True,
                    frames=2, bins=5, pw_bias=False)
    conv_block_case(rng, "depthwise_multiplier_3x3", 3, 3, 3, 6, act="relu", fpad=True,
                    tpad=True, sep=True, frames=3, bins=6, pw_bias=False)
    # Pixel shuffle: the ERB decoder's separable layer and a plain output layer.
    shuffle_case(rng, "shuffle_separable", 3, 3, 3, 2, 3, (1, 1, 1, 0), 2, 3, act="relu",
                 pw_out=6, bn=True)
    shuffle_case(rng, "shuffle_plain", 2, 6, 1, 1, 3, (1, 1, 0, 0), 3, 2, act="silu", batch=2)
    shuffle_case(rng, "shuffle_no_activation", 2, 4, 1, 2, 2, (0, 1, 1, 0), 2, 2)
    # ERB features.
    erb_case(rng, "erb_log", 1, 9, 3, 4, True)
    erb_case(rng, "erb_linear", 1, 9, 3, 4, False)
    erb_case(rng, "erb_zero_window", 1, 6, 2, 3, True, fill=0.0)
    erb_case(rng, "erb_unit_bins", 1, 6, 2, 3, False, fill=math.sqrt(0.5))
    erb_case(rng, "erb_batch0_only", 2, 5, 2, 3, True, fill=0.25)
    erb_case(rng, "erb_history_window", 1, 7, 3, 4, True, history=6, start=2)
    # ERB gains.
    mask_case(rng, "mask_random", 4, 9)
    mask_case(rng, "mask_zero_gains", 4, 9, gains=0.0)
    mask_case(rng, "mask_large_gains", 3, 6, gains=1.5)
    # Deep filter.
    filter_case(rng, "filter_random", 2, 5, 3)
    filter_case(rng, "filter_one", 1, 6, 1, coef=(0, 1.0, 0.0))
    filter_case(rng, "filter_i", 1, 6, 1, coef=(0, 0.0, 1.0))
    filter_case(rng, "filter_newest", 1, 6, 4, coef=(3, 1.0, 0.0))
    filter_case(rng, "filter_history_view", 1, 5, 3, history=7)
    filter_case(rng, "filter_extra_taps", 1, 4, 2, taps=5)
    # Grouped linear layer.
    linear_case(rng, "linear_10_6_4", 10, 6, 4, (3,), bias_groups={0, 1, 2, 3})
    linear_case(rng, "linear_rank3", 12, 9, 3, (2, 3), bias_groups={0, 2})
    linear_case(rng, "linear_one_group", 5, 4, 1, (2,), bias_groups=set())
    linear_case(rng, "linear_eight_groups", 16, 8, 8, (1, 2), bias_groups={1, 7})
    # Squeezed GRU.
    squeezed_gru_case(rng, "sgru_plain", 6, 4, 1, 2, None, True, 1, 3)
    squeezed_gru_case(rng, "sgru_output", 8, 6, 2, 2, 10, True, 1, 2)
    squeezed_gru_case(rng, "sgru_batched", 4, 4, 3, 1, 6, False, 2, 3)
    with open(os.path.join(OUT, "manifest.txt"), "w") as f:
        f.write("\n".join(MANIFEST) + "\n")


main()
