"""A sweep of the general engine through tolva.core against qxsim, over both fronts: the simulated lock-in's
demodulator shows a resonator (f0 100 kHz, Q 10, A 0.01) behind its filter, and the recorded waves follow it."""

import math
import time

import numpy as np
import pytest

from polling import DEADLINE

DEMOD = "/dev1234/demods/0/sample"


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
# The orchestrator names the device's binary message listener: the engine polls demodulator samples as such.
QXSIM_ARGUMENTS = ("--device", "dev1234:VTRLI:binmsg", "--response", "dev1234", "--seed", "3")


@pytest.fixture
def daq(core, front):
    server = core.qxDAQServer(*front, 6)
    yield server
    server.disconnect()


def model(f):
    return 0.01 / complex(1.0, 10.0 * (f / 100e3 - 100e3 / f))


def wait_finished(module):
    deadline = time.monotonic() + DEADLINE
    while not module.finished():
        assert time.monotonic() < deadline, "the sweep did not finish"
        module.progress()


def test_a_fast_sweep_records_the_resonator(daq):
    sweeper = daq.sweep()
    try:
        for name, value in (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 90e3), ("stop", 110e3),
                            ("samplecount", 5), ("averaging/sample", 50), ("averaging/time", 0.0),
                            ("averaging/tc", 0.0), ("settling/inaccuracy", 1e-6)):
            sweeper.set(name, value)
        sweeper.subscribe(DEMOD)
        sweeper.execute()
        wait_finished(sweeper)
        assert sweeper.progress() == 1.0
        result = sweeper.read(True)
        (recording,) = result[DEMOD]  # one recording of one wave
        (wave,) = recording
        assert wave["grid"].tolist() == [90e3, 95e3, 100e3, 105e3, 110e3]
        assert wave["count"].tolist() == [50] * 5
        for f, x, y in zip(wave["grid"], wave["x"], wave["y"]):
            expected = model(f)
            assert math.isclose(x, expected.real, abs_tol=1e-7)
            assert math.isclose(y, expected.imag, abs_tol=1e-7)
        assert np.all(np.abs(wave["frequency"] - wave["grid"]) < 1e-4)
        assert DEMOD not in sweeper.read(True)
    finally:
        sweeper.clear()


def test_the_remaining_time_counts_the_averaging_time_of_every_point(daq):
    """Each point averages for "averaging/time" (0.05 s, far longer than the one sample asked for): the estimate
    of the sweep counts it for every point. What is published counts down from the estimate, so the time left
    plus the time passed since the start is never less than the averaging still ahead at the start."""
    points, averaging = 100, 0.05
    sweeper = daq.sweep()
    try:
        for name, value in (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 90e3), ("stop", 110e3),
                            ("samplecount", points), ("averaging/sample", 1), ("averaging/time", averaging),
                            ("averaging/tc", 0.0), ("settling/inaccuracy", 1e-6)):
            sweeper.set(name, value)
        sweeper.subscribe(DEMOD)
        started = time.monotonic()
        sweeper.execute()
        deadline = started + DEADLINE
        # Seen while the sweep runs: the averaging of its points takes 5 s, the estimate comes at its start.
        while True:
            sweeper.progress()
            running = not sweeper.finished()
            remaining = sweeper.getDouble("remainingtime")
            if math.isfinite(remaining) and remaining > 0:
                break
            assert running, f"the sweep finished while the remaining time read {remaining}"
            assert time.monotonic() < deadline, "no remaining time was published"
        assert running, "the remaining time came only with the end of the sweep"
        assert remaining + (time.monotonic() - started) >= 0.9 * points * averaging
    finally:
        sweeper.clear()


def test_save_names_the_file_before_it_saves(daq, tmp_path):
    sweeper = daq.sweep()
    try:
        sweeper.set("device", "dev1234")
        sweeper.set("save/directory", str(tmp_path))
        sweeper.save("x")
        assert sweeper.getString("save/filename") == "x"
    finally:
        sweeper.clear()


def test_execute_refuses_a_start_that_is_not_finite(core, daq):
    sweeper = daq.sweep()
    try:
        sweeper.set("device", "dev1234")
        sweeper.set("start", float("nan"))
        sweeper.subscribe(DEMOD)
        with pytest.raises(core.errors.CoreError, match="^Sweep start and stop values must be finite.$"):
            sweeper.execute()
    finally:
        sweeper.clear()
