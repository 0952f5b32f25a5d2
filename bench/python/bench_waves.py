"""Scope waves into Python, and spans from Python, each beside a reference measured in the same run.

Waves: 1,000 timestamped scope waves of four float channels with 16,384 samples each (256 KiB per
wave, 262 MB in all), held by one node container, are converted to their dicts per channel (sample
format 2) and interleaved (format 6). The reference copies the same bytes with
numpy.frombuffer(...).copy(), one copy per wave, all copies kept as the conversion keeps its arrays.
Each variant runs in a child process of its own whose allocator keeps freed memory (no trimming, no
separate mappings), so that its first run writes fresh memory (first touch of new pages) and the
best of its next five runs writes warm memory; both figures are given. The sources are warm.

Spans: start_span("...").end() pairs per second from Python with tracing configured and enabled (an
in-memory exporter behind a batch processor whose queue holds every span of a run, flushed within
each run), beside the same loop on the do-nothing tracer. The best of five runs counts.
"""

import os
import pathlib
import subprocess
import sys
import time

import numpy as np

from tolva.core import _tracing as tr

WAVES = 1000
SAMPLES = 16384
CHANNELS = 4
RUNS = 5
SPANS = 50000
VARIANTS = {"numpy.frombuffer().copy()": None, "scope waves, per channel": 2, "scope waves, interleaved": 6}


def load_support():
    build = pathlib.Path(os.environ["TOLVA_BUILD_DIR"])
    found = sorted(build.glob("**/support/_tolva_support*.so"))
    if not found:
        sys.exit(f"the test-only module _tolva_support is not built below {build}")
    sys.path.insert(0, str(found[0].parent))
    import _tolva_support  # noqa: E402

    return _tolva_support


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def wave_variant(name):
    """In the child: the fresh and the best warm time of one variant."""
    samples = np.arange(SAMPLES * CHANNELS, dtype=np.float32)
    fmt = VARIANTS[name]
    if fmt is None:
        source = samples.tobytes()

        def run():
            return [np.frombuffer(source, dtype=np.float32).copy() for _ in range(WAVES)]
    else:
        support = load_support()
        wave = {"channels": CHANNELS, "samplecount": SAMPLES, "sampleformat": fmt, "float": samples,
                "channelenable": [1, 1, 1, 1]}
        node = support.node({"kind": "scope", "chunks": [{"samples": [wave] * WAVES}]})

        def run():
            return support.convert_node(node)

    fresh = timed(run)
    warm = min(timed(run) for _ in range(RUNS))
    if fmt is not None:
        result = run()
        expected = (CHANNELS, SAMPLES) if fmt == 2 else (SAMPLES, CHANNELS)
        assert len(result) == WAVES and result[0]["wave"].shape == expected
        np.testing.assert_array_equal(result[-1]["wave"].ravel(), samples)
    print(fresh, warm)


def bench_waves():
    total = SAMPLES * CHANNELS * 4 * WAVES
    print(f"waves: {WAVES} x {CHANNELS} channels x {SAMPLES} float samples = {total / 1e6:.0f} MB per run")
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(1 << 30), MALLOC_TRIM_THRESHOLD_=str(1 << 40))
    times = {}
    for name in VARIANTS:
        child = subprocess.run([sys.executable, __file__, "--wave-variant", name], env=env, capture_output=True,
                               text=True, check=True)
        times[name] = [float(t) for t in child.stdout.split()]
    ref_fresh, ref_warm = times["numpy.frombuffer().copy()"]
    print(f"  {'':28s}  {'fresh memory':>22s}  {'warm memory':>22s}")
    for name, (fresh, warm) in times.items():
        print(f"  {name:28s}  {total / fresh / 1e6:7.0f} MB/s ({ref_fresh / fresh:5.2f} x)"
              f"  {total / warm / 1e6:7.0f} MB/s ({ref_warm / warm:5.2f} x)")


def span_loop(tracer):
    def loop():
        for _ in range(SPANS):
            tracer.start_span("bench").end()

    return loop


def bench_spans():
    noop = tr.NoopTracer("bench")
    exporter = tr.OstreamExporter()
    tr.configure({}, tr.BatchSpanProcessor(exporter, 65535, 5000, 512))
    tracer = tr.get_tracer("bench")
    assert type(tracer) is tr.TelemetryTracer

    def traced():
        span_loop(tracer)()
        tr.force_flush()
        exporter.clear_traces()

    noop_time = min(timed(span_loop(noop)) for _ in range(RUNS))
    traced_time = min(timed(traced) for _ in range(RUNS))
    print(f"spans: {SPANS} start_span/end pairs per run")
    print(f"  do-nothing tracer      {SPANS / noop_time:12.0f} pairs/s  (reference)")
    print(f"  tracing enabled        {SPANS / traced_time:12.0f} pairs/s  ({noop_time / traced_time:.3f} x reference)")
    tr.shutdown()


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--wave-variant":
        wave_variant(sys.argv[2])
    else:
        bench_waves()
        bench_spans()
