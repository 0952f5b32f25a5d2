"""A program that exits while module requests wait on a server that stopped answering (its process stopped
after the set-up, as a hung or suspended server is): the exit gives the module threads and the calls under way
the patience the guide states, then the library's globals go, and the process ends. It does not wait for the
requests' time-out, nor for sets still queued behind them. A C program and a Python script, on both fronts, in
two ways: a recorder set up, the server stopped, a second thread executes it (its reset asks the server); or
three recorders made, the server stopped, and "device" and "buffersize" set on each (queued: each module thread,
applying its device, asks the server, and the next set waits behind it). Once a request has reached the stopped
server's socket the program exits."""

import os
import pathlib
import select
import signal
import subprocess
import sys
import time

import pytest

from every_module_exit import failed, sanitizer_environment
from qxsim_process import QxsimProcess

# What docs/modules.md states an exit waits at most, and what the process is given beyond it to end (the
# sanitizers' own exit work included). A request to the stopped server gives up only after 15 s.
PATIENCE_S = 5.0
MARGIN_S = 5.0
# For each step that waits for the child or the server to get somewhere.
STEP_DEADLINE_S = 60.0

# What waits on the stopped server when the program exits (see the docstring); the programs take its name.
STEPS = ["execute", "sets"]

SCRIPT = """
import sys, threading
import tolva.core as core

daq = core.qxDAQServer(sys.argv[1], int(sys.argv[2]), 6)
sets = sys.argv[3] == "sets"
recorders = [daq.record() for _ in range(3 if sets else 1)]
if not sets:
    recorders[0].set("device", "dev1234")
    # Applies the set above on the module thread while the server still answers.
    recorders[0].subscribe("/dev1234/demods/0/sample")
print("ready", flush=True)
sys.stdin.readline()
if sets:
    for recorder in recorders:
        recorder.set("device", "dev1234")
        recorder.set("buffersize", 2.0)
else:
    threading.Thread(target=recorders[0].execute, daemon=True).start()
sys.stdin.readline()
sys.exit(0)
"""


@pytest.fixture
def server(build_dir):
    """A qxsim of the test's own, since the test stops it; let go on again before it is ended."""
    process = QxsimProcess(build_dir / "sim" / "qxsim", "--device", "dev1234:VTRLI:capnp")
    try:
        yield process
    finally:
        os.kill(process.pid, signal.SIGCONT)
        assert process.stop() == 0, process.log()


def await_state(what, test):
    deadline = time.monotonic() + STEP_DEADLINE_S
    while not test():
        assert time.monotonic() < deadline, f"no {what} within {STEP_DEADLINE_S} s"
        time.sleep(0.01)


def stopped(pid):
    # The state follows the name in parentheses, which may hold spaces.
    return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "T"


def bytes_waiting(pid):
    """The bytes that the process's TCP sockets have received and it has not read."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[9] in inodes:
                total += int(fields[4].split(":")[1], 16)
    return total


def expect_exit_within_patience(command, server):
    child = subprocess.Popen(command, env=sanitizer_environment(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    try:
        ready, _, _ = select.select([child.stdout], [], [], STEP_DEADLINE_S)
        assert ready, f"the program was not set up within {STEP_DEADLINE_S} s"
        line = child.stdout.readline()
        assert line == b"ready\n", line + child.stdout.read()
        os.kill(server.pid, signal.SIGSTOP)
        await_state("stop of the server", lambda: stopped(server.pid))
        before = bytes_waiting(server.pid)
        child.stdin.write(b"go\n")
        child.stdin.flush()
        await_state("request reaching the stopped server", lambda: bytes_waiting(server.pid) > before)
        child.stdin.write(b"exit\n")
        child.stdin.flush()
        try:
            output, _ = child.communicate(timeout=PATIENCE_S + MARGIN_S)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the process had not ended {PATIENCE_S + MARGIN_S} s after its exit began")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    text = output.decode(errors="replace")
    assert not failed(child.returncode, text), f"status {child.returncode}:\n{text[-3000:]}"


@pytest.mark.parametrize("step", STEPS)
@pytest.mark.parametrize("front", ["binmsg", "orchestrator"])
def test_a_c_program_exiting_while_a_module_request_waits_on_a_stopped_server_ends_within_the_patience(
        build_dir, server, front, step):
    program = build_dir / "tests" / "capi" / "capi_exit_on_stalled_server"
    assert program.exists(), f"{program} is not built"
    expect_exit_within_patience([str(program), server.host, str(getattr(server, front)), step], server)


@pytest.mark.parametrize("step", STEPS)
@pytest.mark.parametrize("front", ["binmsg", "orchestrator"])
def test_a_script_exiting_while_a_module_request_waits_on_a_stopped_server_ends_within_the_patience(
        server, front, step):
    expect_exit_within_patience([sys.executable, "-c", SCRIPT, server.host, str(getattr(server, front)), step],
                                server)
