"""How modules end, as a script sees it: module objects kept over a disconnect of their session, and modules
whose thread ended on an error (qxsim killed under them)."""

import os
import signal
import time
import warnings

import pytest

from polling import DEADLINE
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


def running_sweep(daq, module):
    for key, value in (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 1e3), ("stop", 2e3),
                       ("samplecount", 100000)):
        module.set(key, value)
    module.subscribe("/dev1234/demods/0/sample")


def running_acquisition(daq, module):
    for key, value in (("device", "dev1234"), ("type", 0), ("endless", 1), ("grid/cols", 100)):
        module.set(key, value)
    module.subscribe("/dev1234/demods/0/sample.x")


def running_recorder(daq, module):
    module.set("device", "dev1234")
    module.subscribe("/dev1234/demods/0/sample")


def running_scope(daq, module):
    daq.setInt("/dev1234/scopes/0/enable", 1)
    module.subscribe("/dev1234/scopes/0/wave")


def running_zoom_fft(daq, module):
    module.set("device", "dev1234")
    module.subscribe("/dev1234/demods/0/sample")


def running_impedance(daq, module):
    module.set("device", "dev7000")


def running_awg(daq, module, folder):
    module.set("directory", str(folder))
    module.set("device", "dev8000")


SWEEP_STOPPED = "The sweep stopped after an error and will not finish: {error}"

# What every read after the failure says, with "{error}" for the text of the failure the first call raised: what
# finished() returns, the state parameters, and the notice finished() warns of. A sweep is finished only when it
# was swept: it tells the failure as its notice instead.
AFTER_A_FAILURE = [
    ("sweep", (), running_sweep, False, {}, SWEEP_STOPPED),
    ("dataAcquisitionModule", (), running_acquisition, True, {}, None),
    ("record", (), running_recorder, True, {}, None),
    ("scopeModule", (), running_scope, True, {}, None),
    ("zoomFFT", (), running_zoom_fft, True, {}, None),
    # "status" keeps the steps that passed (none).
    ("impedanceModule", ("--device", "dev7000:JVIA"), running_impedance, True,
     {"status": 0, "message": "Error: {error}"}, None),
    # No thread is left to compile or upload: statuses that read idle read failed, and the status text tells why.
    ("awgModule", ("--device", "dev8000:TQAWG8"), running_awg, True,
     {"compiler/status": 1, "elf/status": 1, "compiler/statusstring": "Error: {error}"}, None),
]


@pytest.mark.parametrize("make, server_arguments, setup, ends, states, notice", AFTER_A_FAILURE,
                         ids=[case[0] for case in AFTER_A_FAILURE])
def test_a_module_whose_thread_ended_on_an_error_says_so_on_every_later_read(core, build_dir, tmp_path, monkeypatch,
                                                                           make, server_arguments, setup, ends,
                                                                           states, notice):
    # The AWG module makes its folders in the per-user folder before it is told another.
    monkeypatch.setenv("HOME", str(tmp_path))
    server = QxsimProcess(build_dir / "sim" / "qxsim", *server_arguments)
    try:
        daq = core.qxDAQServer(server.host, server.binmsg, 6)
        module = getattr(daq, make)()
        if setup is running_awg:
            setup(daq, module, tmp_path)
        else:
            setup(daq, module)
        module.execute()
        assert not module.finished()
        os.kill(server.pid, signal.SIGKILL)
        # The failure of the module's thread is raised once, by one of the calls after it.
        deadline = time.monotonic() + DEADLINE
        error = None
        while error is None:
            assert time.monotonic() < deadline, "the module's thread did not end after the server went away"
            try:
                module.finished()
            except core.errors.CoreError as e:
                error = str(e)
            time.sleep(0.01)
        assert error
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            module.finished()
        warned = [str(w.message) for w in caught if w.category is RuntimeWarning]
        assert warned == ([notice.format(error=error)] if notice else []), warned
        for _ in range(3):
            for key, value in states.items():
                if isinstance(value, str):
                    read = module.getString(key)
                    assert read.endswith(value.format(error=error)), (key, read)
                else:
                    assert module.getInt(key) == value, key
            # A loop that waits for the end ends, but for a sweep.
            assert module.finished() is ends
            assert 0.0 <= module.progress() <= 1.0
        module.clear()
    finally:
        server.stop()


def wait_for_the_failure(core, module):
    """Until a call raises the failure that ended the module's thread; returns that error."""
    deadline = time.monotonic() + DEADLINE
    while True:
        assert time.monotonic() < deadline, "the module's thread did not end after the server went away"
        try:
            module.finished()
        except core.errors.CoreError as error:
            return error
        time.sleep(0.01)


def recording_acquisition(daq, module):
    for key, value in (("device", DEVICE), ("type", 0), ("grid/mode", 2), ("grid/cols", 100), ("duration", 0.01),
                       ("count", 1000)):
        module.set(key, value)
    module.subscribe("/dev1234/demods/0/sample.x")
    return "/dev1234/demods/0/sample.x", "value"


def recording_recorder(daq, module):
    for key, value in (("device", DEVICE), ("0/type", 0), ("0/grid/mode", 1), ("0/grid/cols", 100),
                       ("0/duration", 0.01), ("0/count", 1000), ("endless", 0)):
        module.set(key, value)
    module.subscribe("/dev1234/demods/0/sample")
    return "/dev1234/demods/0/sample", "x"


@pytest.mark.parametrize("make, setup", [("dataAcquisitionModule", recording_acquisition),
                                         ("record", recording_recorder)],
                         ids=["dataAcquisitionModule", "record"])
def test_the_grids_a_module_held_when_its_thread_ended_on_an_error_are_read_after_it(core, build_dir, make, setup):
    # Grids of 10 ms (100 columns at 10 kSa/s), a thousand of them: none is read before the server goes away.
    server = QxsimProcess(build_dir / "sim" / "qxsim")
    try:
        daq = core.qxDAQServer(server.host, server.binmsg, 6)
        daq.setDouble(f"/{DEVICE}/demods/0/rate", 10000.0)
        module = getattr(daq, make)()
        path, values = setup(daq, module)
        module.execute()
        done = 3
        deadline = time.monotonic() + DEADLINE
        while module.progress()[0] < done / 1000:
            assert time.monotonic() < deadline, f"{done} grids did not come"
            time.sleep(0.01)
        os.kill(server.pid, signal.SIGKILL)
        wait_for_the_failure(core, module)
        # The first read takes what the module held; there is nothing more to take after it.
        grids = module.read(flat=True)[path]
        assert len(grids) >= done
        finished = [bool(grid["header"]["flags"] & 1) for grid in grids]
        assert all(finished[:done]), finished
        for grid in grids:
            assert grid[values].shape[-1] == 100
        assert path not in module.read(flat=True)
        module.clear()
    finally:
        server.stop()


@pytest.mark.parametrize("make, setup", [("sweep", running_sweep), ("dataAcquisitionModule", running_acquisition),
                                         ("record", running_recorder), ("scopeModule", running_scope)],
                         ids=["sweep", "dataAcquisitionModule", "record", "scopeModule"])
def test_an_execute_after_the_server_went_away_tells_the_lost_connection(core, build_dir, make, setup):
    # The server goes away under a module that ran, and another one listens on the same port: the module's
    # connection is the lost one all the same, and it says so when it is executed again.
    server = QxsimProcess(build_dir / "sim" / "qxsim")
    replacement = None
    try:
        daq = core.qxDAQServer(server.host, server.binmsg, 6)
        module = getattr(daq, make)()
        setup(daq, module)
        module.execute()
        os.kill(server.pid, signal.SIGKILL)
        server.stop()
        replacement = QxsimProcess(build_dir / "sim" / "qxsim", "--binmsg-port", str(server.binmsg))
        wait_for_the_failure(core, module)
        # The execute starts the module's thread again, which finds the connection lost: the execute, or a call
        # after it once the thread has met the lost connection, raises that.
        try:
            module.execute()
        except core.errors.CoreError as error:
            failure = error
        else:
            failure = wait_for_the_failure(core, module)
        assert str(failure).endswith("Connection invalid."), str(failure)
    finally:
        if replacement is not None:
            replacement.stop()
        else:
            server.stop()
