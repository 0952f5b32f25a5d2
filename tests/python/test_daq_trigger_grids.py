"""The data acquisition module's triggers and grids from a fresh module on, through tolva.core against qxsim over
both fronts: a constant signal never triggers, with the trigger low-pass or without it; a fresh module cuts exact
grids of the samples themselves; and the filter response of a spectrum is the demodulator filter's at every bin."""

import math
import time

import numpy as np
import pytest

from polling import DEADLINE, poll_until
# The fronts, a server on each and a fresh module, on this file's simulator.
from test_daq_module import BINS, SPECTRUM_RATE, daq, module  # noqa: F401

DEVICE = "dev1234"
# x stays at 0.5: a square whose two levels are the same.
CONSTANT = "/dev1234/demods/0/sample"
# x + iy = 1e-3 e^(i 2 pi 7 t), t the device time.
BEAT = "/dev1234/demods/1/sample"
BEAT_FREQ = 7.0
SPECTRUM = "/dev1234/demods/2/sample"
FINISHED = 0x1


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--signal", "dev1234/demods/0:square:high=0.5,low=0.5",
                   "--signal", f"dev1234/demods/1:beat:freq={BEAT_FREQ!r}")


def demod(stream):
    return stream[:-len("/sample")]


def configure(module, settings):
    for key, value in settings:
        module.set(key, value)


def grids_of(result, path):
    """The grid chunks under `path` of a read (dicts of "header", "timestamp" and "value")."""
    return list(result.get(path) or [])


def first_stamp(grid):
    return int(np.asarray(grid["timestamp"]).reshape(-1)[0])


def wait_finished(module):
    deadline = time.monotonic() + DEADLINE
    while not module.finished() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert module.finished()


def device_time(daq, stream):
    """The timestamp of the newest sample of `stream` the server has sent."""
    daq.subscribe(stream)
    try:
        pieces = poll_until(daq, stream)[stream]
    finally:
        daq.unsubscribe(stream)
    return max(int(np.max(piece["timestamp"])) for piece in pieces if "timestamp" in piece)


@pytest.mark.parametrize("bandwidth", [0.0, 10.0])
def test_a_constant_signal_never_triggers_from_the_start(daq, module, bandwidth):
    """x stays at 0.5 above a level of 0.3: no edge ever. Forced triggers show how far the module has searched
    the data: it must have cut their grids and no other, from its start until three seconds of device time
    later. A grid is read again until it is finished or the next one replaces it; one with cells no sample
    reached (a forced row that begins before the module's first sample) says it is not finished."""
    path = CONSTANT + ".x"
    clockbase = daq.getDouble(f"/{DEVICE}/clockbase")
    start = device_time(daq, CONSTANT)
    configure(module, (("device", DEVICE), ("triggernode", path), ("type", 1), ("edge", 3), ("level", 0.3),
                       ("hysteresis", 0.0), ("holdoff/time", 0.0), ("grid/cols", 50), ("duration", 0.05),
                       ("bandwidth", bandwidth), ("count", 1000)))
    module.subscribe(path)
    module.execute()
    grids = {}
    forced = 0
    deadline = time.monotonic() + DEADLINE
    while not grids or max(grids) < start + 3 * clockbase:
        assert time.monotonic() < deadline, f"{len(grids)} grids from {forced} forced triggers"
        if len(grids) == forced:
            module.set("forcetrigger", 1)
            forced += 1
        time.sleep(0.05)
        for grid in grids_of(module.read(True), path):
            grids[first_stamp(grid)] = grid
        assert len(grids) <= forced, [stamp - start for stamp in sorted(grids)]
    assert len(grids) == forced
    for grid in grids.values():
        whole = not np.isnan(np.asarray(grid["value"], dtype=float)).any()
        assert bool(int(np.asarray(grid["header"]["flags"]).reshape(-1)[0]) & FINISHED) == whole


def test_a_fresh_module_cuts_exact_grids_of_the_samples_themselves(daq, module):
    """The initial grid mode is exact: every cell holds a sample at its own timestamp, all on the stream's
    sample lattice, and the grids say so in their flags."""
    daq.setDouble(demod(BEAT) + "/rate", 2000.0)
    daq.setInt(demod(BEAT) + "/enable", 1)
    try:
        clockbase = daq.getDouble(f"/{DEVICE}/clockbase")
        step = round(clockbase / daq.getDouble(demod(BEAT) + "/rate"))
        path = BEAT + ".x"
        configure(module, (("device", DEVICE), ("triggernode", path), ("type", 1), ("level", 0.0),
                           ("grid/cols", 100), ("duration", 0.05), ("delay", -0.01), ("grid/rows", 4),
                           ("count", 2)))
        assert module.getInt("grid/mode") == 4
        module.subscribe(path)
        module.execute()
        wait_finished(module)
        grids = grids_of(module.read(True), path)
    finally:
        daq.setInt(demod(BEAT) + "/enable", 0)
    assert len(grids) == 2
    stamps = np.concatenate([np.asarray(grid["timestamp"], dtype=np.uint64).reshape(-1) for grid in grids])
    values = np.concatenate([np.asarray(grid["value"]).reshape(-1) for grid in grids])
    assert stamps.size == 800 and np.all(np.isfinite(values))
    assert len(set((stamps % np.uint64(step)).tolist())) == 1
    turns = np.array([math.fmod(BEAT_FREQ * float(t) / clockbase, 1.0) for t in stamps.tolist()])
    np.testing.assert_allclose(values, 1e-3 * np.cos(2 * np.pi * turns), rtol=0, atol=1e-12)
    for grid in grids:
        assert grid["header"]["flags"] & 0x400


def test_the_filter_response_of_a_spectrum_is_the_demodulator_filters(daq, module):
    """Negative frequencies first: column c lies at c - (BINS / 2 - 1) bins, where the filter of order n and
    time constant tc responds with (1 + (2 pi f tc)^2)^(-n/2)."""
    stream = demod(SPECTRUM)
    daq.setDouble(stream + "/rate", SPECTRUM_RATE)
    daq.setInt(stream + "/order", 3)
    daq.setDouble(stream + "/timeconstant", 1e-3)
    daq.setInt(stream + "/enable", 1)
    try:
        order = daq.getInt(stream + "/order")
        tc = daq.getDouble(stream + "/timeconstant")
        configure(module, (("device", DEVICE), ("type", 0), ("spectrum/enable", 1),
                           ("spectrum/frequencyspan", SPECTRUM_RATE), ("grid/cols", BINS), ("count", 1)))
        path = SPECTRUM + ".xiy.fft.abs.filter"
        module.subscribe(path)
        module.execute()
        wait_finished(module)
        grids = grids_of(module.read(True), path)
    finally:
        daq.setInt(stream + "/enable", 0)
    assert len(grids) == 1
    response = np.asarray(grids[0]["value"]).reshape(-1)
    assert response.shape == (BINS - 1,)
    frequency = (np.arange(BINS - 1) - (BINS // 2 - 1)) * SPECTRUM_RATE / BINS
    expected = (1 + (2 * np.pi * frequency * tc) ** 2) ** (-order / 2)
    np.testing.assert_allclose(response, expected, rtol=1e-12)
    assert order == 3 and tc == pytest.approx(1e-3)


@pytest.mark.parametrize("kind", [("type", 4), ("type", 7)], ids=["tracking edge", "tracking pulse"])
def test_tracking_triggers_flag_every_whole_grid_finished(daq, module, kind):
    """Tracking triggers on the beat with a low-pass of 0.5 Hz: the module records the trigger's low-pass for
    display beside the subscribed signal, one value per many samples. A grid's finish is that of the signals
    subscribed: each grid that holds a sample in every cell is flagged finished."""
    daq.setDouble(demod(BEAT) + "/rate", 2000.0)
    daq.setInt(demod(BEAT) + "/enable", 1)
    try:
        path = BEAT + ".x"
        configure(module, (("device", DEVICE), ("triggernode", path), kind, ("edge", 1), ("level", 0.0),
                           ("bandwidth", 0.5), ("pulse/min", 0.01), ("pulse/max", 0.2), ("holdoff/time", 0.0),
                           ("grid/cols", 50), ("duration", 0.02), ("count", 8)))
        module.subscribe(path)
        module.execute()
        wait_finished(module)
        grids = grids_of(module.read(True), path)
    finally:
        daq.setInt(demod(BEAT) + "/enable", 0)
    assert len(grids) == 8
    flags = [int(np.asarray(grid["header"]["flags"]).reshape(-1)[0]) for grid in grids]
    whole = [bool(np.all(np.isfinite(np.asarray(grid["value"], dtype=float)))) for grid in grids]
    assert all(whole), whole
    assert all(flag & FINISHED for flag in flags), flags
