"""Module calls that wait for a data server that has stopped answering let the other Python
threads run. The server is stopped (SIGSTOP) before the call; another thread counts, and once it
has counted its steps while the call is under way it lets the server go on (SIGCONT), which is what
ends the wait. A call that kept the interpreter lock would keep the counter from ever starting,
wait for its own time-out, and return before the server was let go. An execute with the server
stopped throughout fails after one request's time-out, no later."""

import os
import signal
import threading
import time

import pytest

from qxsim_process import QxsimProcess

DEVICE = "dev1234"
STEPS = 1000
# How long a request waits for the data server's answer.
REQUEST_TIMEOUT = 15.0


@pytest.fixture
def server(build_dir):
    process = QxsimProcess(build_dir / "sim" / "qxsim")
    yield process
    os.kill(process.pid, signal.SIGCONT)
    assert process.stop() == 0, process.log()


@pytest.fixture
def daq(core, server):
    return core.qxDAQServer(server.host, server.binmsg, 6)


def while_server_stopped(server, call):
    """Makes `call` with the server stopped; returns how far the counter had come when the call
    returned (STEPS when it ran during the call and let the server go on)."""
    calling = threading.Event()
    counted = [0]

    def count():
        calling.wait()
        while counted[0] < STEPS:
            counted[0] += 1
        os.kill(server.pid, signal.SIGCONT)

    counter = threading.Thread(target=count)
    counter.start()
    os.kill(server.pid, signal.SIGSTOP)
    try:
        calling.set()
        try:
            call()
        finally:
            reached = counted[0]
    finally:
        os.kill(server.pid, signal.SIGCONT)
        counter.join()
    return reached


def started(daq, kind, device_path="device"):
    module = getattr(daq, kind)()
    module.set(device_path, DEVICE)
    module.subscribe(f"/{DEVICE}/demods/0/sample.x")
    return module


@pytest.mark.parametrize("kind", ["dataAcquisitionModule", "record"])
def test_execute_lets_other_threads_run_while_the_server_does_not_answer(daq, server, kind):
    module = started(daq, kind)
    assert while_server_stopped(server, module.execute) == STEPS
    module.finish()


def test_an_execute_while_the_server_does_not_answer_waits_one_request_time_out(core, daq, server):
    # The server stays stopped for the whole call: the call's own wait is measured. The recorder's reset asks
    # the device for an echo, whose sync alone would wait 60 s.
    module = started(daq, "record")
    assert module.getString("device") == DEVICE
    os.kill(server.pid, signal.SIGSTOP)
    try:
        began = time.monotonic()
        with pytest.raises(core.errors.CoreError):
            module.execute()
        waited = time.monotonic() - began
    finally:
        os.kill(server.pid, signal.SIGCONT)
    assert waited < 2 * REQUEST_TIMEOUT, waited
