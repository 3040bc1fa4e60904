"""One hop of the speech-enhancement network (Dfn) as an ONNX graph, for ONNX Runtime.

The graph is built with `onnx.helper` from the network description of a `.qormodel` file, every
weight read from the file (qormodel_reader.py); only layouts change (convolution weights
[out, in/groups, kt, kf], GRU gates reordered to ONNX's z, r, h, grouped weights stacked).
One hop is exactly the work of our enhancement runner's network pass:

  inputs   history        [1, 2, F, T]  the last T spectrum frames, oldest first (real, imag)
           encoder_state  [Le, 1, H]    the three recurrent states of the previous hop
           erb_state      [Lr, 1, H]
           df_state       [Ld, 1, H]
  outputs  frame          [1, 2, F, 1]  the enhanced frame (frame L hops behind the newest)
           probability    [1, 1]        the VAD head's value (only when the model has one)
           encoder_state_out, erb_state_out, df_state_out

The speaker conditioner is not part of the graph (the enhancement runner passes no embedding).

    graph = build_model(read_model(path).params)
    hop = Streamer(graph)            # keeps the history and the states between hops
    frame, prob = hop.step(complex_frame)

As a command, for the suites that compare our runner with ONNX Runtime:

    onnx_dfn.py HOPS MODEL OUTDIR [MODEL OUTDIR ...]

writes, for every model, OUTDIR/input.f32 (HOPS noisy spectrum frames, [HOPS, F, 2] interleaved), and the frames
ONNX Runtime gives for them, OUTDIR/onnx.f32 (same layout), with OUTDIR/onnx_probs.f32 when the
model has a VAD head. Without onnx or onnxruntime it writes nothing and ends with status 0.
"""

from __future__ import annotations

import math

import os
import sys

import numpy as np

try:
    import onnx
    from onnx import TensorProto, helper, numpy_helper
except ImportError:  # the command below then reports that it cannot run
    onnx = None

HERE = os.path.dirname(os.path.abspath(__file__))

OPSET = 17
RELU, LEAKY_RELU, GELU, SIGMOID, SILU, TANH, LINEAR = range(7)
GAIN_FLOOR = 1e-4
BN_EPS = 1e-5


class _Graph:
    def __init__(self) -> None:
        self.nodes: list = []
        self.inits: list = []
        self.count = 0

    def name(self, stem: str) -> str:
        self.count += 1
        return f"{stem}_{self.count}"

    def const(self, array, stem: str = "w") -> str:
        n = self.name(stem)
        a = np.asarray(array)
        a = a.astype(np.int64 if a.dtype.kind in "iu" else np.float32)
        self.inits.append(numpy_helper.from_array(a, n))
        return n

    def op(self, kind: str, inputs, outputs: int = 1, **attrs):
        outs = [self.name(kind.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(kind, list(inputs), outs, **attrs))
        return outs[0] if outputs == 1 else outs

    def reshape(self, x: str, shape) -> str:
        return self.op("Reshape", [x, self.const(np.array(shape, np.int64), "shape")])

    def transpose(self, x: str, perm) -> str:
        return self.op("Transpose", [x], perm=list(perm))

    def slice(self, x: str, axis: int, start: int, end: int) -> str:
        c = lambda v: self.const(np.array([v], np.int64), "idx")  # noqa: E731
        return self.op("Slice", [x, c(start), c(end), c(axis)])

    def activation(self, x: str, kind: int) -> str:
        if kind == RELU:
            return self.op("Relu", [x])
        if kind == SIGMOID:
            return self.op("Sigmoid", [x])
        if kind == TANH:
            return self.op("Tanh", [x])
        if kind == SILU:
            return self.op("Mul", [x, self.op("Sigmoid", [x])])
        if kind == GELU:
            return self.op("Gelu", [x]) if OPSET >= 20 else self._gelu(x)
        if kind == LINEAR:
            return x
        raise ValueError(f"activation {kind} has no graph form here")

    def _gelu(self, x: str) -> str:
        half = self.op("Mul", [x, self.const(np.float32(0.5))])
        e = self.op("Erf", [self.op("Mul", [x, self.const(np.float32(1.0 / math.sqrt(2.0)))])])
        return self.op("Mul", [half, self.op("Add", [e, self.const(np.float32(1.0))])])


def _conv_block(g: _Graph, x: str, p, kernel, cin: int, cout: int, freq_stride: int,
                time_padding: bool, lookahead: int, separable: bool, act: int = RELU) -> str:
    """[1, Cin, T, F] -> [1, Cout, T', F']: causal time and centred frequency padding, the
    (grouped) convolution, the pointwise one when separable with a kernel other than 1x1,
    batch norm, activation."""
    kt, kf = kernel
    left = (kf - 1) // 2
    right = kf - 1 - left
    before, after = (kt - 1 - lookahead, lookahead) if time_padding else (0, 0)
    groups = math.gcd(cin, cout) if separable else 1
    ins = [x, g.const(p.conv.weight.reshape(cout, cin // groups, kt, kf))]
    if p.conv.bias is not None:
        ins.append(g.const(p.conv.bias.reshape(cout)))
    y = g.op("Conv", ins, pads=[before, left, after, right], strides=[1, freq_stride],
             group=groups, kernel_shape=[kt, kf])
    if groups != 1 and (kt, kf) != (1, 1):
        y = _pointwise(g, y, p.pointwise, cout)
    y = _norm(g, y, p.norm)
    return g.activation(y, act)


def _pointwise(g: _Graph, x: str, p, cout: int) -> str:
    ins = [x, g.const(p.weight.reshape(cout, -1, 1, 1))]
    if p.bias is not None:
        ins.append(g.const(p.bias.reshape(cout)))
    return g.op("Conv", ins, kernel_shape=[1, 1])


def _norm(g: _Graph, x: str, n) -> str:
    if n is None:
        return x
    return g.op("BatchNormalization", [x] + [g.const(t.reshape(-1)) for t in
                                              (n.weight, n.bias, n.running_mean, n.running_var)],
                epsilon=BN_EPS)


def _pixel_shuffle(g: _Graph, x: str, p, kernel, C: int, separable: bool) -> str:
    """[1, C, 1, F] -> [1, C, 1, 2F]: output bin 2f + k of channel c is bin f of channel
    k C + c of the convolution's 2C channels (after batch norm and ReLU)."""
    kt, kf = kernel
    left = (kf - 1) // 2
    pads = [kt - 1, left, 0, kf - 1 - left]
    groups = C if separable and C != 1 else 1
    out = C if separable else 2 * C
    ins = [x, g.const(p.conv.weight.reshape(out, C // groups, kt, kf))]
    if p.conv.bias is not None:
        ins.append(g.const(p.conv.bias.reshape(out)))
    y = g.op("Conv", ins, pads=pads, group=groups, kernel_shape=[kt, kf])
    if separable:
        y = _pointwise(g, y, p.pointwise, 2 * C)
    y = g.op("Relu", [_norm(g, y, p.norm)])
    # [1, 2C, 1, F] -> [1, 2, C, 1, F] -> [1, C, 1, F, 2] -> [1, C, 1, 2F] (one frame per hop)
    y = g.transpose(g.reshape(y, [1, 2, C, 1, -1]), [0, 2, 3, 4, 1])
    return g.reshape(y, [1, C, 1, -1])


def _grouped_linear(g: _Graph, x: str, p, n_in: int, n_out: int, groups: int) -> str:
    """[1, n_in] -> [1, n_out]: group k maps inputs [k ip, (k+1) ip) to its outputs (every
    width here is a multiple of the group count, so no input is left over)."""
    ip, op = n_in // groups, n_out // groups
    assert ip * groups == n_in
    rows = g.reshape(x, [groups, 1, ip])
    w = np.stack([p.groups[k].weight.reshape(ip, op) for k in range(groups)])
    y = g.op("MatMul", [rows, g.const(w)])  # [groups, 1, op]
    if any(p.groups[k].bias is not None for k in range(groups)):
        b = np.stack([np.zeros(op, np.float32) if p.groups[k].bias is None
                      else p.groups[k].bias.reshape(op) for k in range(groups)])
        y = g.op("Add", [y, g.const(b.reshape(groups, 1, op))])
    return g.reshape(y, [1, groups * op])


def _gru_gates(w: np.ndarray, hidden: int) -> np.ndarray:
    """[in, 3H] with gates r, z, n -> [1, 3H, in] with ONNX's z, r, h."""
    t = w.reshape(-1, 3 * hidden).T
    return np.concatenate([t[hidden:2 * hidden], t[:hidden], t[2 * hidden:]])[None]


def _squeezed_gru(g: _Graph, x: str, p, n_in: int, hidden: int, groups: int, state: str,
                  layers: int, out_width=None) -> tuple[str, str]:
    """ReLU(grouped input projection), the GRU layers from `state` [layers, 1, H], then
    ReLU(grouped output projection) when there is one. Returns (output [1, W], new state)."""
    h = g.op("Relu", [_grouped_linear(g, x, p.linear_in, n_in, hidden, groups)])
    finals = []
    for k in range(layers):
        layer = p.gru.layers[k]
        b = np.concatenate([
            np.zeros(3 * hidden, np.float32) if bias is None
            else _gru_gates(bias.reshape(1, 3 * hidden), hidden).reshape(-1)
            for bias in (layer.bias_ih, layer.bias_hh)])
        _, final = g.op("GRU", [g.reshape(h, [1, 1, hidden]),
                                g.const(_gru_gates(layer.weight_ih, hidden)),
                                g.const(_gru_gates(layer.weight_hh, hidden)),
                                g.const(b[None]), "", g.slice(state, 0, k, k + 1)],
                        outputs=2, hidden_size=hidden, linear_before_reset=1)
        finals.append(final)
        h = g.reshape(final, [1, hidden])
    new_state = finals[0] if layers == 1 else g.op("Concat", finals, axis=0)
    if out_width is not None:
        h = g.op("Relu", [_grouped_linear(g, h, p.linear_out, hidden, out_width, groups)])
    return h, new_state


def _vad_head(g: _Graph, emb: str, p) -> str:
    d, v, H = p.vad_decoder, p.vad, p.gru_hidden_size
    kernel = tuple(v.kernel)
    y = _conv_block(g, g.reshape(emb, [1, 1, 1, H]), d.input_conv, kernel, 1, v.channels, 1,
                    False, v.lookahead, False)
    for k in range(min(v.extra_layers, 4)):
        y = _conv_block(g, y, d.extra_convs[k], kernel, v.channels, v.channels, 1, False,
                        v.lookahead, False)
    y = g.op("MatMul", [y, g.const(d.linear1.weight.reshape(-1, 1))])  # [1, K, 1, 1]
    if d.linear1.bias is not None:
        y = g.op("Add", [y, g.const(d.linear1.bias.reshape(1))])
    z = g.op("MatMul", [g.reshape(y, [1, v.channels]), g.const(d.linear2.weight.reshape(-1, 1))])
    if d.linear2.bias is not None:
        z = g.op("Add", [z, g.const(d.linear2.bias.reshape(1))])
    return g.op("Sigmoid", [z])


def build_model(p, bins: int | None = None) -> onnx.ModelProto:
    """The graph of one hop of the Dfn network described by `p` (DeepFilterNetParams)."""
    F = bins if bins is not None else p.fft_size // 2 + 1
    C, E, H, T, nb = p.conv_channels, p.erb_bands, p.gru_hidden_size, p.df_taps, p.df_bins
    M, D, groups, sep = E * C // 4, nb * C // 2, p.linear_groups, p.separable
    kt0 = p.input_kernel[0]
    window_end = T - p.df_lookahead + p.input_lookahead
    out_frame = T - p.df_lookahead - 1
    scale = np.float32(2.0 * p.hop_size) / np.float32(float(p.fft_size) * float(p.fft_size))
    one = (1, 1)
    g = _Graph()

    # Features: the scaled history, the ERB bands of the window in log units, its low bins.
    x = g.op("Mul", ["history", g.const(scale)])  # [1, 2, F, T]
    win = g.slice(x, 3, window_end - kt0, window_end)  # [1, 2, F, kt0]
    power = g.op("ReduceSum", [g.op("Mul", [win, win]), g.const(np.array([1], np.int64))],
                 keepdims=1)  # [1, 1, F, kt0]
    bands = g.op("MatMul", [g.transpose(power, [0, 1, 3, 2]),
                            g.const(p.erb_feature_matrix.reshape(F, E))])
    logs = g.op("Log", [g.op("Add", [bands, g.const(np.float32(1e-10))])])
    feat_erb = g.op("Mul", [logs, g.const(np.float32(10.0 / 40.0 / math.log(10.0)))])
    feat_df = g.slice(g.transpose(win, [0, 1, 3, 2]), 3, 0, nb)  # [1, 2, kt0, nb]

    # Encoder.
    e, il, k = p.encoder, p.input_lookahead, tuple(p.conv_kernel)
    e0 = _conv_block(g, feat_erb, e.erb_conv0, p.input_kernel, 1, C, 1, False, il, sep)
    e1 = _conv_block(g, e0, e.erb_conv1, k, C, C, 2, True, 0, sep)
    e2 = _conv_block(g, e1, e.erb_conv2, k, C, C, 2, True, 0, sep)
    e3 = _conv_block(g, e2, e.erb_conv3, k, C, C, 1, True, 0, sep)
    c0 = _conv_block(g, feat_df, e.df_conv0, p.input_kernel, 2, C, 1, False, il, sep)
    c1 = _conv_block(g, c0, e.df_conv1, k, C, C, 2, True, 0, sep)
    rows = lambda t: g.reshape(g.transpose(t, [0, 2, 3, 1]), [1, -1])  # noqa: E731 f * C + c
    emb_df = g.op("Relu", [_grouped_linear(g, rows(c1), e.df_embedding, D, M, groups)])
    joined = g.op("Concat", [rows(e3), emb_df], axis=1)  # [1, 2M]
    emb, enc_state = _squeezed_gru(g, joined, e.gru, 2 * M, H, groups, "encoder_state",
                                   p.encoder_gru_layers)

    # ERB decoder: the band gains [1, 1, 1, E].
    d = p.erb_decoder
    u, erb_state = _squeezed_gru(g, emb, d.gru, H, H, groups, "erb_state",
                                 p.erb_decoder_gru_layers, M)
    u = g.transpose(g.reshape(u, [1, 1, E // 4, C]), [0, 3, 1, 2])  # [1, C, 1, E/4]
    proj = lambda t, q: _conv_block(g, t, q, one, C, C, 1, True, 0, sep)  # noqa: E731
    y = _conv_block(g, g.op("Add", [proj(e3, d.proj3), u]), d.conv3, k, C, C, 1, True, 0, sep)
    y = _pixel_shuffle(g, g.op("Add", [proj(e2, d.proj2), y]), d.conv2, k, C, sep)
    y = _pixel_shuffle(g, g.op("Add", [proj(e1, d.proj1), y]), d.conv1, k, C, sep)
    out_act = SIGMOID if p.erb_output_activation is None else p.erb_output_activation
    gains = _conv_block(g, g.op("Add", [proj(e0, d.proj0), y]), d.output_conv, k, C, 1, 1,
                        True, 0, sep, out_act)

    # DF decoder: T complex taps per low bin.
    f = p.df_decoder
    c, df_state = _squeezed_gru(g, emb, f.gru, H, H, groups, "df_state", p.df_decoder_gru_layers)
    q = _conv_block(g, c0, f.proj, one, C, 2 * T, 1, True, 0, sep)  # [1, 2T, 1, nb]
    q = g.reshape(g.transpose(q, [0, 2, 3, 1]), [nb, 2 * T])
    o = _grouped_linear(g, c, f.output, H, 2 * T * nb, groups)
    o = g.activation(o, TANH if p.df_output_activation is None else p.df_output_activation)
    taps = g.reshape(g.op("Add", [g.reshape(o, [nb, 2 * T]), q]), [nb, T, 2])
    cr, ci = (g.reshape(g.slice(taps, 2, j, j + 1), [nb, T]) for j in (0, 1))

    # Deep filter over the T frames of the low bins; the high band is frame out_frame.
    low = g.reshape(g.slice(x, 2, 0, nb), [2, nb, T])
    sr, si = (g.reshape(g.slice(low, 0, j, j + 1), [nb, T]) for j in (0, 1))
    axis = g.const(np.array([1], np.int64))
    re = g.op("ReduceSum", [g.op("Sub", [g.op("Mul", [cr, sr]), g.op("Mul", [ci, si])]), axis],
              keepdims=0)
    im = g.op("ReduceSum", [g.op("Add", [g.op("Mul", [ci, sr]), g.op("Mul", [cr, si])]), axis],
              keepdims=0)
    filtered = g.op("Concat", [g.reshape(re, [1, nb]), g.reshape(im, [1, nb])], axis=0)
    high = g.reshape(g.slice(g.slice(x, 2, nb, F), 3, out_frame, out_frame + 1), [2, F - nb])
    frame = g.op("Concat", [filtered, high], axis=1)  # [2, F]
    floored = g.op("Max", [g.reshape(gains, [1, E]), g.const(np.float32(GAIN_FLOOR))])
    spread = g.op("MatMul", [floored, g.const(p.erb_mask_matrix.reshape(E, F))])  # [1, F]
    y = g.op("Div", [g.op("Mul", [frame, spread]), g.const(scale)])
    g.nodes.append(helper.make_node("Reshape", [y, g.const(np.array([1, 2, F, 1], np.int64))],
                                    ["frame"]))
    outputs = [helper.make_tensor_value_info("frame", TensorProto.FLOAT, [1, 2, F, 1])]
    if p.vad is not None:
        g.nodes.append(helper.make_node("Identity", [_vad_head(g, emb, p)], ["probability"]))
        outputs.append(helper.make_tensor_value_info("probability", TensorProto.FLOAT, [1, 1]))

    states = [("encoder_state", enc_state, p.encoder_gru_layers),
              ("erb_state", erb_state, p.erb_decoder_gru_layers),
              ("df_state", df_state, p.df_decoder_gru_layers)]
    inputs = [helper.make_tensor_value_info("history", TensorProto.FLOAT, [1, 2, F, T])]
    for name, value, layers in states:
        inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [layers, 1, H]))
        g.nodes.append(helper.make_node("Identity", [value], [name + "_out"]))
        outputs.append(helper.make_tensor_value_info(name + "_out", TensorProto.FLOAT,
                                                     [layers, 1, H]))
    graph = helper.make_graph(g.nodes, "dfn_hop", inputs, outputs, g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(model)
    return model


def session(model: onnx.ModelProto):
    """An ONNX Runtime session on one thread with every graph optimisation."""
    import onnxruntime as ort

    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    opts.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    return ort.InferenceSession(model.SerializeToString(), opts,
                                providers=["CPUExecutionProvider"])


class Streamer:
    """Hop after hop through ONNX Runtime: the history and the states stay bound to the
    session (IO binding), so a hop's run does no copies beyond the graph's own."""

    def __init__(self, model: onnx.ModelProto) -> None:
        import onnxruntime as ort

        self.sess = session(model)
        shapes = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
                  for v in [*model.graph.input, *model.graph.output]}
        self.history = np.zeros(shapes["history"], np.float32)
        self.names = ["encoder_state", "erb_state", "df_state"]
        self.states = [[ort.OrtValue.ortvalue_from_numpy(np.zeros(shapes[n], np.float32))
                        for n in self.names] for _ in range(2)]
        self.frame = np.zeros(shapes["frame"], np.float32)
        self.has_vad = any(o.name == "probability" for o in model.graph.output)
        self.prob = np.zeros((1, 1), np.float32)
        self.hop_count = 0
        self.binding = [self._bind(k) for k in range(2)]

    def _bind(self, k: int):
        b = self.sess.io_binding()
        b.bind_cpu_input("history", self.history)
        for n, v in zip(self.names, self.states[k]):
            b.bind_ortvalue_input(n, v)
        for n, v in zip(self.names, self.states[1 - k]):
            b.bind_ortvalue_output(n + "_out", v)
        b.bind_output("frame", "cpu", 0, np.float32, list(self.frame.shape),
                      self.frame.ctypes.data)
        if self.has_vad:
            b.bind_output("probability", "cpu", 0, np.float32, [1, 1], self.prob.ctypes.data)
        return b

    def push(self, frame: np.ndarray) -> None:
        """Shifts the history by one frame (F complex bins, newest last)."""
        h = self.history
        h[..., :-1] = h[..., 1:]
        h[0, 0, :, -1] = frame.real
        h[0, 1, :, -1] = frame.imag

    def run(self) -> None:
        """The network's pass on the current history; the states move to the other slots."""
        self.sess.run_with_iobinding(self.binding[self.hop_count % 2])
        self.hop_count += 1

    def step(self, frame: np.ndarray):
        self.push(frame)
        self.run()
        out = self.frame.reshape(2, -1)
        return out[0] + 1j * out[1], float(self.prob[0, 0]) if self.has_vad else None


def main(argv) -> int:
    hops = int(argv[1])
    try:
        import onnxruntime  # noqa: F401
    except ImportError:
        onnx_missing = True
    else:
        onnx_missing = onnx is None
    if onnx_missing:
        print("onnx or onnxruntime is not installed")
        return 0
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, "reference"))
    from dfn_reference import noisy_frames
    from qormodel_reader import read_model

    for model_path, out in zip(argv[2::2], argv[3::2]):
        p = read_model(model_path).params
        _write_hops(build_model(p), noisy_frames(hops, p.fft_size, p.hop_size,
                                                 100 * p.hop_size, 31), out)  # 10 ms hops
    return 0


def _write_hops(model: onnx.ModelProto, frames: np.ndarray, out: str) -> None:
    hops, bins = frames.shape
    hop = Streamer(model)
    got = np.zeros((hops, bins), np.complex64)
    probs = np.zeros(hops, np.float32)
    for n in range(hops):
        got[n], prob = hop.step(frames[n])
        probs[n] = 0.0 if prob is None else prob
    interleave = lambda z: np.stack([z.real, z.imag], axis=-1).astype("<f4")  # noqa: E731
    interleave(frames).tofile(os.path.join(out, "input.f32"))
    interleave(got).tofile(os.path.join(out, "onnx.f32"))
    if hop.has_vad:
        probs.astype("<f4").tofile(os.path.join(out, "onnx_probs.f32"))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
