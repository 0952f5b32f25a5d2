"""Module objects of tolva.core against qxsim on input and at ends a script should not see fail loudly: an
integer beyond 64 bits for an integer parameter raises OverflowError naming the parameter and keeps the old
value, a NaN for an integer parameter is refused at the set and keeps the old value, and a module dropped after
its server went away ends without a word on stderr."""

import gc
import math
import os
import signal

import pytest

from qxsim_process import QxsimProcess


@pytest.mark.parametrize("value", [2**70, -2**70, 2**63, -2**63 - 1])
def test_an_integer_beyond_64_bits_raises_overflow_naming_the_parameter(core, qxsim, value):
    daq = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    module = daq.dataAcquisitionModule()
    try:
        module.set("bits", 5)
        text = f"^The value for 'bits' does not fit into a 64-bit integer: {value}$"
        for call in (lambda: module.set("bits", value), lambda: module.set([("bits", value)])):
            with pytest.raises(OverflowError, match=text):
                call()
        assert module.getInt("bits") == 5
    finally:
        module.clear()
        daq.disconnect()


# Integer parameters of different modules: (module, parameter, value set before, a value taken after).
INTEGERS = [("dataAcquisitionModule", "grid/cols", 64, 65), ("dataAcquisitionModule", "awgcontrol", 1, 0),
            ("sweep", "samplecount", 7, 8), ("scopeModule", "averager/weight", 3, 4)]


@pytest.mark.parametrize("front", ["binmsg", "orchestrator"])
@pytest.mark.parametrize("make, key, before, after", INTEGERS)
def test_a_nan_for_an_integer_parameter_is_refused_at_the_set_and_the_old_value_stays(core, qxsim, front, make,
                                                                                    key, before, after):
    daq = core.qxDAQServer(qxsim.host, getattr(qxsim, front), 6)
    module = getattr(daq, make)()
    try:
        if make == "sweep":
            # The sweeper works on a device only.
            module.set("device", "dev1234")
        module.set(key, before)
        text = f"^Cannot set a NaN to a Integer \\(64 bit\\) module parameter for the node /{key}\\.$"
        for call in (lambda: module.set(key, math.nan), lambda: module.set([(key, math.nan)])):
            # The set itself fails: a set that returned would have said the value was taken.
            with pytest.raises(core.errors.CoreError, match=text):
                call()
            assert module.getInt(key) == before
        # Nothing of the refusal is left for a later call: progress(), finished() and the next set go through.
        module.progress()
        module.finished()
        module.set(key, float(after))
        assert module.getInt(key) == after
    finally:
        module.clear()
        daq.disconnect()


def test_a_module_dropped_after_its_server_went_away_ends_quietly(core, build_dir, capfd):
    server = QxsimProcess(build_dir / "sim" / "qxsim")
    try:
        daq = core.qxDAQServer(server.host, server.binmsg, 6)
        module = daq.dataAcquisitionModule()
        assert module.getInt("grid/cols") > 0
        os.kill(server.pid, signal.SIGKILL)
        os.waitpid(server.pid, 0)
        capfd.readouterr()
        del module
        gc.collect()
        captured = capfd.readouterr()
        assert captured.err == "", captured.err
        assert captured.out == "", captured.out
    finally:
        server.stop()
