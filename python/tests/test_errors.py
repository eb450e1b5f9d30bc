# SPDX-License-Identifier: MIT
# Failures of the file system under velum.StarPlate: the OSError of the system's errno, with
# the file's name, that is a velum.Error with the library's text as well; and no errno where
# the system gave none.
import errno
import os
import pickle
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits

import velum

OPEN = "( CStarPlate::CStarPlate() ): "


@pytest.fixture
def places(in_tmp):
    """A folder, a file that is not FITS, a FIFO, and a FITS image to copy."""
    (in_tmp / "folder").mkdir()
    (in_tmp / "plain.fits").write_text("not a FITS file")
    os.mkfifo(in_tmp / "fifo")
    fits.writeto(in_tmp / "image.fits", np.zeros((2, 3), np.uint16))
    return in_tmp


def copy_to(name):
    with velum.StarPlate.open("image.fits") as source:
        return velum.StarPlate.create_like(source, name)


@pytest.mark.parametrize("call,name,builtin,code,text", [
    (lambda: velum.StarPlate.open("missing.fits"), "missing.fits", FileNotFoundError,
     errno.ENOENT, "could not open the named file"),
    (lambda: velum.StarPlate(Path("missing.fits"), "rw"), Path("missing.fits"),
     FileNotFoundError, errno.ENOENT, "could not open the named file"),
    # An HDU picked from a missing file: the name is the file's.
    (lambda: velum.StarPlate.open("missing.fits[1]"), "missing.fits", FileNotFoundError,
     errno.ENOENT, "could not open the named file"),
    (lambda: velum.StarPlate.open("plain.fits/x.fits"), "plain.fits/x.fits",
     NotADirectoryError, errno.ENOTDIR, "could not open the named file"),
    # A folder opens for reading and refuses its read; for writing it refuses the open.
    (lambda: velum.StarPlate.open("folder"), "folder", IsADirectoryError, errno.EISDIR,
     "error reading from FITS file"),
    (lambda: velum.StarPlate.open("folder", "rw"), "folder", IsADirectoryError, errno.EISDIR,
     "could not open the named file"),
    (lambda: velum.StarPlate.create("folder", 2, 2), "folder", IsADirectoryError,
     errno.EISDIR, "Cannot replace folder, it is not a regular file"),
    (lambda: velum.StarPlate.create("missing/x.fits", 2, 2), "missing/x.fits",
     FileNotFoundError, errno.ENOENT, "couldn't create the named file"),
    (lambda: velum.StarPlate.create(Path("plain.fits/x.fits"), 2, 2, cube=True),
     Path("plain.fits/x.fits"), NotADirectoryError, errno.ENOTDIR,
     "couldn't create the named file"),
    (lambda: copy_to("missing/x.fits"), "missing/x.fits", FileNotFoundError, errno.ENOENT,
     "couldn't create the named file"),
], ids=["open", "init-rw", "hdu", "under-a-file", "folder", "folder-rw", "create-folder",
        "create-missing", "create-under-a-file", "create-like"])
def test_file_system_failures_are_the_oserror_of_the_systems_errno(places, call, name, builtin,
                                                                   code, text):
    with pytest.raises(builtin) as caught:
        call()
    e = caught.value
    assert isinstance(e, velum.Error) and isinstance(e, velum.FileSystemError)
    assert str(e) == OPEN + text
    assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), name)
    again = pickle.loads(pickle.dumps(e))
    assert (type(again), str(again), again.errno, again.filename) == (type(e), str(e), code, name)
    # The creation's look at its folder leaves nothing there.
    assert not [p for p in places.rglob("*") if p.name.startswith(".velum")]


def test_a_reopen_of_a_removed_file_is_file_not_found(in_tmp):
    fits.writeto("image.fits", np.zeros((2, 3), np.uint16))
    f = velum.StarPlate.open("image.fits")
    os.remove("image.fits")
    with pytest.raises(FileNotFoundError) as caught:
        f.reopen()
    assert isinstance(caught.value, velum.Error)
    assert str(caught.value) == "( CStarPlate::ReOpen() ): could not open the named file"
    assert (caught.value.errno, caught.value.filename) == (errno.ENOENT, "image.fits")
    f.close()


@pytest.mark.parametrize("call,text", [
    # The system opened and read these: CFITSIO or the library refused them.
    (lambda: velum.StarPlate.open("plain.fits"), "error reading from FITS file"),
    (lambda: velum.StarPlate.open("fifo"), "Cannot open fifo, it is not a regular file"),
    (lambda: velum.StarPlate.create("fifo", 2, 2), "Cannot replace fifo, it is not a regular file"),
    (lambda: velum.StarPlate.open("image.fits[3]"), "tried to move past end of file"),
], ids=["not-fits", "fifo", "create-fifo", "no-such-hdu"])
def test_failures_without_an_errno_stay_velum_error(places, call, text):
    with pytest.raises(velum.Error) as caught:
        call()
    assert not isinstance(caught.value, OSError)
    assert str(caught.value) == OPEN + text


@pytest.fixture
def unwritable(in_tmp):
    """A folder with a FITS file in it, neither of them writable: by their modes, or for
    root, who writes any file, by the immutable flag."""
    folder = in_tmp / "locked"
    folder.mkdir()
    fits.writeto(folder / "image.fits", np.zeros((2, 3), np.uint16))
    paths = [folder / "image.fits", folder]
    if getattr(os, "geteuid", lambda: 0)() != 0:
        for path, mode in zip(paths, (0o444, 0o555)):
            path.chmod(mode)
        yield folder
        folder.chmod(0o755)
        return
    if shutil.which("chattr") is None:
        pytest.skip("root writes any file, and chattr (the immutable flag) is not installed")
    locked = []
    try:
        for path in paths:
            run = subprocess.run(["chattr", "+i", str(path)], capture_output=True, text=True)
            if run.returncode != 0:
                pytest.skip("root writes any file, and the temporary folder's file system "
                            f"has no immutable flag: {run.stderr.strip()}")
            locked.append(path)
        yield folder
    finally:
        for path in reversed(locked):
            subprocess.run(["chattr", "-i", str(path)], check=True)


def test_what_cannot_be_written_is_a_permission_error(unwritable):
    name = unwritable / "image.fits"
    with velum.StarPlate.open(name) as f:
        assert f.shape == (2, 3)
    for call, filename, text in (
            (lambda: velum.StarPlate.open(name, "rw"), name, "could not open the named file"),
            (lambda: velum.StarPlate.create(unwritable / "new.fits", 2, 2),
             unwritable / "new.fits", "couldn't create the named file"),
            (lambda: velum.StarPlate.create(name, 2, 2), name, "couldn't create the named file")):
        with pytest.raises(PermissionError) as caught:
            call()
        e = caught.value
        assert isinstance(e, velum.Error)
        assert str(e) == OPEN + text
        assert e.errno in (errno.EACCES, errno.EPERM) and e.filename == filename
    assert sorted(os.listdir(unwritable)) == ["image.fits"]
    np.testing.assert_array_equal(fits.getdata(name), np.zeros((2, 3)))
