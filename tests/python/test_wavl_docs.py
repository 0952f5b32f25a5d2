"""The sequencer language reference (docs/wavl.md): every program of its `wavl` blocks compiles, and every
function its tables name is one the compiler knows."""

import pathlib
import re

import pytest

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "wavl.md"
TEXT = DOC.read_text()
PROGRAMS = re.findall(r"^```wavl\n(.*?)^```", TEXT, flags=re.S | re.M)


def test_the_reference_has_its_programs():
    assert len(PROGRAMS) >= 6


@pytest.mark.parametrize("number", range(len(PROGRAMS)))
def test_program_compiles(core, number):
    elf, extra = core.compile_wavl(PROGRAMS[number], "TQAWG8", samplerate=2.4e9)
    assert elf[:4] == b"\x7fELF"
    assert "error" not in extra["messages"].lower(), extra["messages"]


def test_every_function_of_the_tables_is_known(core):
    """A call of each function named in a table's first column, with no arguments: the compiler refuses it for
    its arguments, never as a function it does not know."""
    names = set()
    for row in re.findall(r"^\| (`[^|]*`) \|", TEXT, flags=re.M):
        names.update(re.findall(r"`([a-zA-Z][a-zA-Z0-9]*)`", row))
    keywords = {"const", "cvar", "var", "wave", "string", "void", "if", "switch", "while", "do", "for", "repeat",
                "break", "continue", "return"}
    names -= keywords
    assert {"playWave", "gauss", "waitDigTrigger", "setUserReg"} <= names
    for name in sorted(names):
        try:
            core.compile_wavl(f"{name}();", "TQAWG8", samplerate=2.4e9)
        except core.errors.CoreError as error:
            assert "unknown" not in str(error).lower() and "undefined" not in str(error).lower(), (name, str(error))
