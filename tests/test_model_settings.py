"""Settings stored in a model file beyond the ranges the context setters accept: the module loads
such models and runs them as the pipeline takes their values; NaN, infinities, levels and scales
beyond the mix bound (a magnitude of 1e6, their product too) and durations no decision can carry
stay refused."""

import dataclasses

import numpy as np
import pytest

import qor_sdk
from qor_sdk import ProcessorConfig, VadParameter
from support import qormodel as q
from support import qormodel_networks as n
from support.reference import decision

hooks = qor_sdk._testing


def stored(tmp_path, preset, **settings):
    """The preset written with its metadata changed by `settings`, loaded from the file."""
    model, header = n.NETWORK_PRESETS[preset]()
    model = dataclasses.replace(model, metadata=dataclasses.replace(model.metadata, **settings))
    path = tmp_path / f"{preset}-{len(list(tmp_path.iterdir()))}.qormodel"
    path.write_bytes(q.build(model, header))
    return qor_sdk.Model.from_file(str(path))


def signal(count, seed=12):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, count).astype(np.float32)


def enhanced(model, x):
    """The output of a processor at the model's own rate and hop (no block latency), and the
    delay of its dry path."""
    config = ProcessorConfig.optimal(model)
    processor = qor_sdk.Processor(model, config)
    block = config.block_size
    out = np.concatenate([processor.process(x[i:i + block]) for i in range(0, len(x), block)])
    return out, processor.get_context().get_audio_delay()


def delayed(x, delay):
    return np.concatenate([np.zeros(delay, np.float32), x[:len(x) - delay]])


def level_row(level, scale, active):
    """Effective level = level x scale: above 0 the output is wet x mix + dry x (1 - mix), with
    the wet signal of the same network at mix 1; at or below 0 processing stays inactive and
    the output is the dry signal delayed."""
    def check(tmp_path):
        x = signal(60 * 16)
        got, delay = enhanced(stored(tmp_path, "dfn-tiny", default_enhancement_level=level,
                                     enhancement_level_scale=scale), x)
        dry = delayed(x, delay)
        if not active:
            np.testing.assert_array_equal(got, dry)
            return
        wet, _ = enhanced(stored(tmp_path, "dfn-tiny"), x)
        mix = np.float32(level) * np.float32(1.0 if scale is None else scale)
        expected = wet * mix + dry * (np.float32(1.0) - mix)
        assert not np.allclose(got, wet)  # the level matters
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6)
    return check


def energy_settings(tmp_path):
    # The energy detector works on a copy: its settings leave the audio as without them, and
    # its context reads the model's values as they are.
    settings = q.VadConfig(0.5, q.Duration(2, 0), q.Duration(60, 0))
    model = stored(tmp_path, "dfn-tiny", vad=settings)
    x = signal(60 * 16)
    got, _ = enhanced(model, x)
    plain, _ = enhanced(stored(tmp_path, "dfn-tiny"), x)
    np.testing.assert_array_equal(got, plain)
    context = qor_sdk.Processor(model).get_energy_vad_context()
    assert context.get_parameter(VadParameter.Sensitivity) == 0.5
    assert context.get_parameter(VadParameter.MinimumSpeechDuration) == 2.0
    assert context.get_parameter(VadParameter.SpeechHoldDuration) == 60.0


def decision_row(sensitivity, minimum, hold):
    """A detector whose probabilities are scripted: its decisions follow the decision rules with
    the model's own settings (16 kHz, hop 16: one hop per millisecond)."""
    def check(tmp_path):
        model = stored(tmp_path, "dfn-vad-tiny", vad=q.VadConfig(sensitivity, minimum, hold))
        rng = np.random.default_rng(5)
        scores = [float(np.float32(p)) for p in
                  np.concatenate([rng.uniform(0.6, 1.0, 1400), rng.uniform(0.0, 0.4, 900),
                                  rng.uniform(0.6, 1.0, 300), rng.uniform(0.0, 0.4, 400)])]
        vad = hooks.scripted_vad(model, scores)
        vad.initialize(ProcessorConfig(16000, 16))
        context = vad.get_context()
        seconds = lambda d: d.seconds + d.nanoseconds / 1e9  # noqa: E731
        rules = decision.Decision(np.float32(sensitivity), seconds(hold), seconds(minimum),
                                  16000, 16)
        got, expected = [], []
        for p in scores:
            vad.process(np.zeros(16, np.float32))
            got.append(context.is_speech_detected())
            expected.append(rules.decide(p))
        assert got == expected
        return rules, expected
    return check


def long_minimum_and_hold(tmp_path):
    # 1.2 s of minimum speech (1200 hops) and a hold of 0.5 s (1000 votes, capped at 600).
    rules, expected = decision_row(0.5, q.Duration(1, 200_000_000),
                                   q.Duration(0, 500_000_000))(tmp_path)
    assert (rules.min_run, rules.window, rules.majority) == (1200, 600, 300)
    assert any(expected) and not all(expected)


def threshold_above_one(tmp_path):
    _, expected = decision_row(1.25, q.Duration(), q.Duration(0, 30_000_000))(tmp_path)
    assert not any(expected)


ACCEPTED = {
    "initial_level_above_one": level_row(1.5, None, True),
    "scaled_level_above_one": level_row(3.0, 0.5, True),
    "initial_level_two": level_row(2.0, None, True),
    "initial_level_negative": level_row(-0.1, None, False),
    "initial_level_minus_half": level_row(-0.5, None, False),
    "negative_level_scale": level_row(0.5, -1.0, False),
    "energy_settings_beyond_setter_ranges": energy_settings,
    "vad_minimum_and_hold_beyond_setter_ranges": long_minimum_and_hold,
    "vad_threshold_above_one": threshold_above_one,
}


@pytest.mark.parametrize("row", sorted(ACCEPTED))
def test_finite_settings_are_accepted_and_run_as_the_pipeline_takes_them(tmp_path, row):
    ACCEPTED[row](tmp_path)


NAN, INF = float("nan"), float("inf")
LONGEST = q.Duration(2 ** 64 - 1, 0)

REFUSED = [
    ("dfn-tiny", dict(default_enhancement_level=NAN), qor_sdk.Processor),
    ("dfn-tiny", dict(enhancement_level_scale=INF), qor_sdk.Processor),
    ("dfn-tiny", dict(default_enhancement_level=1e30, enhancement_level_scale=1e30),
     qor_sdk.Processor),
    # Finite, but beyond the mix bound of 1e6 (full-scale audio would mix to infinities).
    ("dfn-tiny", dict(default_enhancement_level=3e38), qor_sdk.Processor),
    ("dfn-tiny", dict(default_enhancement_level=1e19, enhancement_level_scale=1e19),
     qor_sdk.Processor),
    ("dfn-tiny", dict(vad=q.VadConfig(NAN)), qor_sdk.Processor),
    ("dfn-tiny", dict(vad=q.VadConfig(6.0, LONGEST)), qor_sdk.Processor),
    ("dfn-vad-tiny", dict(vad=q.VadConfig(-INF)), qor_sdk.Vad),
    ("dfn-vad-tiny", dict(vad=q.VadConfig(0.5, q.Duration(), LONGEST)), qor_sdk.Vad),
]


@pytest.mark.parametrize("preset, settings, cls", REFUSED,
                         ids=[f"{p}-{'-'.join(s)}-{i}" for i, (p, s, _) in enumerate(REFUSED)])
def test_settings_no_pipeline_can_run_stay_refused(tmp_path, preset, settings, cls):
    with pytest.raises(qor_sdk.ModelTypeUnsupportedError):
        cls(stored(tmp_path, preset, **settings))
