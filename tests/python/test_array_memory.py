"""The arrays of a poll: large ones filled on several threads and made in memory that the arrays of
earlier polls gave back, yet ordinary arrays owning their data, each sample where it belongs."""

import numpy as np
import pytest

PATH = "/dev1/demods/0/sample"
# More samples than one piece of a threaded fill, and not a multiple of it: every array is above the
# size from which memory is recycled.
RAMP = 1_500_003
FIELDS = ["timestamp", "x", "y", "frequency", "phase", "dio", "trigger", "auxin0", "auxin1"]


def ramp_tree(n=RAMP):
    return [(PATH, {"kind": "demod", "chunks": [{"ramp": n}]})]


def expected(n):
    i = np.arange(n, dtype=np.uint64)
    v = i.astype(np.float64)
    return {
        "timestamp": 7 * i + 1, "x": v + 0.5, "y": -v, "frequency": 0.25 * v, "phase": v * 1e-6,
        "dio": i.astype(np.uint32), "trigger": ~i.astype(np.uint32), "auxin0": 2 * v, "auxin1": -0.5 * v,
    }


def check_ramp(sample, n=RAMP):
    assert [key for key in sample if key not in ("header", "time")] == FIELDS
    for key, values in expected(n).items():
        array = sample[key]
        assert array.dtype == values.dtype and array.shape == (n,), key
        assert array.flags.owndata and array.base is None, key
        np.testing.assert_array_equal(array, values, err_msg=key)


def settle(support):
    """Polls without large arrays until nothing is kept for them (the polls remembered are few)."""
    for _ in range(4):
        support.convert_poll([], True)
    assert support.array_memory()["idle_bytes"] == 0


def idle_after_a_poll(support, n=RAMP):
    """The kept memory once the arrays of one poll of n samples (after polls without) have died."""
    settle(support)
    result = support.convert_poll(ramp_tree(n), True)
    del result
    state = support.array_memory()
    assert state["idle"] == len(FIELDS)
    return state


def test_a_poll_result_holds_every_sample_of_large_chunks(support):
    result = support.convert_poll(ramp_tree(), True)
    check_ramp(result[PATH])
    # Nested results and several chunks of one node go the same way.
    chunked = {"kind": "demod", "chunked": True, "chunks": [{"ramp": 70_000}, {"ramp": RAMP}]}
    nested = support.convert_poll([(PATH, chunked)], False)
    first, second = nested["dev1"]["demods"]["0"]["sample"]
    check_ramp(first, 70_000)
    check_ramp(second)


@pytest.mark.parametrize("first, second", [
    # Above the size from which memory is recycled: arrays of a poll of 1.5 million samples, then as many.
    (RAMP, RAMP),
    # Arrays of 20 to 80 kB: a record of a few thousand samples makes them, a poll thousands of records.
    (5000, 4500),
    (9000, 9500),
    # Arrays of 8-byte values just below the size of mapped blocks: whole pages of them are that size.
    (131_000, 130_000),
])
def test_the_next_poll_takes_the_memory_of_arrays_that_died_and_overwrites_it(support, first, second):
    before = idle_after_a_poll(support, first)
    # About as large, a little smaller or larger: the same blocks serve.
    again = support.convert_poll(ramp_tree(second), True)
    after = support.array_memory()
    # Every array took a block that was idle; none was made afresh.
    assert after["idle"] == 0 and after["held"] == before["held"] + len(FIELDS)
    check_ramp(again[PATH], second)


def test_demodulator_records_hold_their_scaled_pairs_whether_filled_at_once_or_on_other_threads(support):
    # Past a million samples in all, the large records are filled on several threads.
    sizes = [70_000, 3, 200_000, 250_000, 250_000, 250_000, 250_000]
    records = [{"ramp": n, "scaling": 0.5, "timestamp": 1000 + k} for k, n in enumerate(sizes)]
    result = support.convert_poll([(PATH, {"kind": "demodrecords", "chunks": [{"samples": records}]})], True)
    got = result[PATH]
    assert [record["vector"]["x"].size for record in got] == sizes
    for record, n in zip(got, sizes):
        i = np.arange(n, dtype=np.float64)
        np.testing.assert_array_equal(record["vector"]["x"], 0.5 * i)
        np.testing.assert_array_equal(record["vector"]["y"], -i)
        assert record["vector"]["x"].flags.owndata


def test_small_arrays_take_granules_of_idle_large_blocks_before_new_memory(support):
    before = idle_after_a_poll(support)
    # No idle block of their size: the arrays of 800 kB take 2 MiB of the large ones' pages each,
    # those of 400 kB (dio, trigger) new heap blocks, which four of them would fit in 2 MiB.
    small = support.convert_poll(ramp_tree(100_000), True)
    after = support.array_memory()
    assert after["idle_bytes"] == before["idle_bytes"] - (len(FIELDS) - 2) * (2 << 20)
    check_ramp(small[PATH], 100_000)


def test_polls_larger_or_far_smaller_than_the_last_take_the_pages_of_idle_blocks(support):
    settle(support)
    result = support.convert_poll(ramp_tree(), True)
    del result
    larger = support.convert_poll(ramp_tree(2 * RAMP), True)
    # Every idle page moved under the larger arrays; the rest of them is new.
    assert support.array_memory()["idle_bytes"] == 0
    check_ramp(larger[PATH], 2 * RAMP)
    del larger
    idle = support.array_memory()["idle_bytes"]
    smaller = support.convert_poll(ramp_tree(RAMP // 4), True)
    # Pieces of the larger blocks serve; what is left of them stays idle.
    assert 0 < support.array_memory()["idle_bytes"] < idle
    check_ramp(smaller[PATH], RAMP // 4)


def test_kept_memory_follows_what_recent_polls_needed(support):
    settle(support)
    result = support.convert_poll(ramp_tree(), True)
    del result
    kept = support.array_memory()
    assert 0 < kept["idle_bytes"] <= kept["keep_limit"]
    settle(support)
    # Outside any poll, arrays that die give their memory back to the system at once.
    sample = support.convert_poll(ramp_tree(), True)[PATH]
    settle(support)
    held = support.array_memory()["held"]
    del sample
    assert support.array_memory() == {"held": held - len(FIELDS), "idle": 0, "idle_bytes": 0, "keep_limit": 0}


def test_a_recycled_array_resized_in_place_keeps_its_values(support):
    x = support.convert_poll(ramp_tree(), True)[PATH]["x"]
    for size in (RAMP + 10, 3 * RAMP, RAMP // 2):
        x.resize(size, refcheck=False)
        kept = min(size, RAMP)
        np.testing.assert_array_equal(x[:kept], expected(RAMP)["x"][:kept])
