"""The _tracing submodule: exporters, processors, tracers and spans, the process-wide switch and the
library's own spans of its API calls.

The tracing settings belong to the process, so every test runs its body in a fresh interpreter; the
body's assertions decide the child's exit status."""

import os
import subprocess
import sys
import textwrap

import pytest

# Shared by every child: the module, and the spans of an exporter's text by name.
PRELUDE = '''
import sys
import threading
import tolva.core as core
from tolva.core import _tracing as tr


def blocks(text):
    """Each exported span's block of text, by span name (a list per name)."""
    found = {}
    for block in text.split("\\n}\\n"):
        for line in block.splitlines():
            if line.startswith("  name          : "):
                found.setdefault(line[len("  name          : "):], []).append(block)
                break
    return found


def field(block, name):
    for line in block.splitlines():
        if line.startswith("  " + name) and ":" in line:
            return line.split(":", 1)[1].strip()
    raise KeyError(name)


def configured(debug=False, delay=5000, **settings):
    exporter = tr.OstreamExporter()
    tr.configure(settings.pop("resource", {}), tr.BatchSpanProcessor(exporter, 2048, delay, 512), debug=debug,
                 **settings)
    return exporter
'''


def run(body, **values):
    """Runs the body after the prelude in a new interpreter; its standard output is returned."""
    code = PRELUDE + textwrap.dedent(body).format(**values)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ,
                            timeout=120, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_submodule_surface():
    run('''
    assert sys.modules["tolva.core._tracing"] is core._tracing and tr.__doc__ == "Tracing module."
    names = [n for n in vars(tr) if not n.startswith("__")]
    assert names == ["SpanExporter", "GrpcExporter", "OstreamExporter", "SpanProcessor", "BatchSpanProcessor",
                     "enable_tracing", "disable_tracing", "force_flush", "shutdown", "configure", "get_tracer",
                     "Span", "NoopSpan", "NoopTracer", "TelemetrySpan", "TelemetryTracer"], names
    docs = {{n: getattr(tr, n).__doc__ for n in names if isinstance(getattr(tr, n), type)}}
    assert docs == {{"SpanExporter": "Span exporter interface.", "GrpcExporter": "gRPC span exporter.",
                    "OstreamExporter": "OS stream exporter.", "SpanProcessor": "Span processor interface.",
                    "BatchSpanProcessor": "Batch span processor.", "Span": "Span interface.",
                    "NoopSpan": "TelemetrySpan class.", "TelemetrySpan": "TelemetrySpan class.",
                    "NoopTracer": "TelemetryTracer class.", "TelemetryTracer": "TelemetryTracer class."}}, docs
    assert issubclass(tr.GrpcExporter, tr.SpanExporter) and issubclass(tr.TelemetrySpan, tr.Span)
    assert issubclass(tr.BatchSpanProcessor, tr.SpanProcessor) and issubclass(tr.NoopSpan, tr.Span)
    assert [b.__name__ for b in tr.NoopTracer.__bases__ + tr.TelemetryTracer.__bases__] == ["pybind11_object"] * 2
    assert tr.OstreamExporter.read_traces.__doc__.rstrip().endswith("Read trace data.")
    for cls in (tr.SpanExporter, tr.SpanProcessor, tr.Span):
        try:
            cls()
        except TypeError as error:
            assert "No constructor defined" in str(error)
        else:
            raise AssertionError(cls)
    ''')


def test_everything_is_a_shared_do_nothing_object_before_configure():
    run('''
    tr.enable_tracing(); tr.force_flush(); tr.disable_tracing(); tr.shutdown()
    tr.enable_tracing()
    t = tr.get_tracer("a")
    assert type(t) is tr.NoopTracer and t is tr.get_tracer("b", "1.0")
    a = t.start_span("x")
    assert type(a) is tr.NoopSpan and a is t.start_span("y") and a is t.get_current_span()
    with a as bound:
        assert bound is a
        bound.set_attribute("k", 1); bound.add_event("e"); bound.add_event("e", {{"k": 2**70}})
        bound.register_error("no")
    # A tracer made directly, even a recording kind, has nothing to record into.
    assert tr.TelemetryTracer("t").start_span("z") is a
    assert tr.NoopTracer("n", "v").start_span("z", {{}}, a) is a
    ''')


def test_spans_are_exported_into_the_stream():
    out = run('''
    exporter = configured()
    tracer = tr.get_tracer("tests", "2.0")
    assert type(tracer) is tr.TelemetryTracer and tracer is not tr.get_tracer("tests")
    span = tracer.start_span("first", {{"size": 3}})
    assert type(span) is tr.TelemetrySpan
    span.set_attribute("ok", True)
    span.set_attribute("ratio", type("F", (float,), {{}})(0.5))
    span.set_attribute("nan", float("nan"))
    span.set_attribute("nothing", None)
    span.set_attribute("list", [1, 2])
    span.set_attribute("text", "caf\\xe9 \\ud800")
    span.add_event("tick")
    span.add_event("tock", {{"n": 1, "skip": None, 3: "no"}})
    span.register_error("gone")
    span.end()
    span.end()
    tr.force_flush()
    text = exporter.read_traces()
    found = blocks(text)
    assert list(found) == ["first"], text
    (block,) = found["first"]
    assert "\\tok: true" in block and "\\tsize: 3" in block and "\\tratio: 0.5" in block, block
    assert "\\tnan: nan" in block, block
    assert "\\ttext: caf\\xe9 ?" in block, block
    assert "nothing" not in block and "list" not in block and "skip" not in block, block
    assert "name          : tick" in block and "\\t\\tn: 1" in block, block
    assert field(block, "status") == "Error" and field(block, "description") == "gone"
    assert field(block, "instr-lib") == "tests-2.0"
    exporter.clear_traces()
    assert exporter.read_traces() == ""
    tr.force_flush()
    assert exporter.read_traces() == ""
    ''')


def test_with_statement_parents_and_current_span():
    run('''
    exporter = configured()
    tracer = tr.get_tracer("tests")
    try:
        with tracer.start_span("outer") as outer:
            assert type(outer) is tr.TelemetrySpan
            inner = tracer.start_span("inner")
            inner.end()
            explicit = tracer.start_span("explicit", outer)
            explicit.end()
            with_noop = tracer.start_span("noop-parent", {{"a": 1}}, tr.NoopTracer("x").start_span("y"))
            with_noop.end()
            current = tracer.get_current_span()
            assert type(current) is tr.TelemetrySpan
            del current  # lets go of its own hold on the active span
            raise ValueError("boom")
    except ValueError as error:
        assert str(error) == "boom"
    else:
        raise AssertionError("the error was swallowed")
    root = tracer.start_span("root")
    root.end()
    tr.force_flush()
    found = blocks(exporter.read_traces())
    outer_id = field(found["outer"][0], "span_id")
    for child in ("inner", "explicit", "noop-parent"):
        assert field(found[child][0], "parent_span_id") == outer_id, child
    assert field(found["root"][0], "parent_span_id") == "0" * 16
    outer = found["outer"][0]
    assert field(outer, "status") == "Error"
    assert "Traceback (most recent call last)" in outer and "ValueError: boom" in outer, outer
    with tracer.start_span("clean") as clean:
        pass
    tr.force_flush()
    assert field(blocks(exporter.read_traces())["clean"][0], "status") == "Unset"
    ''')


def test_current_span_and_a_span_ended_on_another_thread():
    run('''
    exporter = configured()
    tracer = tr.get_tracer("tests")
    # Ended elsewhere, a span stops being this thread's active span all the same.
    moved = tracer.start_span("moved")
    thread = threading.Thread(target=moved.end)
    thread.start()
    thread.join()
    tracer.start_span("next").end()
    span = tracer.start_span("active")
    tracer.get_current_span().end()
    tr.force_flush()
    found = blocks(exporter.read_traces())
    assert "moved" in found and "active" in found
    assert field(found["next"][0], "parent_span_id") == "0" * 16
    ''')


def test_switching_tracing_off_and_on():
    run('''
    exporter = configured()
    tracer = tr.get_tracer("tests")
    tr.disable_tracing()
    assert type(tracer.start_span("off")) is tr.NoopSpan and type(tr.get_tracer("x")) is tr.NoopTracer
    tr.enable_tracing()
    tracer.start_span("on").end()
    tr.shutdown()
    assert type(tracer.start_span("after")) is tr.NoopSpan
    tr.force_flush()  # shut down: nothing happens
    tr.enable_tracing()  # the shut-down provider stays: its spans go nowhere
    tracer.start_span("late").end()
    tr.force_flush()
    assert list(blocks(exporter.read_traces())) == ["on"]
    second = configured()
    tracer.start_span("again").end()
    tr.force_flush()
    assert list(blocks(second.read_traces())) == ["again"] and "again" not in exporter.read_traces()
    ''')


def test_bad_arguments():
    run('''
    exporter = tr.OstreamExporter()
    assert tr.GrpcExporter("collector", 4317) is not None
    refused = [
        lambda: tr.GrpcExporter("h", 65536),
        lambda: tr.GrpcExporter("h", -1),
        lambda: tr.BatchSpanProcessor(None, 1, 1, 1),
        lambda: tr.BatchSpanProcessor(exporter, 70000, 1, 1),
        lambda: tr.BatchSpanProcessor(exporter, 1, 1.5, 1),
        lambda: tr.configure({{}}, None),
        lambda: tr.configure({{}}, tr.GrpcExporter("h", 1)),
        lambda: tr.configure([], tr.BatchSpanProcessor(exporter, 1, 1, 1)),
    ]
    for i, call in enumerate(refused):
        try:
            call()
        except TypeError:
            pass
        else:
            raise AssertionError(i)
    assert type(tr.get_tracer("x")) is tr.NoopTracer  # nothing was configured
    tr.BatchSpanProcessor(exporter, 65535, 65535, 65535)
    processor = tr.BatchSpanProcessor(exporter, 2048, 0, 512)
    tr.configure({{}}, processor)
    span = tr.get_tracer("t").start_span("s")
    for call in (lambda: span.set_attribute("big", 2**70), lambda: span.add_event("e", {{"big": -2**70}}),
                 lambda: tr.get_tracer("t").start_span("s", {{"big": 2**64}})):
        try:
            call()
        except RuntimeError:
            pass
        else:
            raise AssertionError("a value beyond 64 bits was taken")
    span.set_attribute("fits", -2**63)
    span.end()
    tr.force_flush()
    (block,) = blocks(exporter.read_traces())["s"]
    assert "\\tfits: -9223372036854775808" in block and "big" not in block
    ''')


def test_grpc_exporter_keeps_its_endpoint_and_fails_quietly():
    run('''
    tr.configure({{"service.name": "x"}}, tr.BatchSpanProcessor(tr.GrpcExporter("127.0.0.1", 9), 16, 0, 4))
    with tr.get_tracer("t").start_span("lost"):
        pass
    tr.force_flush()
    tr.shutdown()
    ''')


def test_library_spans_with_debug(qxsim):
    run('''
    daq = core.qxDAQServer("{host}", {port}, 6)
    exporter = configured(debug=True, resource={{"service.name": "mine", "extra": "e"}}, merge_attributes=True)
    daq.getDouble("/dev1234/oscs/0/freq")
    with tr.get_tracer("tests").start_span("python-side"):
        pass
    tr.force_flush()
    found = blocks(exporter.read_traces())
    (library,) = found["qxDAQServer.getDouble()"]
    assert field(library, "instr-lib") == "tolva.core"
    assert "\\tservice.name: meridan" in library and "\\textra: e" in library, library
    (own,) = found["python-side"]
    assert "\\tservice.name: mine" in own and "service.namespace" not in own, own
    # Without merging, the library's spans carry the default attributes only.
    plain = configured(debug=True, resource={{"extra": "e"}})
    daq.getDouble("/dev1234/oscs/0/freq")
    tr.force_flush()
    (library,) = blocks(plain.read_traces())["qxDAQServer.getDouble()"]
    assert "\\tservice.name: meridan" in library and "extra" not in library, library
    # Without debug the library keeps its last configuration (into `plain`).
    quiet = configured()
    daq.getDouble("/dev1234/oscs/0/freq")
    tr.force_flush()
    assert "qxDAQServer" not in quiet.read_traces()
    assert len(blocks(plain.read_traces())["qxDAQServer.getDouble()"]) == 2
    daq.disconnect()
    ''', host=qxsim.host, port=qxsim.binmsg)


def test_failed_configure_changes_nothing(qxsim):
    run('''
    daq = core.qxDAQServer("{host}", {port}, 6)
    exporter = configured(debug=True)
    other = tr.OstreamExporter()
    try:
        tr.configure({{"k": 2**70}}, tr.BatchSpanProcessor(other, 2048, 5000, 512))
    except RuntimeError:
        pass
    else:
        raise AssertionError("a resource value beyond 64 bits was taken")
    # Still the debug configuration: switching off also switches the library's spans off.
    tr.disable_tracing()
    daq.getDouble("/dev1234/oscs/0/freq")
    tr.enable_tracing()
    tr.get_tracer("t").start_span("kept").end()
    tr.force_flush()
    text = exporter.read_traces()
    assert "qxDAQServer.getDouble()" not in text and "kept" in blocks(text), text
    assert other.read_traces() == ""
    daq.disconnect()
    ''', host=qxsim.host, port=qxsim.binmsg)


def test_reading_the_stream_while_spans_are_exported():
    run('''
    exporter = tr.OstreamExporter()
    tr.configure({{}}, tr.BatchSpanProcessor(exporter, 16384, 1, 64))
    tracer = tr.get_tracer("load")
    stop = threading.Event()
    reads = []

    def reader():
        while not stop.is_set():
            reads.append(len(exporter.read_traces()))

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        for i in range(10000):
            tracer.start_span(f"span-{{i:05d}}").end()
    finally:
        stop.set()
        thread.join()
    tr.force_flush()
    found = blocks(exporter.read_traces())
    assert len(found) == 10000 and all(len(v) == 1 for v in found.values())
    assert sorted(found) == [f"span-{{i:05d}}" for i in range(10000)]
    assert reads == sorted(reads)  # exports only ever add to the text
    ''')
