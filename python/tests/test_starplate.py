# SPDX-License-Identifier: MIT
# velum.StarPlate: files written here are read back by astropy (and fitsverify), files that
# astropy and fitsio write are read through the module.
import errno
import math
import os
import re
import shutil
import subprocess
import sys
import tracemalloc
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import fitsio
import numpy as np
import pytest
from astropy.io import fits

import velum

DTYPES = {16: np.uint16, 32: np.uint32}


def pattern(shape, dtype, seed=0):
    """Random pixels over the whole range of the type, its two ends included."""
    info = np.iinfo(dtype)
    pixels = np.random.default_rng(seed).integers(0, int(info.max) + 1, shape, dtype=dtype)
    pixels.flat[0], pixels.flat[-1] = 0, info.max
    return pixels


def fitsverify(path):
    if shutil.which("fitsverify") is None:
        return
    run = subprocess.run(["fitsverify", "-q", "-e", str(path)], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("bitpix", [16, 32])
def test_image_and_keywords_written_here_read_back_by_astropy(in_tmp, bitpix):
    pixels = pattern((5, 7), DTYPES[bitpix])
    with velum.StarPlate.create("image.fits", 5, 7, bitpix=bitpix) as f:
        assert (f.shape, f.bitpix, f.naxis, f.dtype) == ((5, 7), bitpix, 2, DTYPES[bitpix])
        # A Fortran-ordered array is copied into C order on the way.
        f.write(np.asfortranarray(pixels))
        f.write_keyword("EXPTIME", 1.25, "seconds")
        f.write_keyword("OBJECT", "M 31")
        f.write_keyword("SHUTTER", True)
        f.write_keyword("GAIN", np.int64(-3))
        f.update_keyword("GAIN", 4, "e-/ADU")
        f.write_comment("made by a test")
        f.write_history("reordered: ccd-quad")
        f.write_date()
    fitsverify(in_tmp / "image.fits")
    with fits.open("image.fits") as hdul:
        data = hdul[0].data
        header = hdul[0].header
        assert data.dtype == DTYPES[bitpix]
        np.testing.assert_array_equal(data, pixels)
        assert header["EXPTIME"] == 1.25 and header.comments["EXPTIME"] == "seconds"
        assert header["OBJECT"] == "M 31"
        assert header["SHUTTER"] is True
        assert header["GAIN"] == 4 and header.comments["GAIN"] == "e-/ADU"
        assert list(header["COMMENT"])[-1] == "made by a test"
        assert list(header["HISTORY"]) == ["reordered: ccd-quad"]
        assert "DATE" in header


def test_integer_keywords_of_64_bits_read_back_by_astropy(in_tmp):
    values = [2**63 - 1, -2**63, 2**31, -2**31 - 1, 2**32, np.int64(-2**40), np.uint64(2**63 - 1),
              2**31 - 1, -2**31, 0]
    with velum.StarPlate.create("serials.fits", 2, 3) as f:
        for i, value in enumerate(values):
            f.write_keyword(f"SER{i}", -1, "placeholder")
            f.update_keyword(f"SER{i}", value, "serial")
        assert [f.keyword(f"SER{i}") for i in range(len(values))] == [int(v) for v in values]
    fitsverify(in_tmp / "serials.fits")
    with fits.open("serials.fits") as hdul:
        header = hdul[0].header
        for i, value in enumerate(values):
            assert type(header[f"SER{i}"]) is int and header[f"SER{i}"] == int(value)
            assert header.comments[f"SER{i}"] == "serial"
            card = str(header.cards[f"SER{i}"])
            assert card[10:30] == str(int(value)).rjust(20), card


def test_cube_written_frame_by_frame_read_back_by_astropy(in_tmp):
    frames = [pattern((4, 6), np.uint16, seed) for seed in range(4)]
    with velum.StarPlate.create("cube.fits", 4, 6, cube=True) as f:
        for frame in frames[:3]:
            f.write_frame(frame)
        assert f.shape == (3, 4, 6)
        f.rewrite_frame(1, frames[3])
    fitsverify(in_tmp / "cube.fits")
    expected = np.stack([frames[0], frames[3], frames[2]])
    np.testing.assert_array_equal(fits.getdata("cube.fits"), expected)
    # Opened for writing, the cube grows after the frames it holds.
    with velum.StarPlate.open("cube.fits", "rw") as f:
        f.write_frame(frames[1])
    np.testing.assert_array_equal(fits.getdata("cube.fits"),
                                  np.concatenate([expected, frames[1][None]]))


@pytest.mark.parametrize("bitpix", [16, 32])
def test_compressed_cube_read_back_by_astropy_and_fitsio(in_tmp, bitpix):
    dtype = DTYPES[bitpix]
    frames = [pattern((5, 7), dtype, seed) for seed in range(3)]
    with velum.StarPlate.create("rice.fits", 5, 7, bitpix=bitpix, cube=True,
                                compression="rice") as f:
        for frame in frames:
            f.write_frame(frame)
        assert f.shape == (3, 5, 7)
    fitsverify(in_tmp / "rice.fits")
    with warnings.catch_warnings():
        # The reserve of rows that CFITSIO counts twice reads as padding to astropy.
        warnings.simplefilter("ignore")
        with fits.open("rice.fits") as hdus:
            assert isinstance(hdus[1], fits.CompImageHDU)
            np.testing.assert_array_equal(hdus[1].data, np.stack(frames))
    np.testing.assert_array_equal(fitsio.read("rice.fits", ext=1), np.stack(frames))
    with velum.StarPlate.open("rice.fits") as f:
        np.testing.assert_array_equal(f.read_frame(1), frames[1])
    with pytest.raises(ValueError, match="compression"):
        velum.StarPlate.create("x.fits", 5, 7, cube=True, compression="gzip")


def test_frame_times_kept_with_their_frames_read_as_times_by_astropy(in_tmp):
    from astropy.table import Table
    from astropy.time import Time

    frames = [pattern((4, 6), np.uint16, seed) for seed in range(3)]
    starts = [1798678800.123456 + 10.000001 * k for k in range(3)]
    with velum.StarPlate.create("night.fits", 4, 6, cube=True, frame_times=2) as f:
        for frame, start in zip(frames[:2], starts):
            f.write_frame(frame, start=start, exposure=9.5)
        f.write_frame(frames[2])
        times = f.frame_times()
    assert times.dtype == np.float64 and times.shape == (3, 2)
    np.testing.assert_allclose(times[:2, 0], starts[:2], rtol=0, atol=1e-6)
    assert list(times[:2, 1]) == [9.5, 9.5] and np.isnan(times[2]).all()
    fitsverify(in_tmp / "night.fits")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = Table.read("night.fits", hdu="FRAMETIMES", astropy_native=True)
        assert isinstance(table["TIME"], Time)
        first = Time(starts[0], format="unix", scale="utc")
        assert abs((table["TIME"][0] - first).sec) < 2e-6
    np.testing.assert_array_equal(fits.getdata("night.fits", ext=2), np.stack(frames))
    with velum.StarPlate.open("night.fits") as f:
        assert f.shape == (3, 4, 6)
        np.testing.assert_array_equal(f.frame_times(), times)
    with velum.StarPlate.create("plain.fits", 4, 6, cube=True) as f:
        with pytest.raises(velum.Error, match="keeps no frame times"):
            f.write_frame(frames[0], start=starts[0])
        with pytest.raises(velum.Error, match="keeps no frame times"):
            f.frame_times()
    # A reader takes in the times of new frames with them, at refresh.
    with velum.StarPlate.open("night.fits", "rw") as writer, \
            velum.StarPlate.open("night.fits") as reader:
        writer.write_frame(frames[0], start=starts[2], exposure=1.0)
        assert reader.frame_times().shape == (3, 2)
        assert reader.refresh() == 4
        assert list(reader.frame_times()[3]) == [starts[2], 1.0]
    with pytest.raises(TypeError, match="frame_times is a bool or an int"):
        velum.StarPlate.create("bad.fits", 4, 6, cube=True, frame_times="yes")  # type: ignore


def test_rectangles_and_runs_land_where_numpy_puts_them(in_tmp):
    expected = np.zeros((6, 8), np.uint32)
    with velum.StarPlate.create("parts.fits", 6, 8, bitpix=32) as f:
        f.write(expected)
        block = pattern((3, 2), np.uint32, 1)
        f.write_subimage(1, 5, 3, 6, block)
        expected[1:4, 5:7] = block
        run = pattern((10,), np.uint32, 2)
        f.write_pixels(run, 20)
        expected.flat[20:30] = run
        np.testing.assert_array_equal(f.read_subimage(1, 4, 3, 6), expected[1:4, 4:7])
    np.testing.assert_array_equal(fits.getdata("parts.fits"), expected)


WRITERS = {
    "astropy": lambda path, data: fits.writeto(path, data),
    "fitsio": lambda path, data: fitsio.write(str(path), data, clobber=True),
}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("dtype", [np.uint16, np.uint32])
def test_images_of_other_writers_read_here(in_tmp, writer, dtype):
    pixels = pattern((9, 11), dtype)
    WRITERS[writer](in_tmp / "other.fits", pixels)
    with velum.StarPlate.open(in_tmp / "other.fits") as f:
        assert f.shape == (9, 11) and f.dtype == dtype
        image = f.read()
        assert image.dtype == dtype
        np.testing.assert_array_equal(image, pixels)
        np.testing.assert_array_equal(f.read_subimage(2, 3, 7, 10), pixels[2:8, 3:11])


def test_cube_and_keywords_of_astropy_read_here(in_tmp):
    cube = pattern((3, 5, 4), np.uint16)
    header = fits.Header()
    header["EXPTIME"] = (2.5, "seconds")
    header["READOUT"] = "ccd-quad"
    header["NFRAMES"] = 3
    header["DARK"] = False
    header["BLANKVAL"] = "  "
    fits.writeto("cube.fits", cube, header)
    with velum.StarPlate.open("cube.fits") as f:
        assert (f.shape, f.frames, f.rows, f.cols, f.naxis) == ((3, 5, 4), 3, 5, 4, 3)
        for k in range(3):
            np.testing.assert_array_equal(f.read_frame(k), cube[k])
        values = {key: f.keyword(key) for key in ("EXPTIME", "READOUT", "NFRAMES", "DARK")}
        assert values == {"EXPTIME": 2.5, "READOUT": "ccd-quad", "NFRAMES": 3, "DARK": False}
        assert [type(v) for v in values.values()] == [float, str, int, bool]
        assert f.keyword("BLANKVAL") == ""
        with pytest.raises(KeyError, match="NOSUCHKEY"):
            f.keyword("NOSUCHKEY")
        for pattern_name in ("EXP*", "READOU?", "NFRAME#"):
            with pytest.raises(ValueError, match="no keyword name holds"):
                f.keyword(pattern_name)
        records = f.header()
        assert records[0].startswith("SIMPLE  =")
        assert any(r.startswith("READOUT = 'ccd-quad'") for r in records)
        assert records == [c.image.rstrip() for c in fits.getheader("cube.fits").cards]


@pytest.mark.parametrize("sync", [True, False])
def test_a_read_write_open_that_writes_nothing_leaves_every_byte(in_tmp, sync):
    with velum.StarPlate.create("other.fits", 6, 5, checksums=True) as f:
        f.write(pattern((6, 5), np.uint16))
    # Another program changes a pixel and its DATASUM, not CHECKSUM, and puts END after the
    # blank records, where CFITSIO's close would move it up.
    with fits.open("other.fits", mode="update", checksum=False) as hdus:
        hdus[0].data[0, 0] += 1
        hdus[0].add_datasum()
    before = Path("other.fits").read_bytes()
    f = velum.StarPlate.open("other.fits", "rw")
    assert f.checksums
    f.close(sync=sync)
    assert Path("other.fits").read_bytes() == before


def test_keywords_of_other_writers_read_as_astropy_reads_them(in_tmp):
    # Records exactly as written: an integer beyond 64 bits, a lower-case exponent, a value
    # below a double's range, a keyword twice, a record without "= " in columns 9 and 10.
    cards = ["SIMPLE  =                    T", "BITPIX  =                   16",
             "NAXIS   =                    2", "NAXIS1  =                    2",
             "NAXIS2  =                    2",
             "BIGINT  = 123456789012345678901234567890123456789012345678 / 48 digits",
             "LOWD    = 1.5d3", "TINY    = 1E-400", "DUP     = 1 / first",
             "DUP     = 2 / second", "NOBLANK ='x'", "END"]
    with open("keys.fits", "wb") as out:
        out.write("".join(c.ljust(80) for c in cards).ljust(2880).encode("ascii"))
        out.write(bytes(2880))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # astropy's words on NOBLANK
        header = fits.getheader("keys.fits")
        expected = {key: header[key] for key in ("BIGINT", "LOWD", "TINY", "DUP")}
    with velum.StarPlate.open("keys.fits") as f:
        for _ in range(2):
            for key, value in expected.items():
                assert f.keyword(key) == value and type(f.keyword(key)) is type(value), key
            assert f.keyword("NOBLANK") is None


def test_arrays_read_are_copies_no_later_call_changes(in_tmp):
    cube = pattern((2, 4, 4), np.uint16)
    fits.writeto("cube.fits", cube)
    with velum.StarPlate.open("cube.fits") as f:
        first = f.read_frame(0)
        second = f.read_frame(1)
        third = f.read_frame(0)
    assert not np.shares_memory(first, second) and not np.shares_memory(first, third)
    np.testing.assert_array_equal(first, cube[0])
    np.testing.assert_array_equal(second, cube[1])
    first[:] = 0  # the user's array, writeable and the user's alone
    np.testing.assert_array_equal(third, cube[0])


def test_refuses_arrays_that_do_not_fit_the_file(in_tmp):
    with velum.StarPlate.create("image.fits", 4, 6) as f:
        for pixels, error, text in [
            (np.zeros((4, 6), np.uint32), TypeError, "write: the file holds uint16 pixels, "
                                                     "not uint32"),
            (np.zeros((4, 6), np.int16), TypeError, "not int16"),
            (np.zeros((6, 4), np.uint16), ValueError, r"needs shape \(4, 6\), not \(6, 4\)"),
            (np.zeros(24, np.uint16), ValueError, r"not \(24,\)"),
            ([[0] * 6] * 4, TypeError, "needs a numpy.ndarray, not list"),
        ]:
            with pytest.raises(error, match=text):
                f.write(pixels)
        with pytest.raises(ValueError, match=r"write_subimage needs shape \(2, 2\)"):
            f.write_subimage(0, 0, 1, 1, np.zeros((2, 3), np.uint16))
        with pytest.raises(TypeError, match="keyword value is bool, int, float or str"):
            f.write_keyword("X", None)
        for big in [2**63, -2**63 - 1, np.uint64(2**64 - 1), 10**40]:
            with pytest.raises(ValueError, match=f"keywords hold 64 bits; {big} does not fit"):
                f.write_keyword("X", big)
    with pytest.raises(ValueError, match="mode must be 'r' or 'rw'"):
        velum.StarPlate.open("image.fits", "w")


@pytest.mark.parametrize("call,text", [
    (lambda f: f.rewrite_frame(1, np.zeros((3, 4), np.uint16)), r"^\( CStarPlate::ReWrite3D"),
    (lambda f: f.read(), r"^\( CStarPlate::Read\(\) \): Invalid NAXIS value."),
    (lambda f: f.read_subimage(0, 0, 1, 1), r"^\( CStarPlate::ReadSubImage\(\) \): "),
    (lambda f: f.read_subimage(0, 0, 2**31 - 1, 2**31 - 1), r"^\( CStarPlate::ReadSubImage"),
    (lambda f: f.write_frame(np.zeros((3, 4), np.uint16)), r"^\( CStarPlate::Write3D\(\) \): "),
    (lambda f: f.write_keyword("A*", 1), r"^\( CStarPlate::WriteKeyword\(\) \): "),
])
def test_library_failures_carry_the_library_text(in_tmp, call, text):
    fits.writeto("cube.fits", np.zeros((2, 3, 4), np.uint16))
    with velum.StarPlate.open("cube.fits") as f:
        with pytest.raises(velum.Error, match=text):
            call(f)


def test_opening_a_missing_file_fails_with_the_library_text(in_tmp):
    with pytest.raises(velum.Error, match=r"^\( CStarPlate::"):
        velum.StarPlate.open(in_tmp / "missing.fits")
    assert not (in_tmp / "missing.fits").exists()


def test_a_closed_file_refuses_every_call(in_tmp):
    f = velum.StarPlate.create("image.fits", 2, 2)
    with f:
        pass
    assert f.closed
    f.close()  # a second close does nothing
    for call in (lambda: f.read(), lambda: f.rows, lambda: f.header(),
                 lambda: f.write(np.zeros((2, 2), np.uint16)), lambda: f.keyword("SIMPLE")):
        with pytest.raises(ValueError, match="closed StarPlate"):
            call()


def test_sync_and_a_failed_close_are_reported(in_tmp):
    with velum.StarPlate.create("kept.fits", 2, 3) as f:
        f.write(np.arange(6, dtype=np.uint16).reshape(2, 3))
        f.sync()
    np.testing.assert_array_equal(fits.getdata("kept.fits"), np.arange(6).reshape(2, 3))

    # A file whose folder was removed cannot be put on stable storage: the close says so,
    # and the file is closed all the same.
    night = in_tmp / "night"
    files = []
    for name in ("with.fits", "close.fits", "unsynced.fits"):
        night.mkdir()
        files.append(velum.StarPlate.create(night / name, 2, 3))
        files[-1].write(np.zeros((2, 3), np.uint16))
        shutil.rmtree(night)
    failure = (r"^\( CStarPlate::Sync\(\) \): Failed to put the file on stable storage: "
               r"No such file or directory$")
    # The system's words name its errno; which name failed, the file's or its folder's, the
    # text does not say.
    with pytest.raises(FileNotFoundError, match=failure) as caught:
        with files[0]:
            pass
    assert isinstance(caught.value, velum.Error)
    assert (caught.value.errno, caught.value.filename) == (errno.ENOENT, None)
    with pytest.raises(velum.FileSystemError, match=failure):
        files[1].close()
    files[2].close(sync=False)  # nothing asked, nothing told
    assert all(f.closed for f in files)

    # A file opened read-only has nothing to put anywhere.
    night.mkdir()
    fits.writeto(night / "read.fits", np.zeros((2, 3), np.uint16))
    f = velum.StarPlate.open(night / "read.fits")
    shutil.rmtree(night)
    f.close()


AUTO_SYNC_REFUSED = (r"^\( CStarPlate::SetAutoSync\(\) \): Invalid dFrames or dSeconds, should be 0 "
                     r"or more$")


# A folder removed under a new cube: each sync that write_frame makes for itself fails on it,
# so the first frame that fails shows when the setting syncs.
@pytest.mark.parametrize("frames,seconds,first_failing", [
    (1, 0, 0), (2, 0, 1), (0, 1e-9, 0), (0, 0, None), (1000, 3600, None)])
def test_auto_sync_syncs_as_it_is_set(in_tmp, frames, seconds, first_failing):
    night = in_tmp / "night"
    night.mkdir()
    f = velum.StarPlate.create(night / "cube.fits", 2, 3, cube=True)
    f.set_auto_sync(frames, seconds)
    shutil.rmtree(night)
    failing = None
    for k in range(3):
        try:
            f.write_frame(np.full((2, 3), k, np.uint16))
        except FileNotFoundError as e:
            failing = k if failing is None else failing
            assert str(e) == ("( CStarPlate::Write3D() ): Failed to put the file on stable "
                              "storage: No such file or directory")
    assert failing == first_failing
    f.close(sync=False)


LIVE_WRITER = """
import sys
import numpy as np
import velum
with velum.StarPlate("live.fits", "rw") as f:
    for line in sys.stdin:
        if line.startswith("grow"):
            f.reserve_keywords(400)
            f.write_keyword("GROWN", 1)
        else:
            f.write_frame(np.arange(42, dtype=np.uint16).reshape(6, 7) + 100 * int(line))
        print("done", flush=True)
"""


def test_refresh_takes_in_the_frames_of_a_writer_and_the_file_its_header_grew_into(in_tmp):
    def frame(k):
        return np.arange(42, dtype=np.uint16).reshape(6, 7) + 100 * k

    with velum.StarPlate.create("live.fits", 6, 7, cube=True) as f:
        f.write_frame(frame(0))
    # The writer is another process: the reader then holds the file that a growth renames away.
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(Path(velum.__file__).resolve().parent), env.get("PYTHONPATH", "")])
    writer = subprocess.Popen([sys.executable, "-c", LIVE_WRITER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)

    def ask(command):
        writer.stdin.write(command + "\n")
        writer.stdin.flush()
        assert writer.stdout.readline() == "done\n"

    try:
        with velum.StarPlate("live.fits") as reader:
            assert reader.refresh() == 1
            ask("1")
            assert len(reader) == 1
            assert reader.refresh() == 2 == len(reader)
            inode = (in_tmp / "live.fits").stat().st_ino
            ask("grow")
            assert (in_tmp / "live.fits").stat().st_ino != inode
            ask("2")
            assert reader.refresh() == 3
            assert reader.keyword("GROWN") == 1
            np.testing.assert_array_equal(np.stack([reader.read_frame(k) for k in range(3)]),
                                          np.stack([frame(k) for k in range(3)]))
            with pytest.raises(velum.Error, match="cannot write to readonly file"):
                reader.reserve_keywords(10)
    finally:
        writer.stdin.close()
        assert writer.wait(timeout=60) == 0
    with velum.StarPlate("live.fits", "rw") as f:
        assert f.refresh() == 3
        with pytest.raises(velum.Error, match=re.escape(
                "( CStarPlate::ReserveKeywords() ): Invalid dCount, should be 0 or more")):
            f.reserve_keywords(-1)
    fitsverify(in_tmp / "live.fits")
    assert fits.getheader("live.fits")["GROWN"] == 1


def test_auto_sync_refuses_what_the_library_refuses(in_tmp):
    cube = pattern((4, 3, 5), np.uint16)
    with velum.StarPlate.create("cube.fits", 3, 5, cube=True) as f:
        for frames, seconds in ((-1, 0), (0, -0.5), (0, math.nan), (0, math.inf)):
            with pytest.raises(velum.Error, match=AUTO_SYNC_REFUSED):
                f.set_auto_sync(frames, seconds)
        f.set_auto_sync(seconds=0.5)
        f.set_auto_sync(frames=2)
        for frame in cube:
            f.write_frame(frame)
    fitsverify(in_tmp / "cube.fits")
    np.testing.assert_array_equal(fits.getdata("cube.fits"), cube)
    with pytest.raises(ValueError, match="closed StarPlate"):
        f.set_auto_sync(1, 0)


def test_keyword_reads_the_kind_asked(in_tmp):
    header = fits.Header([("EXPTIME", 2), ("GAIN", 1.5), ("OBJECT", "M 31"), ("SHUTTER", True),
                          ("BLANKED", None)])
    fits.writeto("image.fits", np.zeros((2, 2), np.uint16), header)
    with velum.StarPlate.open("image.fits") as f:
        for key, kind, value in (("EXPTIME", int, 2), ("EXPTIME", float, 2.0),
                                 ("GAIN", float, 1.5), ("OBJECT", str, "M 31"),
                                 ("SHUTTER", bool, True), ("EXPTIME", None, 2)):
            got = f.keyword(key, kind)
            assert (got, type(got)) == (value, type(value)), (key, kind)
        # Nothing else converts: not a float to int, nor a logical to a number.
        for key, kind in (("GAIN", int), ("SHUTTER", int), ("SHUTTER", float), ("EXPTIME", bool),
                          ("EXPTIME", str), ("OBJECT", float)):
            with pytest.raises(TypeError, match=f"^keyword {key} holds a "):
                f.keyword(key, kind)
        with pytest.raises(TypeError, match="^keyword BLANKED has an undefined value, not str$"):
            f.keyword("BLANKED", str)
        with pytest.raises(TypeError, match="^kind must be bool, int, float or str, not "):
            f.keyword("EXPTIME", bytes)
        with pytest.raises(KeyError):
            f.keyword("MISSING", int)


def test_threads_share_one_file(in_tmp):
    cube = pattern((8, 64, 64), np.uint16)
    fits.writeto("cube.fits", cube)
    with velum.StarPlate.open("cube.fits") as f, ThreadPoolExecutor(4) as pool:
        frames = list(pool.map(lambda k: (k % 8, f.read_frame(k % 8)), range(200)))
    for k, frame in frames:
        np.testing.assert_array_equal(frame, cube[k])


def test_version_is_the_projects():
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    assert velum.__version__ == re.search(r"project\(velum VERSION ([0-9.]+)", cmake)[1]


def test_the_class_opens_as_open_does(in_tmp):
    cube = pattern((2, 3, 4), np.uint16)
    fits.writeto("cube.fits", cube)
    with velum.StarPlate(in_tmp / "cube.fits") as f:
        assert f.shape == (2, 3, 4)
        np.testing.assert_array_equal(f.read_frame(1), cube[1])
        with pytest.raises(velum.Error, match="cannot write to readonly file"):
            f.write_keyword("OBSERVER", "me")
    with velum.StarPlate("cube.fits", mode="rw") as f:
        f.write_keyword("OBSERVER", "me")
    assert fits.getheader("cube.fits")["OBSERVER"] == "me"
    with pytest.raises(ValueError, match="mode must be 'r' or 'rw'"):
        velum.StarPlate("cube.fits", "a")


def test_a_cube_counts_and_iterates_its_frames_as_python_does(in_tmp):
    cube = pattern((3, 4, 5), np.uint16)
    fits.writeto("cube.fits", cube)
    with velum.StarPlate.open("cube.fits") as f:
        assert len(f) == 3 and f
        frames = list(f)
        assert len(frames) == 3
        for frame, expected in zip(frames, cube):
            np.testing.assert_array_equal(frame, expected)
        assert not np.shares_memory(frames[0], frames[1])
        for k, expected in [(-1, 2), (-3, 0), (np.int64(1), 1), (True, 1)]:
            np.testing.assert_array_equal(f.read_frame(k), cube[expected])
        for k in (3, -4, 2**70):
            with pytest.raises(IndexError, match=f"frame {k} out of range; the cube holds 3 "
                                                 "frames"):
                f.read_frame(k)
        with pytest.raises(TypeError):
            f.read_frame(1.0)
    with velum.StarPlate.open("cube.fits", "rw") as f:
        f.rewrite_frame(-1, cube[0])
        with pytest.raises(IndexError, match="rewrite_frame: frame -4 out of range"):
            f.rewrite_frame(-4, cube[0])
    np.testing.assert_array_equal(fits.getdata("cube.fits"), cube[[0, 1, 0]])


@pytest.mark.parametrize("bitpix", [16, 32])
def test_a_new_cube_holds_one_frame_of_the_offset_before_its_first_write(in_tmp, bitpix):
    offset = 1 << (bitpix - 1)
    with velum.StarPlate.create("new.fits", 3, 4, bitpix, cube=True) as f:
        assert len(f) == 1
        np.testing.assert_array_equal(f.read_frame(0), np.full((3, 4), offset, DTYPES[bitpix]))
        # What other readers see of it before the first frame is written.
        np.testing.assert_array_equal(fits.getdata("new.fits"), np.full((1, 3, 4), offset))
        fitsverify(in_tmp / "new.fits")
        frame = pattern((3, 4), DTYPES[bitpix])
        f.write_frame(frame)
        assert len(f) == 1
        np.testing.assert_array_equal(f.read_frame(0), frame)


def test_a_2d_image_has_no_frames(in_tmp):
    fits.writeto("image.fits", np.zeros((3, 4), np.uint16))
    with velum.StarPlate.open("image.fits") as f:
        assert f  # a file object is true, frames or none
        for call in (len, iter, lambda f: f.read_frame(0), lambda f: f.read_cube(),
                     lambda f: f.rewrite_frame(0, np.zeros((3, 4), np.uint16))):
            with pytest.raises(TypeError, match="holds a 2-D image, which has no frames"):
                call(f)


@pytest.mark.parametrize("bitpix", [16, 32])
def test_read_cube_reads_the_whole_cube_into_one_array(in_tmp, bitpix):
    cube = pattern((6, 64, 48), DTYPES[bitpix])
    with velum.StarPlate.create("cube.fits", 64, 48, bitpix=bitpix, cube=True) as f:
        for frame in cube:
            f.write_frame(frame)
    with velum.StarPlate.open("cube.fits") as f:
        tracemalloc.start()
        try:
            read = f.read_cube()
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    assert read.shape == (6, 64, 48) and read.dtype == DTYPES[bitpix]
    np.testing.assert_array_equal(read, fits.getdata("cube.fits"))
    np.testing.assert_array_equal(read, cube)
    # One array of the cube's size, no list of frames beside it.
    assert read.nbytes <= peak < read.nbytes * 1.5


LONG_STRINGS = [
    "x" * 200,
    "x" * 68,
    "x" * 69,
    "it's a value & more, with 'quotes' " * 6,
    "ends in blanks" + " " * 60 + "and goes on" + " " * 3,
]


@pytest.mark.parametrize("value", LONG_STRINGS, ids=range(len(LONG_STRINGS)))
def test_long_strings_read_back_whole(in_tmp, value):
    with velum.StarPlate.create("image.fits", 2, 2) as f:
        f.write_keyword("LONGSTR", value, "a comment")
        f.write_keyword("AFTER", 1)
        assert f.keyword("LONGSTR") == value.rstrip()
    fitsverify(in_tmp / "image.fits")
    # fitsio: astropy 5.2 misreads a CONTINUE record cut just after a doubled quote.
    header = fitsio.read_header(str(in_tmp / "image.fits"))
    assert header["LONGSTR"].rstrip() == value.rstrip() and header["AFTER"] == 1
    # The same convention written by astropy.
    header = fits.Header()
    header["ASTROSTR"] = (value, "a comment")
    fits.writeto("astropy.fits", np.zeros((2, 2), np.uint16), header)
    with velum.StarPlate.open("astropy.fits") as f:
        assert f.keyword("ASTROSTR") == value.rstrip()


SWAPPED = ">" if sys.byteorder == "little" else "<"


@pytest.mark.parametrize("bitpix", [16, 32])
def test_pixels_of_the_other_byte_order_are_written_as_their_values(in_tmp, bitpix):
    dtype = np.dtype(DTYPES[bitpix]).newbyteorder(SWAPPED)
    image = pattern((4, 6), DTYPES[bitpix])
    swapped = image.astype(dtype)
    kept = swapped.copy()
    with velum.StarPlate.create("image.fits", 4, 6, bitpix=bitpix) as f:
        f.write(np.asfortranarray(swapped))
        f.write_subimage(1, 1, 2, 3, swapped[:2, :3])
        f.write_pixels(swapped[3], 18)
        expected = image.copy()
        expected[1:3, 1:4] = image[:2, :3]
        expected[3] = image[3]
        read = f.read()
        assert read.dtype == DTYPES[bitpix] and read.dtype.isnative
        np.testing.assert_array_equal(read, expected)
    np.testing.assert_array_equal(fits.getdata("image.fits"), expected)
    with velum.StarPlate.create("cube.fits", 4, 6, bitpix=bitpix, cube=True) as f:
        f.write_frame(swapped)
        f.write_frame(swapped[::-1])
        f.rewrite_frame(0, swapped[:, ::-1])
    np.testing.assert_array_equal(fits.getdata("cube.fits"), [image[:, ::-1], image[::-1]])
    assert swapped.dtype == dtype and np.array_equal(swapped, kept)  # the caller's, untouched


def test_a_refusal_names_the_byte_order(in_tmp):
    order = "big" if SWAPPED == ">" else "little"
    with velum.StarPlate.create("image.fits", 2, 2) as f:
        for dtype, name in [(SWAPPED + "i2", f"{order}-endian int16"),
                            (SWAPPED + "u4", f"{order}-endian uint32"),
                            ("=i2", "int16")]:
            with pytest.raises(TypeError, match=f"the file holds uint16 pixels, not {name}$"):
                f.write(np.zeros((2, 2), dtype))


@pytest.mark.parametrize("bitpix", [16, 32])
def test_checksums_kept_true_by_every_write_and_removed_when_off(in_tmp, bitpix):
    frames = [pattern((3, 5), DTYPES[bitpix], seed) for seed in range(3)]
    with velum.StarPlate.create("cube.fits", 3, 5, bitpix=bitpix, cube=True,
                                checksums=True) as f:
        assert f.checksums and f.verify_checksums()
        for frame in frames:
            f.write_frame(frame)
        f.write_keyword("EXPTIME", 2.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with fits.open("cube.fits", checksum=True) as hdul:
            np.testing.assert_array_equal(hdul[0].data, np.stack(frames))
    # Opened for writing, a file that carries them keeps them true without being asked.
    with velum.StarPlate.open("cube.fits", "rw") as f:
        assert f.checksums
        f.write_frame(frames[0])
        assert f.verify_checksums()
        f.checksums = False
        assert not f.checksums and not f.verify_checksums()
    with fits.open("cube.fits") as hdul:
        assert "CHECKSUM" not in hdul[0].header and "DATASUM" not in hdul[0].header
