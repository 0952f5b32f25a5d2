"""A vector node's value set from Python and read back bit for bit as its subscribers see it: through poll
and through pollEvent, on both fronts. The binary message front sends a vector in frames of 65472 bytes,
so the larger vectors here come in 2 and 49 frames."""

import time

import numpy as np
import pytest

from polling import DEADLINE
from qxsim_process import QxsimProcess

WAVE = "/dev8100/qas/0/result/data/0/wave"


@pytest.fixture(scope="module")
def qa_sim(build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--device", "dev8100:VTRQA")
    yield server
    assert server.stop() == 0, server.log()


@pytest.fixture(params=["binmsg", "orchestrator"])
def daq(request, core, qa_sim):
    server = core.qxDAQServer(qa_sim.host, getattr(qa_sim, request.param), 6)
    server.subscribe(WAVE)
    server.sync()
    yield server
    server.unsubscribe("*")
    server.disconnect()


def vectors_of(value):
    return [np.asarray(record["vector"]) for record in value]


def sent(count):
    rng = np.random.default_rng(count)
    vector = rng.standard_normal(count) + 1j * rng.standard_normal(count)
    vector[0] = complex(float("nan"), float("-inf"))
    return vector


@pytest.mark.parametrize("count", [10, 5000, 200000])
def test_poll_event_hands_out_each_vector_whole(daq, count):
    vector = sent(count)
    daq.setVector(WAVE, vector)
    event = {}
    stop = time.monotonic() + DEADLINE
    while not event and time.monotonic() < stop:
        event = daq.pollEvent(100)
    # The first event is the whole vector, not a frame that holds only part of it.
    assert list(event) == [WAVE]
    assert [(v.dtype, v.tobytes() == vector.tobytes()) for v in vectors_of(event[WAVE])] == [(np.complex128, True)]
    assert daq.pollEvent(0) == {}


def test_poll_hands_out_each_vector_whole(daq):
    vector = sent(200000)
    daq.setVector(WAVE, vector)
    received = []
    stop = time.monotonic() + DEADLINE
    while not received and time.monotonic() < stop:
        received = vectors_of(daq.poll(0.0, 10, 0, True).get(WAVE, []))
    assert [v.tobytes() == vector.tobytes() for v in received] == [True]
