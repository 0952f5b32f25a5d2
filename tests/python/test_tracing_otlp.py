"""Traces sent to an OTLP collector over gRPC: the `_tracing.GrpcExporter` against the stand-in collector of
the test-only module (a TraceService server on 127.0.0.1), compared field by field with what the in-memory
exporter gets from the same calls; a collector that is missing or comes up late; the process exit with an
export in flight. Then what a script leaves queued when it ends, what a full queue drops, how long the exit
waits for a collector that holds its calls, and the other threads during a flush or shutdown. Last, the export
at its edges: a collector that comes back or starts late, a flush while disabled, a configure that replaces
providers whose collector holds their calls.

The tracing settings belong to the process, so every body runs in a fresh interpreter."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

PRELUDE = '''
import json
import os
import sys
import time
sys.path.insert(0, os.path.join(os.environ["TOLVA_BUILD_DIR"], "tests", "python", "support"))
import _tolva_support as sup
import tolva.core as core
from tolva.core import _tracing as tr
'''


def child(body, **values):
    code = PRELUDE + textwrap.dedent(body).format(**values)
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=os.environ)


def run(body, **values):
    """Runs the body in a new interpreter; its standard output is returned."""
    process = child(body, **values)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0, out + err
    return out


def test_the_collector_gets_every_field_of_python_and_library_spans(qxsim):
    run('''
    def blocks(text):
        """The in-memory exporter's spans: {{span_id: {{field: text, "attributes": ..., "events": ...}}}}."""
        found = {{}}
        for block in text.split("\\n}}\\n"):
            span, events, section = {{"attributes": {{}}, "resources": {{}}}}, [], None
            for line in block.splitlines():
                if line.startswith("  ") and ":" in line:
                    key, value = (part.strip() for part in line.split(":", 1))
                    section = key
                    if key not in ("attributes", "events", "resources"):
                        span[key] = value
                elif line == "\\t{{":
                    events.append({{"attributes": {{}}}})
                elif line.startswith("\\t  ") and events:
                    key, value = (part.strip() for part in line.split(":", 1))
                    if key != "attributes":
                        events[-1][key] = value
                elif line.startswith("\\t\\t") and events:
                    key, value = line.strip().split(": ", 1)
                    events[-1]["attributes"][key] = value
                elif line.startswith("\\t") and section in ("attributes", "resources"):
                    key, value = line.strip().split(": ", 1)
                    span[section][key] = value
            if "span_id" in span:
                span["events"] = events
                found[span["span_id"]] = span
        return found

    def text(value):
        """A collector value as the in-memory exporter writes it."""
        if isinstance(value, bool):
            return "true" if value else "false"
        if isinstance(value, list):
            return "[" + ",".join(text(v) for v in value) + "]"
        return str(value)

    collector = sup.OtlpCollector()
    memory = tr.OstreamExporter()
    processor = sup.TeeProcessor(tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", collector.port), 2048, 60000, 512),
                                 tr.BatchSpanProcessor(memory, 2048, 60000, 512))
    resource = {{"service.name": "mine", "count": 3, "ratio": 1.5, "flag": True}}
    tr.configure(resource, processor, debug=True, merge_attributes=True)
    daq = core.qxDAQServer("{host}", {port}, 6)
    daq.getDouble("/dev1234/oscs/0/freq")
    tracer = tr.get_tracer("tests", "2.0")
    with tracer.start_span("outer", {{"text": "t", "flag": True, "count": -7, "ratio": 0.25}}) as outer:
        outer.add_event("step", {{"k": 1, "name": "x"}})
        outer.add_event("bare")
        inner = tracer.start_span("inner", outer)
        inner.register_error("broken")
        inner.end()
        daq.getDouble("/dev1234/oscs/0/freq")  # a library span inside a Python one
    try:
        with tr.get_tracer("other").start_span("fails"):
            raise ValueError("boom")
    except ValueError:
        pass
    assert tr.force_flush() is True

    kept = blocks(memory.read_traces())
    sent = {{}}
    for request in collector.requests():
        for resource_spans in request["resource_spans"]:
            for scope in resource_spans["scopes"]:
                for span in scope["spans"]:
                    sent[span["span_id"].hex()] = (resource_spans["attributes"], scope, span)
    assert len(sent) == len(kept) and set(sent) == set(kept), (sorted(sent), sorted(kept))
    names = sorted(span["name"] for _, _, span in sent.values())
    assert names == sorted(["outer", "inner", "fails", "qxDAQServer.__init__()"] + ["qxDAQServer.getDouble()"] * 2), names
    codes = {{"Unset": 0, "Ok": 1, "Error": 2}}
    for span_id, (resource_attributes, scope, span) in sent.items():
        block = kept[span_id]
        assert span["name"] == block["name"]
        assert span["trace_id"].hex() == block["trace_id"] and len(span["trace_id"]) == 16
        assert len(span["span_id"]) == 8
        parent = span["parent_span_id"].hex()
        assert (parent or "0000000000000000") == block["parent_span_id"]
        assert span["kind"] == 1  # internal
        assert span["start_time_unix_nano"] == int(block["start"])
        assert span["end_time_unix_nano"] - span["start_time_unix_nano"] == int(block["duration"])
        assert {{k: text(v) for k, v in span["attributes"].items()}} == block["attributes"], (span, block)
        assert span["status"]["code"] == codes[block["status"]]
        # A traceback's lines after the first do not come apart from the block's own.
        assert span["status"]["message"].split("\\n")[0] == block["description"], (span, block)
        assert [(e["name"], str(e["time_unix_nano"]), {{k: text(v) for k, v in e["attributes"].items()}})
                for e in span["events"]] == [(e["name"], e["timestamp"], e["attributes"]) for e in block["events"]]
        assert {{k: text(v) for k, v in resource_attributes.items()}} == block["resources"]
        assert scope["name"] + ("-" + scope["version"] if scope["version"] else "") == block["instr-lib"]

    by_name = {{span["name"]: (attributes, scope, span) for attributes, scope, span in sent.values()}}
    attributes, scope, outer = by_name["outer"]
    assert attributes == resource and (scope["name"], scope["version"]) == ("tests", "2.0")
    assert outer["attributes"] == {{"text": "t", "flag": True, "count": -7, "ratio": 0.25}}
    assert outer["events"][0]["attributes"] == {{"k": 1, "name": "x"}} and outer["events"][1]["name"] == "bare"
    assert outer["start_time_unix_nano"] <= outer["events"][0]["time_unix_nano"] <= outer["end_time_unix_nano"]
    assert by_name["inner"][2]["parent_span_id"] == outer["span_id"]
    assert by_name["inner"][2]["status"] == {{"code": 2, "message": "broken"}}
    assert "ValueError: boom" in by_name["fails"][2]["status"]["message"]
    library = [entry for entry in sent.values() if entry[2]["name"] == "qxDAQServer.getDouble()"]
    assert any(span["parent_span_id"] == outer["span_id"] for _, _, span in library)
    attributes, scope, _ = library[0]
    assert scope["name"] == "tolva.core" and scope["version"] == ""
    assert attributes["service.name"] == "meridan" and attributes["service.namespace"] == "tolva"
    assert attributes["count"] == 3 and len(attributes["service.commitHash"]) == 40
    ''', host=qxsim.host, port=qxsim.binmsg)


def test_without_a_collector_the_flush_says_so_and_a_late_collector_gets_later_spans():
    run('''
    probe = sup.OtlpCollector()
    port = probe.port  # free a moment ago
    del probe
    tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", port), 2048, 60000, 512), debug=True)
    tracer = tr.get_tracer("tests")
    tracer.start_span("lost").end()
    began = time.monotonic()
    assert tr.force_flush() is False
    assert time.monotonic() - began < 10, "the export outlived its 10 s deadline"

    collector = sup.OtlpCollector(port)
    deadline = time.monotonic() + 60
    sent = 0
    while collector.span_count() == 0:
        assert time.monotonic() < deadline, "the late collector got nothing"
        tracer.start_span("late %d" % sent).end()
        sent += 1
        tr.force_flush()
    names = [span["name"] for request in collector.requests() for resource in request["resource_spans"]
             for scope in resource["scopes"] for span in scope["spans"]]
    assert names and all(name.startswith("late") for name in names), names
    tracer.start_span("last").end()
    assert tr.force_flush() is True
    tr.shutdown()
    ''')


def test_the_process_exits_cleanly_with_an_export_in_flight_or_no_collector(support, qxsim):
    # No collector: the spans of the library's own provider and the Python ones are still queued at exit.
    run('''
    probe = sup.OtlpCollector()
    port = probe.port
    del probe
    tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", port), 2048, 60000, 512), debug=True)
    core.qxDAQServer("{host}", {port}, 6).getDouble("/dev1234/oscs/0/freq")
    tr.get_tracer("tests").start_span("queued at exit").end()
    ''', host=qxsim.host, port=qxsim.binmsg)

    # An export that the collector holds while the child goes into its exit.
    collector = support.OtlpCollector()
    collector.hold()
    process = child('''
    import atexit
    tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", {collector}), 2048, 0, 512), debug=True)
    tr.get_tracer("tests").start_span("in flight").end()  # exported at once
    sys.stdin.readline()
    atexit.register(lambda: print("exiting", flush=True))
    ''', collector=collector.port)
    try:
        assert collector.wait_for_calls(1, 60)
        process.stdin.write("go\n")
        process.stdin.flush()
        assert process.stdout.readline() == "exiting\n"  # the call is still held
    finally:
        collector.release()
    out, err = process.communicate(timeout=120)
    assert process.returncode == 0, out + err
    assert collector.span_count() == 1


# What a script leaves queued, what a full queue drops, and how long the exit waits for a collector that holds
# its calls. The bound of a shutdown, at exit or by shutdown(), for all the batches left: the time of one export.
SHUTDOWN_BOUND = 10.0


def sent_spans(collector):
    return [span for request in collector.requests() for resource in request["resource_spans"]
            for scope in resource["scopes"] for span in scope["spans"]]


@pytest.mark.parametrize("ending, debug, status, expected", [
    ("", False, 0, ["a", "b", "c"]),
    ("raise RuntimeError('calibration failed')", True, 1,
     ["a", "b", "c", "calibration", "qxDAQServer.__init__()", "qxDAQServer.getDouble()"]),
    ("", True, 0, ["a", "b", "c", "calibration", "qxDAQServer.__init__()", "qxDAQServer.getDouble()"]),
], ids=["normal end", "uncaught exception", "debug"])
def test_spans_still_queued_when_the_script_ends_reach_the_collector(support, qxsim, ending, debug, status,
                                                                     expected):
    collector = support.OtlpCollector()
    process = child('''
    tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", {collector}), 2048, 5000, 512),
                 debug={debug})
    tracer = tr.get_tracer("tests")
    for name in "abc":
        tracer.start_span(name).end()
    if {debug}:
        daq = core.qxDAQServer("{host}", {port}, 6)
        with tracer.start_span("calibration"):
            daq.getDouble("/dev1234/oscs/0/freq")
            {ending}
    ''', collector=collector.port, debug=debug, ending=ending or "pass", host=qxsim.host, port=qxsim.binmsg)
    out, err = process.communicate(timeout=120)
    assert process.returncode == status, out + err
    assert sorted(span["name"] for span in sent_spans(collector)) == expected
    if debug:
        spans = {span["name"]: span for span in sent_spans(collector)}
        # The library's span points at a parent that arrived as well.
        assert spans["qxDAQServer.getDouble()"]["parent_span_id"] == spans["calibration"]["span_id"]
        if status:
            assert "calibration failed" in spans["calibration"]["status"]["message"]


def logging_child(body, **values):
    """A child whose log goes to its standard error (warnings and above), into a log folder of its own."""
    user = f"tolva-tracing-{uuid.uuid4().hex[:12]}"
    code = PRELUDE + "core.qxDiscovery().setDebugLevel(4)\n" + textwrap.dedent(body).format(**values)
    process = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env={**os.environ, "USER": user})
    process.log_folder = pathlib.Path("/tmp") / f"qxPythonDiscoveryLog_{user}"
    return process


def finish(process, status=0):
    try:
        out, err = process.communicate(timeout=120)
    finally:
        shutil.rmtree(process.log_folder, ignore_errors=True)
    assert process.returncode == status, out + err
    return out, err


def test_spans_dropped_from_a_full_queue_fail_the_flush_and_are_logged():
    process = logging_child('''
    collector = sup.OtlpCollector()
    collector.hold()
    tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", collector.port), 16, 60000, 8))
    tracer = tr.get_tracer("tests")
    for i in range(8):
        tracer.start_span("first").end()
    # A full batch leaves at once and is held: 16 more spans fit the queue, 16 do not.
    assert collector.wait_for_calls(1, 60)
    for i in range(32):
        tracer.start_span("queued").end()
    collector.release()
    assert tr.force_flush() is False
    assert collector.span_count() == 24
    print("overflow told", flush=True)
    for i in range(12):
        tracer.start_span("after").end()
    assert tr.force_flush() is True
    assert collector.span_count() == 36
    ''')
    out, err = finish(process)
    dropped = [line for line in err.splitlines() if "dropped" in line]
    assert len(dropped) == 1 and "16 ended spans were dropped unexported: the export queue (16 spans)" in dropped[0], err


@pytest.mark.parametrize("debug, batches", [(True, 1), (False, 5)],
                         ids=["a batch held for each provider", "five batches behind a held one"])
def test_the_exit_waits_at_most_one_bound_for_a_collector_that_holds_its_calls(support, qxsim, debug, batches):
    # A full batch of Python spans leaves at once and is held; more batches queue behind it. With debug the
    # library's spans wait in their own queue until the exit sends them, and that call is held as well: both
    # providers share the bound.
    collector = support.OtlpCollector()
    collector.hold()
    process = logging_child('''
    import atexit
    tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", {collector}), 2048, 60000, 512),
                 debug={debug})
    tracer = tr.get_tracer("tests")
    if {debug}:
        daq = core.qxDAQServer("{host}", {port}, 6)
        daq.getDouble("/dev1234/oscs/0/freq")
    for i in range(512):
        tracer.start_span("in flight").end()
    sys.stdin.readline()
    for i in range(512 * ({batches} - 1)):
        tracer.start_span("queued").end()
    atexit.register(lambda: print("exiting", flush=True))
    ''', collector=collector.port, debug=debug, batches=batches, host=qxsim.host, port=qxsim.binmsg)
    try:
        assert collector.wait_for_calls(1, 60)
        process.stdin.write("go\n")
        process.stdin.flush()
        # The log's own line about its folder comes first.
        assert "exiting\n" in iter(process.stdout.readline, "")
        began = time.monotonic()
        process.wait(timeout=120)
        took = time.monotonic() - began
    finally:
        collector.release()
    out, err = finish(process)
    # Each held batch waited for to its own export deadline in turn took 10 s a batch, and a provider each.
    assert took < SHUTDOWN_BOUND + 5, f"the exit took {took:.1f} s"
    if debug:
        # The library's spans were sent at the exit.
        assert len(collector.requests()) == 2
    else:
        # The held call ends at its own deadline, within the bound, and the next batch is then held in turn
        # until the bound ends it: the three batches behind those never leave, and the log counts them.
        assert len(collector.requests()) <= 2
        counts = [int(line.split("Tracing: ")[1].split()[0]) for line in err.splitlines()
                  if "were dropped unexported: the shutdown's time ran out" in line]
        assert len(counts) == 1 and counts[0] >= 3 * 512, err


@pytest.mark.parametrize("wait, result", [("force_flush", True), ("shutdown", None)])
def test_a_flush_or_shutdown_that_waits_for_the_collector_lets_other_threads_run(wait, result):
    # The collector holds the export until another thread has counted; a wait that kept the interpreter lock
    # would keep the counter from running until the export's deadline had ended the call.
    run('''
    import threading
    collector = sup.OtlpCollector()
    collector.hold()
    tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", collector.port), 2048, 60000, 512))
    tr.get_tracer("tests").start_span("held").end()
    ticks = [0]

    def tick():
        assert collector.wait_for_calls(1, 60)
        while ticks[0] < 1000:
            ticks[0] += 1
        collector.release()

    ticker = threading.Thread(target=tick)
    ticker.start()
    result = tr.{wait}()
    reached = ticks[0]
    ticker.join()
    assert reached == 1000 and result is {result}
    assert collector.span_count() == 1 and collector.cancelled_calls() == 0
    ''', wait=wait, result=result)


# The export at its edges, each row against the figure the old code showed. A traced loop makes a span every
# 0.1 s and the processor sends a batch every 200 ms. A collector (in another process, as collectors are: one in
# this process would poll the exporter's connection with its own threads) that listens again on the port, after
# an absence of 3 s or for the first time 5 s late, got its first span 6.6 s, or 5.1 s, after it listened: gRPC
# completed the reconnection only on its backup poll every 5 s. Now the next batch reaches it, within about a
# second (0.2-1.3 s). What was lost meanwhile is counted in the log, so that every span made is received or told.
# A flush while tracing is disabled said True at once with the spans still queued. A configure that replaced
# providers whose collector held their calls waited 10 s for each in turn (20 s with debug), holding the
# interpreter lock: now both within one bound, with the other threads running.
RECONNECT_BOUND = 4.0

TRACED_LOOP = '''
import threading
tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", {port}), 2048, 200, 512))
tracer = tr.get_tracer("tests")
made = 0
ending = threading.Event()


def traced_loop():
    """A span every 0.1 s, each told on the standard output with the time it ended."""
    global made
    while not ending.is_set():
        tracer.start_span("span %d" % made).end()
        made += 1
        print("made", made, time.monotonic(), flush=True)
        ending.wait(0.1)


loop = threading.Thread(target=traced_loop)
loop.start()
sys.stdin.readline()
ending.set()
loop.join()
tr.shutdown()
print("in all", made, flush=True)
'''


def spans_made_after(process, moment, count):
    """Reads the traced loop's lines until `count` spans ended after `moment` (the monotonic clock is the
    machine's, the same in both processes)."""
    after = 0
    for line in iter(process.stdout.readline, ""):
        if line.startswith("made ") and float(line.split()[2]) > moment:
            after += 1
            if after == count:
                return
    raise AssertionError("the traced loop ended")


def collector_that_listens_again(support, comes_back, away):
    """A collector that goes away (or is not there at first) for `away` spans, then listens on its port."""
    first = support.OtlpCollector()
    if not comes_back:
        first.stop()
    process = logging_child(TRACED_LOOP, port=first.port)
    try:
        if comes_back:
            assert first.wait_for_calls(1, 60), "the first collector got nothing"
            first.stop()
        spans_made_after(process, time.monotonic(), away)
        collector = support.OtlpCollector(first.port)
        listened = time.monotonic()
        assert collector.wait_for_calls(1, 60), "the collector that listens again got nothing"
        took = time.monotonic() - listened
    except BaseException:
        process.kill()
        shutil.rmtree(process.log_folder, ignore_errors=True)
        raise
    process.stdin.write("end\n")
    process.stdin.flush()
    out, err = finish(process)
    assert took < RECONNECT_BOUND, f"the first span reached the collector {took:.1f} s after it listened"
    made = int(out.splitlines()[-1].split()[2])
    received = first.span_count() + collector.span_count()
    told = [int(line.split("Tracing: ")[1].split()[0]) for line in err.splitlines()
            if "were dropped unexported: their export failed" in line]
    assert told and received + sum(told) == made, (made, received, told, err)
    # Nothing was lost otherwise.
    assert "unexported: the export queue" not in err and "unexported: the shutdown" not in err, err


def a_flush_while_disabled(support, qxsim):
    finish(logging_child('''
    collector = sup.OtlpCollector()
    tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", collector.port), 2048, 60000, 512),
                 debug=True)
    core.qxDAQServer("{host}", {port}, 6).getDouble("/dev1234/oscs/0/freq")
    tr.get_tracer("tests").start_span("queued").end()
    tr.disable_tracing()
    assert tr.force_flush() is True
    names = sorted(span["name"] for request in collector.requests() for resource in request["resource_spans"]
                   for scope in resource["scopes"] for span in scope["spans"])
    assert names == ["queued", "qxDAQServer.__init__()", "qxDAQServer.getDouble()"], names
    # Where the spans queued cannot leave, the flush says so.
    collector.stop()
    tr.enable_tracing()
    tr.get_tracer("tests").start_span("stuck").end()
    tr.disable_tracing()
    assert tr.force_flush() is False
    ''', host=qxsim.host, port=qxsim.binmsg))


def a_configure_against_held_calls(support, qxsim):
    finish(logging_child('''
    import threading
    collector = sup.OtlpCollector()
    collector.hold()
    tr.configure({{}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", collector.port), 2048, 60000, 512),
                 debug=True)
    core.qxDAQServer("{host}", {port}, 6).getDouble("/dev1234/oscs/0/freq")  # queued by the library's provider
    tr.get_tracer("tests").start_span("queued").end()
    counted = []

    def count():
        # Both old providers send what they queued at once; the collector holds both calls.
        assert collector.wait_for_calls(2, 60)
        ticks = 0
        while ticks < 1000:
            ticks += 1
        counted.append(time.monotonic())

    counter = threading.Thread(target=count)
    counter.start()
    began = time.monotonic()
    tr.configure({{}}, tr.BatchSpanProcessor(tr.OstreamExporter(), 2048, 60000, 512), debug=True)
    ended = time.monotonic()
    counter.join()
    collector.release()
    assert ended - began < {bound}, f"the configure took {{ended - began:.1f}} s"
    assert counted and counted[0] < ended, "the other thread stood still while the configure waited"
    ''', host=qxsim.host, port=qxsim.binmsg, bound=SHUTDOWN_BOUND + 5))


@pytest.mark.parametrize("case", [
    lambda support, qxsim: collector_that_listens_again(support, comes_back=True, away=30),
    lambda support, qxsim: collector_that_listens_again(support, comes_back=False, away=50),
    a_flush_while_disabled,
    a_configure_against_held_calls,
], ids=["a collector that comes back after 3 s", "a collector that starts 5 s late", "a flush while disabled",
        "a configure that replaces providers whose collector holds their calls"])
def test_the_export_at_its_edges(support, qxsim, case):
    case(support, qxsim)
