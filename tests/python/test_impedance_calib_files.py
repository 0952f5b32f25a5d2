"""The impedance module's compensation documents read with json and its blobs read with a struct reader of
the blob layout: written by tests/impedance_files from the sets of tests/modules/impedance/calib_fixtures.h."""

import json
import math
import os
import pathlib
import struct
import subprocess

import pytest


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    build = os.environ.get("TOLVA_BUILD_DIR")
    assert build, "TOLVA_BUILD_DIR names the build folder (./dev test sets it)"
    writer = pathlib.Path(build) / "tests" / "impedance_files" / "impedance_calib_fixture"
    assert writer.exists(), f"{writer} is not built"
    root = tmp_path_factory.mktemp("calib")
    subprocess.run([str(writer), str(root)], check=True)
    return root


def full_set_values(t, p):
    """The data lists of trace t at point p of the full set (calib_fixtures.h)."""
    k = t + 1
    return {
        "frequency": 1000.0 * 10 ** p,
        "short": (0.01 * k + p, 1e-3 * p),
        "open": (1e9 / (p + 1), -1e7 * k),
        "load": (1000.0 * k + p, -2.0 * p),
        "commonmode": (0.5 + p, -0.25 * k),
        "short2pt": (0.02 * k, 2e-3 * p),
        "load2pt": (1001.0 * k, -3.0 * p),
    }


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-7, abs_tol=1e-12)


def test_documents_are_json_with_the_keys_in_order(files):
    empty = json.loads((files / "empty.json").read_text())
    assert empty == {"HEADER": {}, "TRACES": []}
    doc = json.loads((files / "full.json").read_text())
    assert list(doc) == ["HEADER", "TRACES"]
    header = doc["HEADER"]
    assert list(header) == ["MODE", "VERSION", "TIME", "DEVICE", "COMMENT", "PREAMP", "LASTINTERNALCALIB", "START",
                            "STOP", "POINTS", "COMPDELAY", "FREQLIMIT4T", "FREQLIMIT2T", "CURRENTINPUT", "VOLTAGEINPUT"]
    assert header["MODE"] == "SOL"
    assert header["COMMENT"] == 'quote " backslash \\ tab \t end'
    assert header["POINTS"] == 4
    assert header["COMPDELAY"] == [1.5e-9, 2.25e-9]
    assert header["FREQLIMIT4T"][2] == [2e-5, 1500]
    assert len(header["FREQLIMIT2T"]) == 8
    assert header["CURRENTINPUT"] == "CURRENTINPUT1"
    assert len(doc["TRACES"]) == 3
    for t, element in enumerate(doc["TRACES"]):
        assert list(element) == ["CONDITION", "TRACE"]
        condition = element["CONDITION"]
        assert list(condition)[0] == "FLAGS" and list(condition)[-1] == "LOAD2TRC"
        assert condition["FLAGS"] == (0 if t == 0 else 0x21)
        assert condition["LOADRC"] == [1000.0 * (t + 1), pytest.approx(1e-12 * (t + 1), rel=1e-7)]
        assert close(condition["CURRENTRANGES"][0], 0.01 / 10 ** t)
        trace = element["TRACE"]
        assert list(trace) == ["FREQUENCY", "LOAD", "OPEN", "SHORT", "COMMONMODE", "SHORT2PT", "LOAD2PT"]
        for p in range(4):
            expected = full_set_values(t, p)
            assert close(trace["FREQUENCY"][p], expected["frequency"])
            for key in ("short", "open", "load", "commonmode", "short2pt", "load2pt"):
                re, im = trace[key.upper()][p]
                assert close(re, expected[key][0]) and close(im, expected[key][1]), (t, p, key)


def test_the_worked_example_leaves_out_lists_with_nan(files):
    doc = json.loads((files / "example.json").read_text())
    trace = doc["TRACES"][0]["TRACE"]
    assert list(trace) == ["FREQUENCY", "OPEN", "SHORT"]
    assert trace["OPEN"] == [[1.2345678e9, -25000000], [1.2e8, -2500000]]


class BlobReader:
    """The blob layout: little-endian, absolute offsets."""

    def __init__(self, data):
        self.data = data

    def u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def f32(self, at):
        return struct.unpack_from("<f", self.data, at)[0]

    def f64(self, at):
        return struct.unpack_from("<d", self.data, at)[0]

    def i64(self, at):
        return struct.unpack_from("<q", self.data, at)[0]

    def text(self, at, width):
        return self.data[at:at + width].split(b"\0")[0].decode()

    def pairs(self, at):
        count = self.u32(at)
        return [(self.f64(at + 8 + 16 * i), self.f64(at + 16 + 16 * i)) for i in range(count)], at + 8 + 16 * count

    def read(self):
        blob = {"size": self.u32(0), "version": self.u32(4), "headerlength": self.u32(8), "mode": self.u32(12),
                "device": self.text(24, 8), "time": self.text(40, 32), "comment": self.text(72, 32),
                "start": self.f64(136), "stop": self.f64(144), "points": self.i64(152)}
        delays = self.u32(160)
        blob["compdelay"] = [self.f64(168 + 8 * i) for i in range(delays)]
        blob["limits4t"], at = self.pairs(168 + 8 * delays)
        blob["limits2t"], at = self.pairs(at)
        assert at == 8 + blob["headerlength"]
        traces = []
        for _ in range(self.u32(16)):
            end, condition_end = self.u32(at), self.u32(at + 4)
            trace = {"flags": self.u32(at + 8), "voltagechannel": self.u32(at + 12)}
            v = self.u32(at + 16)
            trace["voltageranges"] = [self.f32(at + 20 + 4 * i) for i in range(v)]
            c = at + 20 + 4 * v
            trace["currentchannel"] = self.u32(c)
            n_current = self.u32(c + 4)
            trace["currentranges"] = [self.f32(c + 8 + 4 * i) for i in range(n_current)]
            r = c + 8 + 4 * n_current
            assert condition_end == r + 128
            trace["loadrc"] = (self.f64(r + 32), self.f64(r + 40))
            trace["outputchannel"] = self.u32(r + 48)
            trace["extcurrentgain"] = self.f32(r + 56)
            trace["currentoffset"] = self.f64(r + 72)
            trace["open2trc"] = (self.f64(r + 96), self.f64(r + 104))
            points, size = self.u32(r + 128), self.u32(r + 132)
            assert size == 104
            records = []
            for p in range(points):
                q = r + 136 + 104 * p
                values = struct.unpack_from("<13d", self.data, q)
                records.append({"frequency": values[0], "short": values[1:3], "open": values[3:5], "load": values[5:7],
                                "commonmode": values[7:9], "short2pt": values[9:11], "load2pt": values[11:13]})
            trace["records"] = records
            assert end == r + 136 + 104 * points
            traces.append(trace)
            at = end
        assert at == len(self.data)
        blob["traces"] = traces
        return blob


def test_the_blob_reads_back_with_a_struct_reader(files):
    data = (files / "full.bin").read_bytes()
    blob = BlobReader(data).read()
    assert blob["size"] == len(data)
    assert blob["version"] == 1
    assert blob["headerlength"] == 432 + 8 * 2
    assert blob["mode"] == 7
    assert blob["device"] == "dev7000"
    assert blob["time"] == "2026/12/15 22:00:00"
    assert blob["comment"] == 'quote " backslash \\ tab \t end'[:32]
    assert (blob["start"], blob["stop"], blob["points"]) == (1000.0, 1e6, 4)
    assert blob["compdelay"] == [1.5e-9, 2.25e-9]
    assert blob["limits4t"][2] == (2e-5, 1500.0)
    assert blob["limits2t"][3] == (1e-5, 1000.0)
    assert len(blob["traces"]) == 3
    for t, trace in enumerate(blob["traces"]):
        assert trace["flags"] == (0 if t == 0 else 0x21)
        assert trace["voltageranges"] == [3.0]
        assert close(trace["currentranges"][0], 0.01 / 10 ** t) and trace["currentranges"][1] == 0.5
        assert trace["loadrc"] == (1000.0 * (t + 1), 1e-12 * (t + 1))
        assert trace["outputchannel"] == 1
        assert trace["extcurrentgain"] == 0.25 * (t + 1)
        assert trace["currentoffset"] == -0.002 * (t + 1)
        assert trace["open2trc"] == (1e17, 2e-15)
        for p, record in enumerate(trace["records"]):
            expected = full_set_values(t, p)
            assert record["frequency"] == expected["frequency"]
            for key in ("short", "open", "load", "commonmode", "short2pt", "load2pt"):
                assert record[key] == pytest.approx(expected[key], rel=1e-15, abs=1e-300), (t, p, key)
