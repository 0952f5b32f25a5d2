"""The device settings module through its Python class against qxsim: a save read back with the
standard library's XML parser, a load that restores a changed node, a read handed over once, refused
device lists, interrupted commands, and a failure of its thread that calls on other modules never see."""

import re
import time
import xml.etree.ElementTree as ET

import pytest

from polling import DEADLINE, wait_for


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--device", "dev1234:VTRLI", "--device", "dev1235:VTRLI")


@pytest.fixture
def settings(core, sim, tmp_path):
    daq = core.qxDAQServer(sim.host, sim.binmsg, 6)
    module = daq.deviceSettings()
    module.set("path", str(tmp_path))
    yield daq, module
    module.clear()


def run(module, command):
    module.set("command", command)
    module.execute()
    wait_for(lambda: module.getInt("finished") == 1, command)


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
    assert module.getString("device") == ""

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
    assert module.getString("errortext") == (f"Error during loading of settings: Cannot read '{deep}': its elements "
                                             "nest more than 256 levels deep.")

    module.set("filename", "sound")
    run(module, "save")
    daq.setDouble("/dev1234/oscs/0/freq", 321.0)
    run(module, "load")
    assert module.getString("errortext") == ""
    assert daq.getDouble("/dev1234/oscs/0/freq") == 10e6


@pytest.mark.parametrize("throwonerror", [0, 2])
def test_without_throwonerror_the_errortext_gives_the_reason(settings, tmp_path, throwonerror):
    """Nothing is raised: "errortext" alone tells the caller what failed, the file, the depth or the device."""
    daq, module = settings
    module.set("throwonerror", throwonerror)
    deep = tmp_path / "deep.xml"
    deep.write_text("<settings>" + "<a>" * 300 + "</a>" * 300 + "</settings>")
    module.set("device", "dev1234")
    module.set("filename", "deep")
    run(module, "load")
    assert module.getString("errortext") == (f"Error during loading of settings: Cannot read '{deep}': its elements "
                                             "nest more than 256 levels deep.")
    module.set("filename", "sound")
    module.set("device", "dev1234,dev9999")
    run(module, "save")
    text = module.getString("errortext")
    assert text.startswith("Error during saving of settings: ") and "dev9999" in text, text


@pytest.mark.parametrize("command", ["Save", " load", "saev", ""])
def test_a_command_it_does_not_know_is_reported(core, settings, tmp_path, command):
    """The pass completes, and says that it ran nothing: no file is written."""
    _, module = settings
    module.set("device", "dev1234")
    module.set("throwonerror", 0)
    run(module, command)
    assert module.getString("errortext") == (f"Unknown command '{command}': the commands are 'read', 'save' and "
                                             "'load'.")
    assert not (tmp_path / "settings.xml").exists()
    module.set("throwonerror", 1)
    with pytest.raises(core.errors.CoreError, match=f"Unknown command '{command}'"):
        run(module, command)


def serials_in(file):
    return [entry.get("deviceSerial") for entry in ET.parse(file).getroot().findall("deviceSettings")]


def test_a_module_failure_is_raised_by_calls_on_that_module_only(core, settings):
    daq, module = settings
    acquisition = daq.dataAcquisitionModule()
    try:
        cols = acquisition.getInt("grid/cols")
        module.set("device", "dev1234")
        module.set("filename", "absent")
        module.set("command", "load")
        module.execute()
        # throwonerror 1: the failed load ends the thread; its error waits for this module's next call.
        failure = None
        deadline = time.monotonic() + DEADLINE
        while failure is None:
            assert acquisition.getInt("grid/cols") == cols
            try:
                module.getInt("finished")
            except core.errors.CoreError as error:
                failure = str(error)
            assert time.monotonic() < deadline, "still waiting for the load's failure"
            time.sleep(0.01)
        assert "absent.xml does not exist." in failure
        assert acquisition.getInt("grid/cols") == cols
        assert module.getInt("finished") == 1
        assert module.getString("errortext").startswith("Error during loading of settings: ")
        assert "absent.xml does not exist." in module.getString("errortext")
    finally:
        acquisition.clear()


def test_a_refused_device_list_is_not_kept(core, settings):
    _, module = settings
    module.set("device", "dev1234")
    for refused in ["dev1234,*", "dev1234/demods", "*", "dev1234,,dev1235"]:
        with pytest.raises(core.errors.CoreError, match="is ill formed"):
            module.set("device", refused)
            module.getString("device")
        assert module.getString("device") == "dev1234"
    run(module, "read")
    assert module.getString("errortext") == ""
    paths = list(module.read(flat=True))
    assert any(path.endswith("/dev1234/oscs/0/freq") for path in paths), paths[:5]
    assert not any("/dev1235/" in path for path in paths)


def test_an_interrupted_save_leaves_the_file_and_says_so(settings, tmp_path):
    daq, module = settings
    module.set("device", "dev1234,dev1235")
    run(module, "save")
    assert module.getString("errortext") == ""
    file = tmp_path / "settings.xml"
    saved = file.read_bytes()
    assert serials_in(file) == ["dev1234", "dev1235"]

    # A set right after the execute comes while the first device is read.
    module.set("command", "save")
    module.execute()
    module.set("throwonerror", 0)
    wait_for(lambda: module.getInt("finished") == 1, "the interrupted save")
    assert module.getString("errortext") == "Saving of settings interrupted; the file was left as it was."
    assert file.read_bytes() == saved

    # So does the release of the last module object: the save stops, the file stays.
    other = daq.deviceSettings()
    other.set("path", str(tmp_path))
    other.set("device", "dev1234,dev1235")
    other.set("command", "save")
    other.execute()
    del other
    assert file.read_bytes() == saved

    daq.setDouble("/dev1235/oscs/0/freq", 321.0)
    module.set("command", "load")
    module.execute()
    module.set("throwonerror", 0)
    wait_for(lambda: module.getInt("finished") == 1, "the interrupted load")
    # The set may come before the first device is written, or after.
    assert module.getString("errortext") in (
        "Loading of settings interrupted; not restored: dev1235.",
        "Loading of settings interrupted; not restored: dev1234, dev1235.")
    assert daq.getDouble("/dev1235/oscs/0/freq") == 321.0
