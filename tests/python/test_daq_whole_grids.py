"""Grids of the data acquisition module hold what arrived, through tolva.core against qxsim over both fronts: the
first grid of a fresh module is as whole as the later ones, rows wait for a stream that comes late, and continuous
rows follow each other one sample apart in every grid mode."""

import time

import numpy as np
import pytest

from polling import DEADLINE
# The fronts and a server on each at RATE, on this file's simulator.
from test_daq_module import daq  # noqa: F401

DEVICE = "dev1234"
SQUARE = "/dev1234/demods/0/sample"
HIGH, LOW = 1e-3, -1e-3
# Demodulator 1 carries x = 1e-3 cos(2 pi 7 t) and reaches the client 0.5 s of device time late.
BEAT = "/dev1234/demods/1/sample"
BEAT_FREQ = 7.0
CLOCKBASE = 1.8e9
HELD_BACK = int(0.5 * CLOCKBASE)
RATE = 2000.0
FINISHED = 0x1
EXACT = 0x400


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--device", "dev1234:VTRLI:capnp", "--signal",
                   f"dev1234/demods/0:square:period=0.1,duty=0.3,high={HIGH},low={LOW}", "--signal",
                   f"dev1234/demods/1:beat:freq={BEAT_FREQ!r}", "--hold-back", f"dev1234/demods/1/sample:{HELD_BACK}")


def configure(module, settings):
    for key, value in settings:
        module.set(key, value)


def wait_finished(modules):
    deadline = time.monotonic() + DEADLINE
    while not all(module.finished() for module in modules):
        assert time.monotonic() < deadline, [module.progress()[0] for module in modules]
        time.sleep(0.05)


def grids(result, path):
    """(header, timestamps, values) of every grid under `path` of a read, as (rows, cols) arrays."""
    out = []
    for chunk in result.get(path) or []:
        header = chunk["header"]
        shape = (int(header["gridrows"]), int(header["gridcols"]))
        out.append((header, np.asarray(chunk["timestamp"], dtype=np.uint64).reshape(shape),
                    np.asarray(chunk["value"], dtype=float).reshape(shape)))
    return out


def acquire(daq, settings, path):
    """The grids under `path` of a fresh module with these settings, read once it has finished."""
    module = daq.dataAcquisitionModule()
    try:
        configure(module, settings)
        module.subscribe(path)
        module.execute()
        wait_finished([module])
        return grids(module.read(True), path)
    finally:
        module.clear()


def sample_step(daq, stream):
    return round(daq.getDouble(f"/{DEVICE}/clockbase") / daq.getDouble(stream[:-len("/sample")] + "/rate"))


def assert_rows_of_samples(stamps, step):
    """Each row a run of samples one step apart, none of them missing (a missing cell has stamp 0)."""
    assert np.all(stamps > 0), np.count_nonzero(stamps == 0)
    np.testing.assert_array_equal(np.diff(stamps.astype(np.int64), axis=1), step)


@pytest.mark.parametrize("delay", [-0.01, 0.005])
def test_the_first_grid_of_a_fresh_module_holds_a_sample_in_every_cell(daq, delay):
    """Edge triggers on the square from a fresh module: a trigger whose window starts before the module's first
    sample is not taken, so that each of the grids counted holds a sample of the square in every cell."""
    path = SQUARE + ".x"
    found = acquire(daq, (("device", DEVICE), ("triggernode", path), ("type", 1), ("edge", 1), ("level", 0.0),
                          ("holdoff/time", 0.0), ("grid/rows", 4), ("grid/cols", 200), ("grid/mode", 4),
                          ("delay", delay), ("count", 3)), path)
    assert len(found) == 3
    step = sample_step(daq, SQUARE)
    for header, stamps, values in found:
        assert header["flags"] & FINISHED and header["flags"] & EXACT
        assert_rows_of_samples(stamps, step)
        assert np.all((values == HIGH) | (values == LOW)), values


@pytest.mark.parametrize("mode", [1, 2, 4])
def test_continuous_rows_follow_each_other_one_sample_apart(daq, mode):
    """Twenty rows of 100 columns back to back: every column, across the joins of the rows too, one sample
    step after the one before, from the first row on. A module held up for longer than its buffers hold
    leaves frames out, and the grid they fall in says so: its finished flag is clear."""
    found = acquire(daq, (("device", DEVICE), ("type", 0), ("grid/mode", mode), ("grid/cols", 100),
                          ("duration", 0.05), ("grid/rows", 20), ("count", 2)), SQUARE + ".x")
    assert len(found) == 2
    step = sample_step(daq, SQUARE)
    for header, stamps, values in found:
        flat = stamps.reshape(-1).astype(np.int64)
        joins = np.diff(flat)
        whole = bool(np.all(joins == step))
        # Finished exactly when whole: a gap is never handed out as a whole grid, nor a whole grid as one
        # with a gap.
        assert bool(header["flags"] & FINISHED) == whole, sorted(set(joins.tolist()))
        assert np.all(np.isfinite(values))


# Modules side by side on each front. The orchestrator front answers the requests of more sessions that stream
# at once too slowly for the calls' deadline in a sanitized build: three there.
MODULES = {"binmsg": 10, "orchestrator": 3}


def test_modules_side_by_side_wait_for_a_stream_that_comes_late(daq, front, sim):
    """Modules cut edge triggers of the square and record the beat too, which reaches the client half a second
    late: each row waits for its beat samples, so that every cell of every finished grid holds its sample,
    the beat's value at its time."""
    daq.setDouble(BEAT[:-len("/sample")] + "/rate", RATE)
    daq.setInt(BEAT[:-len("/sample")] + "/enable", 1)
    count = MODULES["binmsg" if front[1] == sim.binmsg else "orchestrator"]
    modules = [daq.dataAcquisitionModule() for _ in range(count)]
    try:
        for module in modules:
            configure(module, (("device", DEVICE), ("triggernode", SQUARE + ".x"), ("type", 1), ("edge", 1),
                               ("level", 0.0), ("holdoff/time", 0.0), ("grid/cols", 100), ("duration", 0.05),
                               ("delay", -0.01), ("count", 3)))
            module.subscribe(SQUARE + ".x")
            module.subscribe(BEAT + ".x")
        for module in modules:
            module.execute()
        wait_finished(modules)
        results = [module.read(True) for module in modules]
    finally:
        for module in modules:
            module.clear()
        daq.setInt(BEAT[:-len("/sample")] + "/enable", 0)
    clockbase = daq.getDouble(f"/{DEVICE}/clockbase")
    step = sample_step(daq, BEAT)
    for result in results:
        for path in (SQUARE + ".x", BEAT + ".x"):
            found = grids(result, path)
            assert len(found) == 3, path
            for header, stamps, values in found:
                assert header["flags"] & FINISHED, path
                assert_rows_of_samples(stamps, step)
        for header, _, _ in grids(result, SQUARE + ".x"):
            assert header["flags"] & EXACT
        # The beat's grids are not marked exact (its lattice is the square's, but the resampling takes the
        # general path for it): their cells hold the average of what lies within half a column, within the
        # change of the beat over a sample step.
        for _, stamps, values in grids(result, BEAT + ".x"):
            turns = np.fmod(BEAT_FREQ * stamps.astype(float) / clockbase, 1.0)
            np.testing.assert_allclose(values, 1e-3 * np.cos(2 * np.pi * turns), rtol=0,
                                       atol=1e-3 * 2 * np.pi * BEAT_FREQ / RATE)
