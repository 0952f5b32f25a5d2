"""Python values on their way to the session: vector views, the classification of set values, the
collection of (path, value) pairs and the flags of listing and get calls."""

import numpy as np
import pytest


@pytest.mark.parametrize("value,count,type_,data", [
    (np.zeros(4, np.int16), 4, 1, bytes(8)),
    (np.array([1, 2], np.int8), 2, 0, b"\x01\x02"),
    (np.array([7], np.uint32), 1, 2, b"\x07\0\0\0"),
    (np.array([-1], np.int64), 1, 3, b"\xff" * 8),
    (np.array([1.5], np.float32), 1, 4, np.float32(1.5).tobytes()),
    (np.array([1.5]), 1, 5, np.float64(1.5).tobytes()),
    (np.array([1j], np.complex64), 1, 7, np.complex64(1j).tobytes()),
    (np.array([1j]), 1, 8, np.complex128(1j).tobytes()),
    (np.arange(4.0)[::2].copy(), 2, 5, np.array([0.0, 2.0]).tobytes()),
    (b"abc", 3, 0, b"abc"),
    ("abc", 3, 6, b"abc"),
    ("\xe9", 2, 6, "\xe9".encode()),  # a text counts its UTF-8 bytes
    (np.array([], np.uint8), 0, 0, b""),
])
def test_vector_views(support, value, count, type_, data):
    assert support.vector_view(value) == (count, type_, data)


@pytest.mark.parametrize("value,message", [
    (np.zeros((2, 2)), "Illegal number of dimensions in array (ndim != 1)"),
    (np.arange(4.0)[::2], "Numpy array must be contiguous in memory"),
    (np.zeros(2, bool), "Illegal numpy array type"),
    (np.zeros(2, np.float16), "Illegal numpy array type"),
    (np.zeros(2, np.longdouble), "Illegal numpy array type"),
    (np.zeros(2, ">f8"), "Illegal numpy array type"),  # bytes in foreign order would arrive as other numbers
    (np.array(["a"]), "Illegal numpy array type"),
    ([1, 2, 3], "Illegal type"),
    ((1,), "Illegal type"),
])
def test_vector_view_refusals(support, value, message):
    with pytest.raises(support.errors.CoreError) as caught:
        support.vector_view(value)
    assert str(caught.value) == message and caught.value.code == 0x8000


def test_vector_view_of_object_without_length(support):
    with pytest.raises(TypeError):
        support.vector_view(5)


@pytest.mark.parametrize("value,kind,expected", [
    (True, "int", 1),
    (np.int16(-3), "int", -3),
    (2**63 - 1, "int", 2**63 - 1),
    (np.float32(2), "double", 2.0),
    (1.25, "double", 1.25),
    (np.array(4.0), "double", 4.0),
    (1j, "complex", 1j),
    (np.complex64(1 + 1j), "complex", 1 + 1j),
    ("caf\xe9", "text", "caf\xe9".encode()),
    ("a\0b", "text", b"a"),
    ("x\ud800y\U0001F600", "text", "xy\U0001F600".encode()),
])
def test_value_classification(support, value, kind, expected):
    path, got_kind, got = support.classify(value)
    assert (path, got_kind, got) == ("/p", kind, expected)


def test_value_classification_of_vectors(support):
    assert support.classify(b"\x01\x02")[1:] == ("vector", (2, 0, b"\x01\x02", False))
    _, kind, (count, type_, data, owned) = support.classify(np.array([1.0, 2.0]))
    assert (kind, count, type_, owned) == ("vector", 2, 5, False)
    with pytest.raises(support.errors.CoreError, match="^Illegal type$"):
        support.classify([1, 2])
    with pytest.raises(OverflowError, match="^The value for '/p' does not fit into a 64-bit integer"):
        support.classify(2**64)


def test_collected_pairs(support):
    values = np.array([1, 2], np.uint16)
    items = support.collect([("/a", 1), (["/dev1/", "b"], 2.5), ("/c", values), ("/d", "t")])
    assert items[0] == ("/a", "int", 1)
    assert items[1] == ("/dev1/b", "double", 2.5)
    path, kind, (count, type_, data, owned) = items[2]
    assert (path, kind, count, type_, data, owned) == ("/c", "vector", 2, 1, values.tobytes(), True)
    assert items[3] == ("/d", "text", b"t")
    assert support.collect([]) == []


@pytest.mark.parametrize("items,error,message", [
    ([("/a", 1, 2)], "CoreError", "Path and value must form a pair in the list."),
    ([("/a",)], "CoreError", "Path and value must form a pair in the list."),
    ([("/a", 1), ("/b", [1, 2])], "CoreError", "Illegal type"),
])
def test_collected_pair_refusals(support, items, error, message):
    with pytest.raises(getattr(support.errors, error)) as caught:
        support.collect(items)
    assert str(caught.value) == message


def test_collected_item_that_is_no_sequence(support):
    with pytest.raises(TypeError):
        support.collect([5])
    with pytest.raises(TypeError):
        support.collect(5)


ALL = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100000 | 0x1000000
JSON = ALL & ~0x7


@pytest.mark.parametrize("args,kwargs,expected", [
    ((), {}, 2),
    ((0,), {}, 0),
    ((), {"recursive": True, "absolute": False}, 0x1),
    ((7,), {"all": True, "recursive": True}, 0x1),
    ((), {"all": False}, 2),
    ((), {"leafsonly": True, "basechannelonly": True}, 0x46),
    ((), {"excludevectors": 1, "getonly": np.bool_(True)}, 0x1000082),
])
def test_list_nodes_flags(support, args, kwargs, expected):
    assert support.list_flags("listNodes", 2, ALL, *args, **kwargs) == expected


def test_list_nodes_flag_refusals(support):
    with pytest.raises(TypeError, match=r"^listNodes\(\) takes 1 optional positional argument but more were given$"):
        support.list_flags("listNodes", 2, ALL, 1, 2)
    with pytest.raises(TypeError, match="^got an unexpected flag 'bogus'$"):
        support.list_flags("listNodes", 2, ALL, bogus=True)
    with pytest.raises(TypeError, match="^got an unexpected flag 'recursive'$"):
        support.list_flags("listNodesJSON", 0, JSON, recursive=True)
    assert support.list_flags("listNodesJSON", 0, JSON, 7) == 7


@pytest.mark.parametrize("args,kwargs,expected", [
    ((), {}, (False, 8, False)),
    ((True,), {}, (True, 8, False)),
    ((False, 0), {}, (False, 0, True)),
    ((True,), {"flat": False}, (False, 8, False)),
    ((), {"settingsonly": False}, (False, 0, True)),
    ((), {"flat": True, "subscribedonly": True}, (True, 0x28, True)),
])
def test_get_arguments(support, args, kwargs, expected):
    assert support.get_arguments(*args, **kwargs) == expected


def test_get_argument_refusals(support):
    with pytest.raises(TypeError, match=r"^first optional positional argument of get\(\) must be boolean$"):
        support.get_arguments(1)
    with pytest.raises(TypeError, match=r"^get\(\) takes from 1 to 2 optional positional arguments"):
        support.get_arguments(True, 8, 1)
