"""A script that ends while a module runs: a daemon thread that uses the module keeps the server
object alive to the end, so nothing but the library's own exit hooks stops the module threads
before the interpreter and the library's globals go. And a C program whose second thread calls
exit() while a module runs, on both fronts: exit() runs the destructors of the library's statics
made after its exit hook was set up before that hook, so none that a module thread uses may go.
Each is run as a child process again and again, since what goes wrong at exit depends on where
the threads happen to be."""

import subprocess
import sys

import pytest

RUNS = 20
AT_ONCE = 4

SCRIPT = """
import sys, threading, time
import tolva.core as core

daq = core.qxDAQServer(sys.argv[1], int(sys.argv[2]), 6)
module = daq.dataAcquisitionModule()
module.subscribe("/dev1234/demods/0/sample.x")
module.execute()
polling = threading.Event()

def poll():
    while True:
        module.getDouble("buffersize")
        polling.set()
        time.sleep(0.001)

threading.Thread(target=poll, daemon=True).start()
polling.wait()
"""


def expect_clean_exits(command):
    outcomes = []
    for start in range(0, RUNS, AT_ONCE):
        children = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    for _ in range(min(AT_ONCE, RUNS - start))]
        for child in children:
            output, _ = child.communicate(timeout=300)
            outcomes.append((child.returncode, output.decode(errors="replace")))
    # A sanitizer's report at exit may come too late to change the exit status: it counts as well.
    failed = [(status, output) for status, output in outcomes
              if status != 0 or "Sanitizer" in output or "runtime error" in output]
    assert not failed, (f"{len(failed)} of {RUNS} runs failed; the first (status {failed[0][0]}):\n"
                        f"{failed[0][1][-3000:]}")


def test_a_script_ending_with_a_module_running_and_a_daemon_thread_on_it_exits_cleanly(qxsim):
    expect_clean_exits([sys.executable, "-c", SCRIPT, qxsim.host, str(qxsim.binmsg)])


@pytest.mark.parametrize("front", ["binmsg", "orchestrator"])
def test_a_c_program_calling_exit_from_a_second_thread_with_a_module_running_exits_cleanly(build_dir, qxsim, front):
    program = build_dir / "tests" / "capi" / "capi_module_exit_from_thread"
    assert program.exists(), f"{program} is not built"
    expect_clean_exits([str(program), qxsim.host, str(getattr(qxsim, front))])


# What the C program's other threads do while it exits (every_module_exit_from_thread.c), and how many seeds a
# front each runs here, seeds 1 onwards; every_module_exit.py runs any of them as often as asked, by hand.
# - modules: a module of every kind runs; seeds 4, 7, 8 and 10 exit within 0.08 s, while the first modules are
#   being made;
# - connect, find, list, create: the main thread connects again and again, finds a device, lists with a
#   wildcard, or makes and clears modules, and the exit may come while the first connection is made;
# - workers: two threads connect and make modules while the main thread exits.
# Before the library's patterns stopped using Boost.Regex's cache, which the exit destroys, seeds 4, 5 and 8 read
# freed memory in the connect, list, create and workers mixes (seed 10 too in workers).
EXIT_MIXES = {"modules": 12, "connect": 8, "find": 8, "list": 8, "create": 8, "workers": 8}


@pytest.mark.parametrize("front", ["binmsg", "orchestrator"])
@pytest.mark.parametrize("mix", list(EXIT_MIXES))
def test_a_c_program_calling_exit_while_other_threads_call_the_library_exits_cleanly(build_dir, qxsim, mix, front):
    import every_module_exit

    runs = EXIT_MIXES[mix]
    failures = every_module_exit.run(build_dir, qxsim.host, getattr(qxsim, front), runs, mix=mix)
    assert not failures, (f"{len(failures)} of {runs} runs failed; the first (seed {failures[0][0]}, "
                          f"status {failures[0][1]}):\n{failures[0][2][-3000:]}")
