"""The device settings module through its Python class against qxsim: a save read back with the
standard library's XML parser, a load that restores a changed node, and a read handed over once."""

import re
import time
import xml.etree.ElementTree as ET

import pytest

from qxsim_process import QxsimProcess

DEADLINE = 60.0


@pytest.fixture(scope="module")
def server(build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--device", "dev1234:VTRLI", "--device", "dev1235:VTRLI")
    yield server
    assert server.stop() == 0, server.log()


@pytest.fixture
def settings(core, server, tmp_path):
    daq = core.qxDAQServer(server.host, server.binmsg, 6)
    module = daq.deviceSettings()
    module.set("path", str(tmp_path))
    yield daq, module
    module.clear()


def run(module, command):
    module.set("command", command)
    module.execute()
    deadline = time.monotonic() + DEADLINE
    while module.getInt("finished") != 1:
        assert time.monotonic() < deadline, f"still waiting for {command}"
        time.sleep(0.01)


def test_save_load_and_read(settings, tmp_path):
    daq, module = settings
    assert type(module).__name__ == "DeviceSettingsModule"
    module.set("device", "dev1234,dev1235")
    run(module, "save")
    assert module.getString("errortext") == ""
    root = ET.parse(tmp_path / "settings.xml").getroot()
    assert root.tag == "settings"
    entries = root.findall("deviceSettings")
    assert [(e.get("deviceSerial"), e.get("deviceType")) for e in entries] == [
        ("dev1234", "VTRLI"), ("dev1235", "VTRLI")]
    assert float(entries[1].find("nodes/oscs/ch0/freq").text) == daq.getDouble("/dev1235/oscs/0/freq")

    daq.setDouble("/dev1235/oscs/0/freq", 321.0)
    run(module, "load")
    assert module.getString("errortext") == ""
    assert daq.getDouble("/dev1235/oscs/0/freq") == 10e6

    run(module, "read")
    first = module.read(flat=True)
    assert any(path.endswith("/dev1235/oscs/0/freq") for path in first), list(first)[:5]
    second = module.read(flat=True)
    assert not any("/dev1235/" in path for path in second)


def test_errors_follow_throwonerror(core, settings, tmp_path):
    _, module = settings
    with pytest.raises(core.errors.CoreError, match="Device has not been set"):
        module.execute()
    with pytest.raises(core.errors.CoreError, match="is ill formed"):
        module.set("device", "dev1234,x")
        module.getString("device")
    assert module.getString("device") == "dev1234,x"

    module.set("device", "dev1234")
    module.set("throwonerror", 0)
    module.set("filename", "absent")
    run(module, "load")
    assert module.getString("errortext") == f"Settings file {tmp_path / 'absent.xml'} does not exist."


def test_a_file_nested_too_deeply_is_refused_and_the_module_goes_on(core, settings, tmp_path):
    """A settings file of 200,000 nested elements would exhaust the parser's stack: its load fails with the
    reason, and the next load of a sound file works."""
    daq, module = settings
    (tmp_path / "deep.xml").write_text("<settings>" + "<a>" * 200000 + "</a>" * 200000 + "</settings>")
    module.set("device", "dev1234")
    module.set("filename", "deep")
    deep = str(tmp_path / "deep.xml")
    with pytest.raises(core.errors.CoreError,
                       match=f"^Error during loading of settings: .*Cannot read '{re.escape(deep)}': its elements "
                             r"nest more than 256 levels deep\."):
        run(module, "load")
    assert module.getString("errortext") == "Error during loading of settings."

    module.set("filename", "sound")
    run(module, "save")
    daq.setDouble("/dev1234/oscs/0/freq", 321.0)
    run(module, "load")
    assert module.getString("errortext") == ""
    assert daq.getDouble("/dev1234/oscs/0/freq") == 10e6
