"""The sweeper module through tolva.core against qxsim, over both fronts: the placeholder that lists the
parameters before a device is named, the choice of the engine by the instruments' families, and the
general engine's parameters and corrections."""

import math
import re

import pytest

NO_DEVICE = ("Device has not been set. The parameter 'device' must be set to a device ID in order for the "
             "sweeper module to work.")
DEVICES = ["dev1234:VTRLI", "dev2000:KX4LI", "dev3000:RHVLI", "dev4000:BQTR"]


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = tuple(argument for spec in DEVICES for argument in ("--device", spec))


@pytest.fixture
def daq(core, front):
    server = core.qxDAQServer(*front, 6)
    yield server
    server.disconnect()


@pytest.fixture
def sweeper(daq):
    module = daq.sweep()
    yield module
    module.clear()


def refused(core, text):
    return pytest.raises(core.errors.CoreError, match="^" + re.escape(text) + "$")


def test_placeholder_lists_the_parameters_and_refuses_the_rest(core, daq, sweeper):
    assert type(sweeper) is core.SweeperModule
    paths = sweeper.listNodes("sweep/*", 1)
    assert len(paths) == 37
    assert paths[0] == "sweep/averaging/sample" and paths[-1] == "sweep/xmapping"
    flat = sweeper.listNodes("sweep/*", 0)
    assert "sweep/start" in flat
    assert not [p for p in flat if p.startswith(("sweep/averaging/", "sweep/settling/", "sweep/save/"))]
    for call in (lambda: sweeper.getInt("samplecount"), sweeper.read, sweeper.execute, sweeper.progress,
                 sweeper.finished, lambda: sweeper.set("start", 1.0)):
        with refused(core, NO_DEVICE):
            call()


def test_device_lists_choose_the_engine_or_are_refused(core, sweeper):
    with refused(core, "One or more device serials in device list 'dev1,,dev2' is ill-formed"):
        sweeper.set("device", "dev1,,dev2")
    with refused(core, "One or more device serials in device list '' is ill-formed"):
        sweeper.set("device", "")
    with refused(core, "The sweep cannot sweep simultaneously a set of {KX4,RHV} devices."):
        sweeper.set("device", "dev2000,dev3000")
    with refused(core, "The sweep cannot sweep BQTR devices."):
        sweeper.set("device", "dev4000")
    with refused(core, "Ill-formed path: /qx/about/revision."):
        sweeper.subscribe("/qx/about/revision")
    with refused(core, NO_DEVICE):
        sweeper.getInt("samplecount")
    sweeper.set("device", "dev1234")
    assert sweeper.getString("device") == "dev1234"


def test_general_engine_parameters(core, sweeper):
    sweeper.set("device", "dev1234")
    assert sweeper.getString("gridnode") == "oscs/0/freq"
    assert math.isnan(sweeper.getDouble("remainingtime"))
    sweeper.set("samplecount", 1)
    assert sweeper.getInt("samplecount") == 2
    sweeper.set("stop", 7e8)
    assert sweeper.getDouble("stop") == 6e8
    sweeper.set("start", -5.0)
    assert sweeper.getDouble("start") == 10.0
    sweeper.set("settling/tc", 10.0)
    assert sweeper.getDouble("settling/inaccuracy") == math.exp(-10.0)
    sweeper.set("device", "dev4000")
    with refused(core, "The sweep does not support changing the set of device families from {VTR} to {BQTR}. "
                       "A new sweep must be instantiated."):
        sweeper.getString("device")
    assert sweeper.getString("device") == "dev1234"


def test_bad_values_are_corrected_not_kept(core, sweeper):
    sweeper.set("device", "dev1234")
    sweeper.set("stop", math.inf)
    assert sweeper.getDouble("stop") == 6e8
    sweeper.set("start", math.nan)
    assert math.isnan(sweeper.getDouble("start"))
    sweeper.set("settling/inaccuracy", 1.0)
    assert sweeper.getDouble("settling/inaccuracy") == 0.1
    sweeper.set("order", 9)
    assert sweeper.getInt("order") == 8
    sweeper.set("loopcount", 5000)
    assert sweeper.getInt("loopcount") == 1000
    before = sweeper.getDouble("remainingtime")
    with pytest.raises(core.errors.CoreError, match="^Path remainingtime is read-only.$"):
        sweeper.set("remainingtime", 1.0)
    after = sweeper.getDouble("remainingtime")
    assert after == before or (math.isnan(after) and math.isnan(before))


def test_calls_after_clear_are_refused(core, daq):
    module = daq.sweep()
    module.set("device", "dev1234")
    module.clear()
    with refused(core, "Illegal handle."):
        module.getInt("samplecount")
