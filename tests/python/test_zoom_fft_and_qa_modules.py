"""The zoom FFT and quantum analyzer modules through tolva.core against qxsim: the spectrum of a
demodulator beat at a known frequency, and result vectors of a VTRQA device turned by the module and each saved
as HDF5, h5py reading them back."""

import itertools
import time

import h5py
import numpy as np
import pytest
from qxsim_process import QxsimProcess
from test_module_saves import wait_saved

DEADLINE = 60.0
# 1000 samples/s and 2^8 points: bins of 3.90625 Hz; the beat sits on bin -40.
BEAT = -156.25
STREAM = "/dev1234/demods/0/sample"
RESULT = "/dev8000/qas/0/result/data/0/wave"


@pytest.fixture(scope="module")
def sim(build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--device", "dev1234:VTRLI", "--device", "dev8000:VTRQA",
                          "--signal", f"dev1234/demods/0:beat:freq={BEAT}")
    yield server
    assert server.stop() == 0, server.log()


@pytest.fixture
def daq(core, sim):
    server = core.qxDAQServer(sim.host, sim.binmsg, 6)
    yield server
    server.disconnect()


def waves(value):
    """The wave dicts of a read, whatever nesting of chunks holds them."""
    if isinstance(value, dict):
        return [value] if "timestamp" in value else [w for v in value.values() for w in waves(v)]
    if isinstance(value, (list, tuple)):
        return [w for v in value for w in waves(v)]
    return []


def test_a_beat_peaks_in_the_bin_of_its_frequency(core, daq):
    daq.setDouble(STREAM[:-len("/sample")] + "/rate", 1000.0)
    zoom = daq.zoomFFT()
    assert type(zoom) is core.ZoomFFTModule
    try:
        for key, value in (("device", "dev1234"), ("bit", 8), ("mode", 0), ("overlap", 0.0), ("loopcount", 1)):
            zoom.set(key, value)
        zoom.subscribe(STREAM)
        zoom.execute()
        full = []
        deadline = time.monotonic() + DEADLINE
        while not full:
            assert time.monotonic() < deadline, f"still waiting for full spectra, have {len(full)}"
            full += [w for w in waves(zoom.read(True).get(STREAM, [])) if w["flags"] & 8 and w["samplecount"] == 255]
            time.sleep(0.02)
        for spectrum in full:
            r, grid = np.asarray(spectrum["r"]), np.asarray(spectrum["grid"])
            assert grid.shape == (255,) and r.shape == (255,)
            peak = int(np.argmax(r))
            assert grid[peak] == pytest.approx(BEAT, abs=1e-9)
            assert r[peak] == pytest.approx(1e-3, rel=0.2)
            assert np.allclose(np.diff(grid), 1000.0 / 256)
    finally:
        zoom.clear()


# (value set, its error or None, what "overlap" reads after): below 0 and above 0.99 are clamped; a NaN, which
# no clamp mends and with which no spectrum ever fills, is refused and the overlap kept.
OVERLAPS = [
    (float("nan"), r"^The value nan of the module parameter /overlap is no number: it takes 0 to 0\.99\.$", 0.5),
    (-0.5, None, 0.0),
    (1.5, None, 0.99),
    (float("inf"), None, 0.99),
    (0.25, None, 0.25),
]


@pytest.mark.parametrize("value, error, kept", OVERLAPS)
def test_overlap_values_are_clamped_and_a_nan_is_refused(core, daq, value, error, kept):
    zoom = daq.zoomFFT()
    try:
        zoom.set("overlap", 0.5)
        if error:
            with pytest.raises(core.errors.CoreError, match=error):
                zoom.set("overlap", value)
        else:
            zoom.set("overlap", value)
        assert zoom.getDouble("overlap") == kept
    finally:
        zoom.clear()


def test_result_vectors_are_shifted_rotated_and_scaled(core, daq):
    qa = daq.quantumAnalyzerModule()
    assert type(qa) is core.QuantumAnalyzerModule
    try:
        qa.set("shifti", 1.0)
        qa.set("rotation", 90.0)
        qa.set("scalingq", 2.0)
        qa.subscribe(RESULT)
        qa.execute()
        assert qa.getDouble("rotation") == 90.0
        values = np.array([1 + 0j, 0 + 1j, -1 - 1j])
        # (v + 1) turned by 90 degrees, then q scaled by 2.
        expected = (values + 1) * 1j
        expected = expected.real + 2j * expected.imag
        got = None
        deadline = time.monotonic() + DEADLINE
        while got is None:
            assert time.monotonic() < deadline, "the written vector never reached the module"
            # The module's subscription is in place some time after execute: write until a vector arrives.
            daq.setVector(RESULT, values)
            time.sleep(0.02)
            found = [w for w in waves(qa.read(True).get(RESULT, [])) if len(w.get("vector", [])) == 3]
            if found:
                got = np.asarray(found[-1]["vector"])
        assert np.allclose(got, expected, atol=1e-12)
        assert qa.progress() == 0.0
    finally:
        qa.clear()


def saved_vectors(folder):
    """The first element of the result vector of every group of the HDF5 files below `folder`, in group order,
    as h5py reads them."""
    values = []
    for path in sorted(folder.rglob("*.h5")):
        with h5py.File(path, "r") as f:
            for group in sorted(f):
                if RESULT.lstrip("/") in f[group]:
                    values.append(complex(f[group][RESULT.lstrip("/")]["vector"][0]).real)
    return values


def test_every_result_record_reaches_an_hdf5_save(daq, tmp_path):
    # The module's records are chunks that share their creation timestamp: each is a chunk group of the file.
    qa = daq.quantumAnalyzerModule()
    try:
        qa.set("save/directory", str(tmp_path))
        qa.set("save/fileformat", 4)
        qa.subscribe(RESULT)
        qa.execute()
        deadline = time.monotonic() + DEADLINE
        while not waves(qa.read(True).get(RESULT, [])):
            assert time.monotonic() < deadline, "no written vector reached the module"
            daq.setVector(RESULT, np.array([-1 + 0j]))
            time.sleep(0.02)
        # One vector at a time, each once a save holds the one before, so that each makes a record of its own; a
        # read would take the records, so the saves show what came.
        saves = itertools.count()
        for written in ([10.0], [10.0, 11.0], [10.0, 11.0, 12.0]):
            daq.setVector(RESULT, np.array([written[-1] + 0j]))
            saved = []
            while saved[-len(written):] != written:
                assert time.monotonic() < deadline, f"the saves hold no more than the records {saved}"
                name = f"qa{next(saves)}"
                qa.save(name)
                wait_saved(qa)
                assert qa.getString("save/status") == ""
                saved = saved_vectors(tmp_path / f"{name}_000")
    finally:
        qa.clear()
