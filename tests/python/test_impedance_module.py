"""The impedance module through its Python class against qxsim (real-time clock) with a short on the JVIA's
impedance unit: a short step measured and one refused, the bad inputs of a compensation, and a compensation
file loaded into the instrument, whose blob is read back with the struct reader of the blob layout."""

import json
import math
import time

import pytest

from test_impedance_calib_files import BlobReader

DEADLINE = 120.0
DEVICE = "dev7000"


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--device", f"{DEVICE}:JVIA", "--impedance", f"{DEVICE}:short:r=0.02")


@pytest.fixture
def imp(core, sim, tmp_path):
    daq = core.qxDAQServer(sim.host, sim.binmsg, 6)
    daq.setDouble(f"/{DEVICE}/imps/0/demod/rate", 1000.0)
    for demod in (0, 2):
        daq.setInt(f"/{DEVICE}/demods/{demod}/enable", 1)
        daq.setDouble(f"/{DEVICE}/demods/{demod}/rate", 1000.0)
    daq.setDouble(f"/{DEVICE}/sigouts/0/amplitudes/0", 0.5)
    module = daq.impedanceModule()
    module.set("device", DEVICE)
    module.set("path", str(tmp_path))
    module.execute()
    yield daq, module
    module.clear()


def wait_reset(module, request):
    """Waits for the module to reset its request parameter."""
    deadline = time.monotonic() + DEADLINE
    while module.getInt(request) != 0:
        assert time.monotonic() < deadline, f"{request} still set: {module.getString('message')}"
        time.sleep(0.01)
    return module.getString("message")


def calibrate(module, step):
    module.set("step", step)
    module.set("calibrate", 1)
    return wait_reset(module, "calibrate")


def test_the_module_class_and_its_point_limit(imp):
    _, module = imp
    assert type(module).__name__ == "ImpedanceModule"
    module.set("freq/samplecount", 1501)
    assert module.getInt("freq/samplecount") == 1500
    deadline = time.monotonic() + DEADLINE
    while module.getString("message") != "Maximum 1500 points are allowed for the user compensation.":
        assert time.monotonic() < deadline, module.getString("message")
        time.sleep(0.01)


def test_a_short_is_measured_and_taken_for_no_open(imp):
    _, module = imp
    module.set("mode", 3)
    for name, value in (("freq/start", 1000.0), ("freq/stop", 10000.0), ("freq/samplecount", 2)):
        module.set(name, value)
    message = calibrate(module, 0)
    assert "Calibration step SHORT successfully finished." in message, message
    assert module.getInt("status") == 1
    assert module.getInt("step") == 1
    # The short left in place for the open step is far too small an impedance.
    message = calibrate(module, 1)
    assert "Calibration failed. Too small measurement value during calibration." in message, message
    assert module.getInt("status") == 1
    assert module.getInt("calibrate") == 0


@pytest.mark.parametrize("name, value, text", [
    ("loads/2/r", math.nan, "Load 2 must have a finite, non-negative resistance and capacitance."),
    ("loads/1/c", -1e-12, "Load 1 must have a finite, non-negative resistance and capacitance."),
    ("loads/0/c", math.nan, "Load 0 must have a finite, non-negative resistance and capacitance."),
    ("freq/start", 1e5, "The start frequency must be positive and below the stop frequency."),
    ("freq/stop", math.nan, "The start frequency must be positive and below the stop frequency."),
    ("freq/samplecount", 0, "A compensation needs at least 2 points."),
])
def test_a_compensation_with_bad_settings_is_refused_before_it_measures(imp, name, value, text):
    daq, module = imp
    module.set("mode", 7)
    for setting, good in (("freq/start", 1000.0), ("freq/stop", 10000.0), ("freq/samplecount", 2)):
        module.set(setting, good)
    module.set(name, value)
    message = calibrate(module, 2)
    assert text in message, message
    assert module.getInt("status") == 0
    # Nothing was measured: the unit was not switched on for a compensation.
    assert module.getDouble("progress") == 0.0


def test_a_transfer_without_a_compensation_is_refused(imp):
    _, module = imp
    module.set("mode", 7)
    module.set("todevice", 1)
    wait_reset(module, "todevice")
    assert module.getInt("calibrate") == 0


def example_document():
    """A compensation document of one SO trace of two points."""
    return {
        "HEADER": {"MODE": "SO", "VERSION": 1, "DEVICE": DEVICE, "COMMENT": "from a file", "START": 1000.0,
                   "STOP": 10000.0, "POINTS": 2},
        "TRACES": [{"CONDITION": {"VOLTAGERANGES": [3.0], "CURRENTRANGES": [0.01], "OPENRC": [1e18, 0.0]},
                    "TRACE": {"FREQUENCY": [1000.0, 10000.0], "OPEN": [[1e9, -1e8], [1e8, -1e7]],
                              "SHORT": [[0.02, 0.001], [0.02, 0.01]]}}],
    }


def read_blob(daq):
    path = f"/{DEVICE}/raw/impedance/calib/user/binarydata"
    daq.subscribe(path)
    try:
        daq.getAsEvent(path)
        deadline = time.monotonic() + DEADLINE
        while True:
            polled = daq.poll(0.1, 100, 0, True)
            if path in polled:
                return bytes(polled[path][-1]["vector"])
            assert time.monotonic() < deadline, "the blob did not come"
    finally:
        daq.unsubscribe(path)


def test_a_loaded_file_writes_the_blob_of_its_traces(imp, tmp_path):
    daq, module = imp
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "bench:1.cal").write_text(json.dumps(example_document()))
    module.set("filename", "sub/bench:1")
    module.set("load", 1)
    message = wait_reset(module, "load")
    assert message == "Successfully loaded user compensation 'sub/bench:1.cal'.", message
    blob = BlobReader(read_blob(daq)).read()
    assert blob["mode"] == 3
    assert blob["comment"] == "from a file"
    (trace,) = blob["traces"]
    assert trace["currentranges"] == [pytest.approx(0.01)]
    assert [r["frequency"] for r in trace["records"]] == [1000.0, 10000.0]
    assert [r["short"] for r in trace["records"]] == [(0.02, 0.001), (0.02, 0.01)]
    assert daq.getInt(f"/{DEVICE}/system/impedance/calib/user/valid") == 1


@pytest.mark.parametrize("content", [b"", b"not json at all", b'{"HEADER": {"MODE": "SO"}, "TRACES": [', b"\xff\xfe",
                                     b"[" * 100000])
def test_a_damaged_file_is_not_loaded(imp, tmp_path, content):
    _, module = imp
    (tmp_path / "damaged.cal").write_bytes(content)
    module.set("filename", "damaged")
    module.set("load", 1)
    message = wait_reset(module, "load")
    assert message.startswith("Failed to load user compensation 'damaged.cal'."), message
    if content.startswith(b"[["):
        assert message.endswith("The file nests objects and arrays deeper than 64 levels."), message
