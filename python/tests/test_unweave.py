# SPDX-License-Identifier: MIT
# velum.unweave and velum.Unweave against numpy models of the readouts.
import sys
import tracemalloc
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

import velum
from readouts import reorder

# (algorithm, channels, shapes): the smallest sizes each readout takes, and some beyond.
CASES = [
    ("none", 0, [(1, 1), (3, 7)]),
    ("parallel", 0, [(2, 1), (6, 10), (4, 7)]),
    ("serial", 0, [(1, 2), (5, 10), (3, 34)]),
    ("ccd-quad", 0, [(2, 2), (6, 10), (10, 38)]),
    ("ir-quad", 0, [(2, 2), (6, 10), (10, 38)]),
    ("cds-ir-quad", 0, [(4, 2), (8, 10), (12, 38)]),
    ("hawaii-rg", 1, [(3, 8)]),
    ("hawaii-rg", 2, [(3, 10)]),
    ("hawaii-rg", 4, [(6, 16), (3, 40)]),
    ("hawaii-rg", 32, [(2, 64), (3, 320)]),
    ("sta1600", 0, [(2, 16), (6, 32), (10, 208)]),
]


def numbered(shape):
    """Every sample different, so that any misplaced one shows."""
    return (np.arange(shape[0] * shape[1]) % 65536).astype(np.uint16).reshape(shape)


@pytest.mark.parametrize("algorithm,channels,shapes", CASES)
def test_every_algorithm_matches_its_model(algorithm, channels, shapes):
    for shape in shapes:
        raw = numbered(shape)
        expected = reorder(raw, algorithm, channels)
        by_name = raw.copy()
        velum.unweave(by_name, algorithm, channels=channels)
        np.testing.assert_array_equal(by_name, expected, err_msg=f"{algorithm} {shape}")
        by_id = raw.copy()
        velum.unweave(by_id, velum.ALGORITHMS[algorithm], channels)
        np.testing.assert_array_equal(by_id, expected, err_msg=f"{algorithm} {shape} by id")


def test_a_large_frame_matches_its_model():
    # Large enough for the vector loops and the huge-page path of the library.
    raw = np.random.default_rng(7).integers(0, 65536, (1024, 2048), dtype=np.uint16)
    for algorithm, channels in [("ccd-quad", 0), ("hawaii-rg", 64), ("sta1600", 0)]:
        frame = raw.copy()
        velum.unweave(frame, algorithm, channels=channels)
        np.testing.assert_array_equal(frame, reorder(raw, algorithm, channels))


def test_reorders_in_place_without_a_copy():
    frame = numbered((2048, 1024))
    expected = reorder(frame, "ccd-quad")
    address = frame.__array_interface__["data"][0]
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        velum.unweave(frame, "ccd-quad")
        unweave_peak = tracemalloc.get_traced_memory()[1] - before
        # The same measure sees a copy of the array, so it can catch one.
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        frame.copy()
        copy_peak = tracemalloc.get_traced_memory()[1] - before
    finally:
        tracemalloc.stop()
    assert frame.__array_interface__["data"][0] == address
    np.testing.assert_array_equal(frame, expected)
    assert copy_peak >= frame.nbytes
    assert unweave_peak < frame.nbytes // 100


def test_a_view_is_reordered_in_its_base():
    base = numbered((8, 10))
    rows = base[2:6]  # C-contiguous rows of a bigger array
    expected = base.copy()
    expected[2:6] = reorder(base[2:6], "ir-quad")
    velum.unweave(rows, "ir-quad")
    np.testing.assert_array_equal(base, expected)


# The byte order that is not this machine's.
SWAPPED = "big" if sys.byteorder == "little" else "little"

WRONG_ARRAYS = [
    (lambda: numbered((4, 4)).astype(np.int16), TypeError, "dtype uint16, not int16$"),
    (lambda: numbered((4, 4)).astype(np.uint32), TypeError, "dtype uint16, not uint32$"),
    # The other byte order is named, and the copy that works with it.
    (lambda: numbered((4, 4)).astype(np.dtype(np.int16).newbyteorder()), TypeError,
     f"dtype uint16, not {SWAPPED}-endian int16$"),
    (lambda: numbered((4, 4)).astype(np.dtype(np.uint16).newbyteorder()), TypeError,
     rf"in place in this machine's byte order \({sys.byteorder}-endian\); the array is "
     rf"{SWAPPED}-endian uint16: reorder a.astype\(numpy.uint16\)"),
    (lambda: numbered((4, 4)).tolist(), TypeError, "numpy.ndarray"),
    (lambda: numbered((4, 4)).ravel(), ValueError, "2-D"),
    (lambda: numbered((4, 4)).reshape(2, 2, 4), ValueError, "2-D"),
    (lambda: numbered((4, 8))[:, ::2], ValueError, "C-contiguous"),
    (lambda: np.asfortranarray(numbered((4, 6))), ValueError, "C-contiguous"),
    (lambda: numbered((6, 4)).T, ValueError, "C-contiguous"),
]


@pytest.mark.parametrize("make,error,text", WRONG_ARRAYS)
def test_refuses_arrays_it_cannot_reorder_in_place(make, error, text):
    array = make()
    before = np.array(array, copy=True)
    with pytest.raises(error, match=text):
        velum.unweave(array, "parallel")
    np.testing.assert_array_equal(np.asarray(array), before)


def test_refuses_a_read_only_array_before_a_pixel_moves():
    frame = numbered((4, 4))
    frame.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        velum.unweave(frame, "parallel")
    np.testing.assert_array_equal(frame, numbered((4, 4)))


@pytest.mark.parametrize("algorithm,channels,error,text", [
    ("ccd quad", 0, ValueError, "unknown algorithm 'ccd quad'; the built-in ones are none, "),
    (True, 0, TypeError, "algorithm must be an int"),
    (1.0, 0, TypeError, "algorithm must be an int"),
    ("hawaii-rg", 4.0, TypeError, "channels must be an int"),
    (2**40, 0, ValueError, "algorithm out of range"),
])
def test_refuses_bad_algorithms_and_arguments(algorithm, channels, error, text):
    frame = numbered((4, 4))
    with pytest.raises(error, match=text):
        velum.unweave(frame, algorithm, channels=channels)
    np.testing.assert_array_equal(frame, numbered((4, 4)))


@pytest.mark.parametrize("algorithm,shape,channels,text", [
    ("parallel", (3, 4), 0, "( CUnweave::Parallel() ): "),
    ("sta1600", (2, 24), 0, "( CUnweave::STA1600() ): "),
    ("hawaii-rg", (2, 8), 0, "( CUnweave::HawaiiRG() ): The number of readout channels must "
                             "be supplied for DEINTERLACE_HAWAII_RG."),
    (99, (2, 2), 0, "( CUnweave::RunAlg() ): "),
])
def test_library_failures_carry_the_library_text(algorithm, shape, channels, text):
    frame = numbered(shape)
    with pytest.raises(velum.Error) as caught:
        velum.unweave(frame, algorithm, channels=channels)
    assert str(caught.value).startswith(text)
    assert isinstance(caught.value, RuntimeError)
    np.testing.assert_array_equal(frame, numbered(shape))


# The test plug-in's algorithms, as numpy models.
PLUGIN_MODELS = {
    "Invert": lambda a, arg: 0xFFFF - a,
    "Reverse": lambda a, arg: a.ravel()[::-1].reshape(a.shape),
    "Add arg": lambda a, arg: (a + arg).astype(np.uint16),
}


def test_plugin_algorithms_are_listed_and_run(plugin_dir):
    unweave = velum.Unweave(plugin_dir)
    assert unweave.algorithms == {"Invert": 8, "Reverse": 9, "Add arg": 10}
    raw = numbered((6, 8))
    for name, model in PLUGIN_MODELS.items():
        for algorithm in (name, unweave.algorithms[name]):
            frame = raw.copy()
            unweave.run(frame, algorithm, arg=5)
            np.testing.assert_array_equal(frame, model(raw, 5), err_msg=str(algorithm))
    # The built-ins run through the same object.
    frame = raw.copy()
    unweave.run(frame, "hawaii-rg", arg=4)
    np.testing.assert_array_equal(frame, reorder(raw, "hawaii-rg", 4))


def test_plugin_failures_and_missing_plugins(plugin_dir, tmp_path):
    unweave = velum.Unweave()
    assert unweave.algorithms == {}
    with pytest.raises(ValueError, match="unknown algorithm 'Invert'"):
        unweave.run(numbered((2, 2)), "Invert")
    assert unweave.find(plugin_dir)
    frame = numbered((2, 2))
    with pytest.raises(velum.Error, match=r"^\( CUnweave::RunAlg\(\) \): Invalid deinterlace "
                                          r"algorithm \(11\)!$"):
        unweave.run(frame, velum.CUSTOM + 3)
    np.testing.assert_array_equal(frame, numbered((2, 2)))

    # A folder whose only library lacks the plug-in marker.
    no_plugin = Path(plugin_dir).parent / "nomarker"
    assert not velum.Unweave().find(no_plugin)
    with pytest.raises(FileNotFoundError, match="no plug-in library in .*nomarker"):
        velum.Unweave(no_plugin)
    # No library at all is the library's failure, with its text.
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(velum.Error, match=r"^\( CUnweave::GetDirList\(\) \): "):
        velum.Unweave(empty)


def test_threads_share_one_unweave(plugin_dir):
    unweave = velum.Unweave(plugin_dir)
    raws = [numbered((64, 128)) + k for k in range(8)]

    def run(k):
        frame = raws[k % 8].copy()
        unweave.run(frame, ["sta1600", "Reverse"][k % 2])
        return k, frame

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(run, range(200)))
    for k, frame in results:
        raw = raws[k % 8]
        expected = reorder(raw, "sta1600") if k % 2 == 0 else PLUGIN_MODELS["Reverse"](raw, 0)
        np.testing.assert_array_equal(frame, expected)
