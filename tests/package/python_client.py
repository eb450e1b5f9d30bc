# SPDX-License-Identifier: MIT
# A client of the installed Python module: run by Debian's interpreter, and type-checked by
# mypy --strict against the installed stubs, so that both the module and its types are found
# where the package puts them.
#
# Usage: python_client.py VERSION FOLDER    (files go into FOLDER)
import os
import sys

import numpy
import numpy.typing

import velum


def main(version: str, folder: str) -> None:
    where = os.path.dirname(velum.__file__ or "")
    assert where == "/usr/lib/python3/dist-packages", velum.__file__
    assert velum.__version__ == version, velum.__version__

    frames = numpy.arange(2 * 4 * 6, dtype=numpy.uint16).reshape(2, 4, 6)
    path = os.path.join(folder, "python.fits")
    with velum.StarPlate.create(path, 4, 6, cube=True) as f:
        for frame in frames:
            f.write_frame(frame)
        f.write_keyword("LONGSTR", "x" * 100)
    with velum.StarPlate(path) as f:
        cube: numpy.typing.NDArray[numpy.uint16 | numpy.uint32] = f.read_cube()
        assert len(f) == 2 and numpy.array_equal(cube, frames)
        assert numpy.array_equal(f.read_frame(-1), frames[1])
        assert f.keyword("LONGSTR") == "x" * 100

    raw: numpy.typing.NDArray[numpy.uint16] = frames[0].copy()
    velum.unweave(raw, "parallel")
    assert raw[3, 5] == 1, raw
    print(f"velum {velum.__version__} from {where}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
