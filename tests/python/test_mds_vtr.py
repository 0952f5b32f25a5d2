"""A VTR synchronisation of three instruments through MultiDeviceSyncModule against qxsim with its
synchronisation firmware modelled: the module reaches monitoring, and the firmware's nodes hold what the
synchronisation wrote; a server that goes away while the group is monitored ends the module's thread, and the
module says so on every later read."""

import time

import pytest

from polling import DEADLINE, wait_for

from qxsim_process import QxsimProcess

SERIALS = ["dev1234", "dev1235", "dev1236"]
LEAD = 2**37


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = (*(argument for serial in SERIALS for argument in ("--device", f"{serial}:VTRLI")),
                   "--mds-firmware", ",".join(SERIALS))


def test_three_devices_are_synchronised(core, sim):
    daq = core.qxDAQServer(sim.host, sim.binmsg, 6)
    for serial, delay, time_ in zip(SERIALS, [7, 5, 9], [1000, 5000, 3000]):
        daq.setInt(f"/{serial}/raw/mds/measure", delay)
        daq.setInt(f"/{serial}/status/time", time_)
    module = daq.multiDeviceSyncModule()
    try:
        module.set("group", 3)
        module.set("devices", ",".join(SERIALS))
        module.set("start", 1)
        module.execute()
        wait_for(lambda: module.getInt("status") == 2, "monitoring")
        assert module.getString("message") == "Synchronization done. Monitoring..."
        assert daq.getInt("/qx/mds/groups/3/status") == 2
        assert daq.getString("/qx/mds/groups/3/devices") == ",".join(SERIALS)
        assert [daq.getInt(f"/{s}/raw/mds/index") for s in SERIALS] == [0, 1, 2]
        assert [daq.getInt(f"/{s}/raw/mds/timestamp") - 5000 - LEAD for s in SERIALS] == [16, 0, 8]
        assert [daq.getInt(f"/{s}/raw/mds/trigdelay") for s in SERIALS] == [0, 16, 7]
        times = {daq.getInt(f"/{s}/status/time") for s in SERIALS}
        assert times == {5000 + LEAD + 16}
        assert [daq.getInt(f"/{s}/raw/mds/start") for s in SERIALS] == [9, 9, 9]

        module.set("start", 0)
        # The module reports the status first, then stops the devices and releases the group.
        wait_for(lambda: daq.getInt("/qx/mds/groups/3/locked") == 0, "the group's release")
        assert module.getInt("status") == 0
        assert [daq.getInt(f"/{s}/raw/mds/start") for s in SERIALS] == [0, 0, 0]
    finally:
        module.clear()


def test_a_multi_device_module_whose_server_went_away_says_so(core, build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim", *QXSIM_ARGUMENTS)
    stopped = False
    try:
        daq = core.qxDAQServer(server.host, server.binmsg, 6)
        module = daq.multiDeviceSyncModule()
        module.set("group", 3)
        module.set("devices", ",".join(SERIALS))
        module.set("start", 1)
        module.execute()
        wait_for(lambda: module.getInt("status") == 2, "monitoring")
        assert server.stop() == 0, server.log()
        stopped = True

        failure = None
        deadline = time.monotonic() + DEADLINE
        while failure is None:
            try:
                module.getInt("status")
            except Exception as error:  # the failed request, whatever its class
                failure = str(error)
            assert time.monotonic() < deadline, "still waiting for the failed round"
            time.sleep(0.01)
        for _ in range(3):
            assert module.getInt("status") == -1
            assert module.getInt("start") == 0
            assert module.getString("message") == "Error: " + failure
            assert module.finished()
        module.clear()
    finally:
        if not stopped:
            server.stop()


@pytest.mark.parametrize("group, devices, named", [
    (1, "dev1234,dev1234", "dev1234"),
    # Node paths know no case: DEV1235 is dev1235.
    (2, "dev1235,dev1234,DEV1235", "DEV1235"),
])
def test_a_device_named_twice_is_refused_by_name(core, sim, group, devices, named):
    # A device cannot be synchronised with itself: the firmware would go through every step and report success.
    daq = core.qxDAQServer(sim.host, sim.binmsg, 6)
    module = daq.multiDeviceSyncModule()
    try:
        module.set("group", group)
        module.set("devices", devices)
        module.set("start", 1)
        module.execute()
        wait_for(lambda: module.getInt("start") == 0 or module.getInt("status") == 2, "the start's end")
        assert module.getString("message") == f'Error: The device {named} is named twice in "devices".'
        assert module.getInt("status") == -1
        assert daq.getInt(f"/qx/mds/groups/{group}/status") == -1
        assert daq.getInt(f"/qx/mds/groups/{group}/locked") == 0
    finally:
        module.clear()


def test_a_device_named_twice_under_a_monitored_group_ends_the_synchronisation(core, sim):
    daq = core.qxDAQServer(sim.host, sim.binmsg, 6)
    module = daq.multiDeviceSyncModule()
    try:
        module.set("group", 0)
        module.set("devices", "dev1234,dev1235")
        module.set("start", 1)
        module.execute()
        wait_for(lambda: module.getInt("status") == 2, "monitoring")
        # Still two devices, but dev1235 is no longer watched: the group is not what "devices" names.
        module.set("devices", "dev1234,dev1234")
        wait_for(lambda: module.getInt("start") == 0, "the end of the synchronisation")
        assert module.getString("message") == 'Error: The device dev1234 is named twice in "devices".'
        assert module.getInt("status") == -1
        assert daq.getInt("/qx/mds/groups/0/locked") == 0
    finally:
        module.clear()
