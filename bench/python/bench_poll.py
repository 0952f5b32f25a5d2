"""Poll throughput of the Python module beside the loopback limit of this machine, in one run, on each road
a session's samples take.

The simulated data server streams demodulator samples on 8 paths at their full rate; the module
polls them five times for 1 s (flat results) on each road in turn, and the samples per second
are counted from the returned arrays. The roads: the binary message front; the orchestrator front to
a lock-in on a Cap'n Proto kernel of its own (placed there with `:capnp`, as the module stream
benchmarks place theirs); and the orchestrator front to a lock-in on the binary message kernel that
the orchestrator names for it by default (qxsim's VTR). Each orchestrator road is measured with 1, 2, 4
and 8 streams as well, each with the client's processor time per sample: a pipeline whose cost per
sample grows with the number of streams shows there (TOLVA_BENCH_STREAMS="8" or "1,4" picks the
counts). For the reference, a sender process writes as many bytes as
the server sent for those samples over 127.0.0.1 in 64 KiB writes, and a socket.recv_into loop reads
them into one reused buffer: the rate at which the loopback interface alone moves the same bytes.
Like the polls, the reference is measured five times, each the bytes of one poll, and counted as the
bytes over the time of all five; each time is a new sender process and connection, timed after its
first 4 MiB. One transfer alone is a poor reference: on a quiet machine, transfers one after another
differ by up to 1.7 times (the spread of the five is printed).
The bytes are those of each road's wire: the binary message protocol (the front, and the kernel
behind the orchestrator) sends 64-byte sample records, the Cap'n Proto kernel 16 bytes a sample (an
x, y pair) in demodulator records of a 56-byte header each, inside Cap'n Proto framing (counted as
64 bytes a record). Memory is warm in all: the
receive buffer is reused, and the polls follow warm-up polls of the same length, as many as the
polls take to stop growing (printed). The client's processor time is reported too, and that of
its polling thread alone with its page faults (large arrays are filled on other threads of the
client): on a loaded machine they show what the wall time cannot.

The server cannot make eight streams at the highest rate in real time: it sends what it can and
skips the rest, so the polled rate measures the pipeline, server included. With fewer streams the
simulated instrument is the limit instead: each stream makes at most the device's maximum
demodulator rate (14.06 M samples/s), so 1, 2 and 4 streams cannot be polled faster than 14, 28 and
56 M samples/s however fast the client is. Each case prints what the instrument makes, the share
of it polled, and whether the instrument's rate caps the case (polled at least 90 % of what it
makes): the ratio to the loopback limit of such a case measures the instrument, not the client,
whose processor time a sample is then the figure to read.
"""

import multiprocessing
import os
import pathlib
import resource
import socket
import sys
import threading
import time
import typing

import tolva.core

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
from qxsim_process import QxsimProcess  # noqa: E402
from goals import goal  # noqa: E402

DEMODS = 8


class Road(typing.NamedTuple):
    """Where a case's samples come from and what they cost on the wire: per sample, and per chunk or record."""
    label: str
    front: str  # the attribute of QxsimProcess that holds the port
    device: str
    sample_bytes: int
    record_overhead: int


# A lock-in on a Cap'n Proto kernel of its own, and one on the binary message kernel the orchestrator names for
# it by default.
CAPNP_DEVICE = "dev1234"
BINARY_DEVICE = "dev2345"
QXSIM_ARGUMENTS = ("--device", f"{CAPNP_DEVICE}:VTRLI:capnp", "--device", f"{BINARY_DEVICE}:VTRLI")
BINMSG = Road("binmsg", "binmsg", BINARY_DEVICE, 64, 0)
CAPNP_KERNEL = Road("orchestrator capnp", "orchestrator", CAPNP_DEVICE, 16, 56 + 64)
BINARY_KERNEL = Road("orchestrator binmsg", "orchestrator", BINARY_DEVICE, 64, 0)
POLLS = 5
# Width of a case's label in the lines printed.
LABEL = 23
WARM_UP_POLLS = 40
CHUNK = 64 * 1024
# Bytes each loopback transfer moves before it is timed.
LOOPBACK_WARM_UP = 4 * 1024 * 1024
# Samples per second and path: the instrument's maximum unless TOLVA_BENCH_RATE asks for less.
RATE = float(os.environ.get("TOLVA_BENCH_RATE", "inf"))
# A case polled at this share of what the simulated instrument makes is capped by the instrument.
CAPPED_SHARE = 0.9
# Streams of the orchestrator front's scaling cases.
STREAM_COUNTS = [int(n) for n in os.environ.get("TOLVA_BENCH_STREAMS", "1,2,4,8").split(",") if n.strip()]


def count_samples(value):
    """Samples and chunks in a polled demodulator node: sample dicts (one per chunk) or, from a
    kernel that streams demodulator records, one dict per record with the pairs under "vector"."""
    chunks = value if isinstance(value, list) else [value] if value else []
    samples = sum(chunk["vector"]["x"].size if "vector" in chunk else chunk["timestamp"].size for chunk in chunks)
    return samples, len(chunks)


def thread_times():
    """Processor seconds and minor page faults of the calling thread (Linux), or None."""
    try:
        with open(f"/proc/self/task/{threading.get_native_id()}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), int(fields[7])


def warm_up(daq, paths):
    """Polls until the rate of three polls in a row (samples over the time since the poll before)
    stays within a twentieth of the best rate before them, at most WARM_UP_POLLS times; returns how
    many it took and the last poll's result. The client's buffers, the memory kept for the next
    poll's samples and arrays, the connections and the server's stream settle with the size of a
    poll, which grows over the first polls of a stream at full rate, by a few percent a poll for
    a dozen polls and more, and not always from one poll to the next: a bound on the growth of
    two polls (a tenth) ends the warm-up inside such a slow climb, so that the polls measured are
    a part of it. As in the polls measured, a poll's arrays live until the next poll has
    returned."""
    best = 0.0
    calm = 0
    previous = time.perf_counter()
    for polls in range(1, WARM_UP_POLLS + 1):
        data = daq.poll(1.0, 500, flat=True)
        now = time.perf_counter()
        rate = sum(count_samples(data.get(path))[0] for path in paths) / (now - previous)
        previous = now
        calm = calm + 1 if best and rate <= best * 1.05 else 0
        best = max(best, rate)
        if calm == 3:
            break
    return polls, data


def measure_poll(host, port, device, streams):
    """Polls the device's first `streams` demodulators, the others disabled."""
    paths = [f"/{device}/demods/{d}/sample" for d in range(streams)]
    daq = tolva.core.qxDAQServer(host, port, 6)
    rate = min(RATE, daq.getDouble(f"/{device}/system/properties/maxdemodrate"))
    daq.set([(f"/{device}/demods/{d}/rate", rate) for d in range(DEMODS)])
    daq.set([(f"/{device}/demods/{d}/enable", int(d < streams)) for d in range(DEMODS)])
    daq.subscribe(paths)
    warm_up_polls, data = warm_up(daq, paths)
    samples = chunks = 0
    cpu = resource.getrusage(resource.RUSAGE_SELF)
    polling = thread_times()
    started = time.perf_counter()
    for _ in range(POLLS):
        data = daq.poll(1.0, 500, flat=True)
        for path in paths:
            n, c = count_samples(data.get(path))
            samples += n
            chunks += c
    elapsed = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_SELF)
    polled = thread_times()
    client_cpu = after.ru_utime + after.ru_stime - cpu.ru_utime - cpu.ru_stime
    thread = (polled[0] - polling[0], polled[1] - polling[1]) if polling and polled else None
    del data
    daq.unsubscribe("*")
    daq.disconnect()
    return samples, chunks, elapsed, client_cpu, thread, warm_up_polls, rate * streams


def sender(port, total):
    block = bytes(CHUNK)
    with socket.create_connection(("127.0.0.1", port)) as connection:
        left = total
        while left > 0:
            n = min(left, CHUNK)
            connection.sendall(block[:n])
            left -= n


def transfer(total):
    """One sender process and connection: `total` bytes received after an untimed first
    LOOPBACK_WARM_UP, and the seconds they took."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        process = multiprocessing.Process(target=sender, args=(port, LOOPBACK_WARM_UP + total))
        process.start()
        connection, _ = listener.accept()
        buffer = bytearray(CHUNK * 4)
        view = memoryview(buffer)
        received = 0
        with connection:
            while received < LOOPBACK_WARM_UP:
                n = connection.recv_into(view[:LOOPBACK_WARM_UP - received])
                if n == 0:
                    break
                received += n
            received = 0
            started = time.perf_counter()
            while received < total:
                n = connection.recv_into(view)
                if n == 0:
                    break
                received += n
            elapsed = time.perf_counter() - started
        process.join()
    return received, elapsed


def measure_loopback(total):
    """POLLS transfers of a poll's share of `total` bytes: the bytes received, the seconds of all
    of them, and the slowest and fastest transfer's rate in bytes a second."""
    each = max(total // POLLS, CHUNK)
    transfers = [transfer(each) for _ in range(POLLS)]
    rates = [received / elapsed for received, elapsed in transfers]
    return sum(r for r, _ in transfers), sum(e for _, e in transfers), min(rates), max(rates)


def report(road, streams, measured):
    """Prints one case; returns the client's processor seconds per sample (None without samples) and the
    polled rate's share of the loopback limit."""
    samples, chunks, elapsed, client_cpu, thread, warm_up_polls, produced = measured
    label = f"{road.label} x{streams}"
    rate = samples / elapsed
    wire = samples * road.sample_bytes + chunks * road.record_overhead
    received, wire_time, slowest, fastest = measure_loopback(max(wire, CHUNK))
    per_sample = wire / samples if samples else road.sample_bytes
    loopback = received / per_sample / wire_time
    print(f"{label:>{LABEL}}: {rate / 1e6:8.2f} M samples/s polled ({per_sample:.1f} wire bytes a sample); "
          f"loopback limit {loopback / 1e6:8.2f} M samples/s ({received / wire_time / 1e9:.2f} GB/s, "
          f"{slowest / 1e9:.2f}-{fastest / 1e9:.2f} GB/s in {POLLS} transfers); "
          f"ratio {rate / loopback * 100:5.1f} %; load average {os.getloadavg()[0]:.1f}; "
          f"after {warm_up_polls} warm-up polls", flush=True)
    # What the simulated instrument makes: a case that polls (nearly) all of it is capped by the
    # instrument, and its ratio to the loopback limit says nothing of the client.
    share = rate / produced if produced > 0 else 0.0
    limit = ("capped by the simulated instrument's rate, not by the client" if share >= CAPPED_SHARE
             else "below the instrument's rate: the pipeline, server included, is the limit")
    print(f"{'':>{LABEL}}  simulated instrument makes {produced / 1e6:.2f} M samples/s ({streams} x "
          f"{produced / streams / 1e6:.2f} M); polled {share * 100:5.1f} % of it: {limit}", flush=True)
    if not samples:
        return None, 0.0
    # The client's processor time, which the machine's load does not stretch as it does the wall
    # time: the rate one processor of the client would reach, and what a sample costs.
    print(f"{'':>{LABEL}}  client processor {client_cpu:.2f} s for {samples / 1e6:.2f} M samples: "
          f"{samples / client_cpu / 1e6:.2f} M samples per processor second, "
          f"{client_cpu / samples * 1e9:.1f} ns a sample", flush=True)
    # The polling thread alone: the session's polls and the arrays, without the threads that
    # receive. Page faults show memory made afresh for the samples.
    if thread and thread[0] > 0:
        print(f"{'':>{LABEL}}  polling thread {thread[0]:.2f} s: {samples / thread[0] / 1e6:.2f} M samples per "
              f"processor second, {thread[0] / samples * 1e9:.1f} ns a sample; "
              f"{thread[1] / samples * 1e6:.0f} page faults per million samples", flush=True)
    return client_cpu / samples, rate / loopback


def main():
    build = pathlib.Path(os.environ.get("TOLVA_BUILD_DIR", "build/release"))
    pace = "full rate" if RATE == float("inf") else f"{RATE:g} samples/s each"
    print(f"{POLLS} polls of 1 s over up to {DEMODS} demodulator paths at {pace} (warm memory); "
          f"load average {os.getloadavg()[0]:.1f}; roads: binmsg (the binary message front, {BINARY_DEVICE}), "
          f"orchestrator capnp ({CAPNP_DEVICE} on its Cap'n Proto kernel), orchestrator binmsg ({BINARY_DEVICE} on "
          f"its binary message kernel)")
    cases = ([(BINMSG, DEMODS)] + [(CAPNP_KERNEL, n) for n in STREAM_COUNTS] +
             [(BINARY_KERNEL, n) for n in STREAM_COUNTS])
    cost = {}
    share_of_loopback = {}
    with QxsimProcess(build / "sim" / "qxsim", *QXSIM_ARGUMENTS) as server:
        for road, streams in cases:
            try:
                measured = measure_poll(server.host, getattr(server, road.front), road.device, streams)
            except tolva.core.errors.CoreError as error:
                print(f"{road.label + ' x' + str(streams):>{LABEL}}: not measured: {error}", flush=True)
                continue
            cost[(road, streams)], share_of_loopback[(road, streams)] = report(road, streams, measured)
    # Flat scaling: a sample costs the client as much with 8 streams as with 4.
    for road in (CAPNP_KERNEL, BINARY_KERNEL):
        four, eight = cost.get((road, 4)), cost.get((road, 8))
        if four and eight:
            print(f"{road.label}: client processor time a sample with 8 streams / with 4: {eight / four:.2f}",
                  flush=True)
    if (CAPNP_KERNEL, 8) in share_of_loopback:
        goal("Python poll, orchestrator Cap'n Proto kernel x8: polled / loopback limit",
             share_of_loopback[(CAPNP_KERNEL, 8)], ">=", 0.45, "the loopback limit of the same wire bytes, same run")


if __name__ == "__main__":
    main()
