"""Waiting for streamed data: a test polls until what it asserts on has come, never for a fixed window.

A loaded machine (or the sanitizers) brings fewer samples per poll, and the data server's fair queue
may serve other paths first: one poll proves nothing about what a path sends. `poll_until` polls
again and again, gathering what each poll brought, until every path named has its samples or a
generous deadline has passed, and then fails naming the paths that came short. `wait_for` waits the
same way for any other condition (a module finished, a parameter back at 0)."""

import time

# Seconds a test waits for data that should come at once on an idle machine.
DEADLINE = 60.0


def pieces_of(value):
    """What one poll brought for one path, as a list: the sample dicts of its chunks (binary message
    front) or its records (orchestrator front: dicts with a "vector")."""
    if isinstance(value, list):
        return list(value)
    return [value]


def sample_count(pieces):
    """Samples in a path's pieces: the length of a sample dict's arrays, or the values of a record."""
    count = 0
    for piece in pieces:
        if "vector" in piece:
            count += piece["vector"]["x"].size
        elif "timestamp" in piece:
            count += len(piece["timestamp"])
        else:
            count += 1
    return count


def value_at(data, path):
    """A path's value in a poll's result, flat (keyed by path) or nested (keyed by the path's parts);
    None where the poll brought nothing of it."""
    if path in data:
        return data[path]
    node = data
    for part in path.strip("/").split("/"):
        if not isinstance(node, dict) or part not in node:
            return None
        node = node[part]
    return node


def poll_until(daq, paths, min_samples=1, deadline=DEADLINE, until=None, flat=True, recording=0.1, timeout_ms=500):
    """Polls `daq` until each of `paths` has brought at least `min_samples` samples (and `until()`,
    when given, holds), up to `deadline` seconds. Returns every path any poll brought, each with its
    pieces in the order they came (see `pieces_of`). Fails naming what did not come."""
    if isinstance(paths, str):
        paths = [paths]
    gathered = {}
    polls = 0
    stop = time.monotonic() + deadline
    while True:
        data = daq.poll(recording, timeout_ms, flat=flat)
        polls += 1
        for key, value in data.items():
            if flat:
                gathered.setdefault(key, []).extend(pieces_of(value))
        if not flat:
            for path in paths:
                value = value_at(data, path)
                if value is not None:
                    gathered.setdefault(path, []).extend(pieces_of(value))
        short = {p: sample_count(gathered.get(p, [])) for p in paths}
        short = {p: n for p, n in short.items() if n < min_samples}
        if not short and (until is None or until()):
            return gathered
        if time.monotonic() > stop:
            named = ", ".join(f"{p} ({n} of {min_samples} samples)" for p, n in short.items())
            raise AssertionError(f"after {polls} polls in {deadline:g} s, still waiting for "
                                 f"{named or 'the condition given'}; came: {sorted(gathered)}")


def wait_for(condition, what, deadline=DEADLINE):
    """Waits until `condition()` holds, up to `deadline` seconds; fails naming `what` it waited for."""
    stop = time.monotonic() + deadline
    while not condition():
        assert time.monotonic() < stop, f"still waiting for {what}"
        time.sleep(0.01)
