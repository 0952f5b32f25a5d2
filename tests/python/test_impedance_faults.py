"""The impedance module against qxsim's KX4LI, on input it cannot use: compensation steps that measure no current
range and the transfer that follows them, and compensation files of valid JSON with values that are not. Each is
reported in the module's message, and the module goes on serving its next request."""

import json

import pytest

from qxsim_process import QxsimProcess
from test_impedance_module import wait_reset

DEVICE = "dev2000"


@pytest.fixture(scope="module")
def server(build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--device", f"{DEVICE}:KX4LI")
    yield server
    assert server.stop() == 0, server.log()


@pytest.fixture
def imp(core, server, tmp_path):
    daq = core.qxDAQServer(server.host, server.binmsg, 6)
    module = daq.impedanceModule()
    module.set("device", DEVICE)
    module.set("path", str(tmp_path))
    module.execute()
    yield daq, module
    module.clear()


def test_steps_that_measure_no_range_fail_and_nothing_is_transferred(imp):
    daq, module = imp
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
