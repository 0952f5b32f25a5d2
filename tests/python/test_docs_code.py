"""The code blocks of README.md and docs/modules.md run as a reader would run them, so that the texts cannot
drift from what the library does.

- `python` blocks run against qxsim, with the port a block names (8004) replaced by the server's. In
  docs/modules.md the blocks of one section run in order in one interpreter, against one server started with
  the flags that the section's first block names in its first line (`# qxsim FLAGS`); a block whose first
  line is `# The start of every program below` runs first in each section after its own.
- `sh` blocks run under bash with `set -e`, in a folder of their own that holds the checkout's `examples` and
  the build folder as `build/default`, with a HOME of their own and without PYTHONPATH; 8004 is again the port
  of a running server.
- `console` blocks are commands of `./dev`, which builds and tests: each names a command that `./dev` has.
"""

import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

from qxsim_process import QxsimProcess

SOURCE = pathlib.Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```", flags=re.S | re.M)
PORT = "8004"


def blocks(name):
    """(language, code, section) of every fenced block of a file, the section being its `## ` heading."""
    text = (SOURCE / name).read_text()
    found = []
    for match in FENCE.finditer(text):
        headings = re.findall(r"^## (.*)$", text[: match.start()], flags=re.M)
        found.append((match.group(1), match.group(2), headings[-1] if headings else ""))
    return found


PRELUDE = "# The start of every program below"


def sections(name):
    """The Python blocks of a file by section, in order: {section: (flags, code)}."""
    grouped, prelude, prelude_section = {}, "", None
    for language, code, section in blocks(name):
        if language != "python":
            continue
        if code.startswith(PRELUDE):
            prelude, prelude_section = code, section
        elif section not in grouped:
            grouped[section] = (qxsim_flags(code), [prelude if section != prelude_section else "", code])
        else:
            grouped[section][1].append(code)
    return {section: (flags, "\n".join(codes)) for section, (flags, codes) in grouped.items()}


def qxsim_flags(code):
    first = code.splitlines()[0]
    return shlex.split(first[len("# qxsim"):]) if first.startswith("# qxsim") else []


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, check=False, **kwargs)
    return result.returncode, result.stdout + result.stderr


def run_python(build_dir, tmp_path, code, flags=()):
    server = QxsimProcess(build_dir / "sim" / "qxsim", *flags)
    try:
        env = {**os.environ, "HOME": str(tmp_path), "TMPDIR": str(tmp_path)}
        status, output = run([sys.executable, "-c", code.replace(PORT, str(server.binmsg))], env=env, cwd=tmp_path)
    finally:
        assert server.stop() == 0, server.log()
    return status, output


@pytest.mark.parametrize("name", ["README.md", "docs/modules.md"])
def test_every_block_is_of_a_kind_that_runs(name):
    languages = [language for language, _, _ in blocks(name)]
    assert languages and set(languages) <= {"python", "sh", "console"}, languages


@pytest.mark.parametrize("name", ["README.md", "docs/modules.md", "docs/building.md"])
def test_console_blocks_name_commands_of_dev(name):
    commands = set(re.findall(r"^  ([a-z]+)\) shift;", (SOURCE / "dev").read_text(), flags=re.M))
    for language, code, _ in blocks(name):
        if language != "console":
            continue
        for line in code.splitlines():
            words = line.split("#")[0].split()
            assert words[:1] == ["./dev"] and words[1] in commands, line


def test_the_first_command_comes_early():
    text = (SOURCE / "README.md").read_text()
    first = FENCE.search(text)
    assert text[: first.start()].count("\n") < 40


def test_modules_has_a_section_per_module_kind():
    headings = re.findall(r"^## (.*)$", (SOURCE / "docs" / "modules.md").read_text(), flags=re.M)
    for kind in ("Sweeper", "Recorder", "Data acquisition", "Scope", "Zoom FFT", "PID advisor", "PLL advisor",
                 "Precompensation advisor", "AWG", "Device settings", "Impedance", "Multi-device synchronisation",
                 "Quantum analyzer"):
        assert any(h.startswith(kind) for h in headings), (kind, headings)


MODULE_SECTIONS = sections("docs/modules.md")


@pytest.mark.parametrize("section", sorted(MODULE_SECTIONS))
def test_modules_section_runs(build_dir, tmp_path, section):
    flags, code = MODULE_SECTIONS[section]
    status, output = run_python(build_dir, tmp_path, code, flags)
    print(output)
    assert status == 0, output


README_PYTHON = [code for language, code, _ in blocks("README.md") if language == "python"]
README_SH = [code for language, code, _ in blocks("README.md") if language == "sh"]


@pytest.mark.parametrize("number", range(len(README_PYTHON)))
def test_readme_python_block_runs(build_dir, tmp_path, number):
    status, output = run_python(build_dir, tmp_path, README_PYTHON[number])
    print(output)
    assert status == 0, output


@pytest.mark.parametrize("number", range(len(README_SH)))
def test_readme_sh_block_runs(build_dir, tmp_path, number):
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "default").symlink_to(build_dir)
    (tmp_path / "examples").symlink_to(SOURCE / "examples")
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(HOME=str(home), TMPDIR=str(tmp_path))
    server = QxsimProcess(build_dir / "sim" / "qxsim")
    try:
        script = "set -e\n" + README_SH[number].replace(PORT, str(server.binmsg))
        status, output = run(["bash", "-c", script], env=env, cwd=tmp_path)
    finally:
        assert server.stop() == 0, server.log()
    print(output)
    assert status == 0, output


@pytest.mark.parametrize("factory, parameter, description, unit", [
    ("dataAcquisitionModule", "grid/repetitions", "Only signals subscribed with .avg (and .std) are averaged", None),
    ("pidAdvisor", "pmfreq", "angular frequency", "rad/s"),
])
def test_the_help_says_what_the_guide_says(core, qxsim, tmp_path, monkeypatch, factory, parameter, description,
                                           unit):
    monkeypatch.setenv("HOME", str(tmp_path))
    daq = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    module = getattr(daq, factory)()
    try:
        (entry,) = json.loads(module.listNodesJSON(parameter)).values()
    finally:
        module.clear()
    assert description in entry["Description"], entry
    if unit is not None:
        assert entry["Unit"] == unit, entry
