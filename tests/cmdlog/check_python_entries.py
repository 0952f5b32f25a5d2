"""Checks the expected entries of the Python and toolkit command-log corpora
with Python's own parser: every entry of a case not marked [fragment] must be
a valid module, and every non-empty quoted text value of the case's records
must come back as a string constant of its entries.

The C++ corpus test proves that the formatters write exactly these entries.
Usage: check_python_entries.py <corpus file>...
"""
import ast
import re
import sys

PLACEHOLDERS = {b"<TAB>": b"\t", b"<CR>": b"\r", b"<NUL>": b"\0"}
ESCAPES = {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0", "\\": b"\\", '"': b'"'}


def expand(line):
    for key, value in PLACEHOLDERS.items():
        line = line.replace(key, value)
    return re.sub(rb"<x([0-9a-fA-F]{2})>", lambda m: bytes([int(m.group(1), 16)]), line)


def quoted_arguments(line):
    """The "quoted" arguments of a record line, as bytes."""
    values = []
    i = 0
    while i < len(line):
        if line[i] != '"':
            i += 1
            continue
        i += 1
        value = b""
        while line[i] != '"':
            if line[i] == "\\":
                if line[i + 1] == "x":
                    value += bytes([int(line[i + 2:i + 4], 16)])
                    i += 4
                else:
                    value += ESCAPES[line[i + 1]]
                    i += 2
            else:
                value += line[i].encode("utf-8")
                i += 1
        values.append(value)
        i += 1
    return values


def as_replayed(value):
    """The text a script literal gives back for a value: valid UTF-8 decoded,
    every other byte as the code point of its value."""
    text = value.decode("utf-8", "surrogateescape")
    return "".join(chr(ord(c) - 0xDC00) if 0xDC80 <= ord(c) <= 0xDCFF else c for c in text)


def read_cases(path):
    cases = []
    record = None
    with open(path, "rb") as f:
        for number, raw in enumerate(f.read().split(b"\n"), start=1):
            if raw.startswith(b"=== "):
                cases.append({"title": raw[4:].decode(), "records": []})
                record = None
            elif not cases or not raw:
                continue
            elif raw.startswith(b"> "):
                record = {"line": raw[2:].decode("utf-8"), "number": number, "expected": []}
                cases[-1]["records"].append(record)
            else:
                record["expected"].append(raw)
    return cases


def entry_of(record):
    lines = record["expected"]
    if lines == [b"<none>"]:
        return None
    return b"\n".join(b"" if l == b"<empty>" else expand(l) for l in lines)


def check(path):
    failures = []
    checked = 0
    for case in read_cases(path):
        if "[fragment]" in case["title"]:
            continue
        constants = set()
        for record in case["records"]:
            entry = entry_of(record)
            if entry is None:
                continue
            where = f"{path}:{record['number']} ({case['title']})"
            try:
                tree = ast.parse(entry.decode("utf-8"))
            except (SyntaxError, UnicodeDecodeError, ValueError) as e:
                failures.append(f"{where}: does not parse: {e}")
                continue
            checked += 1
            constants.update(n.value for n in ast.walk(tree) if isinstance(n, ast.Constant) and isinstance(n.value, str))
        for record in case["records"]:
            for value in quoted_arguments(record["line"]):
                if value and as_replayed(value) not in constants:
                    failures.append(f"{path}:{record['number']} ({case['title']}): value {value!r} is not read back")
    return checked, failures


def main(paths):
    all_failures = []
    for path in paths:
        checked, failures = check(path)
        if checked == 0:
            all_failures.append(f"{path}: no entries checked")
        all_failures += failures
        print(f"{path}: {checked} entries parsed")
    for failure in all_failures:
        print(failure)
    return 1 if all_failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
