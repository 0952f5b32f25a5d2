"""Ctrl-C (SIGINT) ends a call of the server class that waits: a poll whose recording time is not up, a get and a
sync on a server that stopped answering (its process stopped, as a hung or suspended server is). A child script
makes the call; once its main thread waits inside the call, the test sends it SIGINT, and the call ends with
KeyboardInterrupt at once instead of when its recording time or its time-out is up. The session stays usable: once
the server goes on, a further call answers with its own value, not with the late reply of the interrupted one."""

import os
import pathlib
import select
import signal
import subprocess
import sys
import time

import pytest

from every_module_exit import failed, sanitizer_environment
# The server of the test's own, which it stops, and the waits for the states of processes.
from test_exit_on_stalled_server import STEP_DEADLINE_S, await_state, server, stopped  # noqa: F401

# The interrupted call checks for signals every 0.1 s; before, it ended only with its recording time (4.5 s after
# the signal) or its time-out (14.5 s, 19.5 s on the orchestrator front, 59.5 s for a sync).
INTERRUPT_BOUND_S = 2.0
INTERRUPTED = "/dev1234/oscs/0/freq"
LATER = "/dev1234/oscs/1/freq"

SCRIPT = f"""
import sys, threading
import tolva.core as core

daq = core.qxDAQServer(sys.argv[1], int(sys.argv[2]), 6)
call = sys.argv[3]
daq.setDouble({INTERRUPTED!r}, 1001.0)
daq.setDouble({LATER!r}, 2002.0)
daq.subscribe("/dev1234/demods/0/sample")
daq.sync()
print("ready", flush=True)
sys.stdin.readline()
if call == "behind a poll":
    def poll():
        print("polling", threading.get_native_id(), flush=True)
        daq.poll(5.0, 100)
    threading.Thread(target=poll, daemon=True).start()
    sys.stdin.readline()
print("calling", flush=True)
try:
    if call == "poll":
        daq.poll(5.0, 100)
    elif call in ("get", "behind a poll"):
        daq.getDouble({INTERRUPTED!r})
    else:
        daq.sync()
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("returned", flush=True)
sys.stdin.readline()
later = daq.getDouble({LATER!r})
daq.sync()
print("later", later, flush=True)
"""


def state(pid, tid=None):
    # The state follows the name in parentheses, which may hold spaces.
    stat = pathlib.Path(f"/proc/{pid}/task/{tid or pid}/stat")
    return stat.read_text().rsplit(")", 1)[1].split()[0]


def read_line(child, within):
    ready, _, _ = select.select([child.stdout], [], [], within)
    assert ready, f"no line from the child within {within} s"
    return child.stdout.readline().decode(errors="replace")


@pytest.mark.parametrize("front", ["binmsg", "orchestrator"])
# A get behind another thread's poll waits for the session first.
@pytest.mark.parametrize("call, stops_server", [("poll", False), ("get", True), ("sync", True),
                                                ("behind a poll", False)])
def test_sigint_ends_a_waiting_call_with_keyboard_interrupt_and_the_session_stays_usable(
        server, front, call, stops_server):
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, server.host, str(getattr(server, front)), call],
                             env=sanitizer_environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    try:
        assert read_line(child, STEP_DEADLINE_S) == "ready\n"
        if stops_server:
            os.kill(server.pid, signal.SIGSTOP)
            await_state("stop of the server", lambda: stopped(server.pid))
        child.stdin.write(b"call\n")
        child.stdin.flush()
        if call == "behind a poll":
            word, poller = read_line(child, STEP_DEADLINE_S).split()
            assert word == "polling"
            await_state("poll of the other thread", lambda: state(child.pid, poller) == "S")
            child.stdin.write(b"get\n")
            child.stdin.flush()
        assert read_line(child, STEP_DEADLINE_S) == "calling\n"
        # Its main thread sleeps only inside the call from here on.
        await_state("wait inside the call", lambda: state(child.pid) == "S")
        os.kill(child.pid, signal.SIGINT)
        sent = time.monotonic()
        ended = read_line(child, STEP_DEADLINE_S + 60)
        took = time.monotonic() - sent
        assert (ended, took < INTERRUPT_BOUND_S) == ("interrupted\n", True), \
            f"the call ended {took:.1f} s after SIGINT with {ended!r}"
        os.kill(server.pid, signal.SIGCONT)
        await_state("server going on", lambda: not stopped(server.pid))
        child.stdin.write(b"go on\n")
        child.stdin.flush()
        output, _ = child.communicate(timeout=STEP_DEADLINE_S)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    text = output.decode(errors="replace")
    assert not failed(child.returncode, text), f"status {child.returncode}:\n{text[-3000:]}"
    assert text.splitlines()[-1] == "later 2002.0", text[-3000:]
