# SPDX-License-Identifier: MIT
# The examples of docs/python.md, run as they stand on a raw cube made for them, and
# checked by mypy --strict against the module's stubs.
import os
import re
import shutil
from pathlib import Path

import numpy as np
import pytest
from astropy.io import fits

import velum
from readouts import destinations

DOC = Path(__file__).resolve().parents[2] / "docs" / "python.md"
BLOCKS = re.findall(r"```python\n(.*?)```", DOC.read_text(), re.S)


def test_the_worked_examples_run_and_give_the_scene(in_tmp, plugin_dir, capsys):
    blocks = BLOCKS
    assert len(blocks) == 3
    frames, rows, cols = 3, 8, 10
    scene = (np.arange(frames * rows * cols) * 7 % 65536).astype(np.uint16)
    scene = scene.reshape(frames, rows, cols)
    # What the camera delivers: sample s is the scene pixel that the readout puts at dest[s].
    dest = destinations("ccd-quad", rows, cols, 0)
    raw = np.stack([frame.ravel()[dest].reshape(rows, cols) for frame in scene])
    fits.writeto("raw.fits", raw, fits.Header([("EXPTIME", 30, "seconds")]))
    os.symlink(plugin_dir, "plugins")

    for block in blocks:
        exec(compile(block, str(DOC), "exec"), {})

    with fits.open("image.fits") as hdul:
        np.testing.assert_array_equal(hdul[0].data, scene)
        assert hdul[0].header["READOUT"] == "ccd-quad"
        # The camera's integer, written back as the float it was read as.
        assert repr(hdul[0].header["EXPTIME"]) == "30.0"
        assert list(hdul[0].header["HISTORY"]) == ["reordered from raw.fits"]
    np.testing.assert_array_equal(fits.getdata("image-astropy.fits"), scene)
    assert capsys.readouterr().out == "{'Invert': 8, 'Reverse': 9, 'Add arg': 10}\n"


# Calls that the stubs must refuse: a frame's type follows the file's bits, unweave takes
# 16-bit pixels only, and a keyword's value without its kind may be None.
MISUSES = {
    "uint32.py": ("import velum\n"
                  "f = velum.StarPlate.create('x.fits', 2, 2, bitpix=32)\n"
                  "velum.unweave(f.read(), 'none')\n",
                  'Argument 1 to "unweave" has incompatible type'),
    "mixed.py": ("import velum\n"
                 "a = velum.StarPlate.create('a.fits', 2, 2)\n"
                 "b = velum.StarPlate.create('b.fits', 2, 2, 32)\n"
                 "a.write(b.read())\n",
                 'Argument 1 to "write" of "StarPlate" has incompatible type'),
    "untyped.py": ("import velum\n"
                   "f = velum.StarPlate.open('x.fits')\n"
                   "exptime: float = f.keyword('EXPTIME')\n",
                   "Incompatible types in assignment"),
}


def test_the_worked_examples_type_check_strictly(tmp_path, monkeypatch):
    api = pytest.importorskip("mypy.api", reason="mypy is not installed (python3-mypy)")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    shutil.copy(Path(velum.__file__).with_name("velum.pyi"), stubs)
    monkeypatch.setenv("MYPYPATH", str(stubs))
    # astropy carries no types; only its own calls go unchecked.
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-astropy.*]\nignore_missing_imports = True\n")
    examples = []
    for k, block in enumerate(BLOCKS):
        examples.append(tmp_path / f"example{k}.py")
        examples[-1].write_text(block)

    def mypy(*files):
        return api.run(["--strict", "--config-file", str(config), "--cache-dir",
                        str(tmp_path / "cache"), "--no-error-summary", *map(str, files)])

    out, err, status = mypy(*examples)
    assert (out, err, status) == ("", "", 0)
    for name, (code, message) in MISUSES.items():
        (tmp_path / name).write_text(code)
        out, _, status = mypy(tmp_path / name)
        assert status == 1 and message in out, (name, out)
