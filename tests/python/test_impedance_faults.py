"""The impedance module against qxsim's KX4LI, on input it cannot use: compensation steps that measure no current
range and the transfer that follows them, compensation files of valid JSON with values that are not, and a JVIA
whose demodulators send records. Each is reported in the module's message, and the module goes on serving its next
request."""

import json
import time

import pytest

from qxsim_process import QxsimProcess
from test_impedance_module import DEADLINE, wait_reset

DEVICE = "dev2000"


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--device", f"{DEVICE}:KX4LI")


@pytest.fixture
def imp(core, sim, tmp_path):
    daq = core.qxDAQServer(sim.host, sim.binmsg, 6)
    module = daq.impedanceModule()
    module.set("device", DEVICE)
    module.set("path", str(tmp_path))
    module.execute()
    yield daq, module
    module.clear()


def test_a_step_without_its_demodulators_or_a_drive_says_what_is_missing_before_it_starts(imp):
    daq, module = imp
    # The device as it starts: the voltage demodulator 2 off, no drive amplitude.
    daq.setInt(f"/{DEVICE}/demods/0/enable", 1)
    daq.setInt(f"/{DEVICE}/demods/2/enable", 0)
    daq.setDouble(f"/{DEVICE}/sigouts/0/amplitudes/0", 0.0)
    module.set("mode", 3)
    module.set("step", 0)
    module.set("calibrate", 1)
    message = wait_reset(module, "calibrate")
    assert (f"Calibration step SHORT cannot start: The voltage demodulator 2 does not stream "
            f"(/{DEVICE}/demods/2/enable is 0). There is no drive amplitude (/{DEVICE}/sigouts/0/amplitudes/0 is "
            f"0).") in message, message
    assert "Started calibration step" not in message, message
    assert module.getInt("status") == 0
    daq.setDouble(f"/{DEVICE}/sigouts/0/amplitudes/0", 0.5)
    daq.setInt(f"/{DEVICE}/demods/0/enable", 0)
    daq.setInt(f"/{DEVICE}/demods/2/enable", 1)
    module.set("calibrate", 1)
    message = wait_reset(module, "calibrate")
    assert (f"Calibration step SHORT cannot start: The current demodulator 0 does not stream "
            f"(/{DEVICE}/demods/0/enable is 0).\n") in message + "\n", message


def test_steps_that_measure_no_range_fail_and_nothing_is_transferred(imp):
    daq, module = imp
    for demod in (0, 2):
        daq.setInt(f"/{DEVICE}/demods/{demod}/enable", 1)
    daq.setDouble(f"/{DEVICE}/sigouts/0/amplitudes/0", 0.5)
    # A load mode with the high impedance load: the device has no current range to measure it in.
    module.set("mode", 4)
    module.set("highimpedanceload", 1)
    for step in (2, 3):
        module.set("step", step)
        module.set("calibrate", 1)
        message = wait_reset(module, "calibrate")
        assert "failed. No current range was measured." in message, message
        assert module.getInt("status") == 0
    module.set("todevice", 1)
    message = wait_reset(module, "todevice")
    assert "Transfer to device succeeded." not in message, message
    assert daq.getInt(f"/{DEVICE}/system/impedance/calib/user/valid") == 0
    assert daq.getInt(f"/{DEVICE}/imps/0/calib/user/enable") == 0


@pytest.mark.parametrize("header, reason", [
    ({"MODE": "SO", "START": "abc"}, 'conversion of data to type "d" failed'),
    ({"MODE": "SO", "CURRENTINPUT": "X"}, "Invalid input type for current input."),
])
def test_a_file_with_a_bad_value_is_reported_and_the_module_goes_on(imp, tmp_path, header, reason):
    daq, module = imp
    (tmp_path / "bad.cal").write_text(json.dumps({"HEADER": header, "TRACES": []}))
    module.set("filename", "bad")
    module.set("load", 1)
    message = wait_reset(module, "load")
    assert message.startswith("Failed to load user compensation 'bad.cal'. "), message
    assert reason in message, message
    assert daq.getInt(f"/{DEVICE}/system/impedance/calib/user/valid") == 0
    # The module thread serves the next request.
    module.set("filename", "missing")
    module.set("load", 1)
    assert wait_reset(module, "load") == "File 'missing.cal' does not exist."


def compensation(**spoil):
    """A document of two traces of two points each; `spoil` replaces parts of it by a function of the document."""
    trace = {"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [0.01]},
             "TRACE": {"FREQUENCY": [1e3, 1e4], "SHORT": [[0.1, 0.01], [0.1, 0.1]]}}
    doc = {"HEADER": {"MODE": "S", "DEVICE": DEVICE}, "TRACES": [json.loads(json.dumps(trace)) for _ in range(2)]}
    for change in spoil.values():
        change(doc)
    return json.dumps(doc, indent=2)


@pytest.mark.parametrize("text, reason", [
    (compensation(value=lambda d: d["TRACES"][1]["TRACE"]["SHORT"][1].append(5)),
     "Illegal impedance value in JSON: value 2 of SHORT in trace 2 holds 3 elements."),
    (compensation(ranges=lambda d: d["TRACES"][0]["CONDITION"].update(VOLTAGERANGES=[])),
     "Trace 1 is left out: it has no voltage range."),
    (compensation()[:200], "The text is not valid JSON (line 14: expected ']' or ',')."),
])
def test_a_damaged_file_is_refused_whole_with_what_is_damaged(core, build_dir, tmp_path, text, reason):
    # A server of its own: the instrument has held no compensation before.
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--device", f"{DEVICE}:KX4LI")
    daq = core.qxDAQServer(server.host, server.binmsg, 6)
    module = daq.impedanceModule()
    module.set("device", DEVICE)
    module.set("path", str(tmp_path))
    module.execute()
    (tmp_path / "damaged.cal").write_text(text)
    module.set("filename", "damaged")
    module.set("load", 1)
    message = wait_reset(module, "load")
    assert message.startswith(f"Failed to load user compensation 'damaged.cal'. {reason}"), message
    assert message.endswith("\nPlease make sure you are using an original compensation file."), message
    assert daq.getInt(f"/{DEVICE}/system/impedance/calib/user/valid") == 0
    # The whole document loads.
    (tmp_path / "damaged.cal").write_text(compensation())
    module.set("load", 1)
    assert wait_reset(module, "load") == "Successfully loaded user compensation 'damaged.cal'."
    assert daq.getInt(f"/{DEVICE}/system/impedance/calib/user/valid") == 1
    module.clear()
    assert server.stop() == 0, server.log()


def test_a_sweep_of_demodulators_that_send_records_fails_the_step_and_says_why(core, build_dir):
    # On a Cap'n Proto kernel of its own the JVIA's demodulators send records, which the impedance sweep does not
    # take: the step fails, and the error raised and the message both say that the sweep stopped, and why.
    device = "dev7000"
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--device", f"{device}:JVIA:capnp", "--impedance",
                          f"{device}:short:r=0.02")
    daq = core.qxDAQServer(server.host, server.orchestrator, 6)
    for demod in (0, 2):
        daq.setInt(f"/{device}/demods/{demod}/enable", 1)
    daq.setDouble(f"/{device}/sigouts/0/amplitudes/0", 0.5)
    module = daq.impedanceModule()
    module.set("device", device)
    module.execute()
    for name, value in (("mode", 1), ("freq/start", 1e3), ("freq/stop", 1e4), ("freq/samplecount", 2)):
        module.set(name, value)
    module.set("step", 0)
    module.set("calibrate", 1)
    why = f"The impedance sweep stopped: Unknown event type. (/{device}/demods/0/sample sent value type 72)"
    raised = []
    deadline = time.monotonic() + DEADLINE
    while calibrate_or_error(core, module, raised) != 0 or not raised:
        assert time.monotonic() < deadline, (raised, module.getString("message"))
        time.sleep(0.01)
    # Raised once, and only once the message tells it: a caller never finds the step's message still running.
    message = "Started calibration step SHORT.\nCalibration failed. " + why
    assert raised == [(why, message)]
    assert module.getString("message") == message
    assert module.getInt("status") == 0
    module.clear()
    assert server.stop() == 0, server.log()


def calibrate_or_error(core, module, raised):
    """The module's "calibrate", or None when the read raises: the error goes to `raised`, with "message" as read
    right after it."""
    try:
        return module.getInt("calibrate")
    except core.errors.CoreError as error:
        raised.append((str(error), module.getString("message")))
        return None
