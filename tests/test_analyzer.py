"""The analysis classes: analyzer_pair, Collector, Analyzer, AnalysisResult and FileAnalyzer."""

import subprocess
import sys
import threading

import numpy as np
import pytest

import qor_sdk
from support.child_code import SIGNAL_HANDLERS
from support.parking import parked
from support.presets import load_preset as preset
from support.presets import write_preset

hooks = qor_sdk._testing
HOP = 16  # the tiny analysis presets: 16 kHz, hop 16, 64 frames


@pytest.fixture
def model(tmp_path):
    return preset(tmp_path, "observability-unet-tiny")


def signal(count, seed=3):
    return np.random.default_rng(seed).uniform(-0.3, 0.3, count).astype(np.float32)


def scores(r):
    return (r.risk_score, r.speaker_reverb, r.speaker_loudness, r.interfering_speech, r.noise,
            r.codec_degradation, r.packet_loss)


def test_pair_from_an_analysis_model_and_refusals(model, tmp_path):
    pair = qor_sdk.analyzer_pair(model)
    assert type(pair) is tuple and len(pair) == 2
    assert type(pair[0]) is qor_sdk.Collector and type(pair[1]) is qor_sdk.Analyzer
    with pytest.raises(qor_sdk.ModelTypeUnsupportedError):
        qor_sdk.analyzer_pair(preset(tmp_path, "dfn-tiny"))
    with pytest.raises(qor_sdk.ModelTypeUnsupportedError):
        qor_sdk.FileAnalyzer(preset(tmp_path, "dfn-vad-tiny"))
    with pytest.raises(TypeError, match="'None' is not an instance of 'Model'"):
        qor_sdk.analyzer_pair(None)
    for cls in (qor_sdk.Collector, qor_sdk.Analyzer, qor_sdk.AnalysisResult):
        with pytest.raises(TypeError):
            cls()


def test_streaming_through_the_pair(model):
    collector, analyzer = qor_sdk.analyzer_pair(model)
    del model  # the pair keeps the loaded model
    x = signal(64 * HOP)
    with pytest.raises(qor_sdk.NotInitializedError, match="Handle must be initialized"):
        collector.buffer(x[:HOP])
    with pytest.raises(qor_sdk.InternalError):
        analyzer.analyze_buffered()
    collector.initialize(qor_sdk.ProcessorConfig(16000, HOP))
    with pytest.raises(qor_sdk.AudioConfigMismatchError):
        collector.buffer(x[:HOP + 1])
    for k in range(63):
        collector.buffer(x[k * HOP:(k + 1) * HOP])
    with pytest.raises(qor_sdk.InternalError):
        analyzer.analyze_buffered()
    collector.buffer(x[63 * HOP:])
    first = analyzer.analyze_buffered()
    assert scores(analyzer.analyze_buffered()) == scores(first)

    # A strided view is buffered exactly like a contiguous copy of the same samples.
    wide = np.zeros(2 * len(x), np.float32)
    wide[::2] = x
    analyzer.reset()
    for k in range(64):
        collector.buffer(wide[2 * k * HOP:2 * (k + 1) * HOP:2])
    assert scores(analyzer.analyze_buffered()) == scores(first)

    # A refused rate: the core collector is no longer initialised while the object's flag is.
    with pytest.raises(qor_sdk.AudioConfigUnsupportedError):
        collector.initialize(qor_sdk.ProcessorConfig(4000, HOP))
    with pytest.raises(qor_sdk.NotInitializedError):
        collector.buffer(x[:HOP])
    analyzer.terminate_session()


def test_analysis_runs_without_the_interpreter_lock_and_borrows(model):
    collector, analyzer = qor_sdk.analyzer_pair(model)
    collector.initialize(qor_sdk.ProcessorConfig(16000, 160))
    x = signal(160)
    stop = threading.Event()
    errors = []

    def audio():
        try:
            for _ in range(400):
                collector.buffer(x)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
        stop.set()

    t = threading.Thread(target=audio)
    t.start()
    while not stop.is_set():
        try:
            analyzer.analyze_buffered()
        except qor_sdk.InternalError:
            pass
    t.join()
    assert errors == []
    assert isinstance(analyzer.analyze_buffered(), qor_sdk.AnalysisResult)


def test_result_repr_and_exact_values():
    r = hooks.analysis_result([0.5, 0.25, 1.0, 0.0, 0.125, 0.75, 0.1])
    assert repr(r) == ("AnalysisResult(risk_score=0.5, speaker_reverb=0.25, speaker_loudness=1, "
                       "interfering_speech=0, noise=0.125, codec_degradation=0.75, packet_loss=0.1)")
    assert r.packet_loss == 0.10000000149011612
    special = hooks.analysis_result([float("nan"), float("inf"), float("-inf"), 1e-7, 123456.0,
                                     -2.5, 3.4e38])
    assert repr(special) == ("AnalysisResult(risk_score=NaN, speaker_reverb=inf, speaker_loudness=-inf, "
                             "interfering_speech=0.0000001, noise=123456, codec_degradation=-2.5, "
                             "packet_loss=340000000000000000000000000000000000000)")
    with pytest.raises(AttributeError):
        r.noise = 0.5


def test_file_analyzer_window_counts(model):
    fa = qor_sdk.FileAnalyzer(model)
    r = 16000
    cases = [
        (0, None, 1), (100, None, 1), (5 * r, None, 1), (5 * r + 8000 - 1, 8000, 1),
        (5 * r + 8000, 8000, 2), (12 * r, None, 2), (10 * r, 16000, 6), (6 * r, 10 * r, 1),
    ]
    x = signal(12 * r)
    for count, step, windows in cases:
        audio = x[:count] if count <= len(x) else signal(count)
        assert len(fa.analyze(audio, r, step)) == windows, (count, step)


def test_file_analyzer_windows_match_their_own_analysis(model):
    fa = qor_sdk.FileAnalyzer(model)
    x = signal(10 * 16000)
    results = fa.analyze(x, 16000, step_samples=16000)
    assert len(results) == 6
    for k, result in enumerate(results):
        alone = fa.analyze(x[k * 16000:k * 16000 + 80000], 16000)
        assert [scores(a) for a in alone] == [scores(result)]
    # Strided equals contiguous.
    wide = np.zeros(2 * len(x), np.float32)
    wide[1::2] = x
    assert [scores(a) for a in fa.analyze(wide[1::2], 16000, 16000)] == [scores(a) for a in results]
    # A buffer shorter than a block: the samples, then zeros.
    short = signal(5)
    padded = np.zeros(80000, np.float32)
    padded[:5] = short
    assert [scores(a) for a in fa.analyze(short, 16000)] == [scores(a) for a in fa.analyze(padded, 16000)]
    # The same object at 48 kHz, with its own block size.
    assert len(fa.analyze(signal(6 * 48000), 48000)) == 1


@pytest.mark.parametrize("rate, step", [(0, None), (16000, 0), (7999, None), (1000, None)])
def test_file_analyzer_unsupported_configurations(model, rate, step):
    fa = qor_sdk.FileAnalyzer(model)
    with pytest.raises(qor_sdk.AudioConfigUnsupportedError,
                       match=r"Audio configuration \(sample_rate, block_size\) is not supported"):
        fa.analyze(signal(100), rate, step)
    assert len(fa.analyze(signal(100), 16000)) == 1  # still usable


def test_file_analyzer_argument_errors(model):
    fa = qor_sdk.FileAnalyzer(model)
    with pytest.raises(OverflowError, match="number too small to fit in target type"):
        fa.analyze(signal(10), -1)
    with pytest.raises(OverflowError, match="number too large to fit in target type"):
        fa.analyze(signal(10), 2**32)
    with pytest.raises(OverflowError):
        fa.analyze(signal(10), 16000, -1)
    with pytest.raises(TypeError, match="'ndarray'"):
        fa.analyze(np.zeros(10), 16000)
    assert qor_sdk.FileAnalyzer.analyze.__text_signature__ == "($self, audio, sample_rate, step_samples=None)"
    assert qor_sdk.FileAnalyzer.__text_signature__ == "(model)"



def busy_cases(model):
    collector, analyzer = qor_sdk.analyzer_pair(model)
    collector.initialize(qor_sdk.ProcessorConfig(16000, 160))
    config = qor_sdk.ProcessorConfig(16000, 160)
    x = signal(160)
    file_analyzer = qor_sdk.FileAnalyzer(model)
    already = "Already borrowed"
    shared = "Already mutably borrowed"
    return {
        "Collector.buffer": (lambda: collector.buffer(x),
                             [(lambda: collector.buffer(x), already),
                              (lambda: collector.initialize(config), already)]),
        "Analyzer.analyze_buffered": (analyzer.analyze_buffered,
                                      [(analyzer.analyze_buffered, already),
                                       (analyzer.terminate_session, already),
                                       (analyzer.reset, shared)]),
        "Analyzer.terminate_session": (analyzer.terminate_session,
                                       [(analyzer.analyze_buffered, already),
                                        (analyzer.reset, shared)]),
        "FileAnalyzer.analyze": (lambda: file_analyzer.analyze(signal(16000), 16000),
                                 [(lambda: file_analyzer.analyze(x, 16000), already)]),
    }


@pytest.mark.parametrize("method", ["Collector.buffer", "Analyzer.analyze_buffered",
                                    "Analyzer.terminate_session", "FileAnalyzer.analyze"])
def test_calls_on_a_busy_object_are_refused_while_other_threads_run(model, method):
    call, refused = busy_cases(model)[method]
    thread, errors = parked(call, lambda: hooks.park_next_unlocked(False))
    try:
        # This thread runs Python while the other is inside the call: the lock is released.
        for other, text in refused:
            with pytest.raises(RuntimeError) as info:
                other()
            assert str(info.value) == text
        # The other object of the pair, or another analyzer, is not affected.
        collector, analyzer = qor_sdk.analyzer_pair(model)
        collector.initialize(qor_sdk.ProcessorConfig(16000, 160))
        collector.buffer(signal(160))
        analyzer.reset()
    finally:
        hooks.open_gate()
        thread.join(30)
    assert not thread.is_alive()
    assert all(isinstance(e, qor_sdk.InternalError) for e in errors), errors


# A long analysis on the main thread; another thread sends the signal once the call has let the
# interpreter lock go (held at the hooks' gate), then lets it run. The handler's exception must
# end the call promptly, and the object must analyse again afterwards.
INTERRUPTED_ANALYSIS = SIGNAL_HANDLERS + r"""
import os, signal, sys, threading, time
import numpy as np
import qor_sdk
hooks = qor_sdk._testing
analyzer = qor_sdk.FileAnalyzer(qor_sdk.Model.from_file(sys.argv[1]))
audio = np.zeros(16000 * 6, np.float32)
sent = []
def send():
    assert hooks.wait_held(30.0)
    os.kill(os.getpid(), getattr(signal, sys.argv[2]))
    sent.append(time.monotonic())
    hooks.open_gate()
threading.Thread(target=send).start()
hooks.park_next_unlocked(False)
try:
    analyzer.analyze(audio, 16000, 4)  # 4001 windows: seconds of work
    print("not interrupted", flush=True)
    sys.exit(1)
except (Terminated, KeyboardInterrupt) as error:
    caught = time.monotonic()
    name = type(error).__name__
print(name, caught - sent[0], len(analyzer.analyze(audio, 16000)), flush=True)
"""


@pytest.mark.parametrize("sent, raised", [("SIGINT", "KeyboardInterrupt"),
                                          ("SIGTERM", "Terminated")])
def test_file_analyzer_answers_signals_during_the_analysis(tmp_path, sent, raised):
    path = write_preset(tmp_path, "observability-unet-tiny")
    result = subprocess.run([sys.executable, "-c", INTERRUPTED_ANALYSIS, path, sent],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, (result.stdout, result.stderr[-2000:])
    name, latency, windows = result.stdout.split()
    assert name == raised
    # Pending handlers run every 50 ms; the whole analysis lasts seconds.
    assert float(latency) < 2.0, f"{name} came {float(latency):.2f} s after the signal"
    assert windows == "1"
