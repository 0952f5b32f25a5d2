"""The recorder module through tolva.core against qxsim, on a demodulator that carries a square pulse train:
0.1 s period, high (1e-3) for 30 % of it, low (-1e-3) otherwise."""

import time

import numpy as np
import pytest

from qxsim_process import QxsimProcess

SIGNAL = "dev1234/demods/0:square:period=0.1,duty=0.3,high=1e-3,low=-1e-3,trigbits=4"
STREAM = "/dev1234/demods/0/sample"


@pytest.fixture(scope="module")
def sim(build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--signal", SIGNAL)
    yield server
    assert server.stop() == 0, server.log()


@pytest.fixture
def daq(core, sim):
    server = core.qxDAQServer(sim.host, sim.binmsg, 6)
    server.setDouble(STREAM[:-len("/sample")] + "/rate", 2000.0)
    yield server
    server.disconnect()


@pytest.fixture
def module(daq):
    module = daq.record()
    yield module
    module.clear()


def test_frames_around_rising_edges_and_refused_values(core, daq, module):
    assert module.getDouble("buffersize") == 1.0
    for key, value in (("device", "dev1234"), ("0/triggernode", STREAM + ".x"), ("0/level", 0.0),
                       ("0/holdoff/time", 0.0), ("0/duration", 0.05), ("0/delay", -0.01), ("0/count", 3)):
        module.set(key, value)
    module.subscribe(STREAM)
    module.execute()
    deadline = time.monotonic() + 60
    while not module.finished() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert module.finished()
    assert module.progress()[0] == 1.0
    frames = module.read(True)[STREAM]
    assert len(frames) == 3
    timebase = daq.getDouble("/dev1234/system/properties/timebase")
    for frame in frames:
        ts = np.asarray(frame["timestamp"], dtype=np.int64)
        x = np.asarray(frame["x"])
        # The frame starts 0.01 s before its rising edge.
        edge = int(frame["header"]["createdtimestamp"]) + round(0.01 / timebase)
        before = ts < edge - round(0.001 / timebase)
        after = (ts > edge + round(0.001 / timebase)) & (ts < edge + round(0.029 / timebase))
        assert before.sum() >= 18 and after.sum() >= 55
        np.testing.assert_array_equal(x[before], -1e-3)
        np.testing.assert_array_equal(x[after], 1e-3)

    with pytest.raises(core.errors.CoreError, match="must be a finite number"):
        module.set("0/duration", float("nan"))
        module.getInt("0/type")
    assert module.getDouble("0/duration") == 0.05
    with pytest.raises(core.errors.CoreError, match="must be an absolute path"):
        module.set("0/triggernode", "demods/0/sample.x")
        module.getInt("0/type")
