"""The parameter help of every module type, as a user reads it: `listNodesJSON` and `help()` of a
module made by the factory. Every parameter the module lists is described, every code its handlers
accept is an option, and every option keyword is taken by `set` in place of the number."""

import json
import time

import pytest

from polling import DEADLINE

FILE_FORMATS = {0, 1, 2, 3, 4}
WINDOWS = {0, 1, 2, 3, 4, 16, 17, 18}

# Factory name: the codes each enumerated parameter's handlers accept, by local path. A parameter
# with options in the help and missing here fails, as does one listed here without its options.
ACCEPTED = {
    "sweep": {"/bandwidthcontrol": {0, 1, 2}, "/filtermode": {0, 1}, "/scan": {0, 1, 2, 3},
              "/xmapping": {0, 1}, "/save/fileformat": FILE_FORMATS},
    "zoomFFT": {"/mode": {0, 1, 2, 3, 4}, "/window": WINDOWS, "/save/fileformat": FILE_FORMATS},
    "record": {"/0/type": set(range(9)), "/0/edge": {1, 2, 3}, "/0/eventcount/mode": {1, 2},
               "/0/grid/mode": {0, 1, 2}, "/0/grid/operation": {0, 1}, "/0/grid/direction": {0, 1, 2},
               "/save/fileformat": FILE_FORMATS},
    "pidAdvisor": {"/dut/source": {1, 2, 3, 4, 5, 6}},
    "precompensationAdvisor": {"/wave/input/source": {0, 1, 2, 3}},
    "deviceSettings": {},
    "awgModule": {"/compiler/status": {-1, 0, 1, 2}, "/elf/status": {-1, 0, 1, 2},
                  "/sequencertype": {0, 1, 2}},
    "impedanceModule": {"/mode": set(range(9)), "/step": {0, 1, 2, 3}, "/precision": {0, 1}},
    "multiDeviceSyncModule": {"/status": {-1, 0, 1, 2}},
    "scopeModule": {"/mode": {0, 1, 3}, "/averager/resamplingmode": {0, 1}, "/fft/window": WINDOWS,
                    "/save/fileformat": FILE_FORMATS},
    "dataAcquisitionModule": {"/type": set(range(10)), "/edge": {1, 2, 3}, "/eventcount/mode": {1, 2},
                              "/grid/mode": {1, 2, 4}, "/grid/direction": {0, 1, 2}, "/fft/window": WINDOWS,
                              "/save/fileformat": FILE_FORMATS},
    "quantumAnalyzerModule": {"/save/fileformat": FILE_FORMATS},
}


# What a module needs before its options can be set: the sweeper works on a device.
SETUP = {"sweep": {"device": "dev1234"}}
# Options whose handler needs more than the simulated lock-in offers: the keyword is resolved (set takes it),
# the value is not read back. The precompensation advisor's "nodes" source reads a wave from an AWG.
NOT_READ_BACK = {("precompensationAdvisor", "/wave/input/source", 2)}


def option_keywords(text):
    """The keywords of one option text of the listing: each in double quotes before ": ", or none."""
    head, sep, _ = text.partition(": ")
    if not sep or not head.startswith('"'):
        return []
    return [word.strip().strip('"') for word in head.split(",")]


def wait_for_int(module, path, value):
    deadline = time.monotonic() + DEADLINE
    while module.getInt(path) != value:
        assert time.monotonic() < deadline, f"{path} never became {value}: {module.getInt(path)}"
        time.sleep(0.01)


@pytest.fixture
def daq(core, qxsim, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    return core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)


@pytest.mark.parametrize("factory", sorted(ACCEPTED))
def test_every_parameter_is_described_and_every_code_is_an_option(daq, core, factory):
    module = getattr(daq, factory)()
    try:
        for name, value in SETUP.get(factory, {}).items():
            module.set(name, value)
        listing = json.loads(module.listNodesJSON("*"))
        assert len(listing) > 3, listing
        enumerated = {}
        for path, entry in listing.items():
            assert entry["Description"] not in ("", "[empty]"), (factory, path)
            local = path if path.startswith("/") else path[path.index("/"):]
            if "Options" in entry:
                assert entry["Type"] == "Integer (enumerated)", (factory, path)
                enumerated[local] = {int(value): text for value, text in entry["Options"].items()}
        assert {p: set(o) for p, o in enumerated.items()} == ACCEPTED[factory]

        # Options that are not read back go last: their handler's failure comes with the next call.
        settings = sorted(((local, value, keyword) for local, options in enumerated.items()
                           for value, text in options.items() for keyword in option_keywords(text)),
                          key=lambda s: (factory, s[0], s[1]) in NOT_READ_BACK)
        for local, options in enumerated.items():
            for value, text in options.items():
                # Each option has its text, with or without keywords.
                assert text.partition(": ")[2] if option_keywords(text) else text, (factory, local, value)
        for local, value, keyword in settings:
            try:
                module.set(local.lstrip("/"), keyword)
            except core.errors.CoreError as error:
                # Resolved first, then refused as a parameter the caller may not write.
                assert str(error).endswith("is read-only."), (factory, local, keyword, str(error))
            else:
                if (factory, local, value) not in NOT_READ_BACK:
                    wait_for_int(module, local.lstrip("/"), value)
    finally:
        module.clear()


def test_help_prints_no_empty_description(daq, capfd):
    module = daq.dataAcquisitionModule()
    try:
        capfd.readouterr()
        module.help()
        text = capfd.readouterr().out
        count = len(json.loads(module.listNodesJSON("*")))
    finally:
        module.clear()
    assert "[empty]" not in text
    assert text.count("\nProperties: ") == count
    grid_mode = text[text.index("\n/grid/mode\n"):]
    assert '"exact": Exact' in grid_mode[:grid_mode.index("\n/", 1)]
    duration = text[text.index("\n/duration\n"):]
    assert "Unit: Seconds" in duration[:duration.index("\n/", 1)]


def test_a_fresh_sweeper_lists_its_parameters_as_it_does_once_its_device_is_set(daq):
    # Before a device is set the sweeper answers from a fixed listing instead of its engine's parameters.
    sweeper = daq.sweep()
    try:
        fresh = json.loads(sweeper.listNodesJSON("*"))
        sweeper.set("device", "dev1234")
        named = json.loads(sweeper.listNodesJSON("*"))
    finally:
        sweeper.clear()
    assert fresh == named
