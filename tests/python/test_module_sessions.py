"""Module sessions beside the main session on the orchestrator front: data acquisition modules made
one after another from one server object, each subscribed to demodulator 0 and polling on its own
thread through the connection's one event-loop thread, while a second thread of the main session
reads a setting again and again. Each set-up and each read is answered while the modules poll:
none waits behind the polls of the others, and the modules go on acquiring. The stream is slow
(RATE samples a second), so that what the loop spends is mostly the modules' polls, most of which
wait for data, rather than the samples each module session receives: the simulator sends each
stream's samples of a 5 ms step in a call of their own, and a sanitized build spends about half a
millisecond of the loop on each call, so that thirty streams of 100 samples a second (3000 calls a
second) are more than the loop can take, and the calls queue up behind them."""

import errno
import os
import threading
import time

from polling import DEADLINE

DEVICE = "dev1234"
STREAM = f"/{DEVICE}/demods/0/sample"
MODULES = 30
RATE = 10.0


def test_calls_are_answered_while_thirty_modules_poll(core, qxsim):
    daq = core.qxDAQServer(qxsim.host, qxsim.orchestrator, 6)
    default = daq.getDouble(f"/{DEVICE}/demods/0/rate")
    daq.setDouble(f"/{DEVICE}/demods/0/rate", RATE)
    reads, failures = [], []
    done = threading.Event()

    def read():
        try:
            while not done.is_set():
                start = time.monotonic()
                daq.getDouble(f"/{DEVICE}/clockbase")
                reads.append(time.monotonic() - start)
        except Exception as error:  # handed to the test's thread
            failures.append(error)

    reader = threading.Thread(target=read)
    reader.start()
    modules = []
    try:
        start = time.monotonic()
        for _ in range(MODULES):
            module = daq.dataAcquisitionModule()
            modules.append(module)
            for key, value in (("device", DEVICE), ("type", 0), ("endless", 1), ("grid/cols", 10)):
                module.set(key, value)
            module.subscribe(STREAM + ".x")
            module.execute()
        setup = time.monotonic() - start
        # Reads that began once every module polls.
        before = len(reads)
        stop = time.monotonic() + DEADLINE
        while len(reads) < before + 5 and not failures and time.monotonic() < stop:
            assert f"/{DEVICE}/clockbase" in daq.listNodes(f"/{DEVICE}/clockbase")
    finally:
        done.set()
        reader.join()
    assert not failures, failures
    # Generous for a loaded machine: before, with a dozen modules or more, one call took longer
    # than the connection's time-out of 20 s.
    assert setup < DEADLINE, f"{MODULES} set-ups took {setup:.1f} s"
    assert len(reads) >= before + 5, f"{len(reads) - before} reads in {DEADLINE:g} s with {MODULES} modules"
    assert max(reads) < DEADLINE / 6, f"slowest read {max(reads):.1f} s"

    # Every module acquired: each one's grids of demodulator 0 reached it through its own polls.
    waiting = list(modules)
    stop = time.monotonic() + DEADLINE
    while waiting and time.monotonic() < stop:
        waiting = [m for m in waiting if STREAM + ".x" not in m.read(True)]
    assert not waiting, f"{len(waiting)} of {MODULES} modules without a grid in {DEADLINE:g} s"
    for module in modules:
        module.finish()
        module.clear()
    daq.setDouble(f"/{DEVICE}/demods/0/rate", default)
    daq.disconnect()


def test_a_module_call_that_waits_holds_back_no_call_of_the_main_session(core, qxsim, tmp_path):
    """A device settings module whose thread is held in its load (the settings file is a FIFO nobody writes
    yet), and a call on that module that waits for the thread: the main session's reads are answered
    meanwhile, where they used to wait for the module call to end. Then the load gets its file and
    completes."""
    daq = core.qxDAQServer(qxsim.host, qxsim.orchestrator, 6)
    module = daq.deviceSettings()
    # The settings the held load reads in the end: the device's own, saved first.
    for key, value in (("path", str(tmp_path)), ("filename", "saved"), ("device", DEVICE), ("command", "save")):
        module.set(key, value)
    module.execute()
    stop = time.monotonic() + DEADLINE
    while module.getInt("finished") != 1:
        assert time.monotonic() < stop, "the save did not finish"
    saved = (tmp_path / "saved.xml").read_bytes()
    fifo = tmp_path / "held.xml"
    os.mkfifo(fifo)
    module.set("filename", "held")
    module.set("command", "load")
    module.execute()
    # The module thread has the file open once a writer can open it; it then waits for the file's content.
    writer = None
    stop = time.monotonic() + DEADLINE
    while writer is None:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            assert error.errno == errno.ENXIO and time.monotonic() < stop, error
    outcome = []

    def finish():
        try:
            module.finish()
            outcome.append("finished")
        except Exception as error:  # handed to the test's thread
            outcome.append(error)

    caller = threading.Thread(target=finish)
    try:
        caller.start()
        for _ in range(10):
            daq.getDouble(f"/{DEVICE}/clockbase")
        # The module call waits for the module thread all along (its hand-shake gives up after seconds).
        assert caller.is_alive(), outcome
    finally:
        os.write(writer, saved)
        os.close(writer)
        caller.join()
    assert outcome == ["finished"], outcome
    assert module.getString("errortext") == ""
    module.clear()
    daq.disconnect()


def test_module_calls_from_threads_meet_a_clear_a_disconnect_and_the_servers_end(core, qxsim):
    """Two threads for each of three modules call them again and again while the test's thread clears one
    module, disconnects and drops the server object: every call is answered or refused with the errors of a
    module that is gone, and nothing is used after it was released (run under the sanitizer)."""
    gone = ("Illegal handle.", "Main tolva.core interface was removed.", "No module found for the handle specified.",
            "Illegal module handle encountered")
    for _ in range(3):
        daq = core.qxDAQServer(qxsim.host, qxsim.orchestrator, 6)
        modules = [daq.dataAcquisitionModule() for _ in range(3)]
        for module in modules:
            module.set("device", DEVICE)
            module.subscribe(STREAM + ".x")
            module.execute()
        done = threading.Event()
        calls, unexpected = [], []

        def call(module):
            while not done.is_set():
                try:
                    module.finished()
                    module.set("grid/cols", 10)
                    module.getInt("grid/cols")
                    calls.append(1)
                except core.errors.CoreError as error:
                    if not any(text in str(error) for text in gone):
                        unexpected.append(error)

        threads = [threading.Thread(target=call, args=(module,)) for module in modules for _ in range(2)]
        for thread in threads:
            thread.start()
        stop = time.monotonic() + DEADLINE
        while len(calls) < 20 and time.monotonic() < stop:
            daq.getDouble(f"/{DEVICE}/clockbase")
        modules[0].clear()
        daq.disconnect()
        del daq
        done.set()
        for thread in threads:
            thread.join()
        assert len(calls) >= 20
        assert not unexpected, unexpected
