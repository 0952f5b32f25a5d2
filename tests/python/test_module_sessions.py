"""Module sessions beside the main session on the orchestrator front: data acquisition modules made
one after another from one server object, each subscribed to demodulator 0 and polling on its own
thread through the connection's one event-loop thread, while a second thread of the main session
reads a setting again and again. Each set-up and each read is answered while the modules poll:
none waits behind the polls of the others, and the modules go on acquiring. The stream is slow
(RATE samples a second), so that what the loop spends is mostly the modules' polls, most of which
wait for data, rather than the samples each module session receives."""

import threading
import time

from polling import DEADLINE

DEVICE = "dev1234"
STREAM = f"/{DEVICE}/demods/0/sample"
MODULES = 30
RATE = 100.0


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
