"""Traces sent to an OTLP collector over gRPC: the `_tracing.GrpcExporter` against the stand-in collector of
the test-only module (a TraceService server on 127.0.0.1), compared field by field with what the in-memory
exporter gets from the same calls; a collector that is missing or comes up late; the process exit with an
export in flight.

The tracing settings belong to the process, so every body runs in a fresh interpreter."""

import os
import subprocess
import sys
import textwrap

PRELUDE = '''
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
