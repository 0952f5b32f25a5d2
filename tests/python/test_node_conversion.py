"""Node data as Python values: shapes per node and chunk, headers, arrays and their dtypes, samples
of every scalar kind, vector records, node trees and node lists."""

import collections

import numpy as np
import pytest

HEADER_KEYS = [
    "systemtime", "createdtimestamp", "changedtimestamp", "flags", "moduleflags", "chunksizebytes",
    "name", "status", "groupindex", "color", "activerow", "triggernumber", "gridrows", "gridcols",
    "gridmode", "gridoperation", "griddirection", "gridrepetitions", "gridcoldelta", "gridcoloffset",
    "gridrowdelta", "gridrowoffset", "bandwidth", "center", "nenbw",
]


def node(kind, *chunks, **settings):
    return {"kind": kind, "chunks": list(chunks), **settings}


def chunk(*samples, **settings):
    return {"samples": list(samples), **settings}


def test_header_dictionary(support):
    header = support.chunk_header({"name": "scan \xe9", "systemtime": 7, "nenbw": 1.5, "triggernumber": 2**63})
    assert list(header) == HEADER_KEYS
    assert header["name"] == "scan \xe9"
    for key, value in header.items():
        if key != "name":
            assert isinstance(value, np.ndarray) and value.shape == (1,)
    assert header["systemtime"].dtype == np.uint64 and header["systemtime"][0] == 7
    assert header["flags"].dtype == np.uint32 and header["flags"][0] == 0x38
    assert header["nenbw"].dtype == np.float64 and header["nenbw"][0] == 1.5
    assert header["triggernumber"][0] == 2**63


def test_plain_double_node_is_a_bare_array(support):
    value = support.convert(node("double", chunk((1, 1.5), (2, 2.5)), timestamped=False))
    assert isinstance(value, np.ndarray) and value.dtype == np.float64
    np.testing.assert_array_equal(value, [1.5, 2.5])


@pytest.mark.parametrize("header,keys", [
    ({}, ["header", "timestamp", "value"]),
    ({"flags": 0}, ["timestamp", "value"]),
    (None, ["timestamp", "value"]),
])
def test_timestamped_double_node_header_entry(support, header, keys):
    settings = {} if header == {} else {"header": header}
    value = support.convert(node("double", chunk((10, 1.5), (20, 2.5), **settings)))
    assert list(value) == keys
    assert value["timestamp"].dtype == np.uint64 and value["value"].dtype == np.float64
    np.testing.assert_array_equal(value["timestamp"], [10, 20])


def test_node_shapes(support):
    three = [chunk((t, float(t))) for t in (1, 2, 3)]
    assert support.convert(node("double")) == []
    assert support.convert({"kind": "none"}) == []
    last = support.convert(node("double", *three))
    np.testing.assert_array_equal(last["timestamp"], [3])
    chunked = support.convert(node("double", *three, chunked=True))
    assert isinstance(chunked, list) and [c["timestamp"][0] for c in chunked] == [1, 2, 3]


@pytest.mark.parametrize("rows,cols,count,shape", [
    (4, 5, 20, (4, 5)),
    (0, 0, 20, (20,)),
    (4, 5, 7, (7,)),       # a grid that does not fit the samples stays one-dimensional
    (4, 5, 21, (21,)),
    (2, 0, 0, (2, 0)),
    (0, 0, 0, (0,)),
])
def test_grid_shape(support, rows, cols, count, shape):
    samples = [(t, float(t)) for t in range(count)]
    value = support.convert(node("double", chunk(*samples, header={"gridrows": rows, "gridcols": cols})))
    assert value["value"].shape == shape and value["timestamp"].shape == shape
    np.testing.assert_array_equal(value["value"].ravel(), [float(t) for t in range(count)])
    assert "header" in value


def test_integer_complex_and_uint64_chunks(support):
    integers = support.convert(node("integer", chunk((1, -5), (2, 2**62))))
    assert integers["value"].dtype == np.int64 and list(integers["value"]) == [-5, 2**62]
    bare = support.convert(node("integer", chunk((1, -5)), timestamped=False))
    assert bare.dtype == np.int64 and list(bare) == [-5]
    for timestamped in (True, False):
        complex_ = support.convert(node("complex", chunk((3, 1.0, -2.0)), timestamped=timestamped))
        assert list(complex_) == ["header", "timestamp", "value"]
        assert complex_["value"].dtype == np.complex128 and complex_["value"][0] == 1 - 2j
    with_header = support.convert(node("uint64", chunk((2**64 - 1,), (3,))))
    assert list(with_header) == ["header", "value"] and with_header["value"].dtype == np.uint64
    assert list(with_header["value"]) == [2**64 - 1, 3]
    bare = support.convert(node("uint64", chunk((9,), header={"flags": 0})))
    assert isinstance(bare, np.ndarray) and list(bare) == [9]


def test_demodulator_chunk(support):
    samples = [(100 + i, 1.0 * i, 2.0, 3.0, 4.0, 5, 6, 7.0, 8.0) for i in range(3)]
    value = support.convert(node("demod", chunk(*samples, continuity={"mindelta": 10})))
    assert list(value) == ["header", "timestamp", "x", "y", "frequency", "phase", "dio", "trigger",
                           "auxin0", "auxin1", "time"]
    dtypes = {"timestamp": np.uint64, "dio": np.uint32, "trigger": np.uint32}
    for key in list(value)[1:-1]:
        assert value[key].shape == (3,)
        assert value[key].dtype == dtypes.get(key, np.float64)
    np.testing.assert_array_equal(value["x"], [0.0, 1.0, 2.0])
    np.testing.assert_array_equal(value["timestamp"], [100, 101, 102])
    assert value["dio"][0] == 5 and value["auxin1"][2] == 8.0
    assert value["time"] == {"trigger": 0, "dataloss": False, "blockloss": False, "ratechange": False,
                             "invalidtimestamp": False, "mindelta": 10}


def test_demodulator_records_carry_their_chunks_continuity(support):
    lossy = {"dataloss": True, "mindelta": 7}
    records = support.convert(node("demodrecords", chunk({"ramp": 2}, {"ramp": 1, "timestamp": 9000},
                                                         continuity=lossy)))
    assert [list(r)[-2:] for r in records] == [["properties", "time"]] * 2
    assert [r["time"]["dataloss"] for r in records] == [True, True] and records[0]["time"]["mindelta"] == 7
    # Each record holds its own copy of the record.
    records[0]["time"]["dataloss"] = False
    assert records[1]["time"]["dataloss"] is True
    intact = support.convert(node("demodrecords", chunk({"ramp": 1})))
    assert intact[0]["time"] == {"trigger": 0, "dataloss": False, "blockloss": False, "ratechange": False,
                                 "invalidtimestamp": False, "mindelta": 0}


def test_demodulator_chunk_under_grid(support):
    samples = [(i, float(i), 0.0, 0.0, 0.0, i, 0, 0.0, 0.0) for i in range(6)]
    value = support.convert(node("demod", chunk(*samples, header={"gridrows": 2, "gridcols": 3})))
    np.testing.assert_array_equal(value["x"], [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]])
    np.testing.assert_array_equal(value["dio"], [[0, 1, 2], [3, 4, 5]])


def test_continuity_dictionary_and_its_log_lines(support):
    record = support.continuity({"dataloss": True, "invalidtimestamp": True, "trigger": 3, "mindelta": 2**63})
    assert list(record) == ["trigger", "dataloss", "blockloss", "ratechange", "invalidtimestamp", "mindelta"]
    assert record["dataloss"] is True and record["invalidtimestamp"] is True and record["mindelta"] == 2**63


def test_text_chunks(support):
    strings = support.convert(node("string", chunk((1, "a".encode()), (2, b""), (3, "\xe9".encode()))))
    assert list(strings) == ["header", "timestamp", "value"]
    assert strings["value"].dtype == object and list(strings["value"]) == ["a", "", "\xe9"]
    grid = support.convert(node("string", chunk(*[(i, str(i).encode()) for i in range(4)],
                                                header={"gridrows": 2, "gridcols": 2})))
    assert grid["value"].shape == (2, 2) and grid["value"].tolist() == [["0", "1"], ["2", "3"]]
    plain = support.convert(node("bytes", chunk((b"a",), (b"",), header={"flags": 0})))
    assert plain == ["a", ""]
    with_header = support.convert(node("bytes", chunk((b"a",), (b"",))))
    assert [list(d) for d in with_header] == [["header", "value"], ["header", "value"]]
    assert [d["value"] for d in with_header] == ["a", ""]
    assert support.convert(node("bytes", chunk())) == []
    # Bytes that are not UTF-8 read as U+FFFD, in sample texts as in plain ones.
    assert list(support.convert(node("string", chunk((1, b"\xff"), (2, b"caf\xe9"))))["value"]) == [
        "\ufffd", "caf\ufffd"]
    assert support.convert(node("bytes", chunk((b"ok\xff",), header={"flags": 0}))) == ["ok\ufffd"]


def test_plain_text_values_replace_bad_bytes(support):
    assert support.text(b"") == ""
    assert support.text(b"ok\xff") == "ok\ufffd"


def test_single_sample_dictionaries(support):
    demod = support.demod_sample((1, 2.0, 3.0, 4.0, 5.0, 6, 7, 8.0, 9.0))
    assert list(demod) == ["timestamp", "x", "y", "frequency", "phase", "dio", "trigger", "auxin0", "auxin1"]
    assert all(v.shape == (1,) for v in demod.values())
    assert demod["dio"].dtype == np.uint32 and demod["auxin1"][0] == 9.0
    dio = support.dio_sample((5, 0xFFFFFFFF))
    assert list(dio) == ["timestamp", "dio"] and dio["dio"][0] == 0xFFFFFFFF
    aux = support.auxin_sample((5, 1.0, 2.0))
    assert list(aux) == ["timestamp", "ch0", "ch1"] and aux["ch1"][0] == 2.0


def test_other_array_kinds(support):
    aux = support.convert(node("auxin", chunk((1, 0.5, 1.5))))
    assert list(aux) == ["header", "timestamp", "auxin0", "auxin1", "time"]
    dio = support.convert(node("dio", chunk(*[(i, i) for i in range(4)], header={"gridrows": 2, "gridcols": 2})))
    assert dio["dio"].dtype == np.uint32 and dio["dio"].shape == (2, 2) and list(dio)[-1] == "time"
    imp = support.convert(node("impedance", chunk((1, 1.0, -1.0, 50.0))))
    assert list(imp) == ["header", "timestamp", "z", "frequency", "phase", "flags", "trigger", "param0",
                         "param1", "drive", "bias", "time"]
    assert imp["z"].dtype == np.complex128 and imp["z"][0] == 1 - 1j
    counter = support.convert(node("counter", chunk((1, -3, 0xFFFFFFFF))))
    assert list(counter) == ["header", "timestamp", "counter", "trigger"]
    assert counter["counter"].dtype == np.int32 and counter["trigger"][0] == -1
    trigger = support.convert(node("trigger", chunk((1, 2, 3))))
    assert list(trigger) == ["header", "timestamp", "sampletick", "trigger", "missedtriggers", "awgtrigger",
                             "dio", "sequenceindex"]


def test_record_lists(support):
    changes = support.convert(node("treechange", chunk((1, 2, b"/dev1/a"), (2, 3, b"/dev1/b"))))
    assert [list(c) for c in changes] == [["header", "action", "name"]] * 2
    assert changes[1]["action"] == 3 and changes[1]["name"] == "/dev1/b"
    assert support.convert(node("treechange", chunk())) == []
    replies = support.convert(node("asyncreply", chunk((1, 2, 3, 0xFFFFFFFF, 9), header=None)))
    assert replies == [{"timestamp": 1, "sampletimestamp": 2, "command": 3, "resultcode": 4294967295, "tag": 9}]
    errors = support.convert(node("error", chunk((5, "/dev1/x", "qx:api", 0x8013, "read-only", 3),
                                                 (6, "/dev1/y", "qx:kind", 1, "m", 12), header=None)))
    assert errors[0] == {"path": "/dev1/x", "timestamp": 5, "code": "qx:api:32787", "kind": "Not Found",
                         "message": "read-only"}
    assert errors[1]["kind"] == "Unknown"


@pytest.mark.parametrize("payload,type_,expected", [
    (bytes(range(7)), 1, np.frombuffer(bytes(range(6)), np.uint16)),
    (np.arange(3, dtype=np.float64).tobytes(), 5, np.arange(3.0)),
    (np.array([1 + 2j], np.complex64).tobytes(), 7, np.array([1 + 2j], np.complex64)),
    (b"", 3, np.array([], np.uint64)),
])
def test_vector_payload_arrays(support, payload, type_, expected):
    value = support.vector_bytes(payload, type_)
    assert value.dtype == expected.dtype
    np.testing.assert_array_equal(value, expected)


@pytest.mark.parametrize("payload,expected", [
    (b"abc\0", "abc"), (b"abc\0\0", "abc\0"), (b"\0abc", ""), (b"", ""), (b"abc", "abc"),
])
def test_vector_payload_text(support, payload, expected):
    assert support.vector_bytes(payload, 6) == expected


def test_vector_payload_of_unknown_type(support):
    with pytest.raises(support.errors.CoreError, match="^Unknown vector element type 9$"):
        support.vector_bytes(b"1234", 9)


def test_vector_records(support):
    records = support.convert(node("vector", chunk((7, 1, 2, bytes(8)), (8, 0, 6, b"hi\0"))))
    assert [list(r) for r in records] == [["header", "timestamp", "flags", "vector"]] * 2
    assert records[0]["timestamp"] == 7 and records[0]["flags"] == 1
    assert records[0]["vector"].dtype == np.uint32 and records[0]["vector"].shape == (2,)
    assert records[1]["vector"] == "hi"
    debug = support.convert(node("vector", chunk((7, 1, 2, bytes(8)), header=None)), debug=True)
    assert list(debug[0]) == ["timestamp", "flags", "vector", "rawheader", "rawheaderversion"]
    assert debug[0]["rawheader"].dtype == np.uint32 and debug[0]["rawheaderversion"] == 0


def test_discovery_record(support):
    record = support.discovery({"deviceid": "dev1", "serverport": 8004, "available": True})
    assert list(record) == ["timestamp", "deviceid", "devicetype", "serveraddress", "serverport", "apilevel",
                            "serverversion", "minclientrev", "discoverable", "interfaces", "connected",
                            "available", "owner", "status", "statusflags", "options", "firmwarerev",
                            "minserverrev"]
    assert record["interfaces"] == [] and record["available"] is True and record["serverport"] == 8004


def double(value):
    return node("double", chunk((1, value)), timestamped=False)


def test_tree_nested_and_flat(support):
    entries = [("/dev1/demods/0/sample", double(1.0)), ("/dev1/demods/1/sample", double(2.0))]
    nested = support.convert_tree(entries, False)
    assert list(nested) == ["dev1"] and list(nested["dev1"]) == ["demods"]
    assert list(nested["dev1"]["demods"]) == ["0", "1"]
    assert nested["dev1"]["demods"]["1"]["sample"][0] == 2.0
    flat = support.convert_tree(list(reversed(entries)), True)
    assert list(flat) == ["/dev1/demods/0/sample", "/dev1/demods/1/sample"]


def test_tree_edge_entries(support):
    nested = support.convert_tree([("/dev1/a", double(1.0)), ("/dev1/a/b", double(2.0))], False)
    assert list(nested["dev1"]["a"]) == ["b"] and nested["dev1"]["a"]["b"][0] == 2.0
    flat = support.convert_tree([("/dev1/a", double(1.0)), ("/dev1/a/b", double(2.0))], True)
    assert list(flat) == ["/dev1/a", "/dev1/a/b"]
    later = support.convert_tree([("/dev1//a/", double(1.0)), ("/dev1/a", double(2.0))], False)
    assert later["dev1"]["a"][0] == 2.0
    assert support.convert_tree([("/", double(3.0))], False)[0] == 3.0
    assert support.convert_tree([], False) == {} and support.convert_tree([], True) == {}
    # Entries without data: an empty list in the flat form, an empty dict as a nested leaf.
    empty = [("/a", node("double")), ("/b", None), ("/c", {"kind": "none"})]
    assert support.convert_tree(empty, True) == {"/a": [], "/b": [], "/c": []}
    assert support.convert_tree(empty, False) == {"a": {}, "b": {}, "c": {}}


def test_node_list(support):
    def named(path, value):
        return {**double(value), "path": path}

    nodes = [named("/dev1/b", 1.0), named("/dev1/a", 2.0), named("/dev1/b", 3.0)]
    flat, held = support.convert_list(nodes, True)
    assert isinstance(flat, collections.OrderedDict) and list(flat) == ["/dev1/b", "/dev1/a"]
    assert flat["/dev1/b"][0] == 3.0 and held == 3
    nested, held = support.convert_list(nodes, False)
    assert nested["dev1"]["b"][0] == 3.0 and nested["dev1"]["a"][0] == 2.0
    assert held == 0  # the nodes went into the temporary tree
    assert support.convert_list([], True) == (collections.OrderedDict(), 0)
    assert support.convert_list([], False) == ({}, 0)
