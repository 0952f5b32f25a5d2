"""What the module benchmarks share: the processor time of a module's own thread, found by the name the
library gives it (Linux), and the records of a module's read."""

import os
import pathlib
import statistics

from goals import goal, si


def thread_seconds(name):
    """Processor seconds so far of the threads of this process called `name` (the kernel's
    nanosecond count where it keeps one, else the clock ticks of the thread's stat)."""
    total = 0.0
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip() != name:
                continue
            try:
                total += int((task / "schedstat").read_text().split()[0]) / 1e9
            except (OSError, ValueError, IndexError):
                fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
                total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            continue
    return total


def dicts_with(value, key):
    """The dicts holding `key` in a module's read, whatever nesting of chunks holds them."""
    if isinstance(value, dict):
        return [value] if key in value else [d for v in value.values() for d in dicts_with(v, key)]
    if isinstance(value, (list, tuple)):
        return [d for v in value for d in dicts_with(v, key)]
    return []


# The bound of the module benchmarks' goals against numpy alone: the module's thread spends at most 1.5
# times numpy's processor time on an item.
BOUND = 0.67


def summarize(what, item, times, note="", bound=BOUND):
    """Prints the runs of a module benchmark and, with a `bound`, its goal line: `times` holds, per run,
    the module thread's and numpy's processor seconds an `item`; the run of the median ratio counts.
    Without a bound the ratio is a figure only."""
    ratios = [reference / module if module > 0 else float("inf") for module, reference in times]
    median = statistics.median_low(ratios)
    module, reference = times[ratios.index(median)]
    print(f"{what}: {note}processor time a {item}: module thread {si(module, 's')}, numpy {si(reference, 's')}; "
          f"ratio per run " + ", ".join(f"{r:.2f}" for r in ratios) + f"; median {median:.3g}", flush=True)
    if bound is not None:
        goal(f"{what}: numpy time / module thread time a {item}", median, ">=", bound,
             f"{si(module, 's')} beside {si(reference, 's')} numpy (median of {len(times)} runs)")
