#!/usr/bin/env python3
"""Fails on an #include that reaches up a layer.

Two orders are kept: the libraries under src/ (each may include only the ones
below it) and the layers inside src/wavl. A file may include its own folder and
anything lower; a folder of the same rank (a peer) counts as higher. Includes
of system headers, third-party libraries and the public headers (include/) are
not looked at.

Usage: check_layers.py [SOURCE_ROOT]   (the folder holding src/; default: the
checkout this script lies in). Prints one line per offending include and exits
with 1 when there is any.
"""

import pathlib
import re
import sys

# The libraries under src/, lowest first. python and capi sit on top of all
# the others. Module folders that use libraries above "modules" are listed on
# their own.
SRC_LAYERS = [
    ["base"],
    ["device"],
    ["nodes"],
    ["async"],
    ["protocol"],
    ["pathindex"],
    ["connection"],
    ["binmsg"],
    ["kernel"],
    ["broker"],
    ["cmdlog"],
    ["session"],
    ["discovery"],
    ["files"],
    ["modules"],
    ["control"],
    ["wavl"],
    # The AWG module compiles sequencer programs.
    ["modules/awg"],
    # The advisors: the PID advisor models its loop with the control library.
    ["modules/advisors"],
    # The factory knows every module.
    ["modules/factory"],
    ["capi"],
    ["python"],
]

# The layers of the sequencer compiler, lowest first. The ELF reader and
# writer depend on nothing but the common base, so that the waveform parse
# cache and the back end can both use them; the compiler sits on the
# prefetch planner and the built-in functions.
WAVL_LAYERS = [
    ["common"],
    ["elf", "frontend", "nodemaps"],
    ["waveforms"],
    ["backend"],
    ["prefetch", "builtins"],
    ["compiler"],
]

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".y", ".l"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def ranks(layers):
    return {name: rank for rank, group in enumerate(layers) for name in group}


SRC_RANK = ranks(SRC_LAYERS)
WAVL_RANK = ranks(WAVL_LAYERS)


def src_unit(path):
    """The library a path below src/ ("nodes/qx_node.h") belongs to, or None. A
    folder listed with its parent ("modules/awg") is a library of its own."""
    if len(path.parts) > 2 and "/".join(path.parts[:2]) in SRC_RANK:
        return "/".join(path.parts[:2])
    return path.parts[0] if len(path.parts) > 1 and path.parts[0] in SRC_RANK else None


def wavl_layer(path):
    """The wavl layer of a path below src/ ("wavl/backend/x.h"), or None."""
    if len(path.parts) >= 3 and path.parts[0] == "wavl" and path.parts[1] in WAVL_RANK:
        return path.parts[1]
    return None


def violations(root):
    src = root / "src"
    found = []
    for file in sorted(src.rglob("*")):
        if not file.is_file() or file.suffix not in SOURCE_SUFFIXES:
            continue
        own = file.relative_to(src)
        own_unit = src_unit(own)
        own_layer = wavl_layer(own)
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = pathlib.PurePosixPath(match.group(1))
            where = f"src/{own.as_posix()}:{number}: includes {target}"
            unit = src_unit(target)
            if own_unit and unit and unit != own_unit and SRC_RANK[unit] >= SRC_RANK[own_unit]:
                found.append(f"{where}: {unit} is not below {own_unit}")
                continue
            layer = wavl_layer(target)
            if own_layer and layer and layer != own_layer and WAVL_RANK[layer] >= WAVL_RANK[own_layer]:
                found.append(f"{where}: wavl/{layer} is not below wavl/{own_layer}")
    return found


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    if not (root / "src").is_dir():
        print(f"{root}: no src folder", file=sys.stderr)
        return 2
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) reach up a layer")
        return 1
    print("includes keep their layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
