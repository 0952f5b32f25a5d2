"""The module as the interpreter sees it: attributes, submodules, the listing enumeration and the
exception classes with their translation from the library's failures."""

import subprocess
import sys

import pytest


def test_module_attributes_and_registered_submodules(core):
    from tolva.core import _core

    assert _core.__doc__ == "Quenvar Meridan Python API Driver."
    assert core.__doc__ == _core.__doc__
    assert isinstance(_core.__version__, str) and _core.__version__
    assert isinstance(_core.__commit_hash__, str) and _core.__commit_hash__
    assert sys.modules["tolva.core.errors"] is _core.errors
    assert sys.modules["tolva.core._tracing"] is _core._tracing
    assert _core._tracing.__doc__ == "Tracing module."
    assert _core.errors.__doc__ == "tolva.core exception classes."
    assert core.errors is _core.errors and core.qxListEnum is _core.qxListEnum


def test_import_prints_and_warns_nothing(build_dir):
    # No end-of-life entry exists for this interpreter: a clean import is silent.
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import tolva.core"],
        capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""


def test_list_enum(core):
    e = core.qxListEnum
    assert int(e.recursive | e.absolute) == 3
    assert int(e.none) == int(e.all) == 0
    assert int(e.leavesonly) == int(e.leafsonly) == 4
    assert int(e.excludevectors) == 0x1000000 and int(e.excludestreaming) == 0x100000
    assert int(e.basechannel) == 0x40 and int(e.getonly) == 0x80
    assert e.__doc__.startswith("Enumeration for listNodes")
    assert not hasattr(core, "recursive")


ERROR_CLASSES = [
    ("CoreError", (RuntimeError,), "Base error class for all tolva.core exceptions."),
    ("TimeoutError", (TimeoutError,), "Timeout expired."),
    ("ConnectionError", (ConnectionError,), "Connection error."),
    ("ReadOnlyError", (), "Attempted to write to a read-only node."),
    ("WriteOnlyError", (), "Attempted to get a write-only node."),
    ("NotFoundError", (), "Value or node not found."),
    ("DeviceInUseError", (), "Device is already in use."),
    ("DeviceNotFoundError", (), "Device not found."),
    ("InvalidArgumentError", (), "Invalid argument received."),
    ("InvalidKeywordError", (), "Unknown keyword."),
    ("DeviceInterfaceError", (), "Device does not support the specified interface."),
    ("SampleLossError", (EOFError,), "Sample loss found."),
]


@pytest.mark.parametrize("name,builtins,doc", ERROR_CLASSES)
def test_error_classes(core, name, builtins, doc):
    cls = getattr(core.errors, name)
    assert cls.__doc__ == doc
    assert cls.__name__ == name
    assert issubclass(cls, core.errors.CoreError)
    for builtin in builtins:
        assert issubclass(cls, builtin)
    error = cls("message", 0x800D)
    assert str(error) == "message" and error.code == 0x800D


def test_error_string_and_code_without_arguments(core):
    CoreError = core.errors.CoreError
    assert (str(CoreError("x")), CoreError("x").code) == ("x", None)
    assert (str(CoreError()), CoreError().code) == ("", None)
    assert str(CoreError(5)) == "5"
    with pytest.raises(AttributeError):
        CoreError("x", 1).code = 2

    class Derived(core.errors.NotFoundError):
        pass

    derived = Derived("lost", 0x4003)
    assert (str(derived), derived.code) == ("lost", 0x4003)
    assert isinstance(derived, core.errors.CoreError)


TRANSLATIONS = [
    (0x4003, "NotFoundError"), (0x4005, "InvalidKeywordError"), (0x800C, "ConnectionError"),
    (0x801D, "ConnectionError"), (0x800D, "TimeoutError"), (0x8017, "TimeoutError"),
    (0x8013, "ReadOnlyError"), (0x8020, "WriteOnlyError"), (0x8014, "DeviceNotFoundError"),
    (0x801B, "DeviceNotFoundError"), (0x8015, "DeviceInUseError"), (0x8016, "DeviceInterfaceError"),
    (0x801C, "InvalidArgumentError"), (0x801F, "InvalidArgumentError"), (0x8021, "SampleLossError"),
    (0x8000, "CoreError"), (0x9001, "CoreError"), (0x4000, "CoreError"),
]


@pytest.mark.parametrize("code,name", TRANSLATIONS)
def test_translation_by_result_code(support, code, name):
    with pytest.raises(support.errors.CoreError) as caught:
        support.raise_failure(("code", code, "went wrong"))
    error = caught.value
    assert type(error) is getattr(support.errors, name)
    assert str(error) == "went wrong"
    assert error.code == code
    assert error.args == ("went wrong", code)


def test_timeout_translation(support):
    with pytest.raises(TimeoutError) as caught:
        support.raise_failure(("code", 0x800D, "no answer"))
    assert isinstance(caught.value, support.errors.CoreError)
    # The library's own time-out carries the general code and is still a time-out.
    with pytest.raises(support.errors.TimeoutError) as caught:
        support.raise_failure(("timeout", "slow"))
    assert caught.value.code == 0x8000 and str(caught.value) == "slow"


def test_failures_outside_the_library_keep_their_translation(support):
    with pytest.raises(ValueError) as caught:
        support.raise_failure(("invalid_argument", "bad"))
    assert not isinstance(caught.value, support.errors.CoreError)


def test_message_that_is_not_utf8_keeps_class_and_code(support):
    with pytest.raises(support.errors.ReadOnlyError) as caught:
        support.raise_failure(("bytes", 0x8013, b"node \xff\xfe read-only"))
    assert str(caught.value) == "node \ufffd\ufffd read-only"
    assert caught.value.code == 0x8013
