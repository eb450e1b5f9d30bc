# SPDX-License-Identifier: MIT
# The examples of docs/python.md, run as they stand on a raw cube made for them.
import os
import re
from pathlib import Path

import numpy as np
from astropy.io import fits

from readouts import destinations

DOC = Path(__file__).resolve().parents[2] / "docs" / "python.md"


def test_the_worked_examples_run_and_give_the_scene(in_tmp, plugin_dir, capsys):
    blocks = re.findall(r"```python\n(.*?)```", DOC.read_text(), re.S)
    assert len(blocks) == 3
    frames, rows, cols = 3, 8, 10
    scene = (np.arange(frames * rows * cols) * 7 % 65536).astype(np.uint16)
    scene = scene.reshape(frames, rows, cols)
    # What the camera delivers: sample s is the scene pixel that the readout puts at dest[s].
    dest = destinations("ccd-quad", rows, cols, 0)
    raw = np.stack([frame.ravel()[dest].reshape(rows, cols) for frame in scene])
    fits.writeto("raw.fits", raw)
    os.symlink(plugin_dir, "plugins")

    for block in blocks:
        exec(compile(block, str(DOC), "exec"), {})

    with fits.open("image.fits") as hdul:
        np.testing.assert_array_equal(hdul[0].data, scene)
        assert hdul[0].header["READOUT"] == "ccd-quad"
        assert list(hdul[0].header["HISTORY"]) == ["reordered from raw.fits"]
    np.testing.assert_array_equal(fits.getdata("image-astropy.fits"), scene)
    assert capsys.readouterr().out == "{'Invert': 8, 'Reverse': 9, 'Add arg': 10}\n"
