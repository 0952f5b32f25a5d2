"""The best wall time of each benchmark of one of the Release build's C++ benchmark programs, over a few
repetitions, for the Python benchmarks that set numpy or the standard library beside it."""

import json
import os
import pathlib
import subprocess
import sys

_UNIT_SECONDS = {"ms": 1e3, "us": 1e6, "ns": 1e9}


def fastest_runs(name, repetitions=5, env=None):
    """Runs bench/<name> of $TOLVA_BUILD_DIR; returns {benchmark name: fewest seconds of one run}."""
    program = pathlib.Path(os.environ["TOLVA_BUILD_DIR"]) / "bench" / name
    if not program.exists():
        sys.exit(f"{program} is not built")
    out = subprocess.run([str(program), "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
                          "--benchmark_report_aggregates_only=false"], check=True, capture_output=True, text=True,
                         env=env)
    runs = {}
    for item in json.loads(out.stdout)["benchmarks"]:
        if item.get("run_type") != "iteration":
            continue
        seconds = item["real_time"] / _UNIT_SECONDS[item["time_unit"]]
        runs[item["run_name"]] = min(runs.get(item["run_name"], seconds), seconds)
    return runs
