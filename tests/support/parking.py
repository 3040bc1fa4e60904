"""Runs a call of the module on another thread and holds it at the test hooks' gate, so a test
can act while the call is inside the module without the interpreter lock."""

import threading


def parked(call, arm):
    """Arms a parking hook of qor_sdk._testing with `arm()`, starts `call` on a new thread and
    returns (thread, errors) once the call waits at the gate; the caller opens the gate
    (`open_gate()`) and joins the thread. `errors` receives what the call raised."""
    import qor_sdk

    errors = []

    def run():
        try:
            call()
        except BaseException as error:  # reported to the test thread
            errors.append(error)

    arm()
    thread = threading.Thread(target=run)
    thread.start()
    assert qor_sdk._testing.wait_held(10.0), "the call did not reach its parking point"
    return thread, errors
