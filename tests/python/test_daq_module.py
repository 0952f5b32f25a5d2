"""The data acquisition module through tolva.core against qxsim over both fronts, on a demodulator
that carries a square pulse train: 0.1 s period, high (1e-3) for 30 % of it, low (-1e-3) otherwise."""

import time

import numpy as np
import pytest

from qxsim_process import QxsimProcess

SIGNAL = "dev1234/demods/0:square:period=0.1,duty=0.3,high=1e-3,low=-1e-3,trigbits=4"
STREAM = "/dev1234/demods/0/sample"

# Demodulator 1 turns four times per 512-sample frame. Its sample step (1.8 GHz clock) is a whole number of
# the fastest rate's 128 ticks, so that the orchestrator's records carry it as it is.
BINS = 512
SPECTRUM_RATE = 1.8e9 / (128 * 10986)
SPECTRUM_SIGNAL = f"dev1234/demods/1:beat:freq={4 * SPECTRUM_RATE / BINS!r}"
SPECTRUM_STREAM = "/dev1234/demods/1/sample"


@pytest.fixture(scope="module")
def sim(build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--signal", SIGNAL, "--signal", SPECTRUM_SIGNAL)
    yield server
    assert server.stop() == 0, server.log()


@pytest.fixture(scope="module", params=["binmsg", "orchestrator"])
def front(request, sim):
    return sim.host, getattr(sim, request.param)


@pytest.fixture
def daq(core, front):
    server = core.qxDAQServer(*front, 6)
    # One demodulator sample per grid column: 100 columns over 0.05 s.
    server.setDouble(STREAM[:-len("/sample")] + "/rate", 2000.0)
    yield server
    server.disconnect()


@pytest.fixture
def module(daq):
    module = daq.dataAcquisitionModule()
    yield module
    module.clear()


def grids_of(result, path):
    """The grids under `path` of a read, as (rows, cols) arrays."""
    node = result.get(path)
    if node is None:
        return []
    return [np.asarray(chunk["value"]) for chunk in node]


def test_an_edge_trigger_cuts_the_pulse_into_three_grids(module):
    for key, value in (("triggernode", STREAM + ".x"), ("type", 1), ("level", 0.0), ("holdoff/time", 0.0),
                       ("grid/cols", 100), ("duration", 0.05), ("delay", -0.01), ("count", 3)):
        module.set(key, value)
    module.subscribe(STREAM + ".x")
    module.execute()
    deadline = time.monotonic() + 60
    while not module.finished() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert module.finished()
    assert module.progress()[0] == 1.0
    grids = grids_of(module.read(True), STREAM + ".x")
    assert len(grids) == 3
    expected = np.where((np.arange(100) >= 20) & (np.arange(100) < 80), 1e-3, -1e-3)
    slack = np.isin(np.arange(100), [19, 20, 79, 80])
    for grid in grids:
        row = grid.reshape(-1)
        assert row.shape == (100,)
        np.testing.assert_allclose(row[~slack], expected[~slack], atol=1e-9)


def test_a_spectrum_shows_the_beat_at_its_frequency(daq, module):
    """Continuous acquisition of a complex spectrum with the rectangular window: one line of the beat's
    amplitude four bins above 0, nothing elsewhere."""
    demod = SPECTRUM_STREAM[:-len("/sample")]
    # At the span's rate from the start: no sample of another rate reaches the recording.
    daq.setDouble(demod + "/rate", SPECTRUM_RATE)
    daq.setInt(demod + "/enable", 1)
    for key, value in (("device", "dev1234"), ("type", 0), ("spectrum/enable", 1),
                       ("spectrum/frequencyspan", SPECTRUM_RATE), ("fft/window", 0), ("grid/cols", BINS),
                       ("count", 1)):
        module.set(key, value)
    path = SPECTRUM_STREAM + ".xiy.fft.abs"
    module.subscribe(path)
    module.execute()
    deadline = time.monotonic() + 60
    while not module.finished() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert module.finished()
    result = module.read(True)
    grids = grids_of(result, path)
    assert len(grids) == 1
    spectrum = grids[0].reshape(-1)
    # Negative frequencies first: column c is (c - 255) bins.
    assert spectrum.shape == (BINS - 1,)
    expected = np.zeros(BINS - 1)
    expected[BINS // 2 - 1 + 4] = 1e-3
    np.testing.assert_allclose(spectrum, expected, atol=1e-10)
    header = result[path][0]["header"]
    assert header["gridcoldelta"] == pytest.approx(SPECTRUM_RATE / BINS, rel=1e-9)
    assert daq.getDouble(demod + "/rate") == pytest.approx(SPECTRUM_RATE, rel=1e-12)
    daq.setInt(demod + "/enable", 0)


def test_bad_values_are_refused_with_their_reason(core, module):
    with pytest.raises(core.errors.CoreError, match="^Device serial 'dev1000x' is ill formed$"):
        module.set("device", "dev1000x")
        module.getInt("enable")
    with pytest.raises(core.errors.CoreError, match="must be a finite number"):
        module.set("duration", float("nan"))
        module.getInt("enable")
    module.set("grid/cols", 0)
    assert module.getInt("grid/cols") == 2
