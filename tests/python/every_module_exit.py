"""Runs the C program that calls exit(0) at a random moment while other threads call the library
(tests/capi/programs/every_module_exit_from_thread.c: a module of every kind running, or one of the mixes of
calls it names), again and again, against one qxsim on each front, and counts the runs that did not end
cleanly: an exit status other than 0, a signal, or a sanitizer's report. The test suite runs it a few times a
front and mix (test_exit_with_modules.py); by hand, many times:

    /usr/bin/python3 tests/python/every_module_exit.py BUILD_DIR [--runs 100] [--front binmsg|orchestrator]
        [--mix modules|connect|find|list|create|workers|setters] [--seed N] [--at-once 4]

Seeds 1 onwards, one a run; with --seed, that one seed in every run (e.g. --seed 8 --runs 24 --at-once 24 runs
24 copies of seed 8 side by side, which loads the machine as a busy one would). With a sanitized build folder
the sanitizers' options of the test suite are set for the children."""

import argparse
import os
import pathlib
import subprocess
import sys
import time

from qxsim_process import QxsimProcess

PROGRAM = pathlib.Path("tests") / "capi" / "capi_every_module_exit_from_thread"
FRONTS = ("binmsg", "orchestrator")
MIXES = ("modules", "connect", "find", "list", "create", "workers", "setters")
AT_ONCE = 4
SOURCE = pathlib.Path(__file__).resolve().parents[2]


def sanitizer_environment():
    supp = SOURCE / "cmake" / "sanitizers"
    return dict(os.environ,
                ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", f"suppressions={supp / 'asan.supp'}:detect_leaks=1"),
                LSAN_OPTIONS=os.environ.get("LSAN_OPTIONS", f"suppressions={supp / 'lsan.supp'}"),
                UBSAN_OPTIONS=os.environ.get("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1"))


def failed(status, output):
    # A sanitizer's report at exit may come too late to change the exit status: it counts as well.
    return status != 0 or "Sanitizer" in output or "runtime error" in output


def run(build_dir, host, port, runs, first_seed=1, timeout=300, at_once=AT_ONCE, same_seed=False, mix="modules"):
    """Runs the program's `mix` `runs` times against HOST:PORT, `at_once` side by side, seeds first_seed onwards
    (or first_seed in every run); returns the failed runs as (seed, status, output). A run that has not ended
    `timeout` seconds after its group started is killed and counts as failed."""
    program = pathlib.Path(build_dir) / PROGRAM
    if not program.exists():
        raise FileNotFoundError(f"{program} is not built")
    env = sanitizer_environment()
    failures = []
    for start in range(0, runs, at_once):
        count = min(at_once, runs - start)
        seeds = [first_seed] * count if same_seed else range(first_seed + start, first_seed + start + count)
        children = [(seed, subprocess.Popen([str(program), host, str(port), str(seed), mix], env=env,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)) for seed in seeds]
        deadline = time.monotonic() + timeout
        for seed, child in children:
            try:
                output, _ = child.communicate(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                child.kill()
                output, _ = child.communicate()
                output += b"\n(killed: no exit within the time allowed)"
            text = output.decode(errors="replace")
            if failed(child.returncode, text):
                failures.append((seed, child.returncode, text))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--front", choices=FRONTS, action="append")
    parser.add_argument("--mix", choices=MIXES, action="append")
    parser.add_argument("--seed", type=int, help="this seed in every run")
    parser.add_argument("--at-once", type=int, default=AT_ONCE)
    arguments = parser.parse_args()
    build = pathlib.Path(arguments.build_dir)
    total = 0
    with QxsimProcess(build / "sim" / "qxsim") as server:
        for front in arguments.front or FRONTS:
            for mix in arguments.mix or ("modules",):
                failures = run(build, server.host, getattr(server, front), arguments.runs,
                               first_seed=arguments.seed or 1, at_once=arguments.at_once,
                               same_seed=arguments.seed is not None, mix=mix)
                total += len(failures)
                print(f"{front}, {mix}: {len(failures)} of {arguments.runs} runs failed", flush=True)
                for seed, status, output in failures[:3]:
                    print(f"--- seed {seed}, status {status}:\n{output[-3000:]}")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
