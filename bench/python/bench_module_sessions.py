"""Many module sessions through one server object on the orchestrator front: data acquisition
modules made one after another, each subscribed to demodulator 0 and running, while a second thread
of the main session reads a setting again and again. Every module thread polls through the one
event-loop thread of the connection; a call of the main session, and each new module's set-up, must
not wait behind those polls.

Printed: the set-up time of every tenth module, the slowest set-up and the slowest read of the main
session over the whole run (and the reads' median), with the load average at the start. The goals:
with 50 modules each set-up under 0.2 s and the main session's read under 0.1 s."""

import os
import pathlib
import statistics
import sys
import threading
import time

import tolva.core

from goals import goal, si

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
from qxsim_process import QxsimProcess  # noqa: E402

DEVICE = "dev1234"
STREAM = f"/{DEVICE}/demods/0/sample"
MODULES = int(os.environ.get("TOLVA_BENCH_MODULES", "50"))
SETUP_GOAL = 0.2
READ_GOAL = 0.1


def set_up(daq):
    """A data acquisition module recording demodulator 0's x continuously; the seconds its set-up took."""
    start = time.monotonic()
    module = daq.dataAcquisitionModule()
    for key, value in (("device", DEVICE), ("type", 0), ("endless", 1), ("grid/cols", 100)):
        module.set(key, value)
    module.subscribe(STREAM + ".x")
    module.execute()
    return module, time.monotonic() - start


def main():
    build = pathlib.Path(os.environ.get("TOLVA_BUILD_DIR", "build/release"))
    print(f"{MODULES} data acquisition modules on the orchestrator front, one server object; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    with QxsimProcess(build / "sim" / "qxsim") as server:
        daq = tolva.core.qxDAQServer(server.host, server.orchestrator, 6)
        reads = []
        done = threading.Event()

        def read():
            while not done.is_set():
                start = time.monotonic()
                daq.getDouble(f"/{DEVICE}/clockbase")
                reads.append(time.monotonic() - start)

        reader = threading.Thread(target=read)
        reader.start()
        modules, setups, failure = [], [], None
        try:
            for i in range(MODULES):
                module, seconds = set_up(daq)
                modules.append(module)
                setups.append(seconds)
                if (i + 1) % 10 == 0:
                    print(f"module {i + 1}: set-up {si(seconds, 's')}, reads so far {len(reads)}", flush=True)
            # The main session's reads with every module running.
            settled = len(reads)
            while len(reads) < settled + 20:
                daq.getDouble(f"/{DEVICE}/clockbase")
        except tolva.core.errors.CoreError as error:
            # A call that failed (timed out) misses both goals; the rows say where.
            failure = f"failed at module {len(modules) + 1}: {error}"
            print(failure, flush=True)
        finally:
            done.set()
            reader.join()
            for module in modules:
                module.finish()
                module.clear()
            daq.disconnect()
    if failure:
        for what in ("slowest set-up [s]", "main session's slowest read [s]"):
            goal(f"module sessions, {MODULES} DAQ modules: {what}", float("inf"), "<",
                 SETUP_GOAL if "set-up" in what else READ_GOAL, failure)
        return
    slowest = max(setups)
    print(f"set-up: median {si(statistics.median(setups), 's')}, slowest {si(slowest, 's')} "
          f"(module {setups.index(slowest) + 1}); main session's reads: {len(reads)}, median "
          f"{si(statistics.median(reads), 's')}, slowest {si(max(reads), 's')}", flush=True)
    goal(f"module sessions, {MODULES} DAQ modules: slowest set-up [s]", slowest, "<", SETUP_GOAL,
         f"median {si(statistics.median(setups), 's')}")
    goal(f"module sessions, {MODULES} DAQ modules: main session's slowest read [s]", max(reads), "<", READ_GOAL,
         f"median {si(statistics.median(reads), 's')} of {len(reads)}")


if __name__ == "__main__":
    main()
