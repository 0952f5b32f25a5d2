"""The impedance compensation set's two forms at their largest (6 traces of 1500 points): the blob and JSON
write and read of bench_modules_impedance_calib beside a memcpy of the blob and Python's json.loads of the
same document, in the same run. The best of five runs counts on each side. Goal: the library's JSON read at
least 0.5x json.loads' rate."""

import json
import os
import pathlib
import tempfile
import time

from gbench_runs import fastest_runs
from goals import goal, si

RUNS = 5


def library(document):
    env = dict(os.environ, TOLVA_BENCH_IMPEDANCE_DOCUMENT=str(document))
    return fastest_runs("bench_modules_impedance_calib", env=env)


def json_loads(document):
    text = document.read_text()
    json.loads(text)
    best = None
    for _ in range(RUNS):
        started = time.perf_counter()
        json.loads(text)
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best, len(text)


def main():
    with tempfile.TemporaryDirectory() as folder:
        document = pathlib.Path(folder) / "document.json"
        runs = library(document)
        loads, size = json_loads(document)
    print(f"impedance compensation set, 6 x 1500 points (document {size / 1e6:.2f} MB):")
    for name in ("BM_BlobMemcpy", "BM_BlobWrite", "BM_BlobRead", "BM_JsonWrite", "BM_JsonRead"):
        print(f"  {name[3:]:<12} {runs[name] * 1e3:9.3f} ms")
    print(f"  Python json.loads {loads * 1e3:9.3f} ms; the library's JSON read at {loads / runs['BM_JsonRead']:.2f}x "
          f"json.loads' rate")
    goal(f"impedance compensation document, {size / 1e6:.2f} MB: JSON read rate / json.loads' rate", loads / runs["BM_JsonRead"],
         ">=", 0.5, f"{si(size / runs['BM_JsonRead'], 'B/s')} beside {si(size / loads, 'B/s')} json.loads")


if __name__ == "__main__":
    main()
