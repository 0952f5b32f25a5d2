"""How modules end, as a script sees it: module objects kept over a disconnect of their session, and modules
whose thread ended on an error (qxsim killed under them)."""

import pytest

from qxsim_process import QxsimProcess

DEVICE = "dev1234"
ROUNDS = 5
MODULES = 4


def test_module_objects_kept_over_a_disconnect_raise_and_leave_the_new_modules_alone(core, qxsim):
    # The handles of the modules a disconnect ended are given to modules made later, often: every old object
    # refuses every call, and dropping it clears nothing.
    daq = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    try:
        for _ in range(ROUNDS):
            old = [daq.dataAcquisitionModule() for _ in range(MODULES)]
            daq.disconnect()
            daq.connect()
            new = [daq.dataAcquisitionModule() for _ in range(MODULES)]
            for module in old:
                for call in (lambda: module.set("grid/cols", 77), lambda: module.getInt("grid/cols"),
                             module.execute, module.finished, module.read):
                    with pytest.raises(core.errors.CoreError, match=r"^Illegal handle\.$"):
                        call()
                # Nothing of it is left to clear.
                module.clear()
            del old, module
            for module in new:
                assert module.getInt("grid/cols") != 77
                module.clear()
    finally:
        daq.disconnect()
