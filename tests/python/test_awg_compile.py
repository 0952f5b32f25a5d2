"""The sequencer compiler without a server: compile_wavl and its forwarding to a separately
installed compiler package."""

import sys
import types
import warnings

import pytest

PROGRAM = "var x = 1;\nx = x + 1;"


def test_compile_gives_an_image_and_a_report(core):
    elf, extra = core.compile_wavl(PROGRAM, "TQAWG8", samplerate=2.4e9)
    assert isinstance(elf, bytes) and len(elf) > 0 and len(elf) % 4 == 0
    assert elf[:4] == b"\x7fELF"
    assert extra == {"messages": "", "maxelfsize": 0x10000000}
    # The default options and index are those of an explicit call.
    assert core.compile_wavl(PROGRAM, "VTRLI") == core.compile_wavl(PROGRAM, "VTRLI", "", 0)
    assert core._core._compile_wavl(PROGRAM, "VTRLI") == core.compile_wavl(PROGRAM, "VTRLI")


def test_options_as_a_list_or_as_lines_give_the_same_image(core):
    as_list = core.compile_wavl(PROGRAM, "TQAWG8", ["CNT", "ME"], 0, samplerate=2.4e9)
    as_lines = core.compile_wavl(PROGRAM, "TQAWG8", "CNT\nME\n", 0, samplerate=2.4e9)
    assert as_list == as_lines
    assert as_list[1]["maxelfsize"] == 0x80000000
    assert core.compile_wavl(PROGRAM, "TQAWG8", [], samplerate=2.4e9)[1]["maxelfsize"] == 0x10000000


def test_bad_arguments_and_programs_raise(core):
    with pytest.raises(core.errors.InvalidArgumentError, match="'samplerate' is mandatory for TQAWG."):
        core.compile_wavl(PROGRAM, "TQAWG8")
    with pytest.raises(core.errors.CoreError, match="Compilation failed: ") as failed:
        core.compile_wavl("var y = z;", "VTRLI")
    assert failed.value.args[1] == 0x8000
    with pytest.raises(TypeError):
        core.compile_wavl(PROGRAM, "VTRLI", "", -1)
    # An option that is no str fails in the binding layer's conversion.
    with pytest.raises(RuntimeError, match="Unable to cast"):
        core.compile_wavl(PROGRAM, "VTRLI", ["CNT", 5])
    with pytest.raises(TypeError):
        core.compile_wavl(PROGRAM, "VTRLI", 5)
    with pytest.raises(TypeError):
        core.compile_wavl(PROGRAM, "VTRLI", filename=object())


def test_documentation_of_both_names(core):
    own = core._core._compile_wavl.__doc__
    forwarding = core.compile_wavl.__doc__
    assert "Compile the sequencer code." in own
    assert "    sequencer: one of 'qa', 'sg', or 'auto'.\n" in own
    assert "Note:\n    The same function is available in the `tolva-wavl-compiler`\n" in forwarding
    assert "Note:" not in own


@pytest.fixture
def fake_package(core, monkeypatch):
    """A stand-in tolva.wavl_compiler whose version and function the test sets."""
    package = types.ModuleType("tolva.wavl_compiler")
    calls = []

    def compile_wavl(code, devtype, options="", index=0, **kwargs):
        calls.append((code, devtype, options, index, kwargs))
        if package.fail:
            raise RuntimeError("x")
        return b"fake", {"messages": "from the package"}

    package.compile_wavl = compile_wavl
    package.fail = False
    package.calls = calls
    monkeypatch.setitem(sys.modules, "tolva.wavl_compiler", package)
    return package


def version_with_build(core, delta):
    year, month, build = core.__version__.split(".")[:3]
    return f"{year}.{month}.{int(build) + delta}"


@pytest.fixture
def later_build(core, support):
    """compile_wavl as build 5 of this release registers it: this library's own build may be 0, with no
    build below it."""
    year, month = core.__version__.split(".")[:2]
    module = types.ModuleType("later_build")
    support.define_wavl_compiler(module, f"{year}.{month}.5")
    module.version = f"{year}.{month}.5"
    return module


def test_an_older_package_is_warned_about_and_not_used(core, fake_package, later_build):
    year, month, build = later_build.version.split(".")
    fake_package.__version__ = f"{year}.{month}.{int(build) - 1}"
    with pytest.warns(UserWarning, match="Installed version of tolva-wavl-compiler is not compatible with this "
                                         "version of tolva.core. Falling back to own version."):
        elf, extra = later_build.compile_wavl(PROGRAM, "VTRLI")
    assert elf.startswith(b"\x7fELF") and fake_package.calls == []
    assert (elf, extra) == later_build._compile_wavl(PROGRAM, "VTRLI") == core._core._compile_wavl(PROGRAM, "VTRLI")
    # The release compared with is the given one: a package of that build serves the call.
    fake_package.__version__ = later_build.version
    assert later_build.compile_wavl(PROGRAM, "VTRLI") == (b"fake", {"messages": "from the package"})
    if core.__version__.split(".")[2] != "0":
        fake_package.__version__ = version_with_build(core, -1)
        with pytest.warns(UserWarning, match="Falling back to own version."):
            core.compile_wavl(PROGRAM, "VTRLI")


def test_a_compatible_package_serves_the_call(core, fake_package):
    for delta in (0, 1):
        fake_package.__version__ = version_with_build(core, delta)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert core.compile_wavl(PROGRAM, "TQAWG8", ["ME"], 1, samplerate=2.4e9) == (
                b"fake", {"messages": "from the package"})
    assert fake_package.calls[-1] == (PROGRAM, "TQAWG8", ["ME"], 1, {"samplerate": 2.4e9})
    fake_package.fail = True
    with pytest.raises(core.errors.CoreError) as failed:
        core.compile_wavl(PROGRAM, "VTRLI")
    assert failed.value.args == ("x", 0x8000)


def test_a_package_of_another_month_is_not_used(core, fake_package):
    year, month = core.__version__.split(".")[:2]
    fake_package.__version__ = f"{year}.{int(month) % 12 + 1}.99"
    with pytest.warns(UserWarning):
        core.compile_wavl(PROGRAM, "VTRLI")
    assert fake_package.calls == []


def test_an_index_no_core_has_and_a_program_that_is_not_utf8(core):
    for index in (2**31, 2**40):
        with pytest.raises(core.errors.InvalidArgumentError, match=rf"^AWG index {index} is out of range\.$"):
            core.compile_wavl(PROGRAM, "VTRLI", "", index)
    # The report and the error quote the program; its bytes that are not UTF-8 read as U+FFFD.
    with pytest.raises(core.errors.CoreError, match="caf\ufffd") as failed:
        core.compile_wavl(b'playWave(1, "caf\xe9");', "VTRLI")
    assert failed.value.args[1] == 0x8000
