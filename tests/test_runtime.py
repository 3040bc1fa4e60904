"""The async runtime, shutdown_runtime and the worker pool, observed in child processes (thread
counts and names come from the process's task list; the variables are read once per process)."""

import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

RUNTIME_NAME = "qor-sdk-async-r"  # "qor-sdk-async-runtime" as the kernel keeps it (15 bytes)
POOL_NAME = "qor-processing-"  # "qor-processing-thread-N", likewise

PRELUDE = """
import json, os, sys
def names():
    out = []
    for tid in os.listdir("/proc/self/task"):
        # A thread that ends between the listing and the read leaves no comm file: skip it.
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                out.append(f.read().rstrip("\\n"))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out
def count(name):
    return names().count(name)
def settled_count(name, expected):
    # A thread shows in the task list under its name a moment after it was started, and a
    # joined one can stay there a moment after the join: wait, bounded, for the expected count
    # and return the last count read.
    import time
    deadline = time.monotonic() + 5
    n = count(name)
    while n != expected and time.monotonic() < deadline:
        time.sleep(0.001)
        n = count(name)
    return n
"""


def run_child(code, env_changes=None, hooks=True, check=True):
    env = os.environb.copy()
    for key in (b"QOR_NUM_RUNTIME_THREADS", b"QOR_NUM_THREADS", b"QOR_SDK_TEST_HOOKS"):
        env.pop(key, None)
    if hooks:
        env[b"QOR_SDK_TEST_HOOKS"] = b"1"
    for key, value in (env_changes or {}).items():
        env[os.fsencode(key)] = value if isinstance(value, bytes) else os.fsencode(value)
    result = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    if check:
        assert result.returncode == 0, result.stderr
    return result


def child_json(code, env_changes=None):
    return json.loads(run_child(code, env_changes).stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "value, workers",
    [
        (None, 1),
        ("3", 3),
        ("+3", 3),
        ("003", 3),
        ("0", 1),
        ("-2", 1),
        ("2.5", 1),
        (" 2", 1),
        ("2 ", 1),
        ("", 1),
        ("+", 1),
        (str(2**64), 1),
        (b"\xff3", 1),
    ],
)
def test_runtime_worker_threads_from_environment(value, workers):
    env = {} if value is None else {"QOR_NUM_RUNTIME_THREADS": value}
    seen = child_json(
        """
        before = names()
        import qor_sdk
        workers = settled_count("%s", %d)
        print(json.dumps([workers, len(names()) - len(before), count("%s")]))
        """
        % (RUNTIME_NAME, workers, POOL_NAME),
        env,
    )
    # Only the workers start at import: no blocking thread, no pool thread.
    assert seen == [workers, workers, 0]


def test_runtime_is_built_once_and_shutdown_registered_once():
    out = child_json(
        """
        import atexit
        registered = []
        real_register = atexit.register
        def spy(function, *args, **kwargs):
            registered.append(function)
            return real_register(function, *args, **kwargs)
        atexit.register = spy
        import qor_sdk
        first = qor_sdk
        del sys.modules["qor_sdk"]
        os.environ["QOR_NUM_RUNTIME_THREADS"] = "5"
        import qor_sdk
        shutdown = registered[0]
        print(json.dumps({
            "registrations": len(registered),
            "new_module": qor_sdk is not first,
            "workers": settled_count("%s", 2),
            "attribute": hasattr(qor_sdk, "shutdown_runtime"),
            "name": shutdown.__name__,
            "module": shutdown.__module__,
            "signature": shutdown.__text_signature__,
            "doc": shutdown.__doc__.splitlines()[0],
        }))
        """
        % RUNTIME_NAME,
        {"QOR_NUM_RUNTIME_THREADS": "2"},
    )
    assert out == {
        "registrations": 1,
        "new_module": True,
        "workers": 2,  # the re-import neither rebuilt nor resized the runtime
        "attribute": False,
        "name": "shutdown_runtime",
        "module": "qor_sdk",
        "signature": "()",
        "doc": "Shuts down the async runtime and joins all of its worker and blocking threads.",
    }


def test_shutdown_joins_threads_a_second_call_is_harmless_and_exit_is_clean():
    result = run_child(
        """
        import atexit
        registered = []
        real_register = atexit.register
        atexit.register = lambda f, *a, **k: (registered.append(f), real_register(f, *a, **k))[1]
        import qor_sdk
        from qor_sdk import _testing
        shutdown = registered[0]
        alive_before = _testing.runtime_alive()
        workers_before = settled_count("%s", 3)
        first = shutdown()
        second = shutdown()
        after = settled_count("%s", 0)
        # A re-import after shutdown builds no runtime whose threads nobody would join.
        del sys.modules["qor_sdk"]
        import qor_sdk
        print(json.dumps([alive_before, workers_before, first, second, after,
                          qor_sdk._testing.runtime_alive(), count("%s")]))
        """
        % (RUNTIME_NAME, RUNTIME_NAME, RUNTIME_NAME),
        {"QOR_NUM_RUNTIME_THREADS": "3"},
    )
    # atexit calls it once more at exit: still exit code 0 and nothing on stderr.
    assert result.returncode == 0
    assert result.stderr == ""
    assert json.loads(result.stdout) == [True, 3, None, None, 0, False, 0]


def test_running_blocking_task_delays_exit_until_it_ends(tmp_path):
    marker = tmp_path / "done"
    start = time.monotonic()
    result = run_child(
        """
        import time
        import qor_sdk
        marker = %r
        qor_sdk._testing.runtime_spawn_blocking(0.5, marker)
        # Exit only once the task runs: one not yet started is dropped at shutdown.
        while not os.path.exists(marker):
            time.sleep(0.005)
        print(settled_count("%s", 2))
        """
        % (str(marker), RUNTIME_NAME)
    )
    elapsed = time.monotonic() - start
    assert result.stdout.strip() == "2"  # one worker and the blocking thread it started
    assert marker.read_text() == "done"
    assert elapsed >= 0.5


def test_shutdown_drops_queued_tasks_and_applies_their_deferred_releases():
    out = child_json(
        """
        import atexit, weakref
        registered = []
        real_register = atexit.register
        atexit.register = lambda f, *a, **k: (registered.append(f), real_register(f, *a, **k))[1]
        import qor_sdk
        class Payload:
            pass
        payload = Payload()
        ref = weakref.ref(payload)
        qor_sdk._testing.runtime_hold_behind_sleeper(payload, 0.2)
        del payload
        held = ref() is not None
        registered[0]()
        print(json.dumps([held, ref() is None]))
        """
    )
    assert out == [True, True]


def test_failed_runtime_build_fails_the_import_and_a_later_import_retries():
    # A small address-space limit makes thread stacks run out long before 100000 workers.
    out = child_json(
        """
        import resource
        limit = 1 << 30
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            import qor_sdk
            first = "imported"
        except RuntimeError as error:
            first = str(error)
        leftover = settled_count("%s", 0)
        os.environ["QOR_NUM_RUNTIME_THREADS"] = "2"
        import qor_sdk
        print(json.dumps([first, leftover, settled_count("%s", 2),
                          qor_sdk._testing.runtime_alive()]))
        """
        % (RUNTIME_NAME, RUNTIME_NAME),
        {"QOR_NUM_RUNTIME_THREADS": "100000"},
    )
    assert out[0].startswith("Failed to build the async runtime: ")
    assert out[1:] == [0, 2, True]


@pytest.mark.parametrize(
    "value, affinity, expected",
    [
        ("2", None, 2),
        ("+2", None, 2),
        (None, 1, 1),
        ("0", 1, 1),
        ("two", 1, 1),
    ],
)
def test_worker_pool_size_and_names_after_first_use(value, affinity, expected):
    env = {} if value is None else {"QOR_NUM_THREADS": value}
    out = child_json(
        """
        affinity = %r
        if affinity is not None:
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:affinity])
        import qor_sdk
        before = count("%s")
        built = qor_sdk._testing.worker_pool_threads()
        again = qor_sdk._testing.worker_pool_threads()
        print(json.dumps([before, built, again, settled_count("%s", %d)]))
        """
        % (affinity, POOL_NAME, POOL_NAME, expected),
        env,
    )
    assert out == [0, expected, expected, expected]


def test_synchronous_use_builds_no_pool():
    out = child_json(
        """
        import qor_sdk
        qor_sdk.get_sdk_version()
        qor_sdk.get_compatible_model_version()
        qor_sdk.set_sdk_id(3)
        print(json.dumps(count("%s")))
        """
        % POOL_NAME,
        {"QOR_NUM_THREADS": "2"},
    )
    assert out == 0


@pytest.mark.parametrize("workers, pool_in_parent", [("1", False), ("3", True)])
def test_forked_child_leaves_the_parents_runtime_and_pool_and_builds_its_own(
        tmp_path, workers, pool_in_parent):
    out = child_json(
        """
        import time
        import qor_sdk
        from qor_sdk import _testing
        def blocking_task_runs(marker):
            _testing.runtime_spawn_blocking(0.0, marker)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                if os.path.exists(marker) and open(marker).read() == "done":
                    return True
                time.sleep(0.005)
            return False
        if %r:
            _testing.worker_pool_threads()
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            seen = [settled_count("%s", 0), settled_count("%s", 0)]
            seen.append(blocking_task_runs(%r))
            seen.append(settled_count("%s", %s + 1))
            seen.append(_testing.worker_pool_threads())
            os.write(write_end, json.dumps(seen).encode())
            os.close(write_end)
            sys.exit(0)  # runs shutdown_runtime on the child's own runtime
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            child = json.loads(pipe.read() or "null")
        _, status = os.waitpid(pid, 0)
        print(json.dumps([child, os.waitstatus_to_exitcode(status),
                          blocking_task_runs(%r), settled_count("%s", %s + 1)]))
        """
        % (pool_in_parent, RUNTIME_NAME, POOL_NAME, str(tmp_path / "child"), RUNTIME_NAME,
           workers, str(tmp_path / "parent"), RUNTIME_NAME, workers),
        {"QOR_NUM_RUNTIME_THREADS": workers, "QOR_NUM_THREADS": "2"},
    )
    workers = int(workers)
    # The child starts without threads, builds its runtime (its workers and one blocking thread)
    # and its pool on demand, and exits cleanly; the parent's runtime still works.
    assert out == [[0, 0, True, workers + 1, 2], 0, True, workers + 1]
