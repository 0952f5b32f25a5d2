"""The multi-device synchronisation module through its Python class against qxsim: the refusal of a
single device with the group released, a group that another session holds, and no group at all."""

import pytest

from polling import wait_for


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--device", "dev1234:VTRLI", "--device", "dev1235:VTRLI")


@pytest.fixture
def mds(core, sim):
    daq = core.qxDAQServer(sim.host, sim.binmsg, 6)
    module = daq.multiDeviceSyncModule()
    yield daq, module
    module.clear()


def test_one_device_is_refused_and_the_group_released(mds):
    daq, module = mds
    assert type(module).__name__ == "MultiDeviceSyncModule"
    module.set("group", 0)
    module.set("devices", "dev1234")
    module.set("start", 1)
    module.execute()
    wait_for(lambda: module.getInt("start") == 0, "the end of the error state")
    assert module.getString("message") == "Error: Too few devices detected!"
    assert module.getInt("status") == -1
    assert daq.getInt("/qx/mds/groups/0/status") == -1
    assert daq.getInt("/qx/mds/groups/0/locked") == 0


def test_a_group_held_by_another_session(mds):
    daq, module = mds
    daq.setString("/qx/mds/groups/2/devices", "dev1234,dev1235")
    daq.setInt("/qx/mds/groups/2/status", 2)
    daq.setInt("/qx/mds/groups/2/keepalive", 1)
    try:
        module.set("group", 2)
        module.execute()
        # The report comes first, then the group's status and devices.
        wait_for(lambda: module.getString("devices") == "dev1234,dev1235", "the group's devices")
        assert module.getString("message") == "Devices are synchronized by another session."
        assert module.getInt("status") == 2
    finally:
        daq.setInt("/qx/mds/groups/2/locked", 0)


def test_without_a_group_execute_and_start_are_refused_by_name(core, mds):
    daq, module = mds
    with pytest.raises(core.errors.CoreError, match=r'set "group" to the number of a group'):
        module.execute()
    module.set("group", 0)
    module.execute()
    # A group taken back to -1 under a running module: its start is refused, its thread goes on.
    module.set("group", -1)
    module.set("devices", "dev1234,dev1235")
    module.set("start", 1)
    wait_for(lambda: module.getInt("start") == 0, "the refused start")
    assert 'set "group" to the number of a group' in module.getString("message")
    assert not module.finished()
    module.set("group", 0)
    module.set("devices", "dev1234")
    module.set("start", 1)
    wait_for(lambda: module.getString("message") == "Error: Too few devices detected!", "a start of group 0")


def test_a_group_the_server_does_not_have_is_refused_and_the_thread_goes_on(mds):
    daq, module = mds
    # The server has groups 0 to 3.
    module.set("group", 7)
    module.execute()
    module.set("devices", "dev1234,dev1235")
    module.set("start", 1)
    wait_for(lambda: module.getInt("start") == 0, "the refused start")
    assert "group 7" in module.getString("message")
    assert module.getInt("status") == 0
    assert not module.finished()
    # A group the server has is taken on the same thread.
    module.set("group", 0)
    module.set("devices", "dev1234")
    module.set("start", 1)
    wait_for(lambda: module.getString("message") == "Error: Too few devices detected!", "a start of group 0")
