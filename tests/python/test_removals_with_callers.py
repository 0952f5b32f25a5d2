"""A removal while other threads call without pause: threads call `subscribe` on a running data acquisition
module, one call after another, while the test's thread clears the module or drops the server object. The
removal waits for the calls in flight and returns while the callers go on calling; the calls that begin
after it find no module, or the server gone, and say so. On both fronts."""

import threading

import pytest

from polling import DEADLINE

DEVICE = "dev1234"
STREAM = f"/{DEVICE}/demods/0/sample"
CALLERS = 8
GONE = ("Illegal handle.", "Main tolva.core interface was removed.", "No module found for the handle specified.",
        "Illegal module handle encountered")


def clear(holder):
    holder["module"].clear()


def end_server(holder):
    del holder["server"]


@pytest.mark.parametrize("removal", [clear, end_server], ids=["clear", "server-end"])
def test_a_removal_returns_while_other_threads_keep_calling(core, front, removal):
    server = core.qxDAQServer(*front, 6)
    module = server.dataAcquisitionModule()
    module.set("device", DEVICE)
    module.subscribe(STREAM + ".x")
    module.execute()
    holder = {"server": server, "module": module}
    del server
    done = threading.Event()
    lock = threading.Lock()
    answered = [0] * CALLERS
    refused_after = [0] * CALLERS
    unexpected = []
    removed = threading.Event()

    def call(index):
        while not done.is_set():
            after = removed.is_set()
            try:
                module.subscribe(STREAM + ".y")
                with lock:
                    answered[index] += 1
            except core.errors.CoreError as error:
                with lock:
                    if not any(text in str(error) for text in GONE):
                        unexpected.append(error)
                    elif after:
                        refused_after[index] += 1

    callers = [threading.Thread(target=call, args=(index,)) for index in range(CALLERS)]
    for caller in callers:
        caller.start()
    outcome = {}

    def remove():
        try:
            removal(holder)
        except Exception as error:  # handed to the test's thread
            outcome["failure"] = error
        # What the callers were doing when the removal came back.
        outcome["callers running"] = not done.is_set() and all(caller.is_alive() for caller in callers)
        removed.set()

    remover = threading.Thread(target=remove)
    try:
        # Every caller is in its loop before the removal starts.
        for _ in range(int(DEADLINE * 100)):
            with lock:
                if all(count >= 3 for count in answered):
                    break
            done.wait(0.01)
        assert all(count >= 3 for count in answered), answered
        remover.start()
        remover.join(DEADLINE)
        assert not remover.is_alive(), "the removal waited for calls that began after it"
        # The calls after it are refused as calls on a module that is gone, and none was answered wrongly.
        for _ in range(int(DEADLINE * 100)):
            with lock:
                if all(count >= 1 for count in refused_after):
                    break
            done.wait(0.01)
    finally:
        done.set()
        for caller in callers:
            caller.join()
        if remover.ident is not None:
            remover.join()
    assert "failure" not in outcome, outcome
    assert outcome["callers running"]
    assert all(count >= 1 for count in refused_after), refused_after
    assert not unexpected, unexpected
