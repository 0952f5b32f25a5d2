"""The data acquisition module through tolva.core against qxsim over both fronts, on a demodulator
that carries a square pulse train: 0.1 s period, high (1e-3) for 30 % of it, low (-1e-3) otherwise."""

import math
import re
import time

import numpy as np
import pytest

SIGNAL = "dev1234/demods/0:square:period=0.1,duty=0.3,high=1e-3,low=-1e-3,trigbits=4"
STREAM = "/dev1234/demods/0/sample"

# Demodulator 1 turns four times per 512-sample frame. Its sample step (1.8 GHz clock) is a whole number of
# the fastest rate's 128 ticks, so that the orchestrator's records carry it as it is.
BINS = 512
SPECTRUM_RATE = 1.8e9 / (128 * 10986)
SPECTRUM_SIGNAL = f"dev1234/demods/1:beat:freq={4 * SPECTRUM_RATE / BINS!r}"
SPECTRUM_STREAM = "/dev1234/demods/1/sample"

WINDOWS = r"^Unknown FFT window function {}: the windows are 0 \(rectangular\), 1 \(Hann\), .* 18 \(cosine squared\)\.$"
LONGEST = (r"^A duration of {} s needs more recording buffers than fit into memory: with buffers of 0\.2 s \(one "
           r"refresh period\) and a delay of -0\.001 s, at most [0-9.]+ s\.$")


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--device", "dev1234:VTRLI:capnp", "--signal", SIGNAL, "--signal", SPECTRUM_SIGNAL)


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


def cut_edge_grids(module, count):
    """Edge-triggered rows of 100 columns over 0.05 s of the pulse's x, `count` grids: the grids once finished."""
    for key, value in (("triggernode", STREAM + ".x"), ("type", 1), ("level", 0.0), ("holdoff/time", 0.0),
                       ("grid/cols", 100), ("duration", 0.05), ("delay", -0.01), ("count", count)):
        module.set(key, value)
    module.subscribe(STREAM + ".x")
    module.execute()
    deadline = time.monotonic() + 60
    while not module.finished() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert module.finished()
    assert module.progress()[0] == 1.0
    return grids_of(module.read(True), STREAM + ".x")


def test_an_edge_trigger_cuts_the_pulse_into_three_grids(module):
    grids = cut_edge_grids(module, 3)
    assert len(grids) == 3
    expected = np.where((np.arange(100) >= 20) & (np.arange(100) < 80), 1e-3, -1e-3)
    slack = np.isin(np.arange(100), [19, 20, 79, 80])
    for grid in grids:
        row = grid.reshape(-1)
        assert row.shape == (100,)
        np.testing.assert_allclose(row[~slack], expected[~slack], atol=1e-9)


def test_a_spectrum_shows_the_beat_at_its_frequency(core, daq, module):
    """Continuous acquisition of a complex spectrum with the rectangular window: one line of the beat's
    amplitude four bins above 0, nothing elsewhere. A window the spectra cannot use was refused before."""
    with pytest.raises(core.errors.CoreError, match=WINDOWS.format(7)):
        module.set("fft/window", 7)
        module.getInt("enable")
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



# Values the module cannot work with, refused at the set with the reason: (parameter, value set before, refused
# value, text). The value set before stays.
REFUSED_VALUES = [
    ("bandwidth", 10.0, math.nan, "The parameter 'bandwidth' must be a finite number of at least 0."),
    ("bandwidth", 10.0, math.inf, "The parameter 'bandwidth' must be a finite number of at least 0."),
    ("hysteresis", 0.1, math.nan, "The parameter 'hysteresis' must be a finite number."),
    ("hysteresis", 0.1, -math.inf, "The parameter 'hysteresis' must be a finite number."),
    ("pulse/min", 0.01, math.nan, "The parameter 'pulse/min' must be a finite number of at least 0."),
    ("pulse/max", 0.02, math.inf, "The parameter 'pulse/max' must be a finite number of at least 0."),
    ("refreshrate", 4.0, math.nan, "The parameter 'refreshrate' must be a finite number from 0.1 to 200."),
    ("refreshrate", 4.0, math.inf, "The parameter 'refreshrate' must be a finite number from 0.1 to 200."),
    ("spectrum/frequencyspan", 2000.0, math.nan,
     "The parameter 'spectrum/frequencyspan' must be a finite number from 0.1 to 6e+08."),
    ("grid/mode", 2, 3,
     "Unknown value 3 of the module parameter /grid/mode: it takes 1 (nearest), 2 (linear) or 4 (exact)."),
    ("level", 0.5, math.nan, "The parameter 'level' must be a finite number."),
    ("delay", -0.002, math.nan, "The parameter 'delay' must be a finite number."),
    ("duration", 0.02, math.nan, "The parameter 'duration' must be a finite number."),
    ("fft/window", 2, 99, None),
]


@pytest.mark.parametrize("key, before, value, text", REFUSED_VALUES)
def test_values_the_module_cannot_work_with_are_refused_and_the_old_value_stays(core, module, key, before, value,
                                                                                 text):
    module.set(key, before)
    # The set itself fails: a set that returned would have said the value was taken.
    refusal = WINDOWS.format(value) if text is None else "^" + re.escape(text) + "$"
    with pytest.raises(core.errors.CoreError, match=refusal):
        module.set(key, value)
    assert module.getDouble(key) == before
    # The refusal left nothing behind: the next good value is taken.
    later = {"grid/mode": 4, "fft/window": 3}.get(key, before * 2)
    module.set(key, later)
    assert module.getDouble(key) == later


# A signal the module cannot record, and why it says it cannot.
UNRECORDABLE = [
    (STREAM + ".foo", "Unknown or not supported demod signal 'foo'."),
    (STREAM + ".xiy.fft.abss", "The signal selector 'fft' must be followed by a complex selector"),
    (STREAM, "Unknown or not supported demod signal ''."),
    (STREAM + ".x.std.pwr", "Unsupported signal extensions 'pwr'."),
]


@pytest.mark.parametrize("signal, reason", UNRECORDABLE)
def test_a_signal_the_module_cannot_record_is_refused_at_subscribe(core, module, signal, reason):
    """The subscribe fails naming the signal, its reason and the signals' grammar, and leaves nothing behind: the
    module records the signals it can as before."""
    with pytest.raises(core.errors.CoreError) as refused:
        module.subscribe(signal)
    text = str(refused.value)
    assert f"The data acquisition module cannot record '{signal}': {reason}" in text
    assert ".fft and one of .real, .imag, .abs or .phase" in text
    assert len(cut_edge_grids(module, 1)) == 1


# (settings first, key, value refused, its error, the value kept)
REFUSALS = [
    ({}, "fft/window", 5, WINDOWS.format(5), 1),
    ({}, "fft/window", 15, WINDOWS.format(15), 1),
    ({"fft/window": 4}, "fft/window", 19, WINDOWS.format(19), 4),
    ({"grid/cols": 65536}, "grid/rows", 16381,
     r"^A grid of 16381 x 65536 cells does not fit into memory: at most 16777216 cells \(rows times columns\)\.$",
     1),
    ({"grid/rows": 4}, "grid/cols", 8388608, r"^A grid of 8388608 x 4 cells does not fit into memory", 512),
    ({}, "duration", 2e7, LONGEST.format("20000000"), 0.01),
    ({}, "duration", 1e300, LONGEST.format(r"1e\+300"), 0.01),
    ({}, "duration", 2.0**31, LONGEST.format("2147483648"), 0.01),
    ({}, "duration", math.inf, LONGEST.format(r"1\.7976931348623157e\+308"), 0.01),
]


@pytest.mark.parametrize("before, key, value, error, kept", REFUSALS)
def test_values_beyond_what_the_data_path_can_hold_are_refused(core, module, before, key, value, error, kept):
    """A window the spectra cannot use, a grid or a duration beyond memory: the set fails with its reason, the
    parameter keeps its value, and nothing is allocated for the refused one."""
    for name, setting in before.items():
        module.set(name, setting)
    with pytest.raises(core.errors.CoreError, match=error):
        module.set(key, value)
        module.getInt("enable")
    got = module.getDouble(key) if isinstance(kept, float) else module.getInt(key)
    assert got == kept
    assert module.getInt("buffercount") <= 2**18
