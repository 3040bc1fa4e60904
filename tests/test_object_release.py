"""Creating and dropping many models, configs and members leaves memory, mappings and the
interpreter's references where they were."""

import gc
import os
import sys
import tracemalloc

import pytest

import qor_sdk
from support import qormodel as q

ROUNDS = 10_000


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def mapping_count():
    with open("/proc/self/maps") as f:
        return sum(1 for _ in f)


def churn(path, rounds):
    session = "s" * 4096  # a leaked copy per round would be plain to see
    for i in range(rounds):
        model = qor_sdk.Model.from_file(path)
        model.get_id()
        config = qor_sdk.ProcessorConfig.optimal(model, sample_rate=16000)
        config.block_size = i
        repr(config)
        otel = qor_sdk.OtelConfig(True, session, i)
        otel.session_id = session + "x"
        repr(otel)
        int(qor_sdk.VadParameter.Sensitivity)
        qor_sdk.ProcessorParameter.Bypass == 0
        for failing in (lambda: qor_sdk.Model.from_file(path.parent / "missing"),
                        lambda: qor_sdk.OtelConfig(1)):
            try:
                failing()
            except (qor_sdk.FileSystemError, TypeError):
                pass


def counts():
    gc.collect()
    classes = (qor_sdk.Model, qor_sdk.ProcessorConfig, qor_sdk.OtelConfig, qor_sdk.FileSystemError)
    total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    return [sys.getrefcount(c) for c in classes], total


def test_churn_leaves_memory_and_references_flat(tmp_path):
    path = tmp_path / "m.qormodel"
    path.write_bytes(q.build(q.Model(metadata=q.Enhancement(q.StftConfig(48000, 960, 960, 0, 0, 480), 2))))
    churn(path, 500)  # warm-up: interned texts, allocator pools, first-use caches
    class_refs, total = counts()
    maps = mapping_count()
    fds = len(os.listdir("/proc/self/fd"))
    rss = rss_bytes()
    tracemalloc.start()
    try:
        traced = tracemalloc.get_traced_memory()[0]
        churn(path, ROUNDS)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced
    finally:
        tracemalloc.stop()
    after_refs, after_total = counts()
    # Every live instance holds a reference to its class: none may remain.
    assert after_refs == class_refs
    if total is not None:
        assert abs(after_total - total) < 100
    assert mapping_count() == maps
    assert len(os.listdir("/proc/self/fd")) == fds
    assert traced_growth < 64 * 1024
    # A lost model handle or session text per round would add well over 10 MB.
    assert rss_bytes() - rss < 4 * 1024 * 1024
