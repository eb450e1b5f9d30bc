# SPDX-License-Identifier: MIT
# The readouts as numpy models: for every sample s of a raw frame, the image position it
# belongs at, written from the sample order each detector delivers.
import numpy as np


def _quads(rows, cols):
    g = np.arange(rows * cols // 4)
    hc = cols // 2
    return g // hc, g % hc


def destinations(algorithm, rows, cols, channels):
    n = rows * cols
    s = np.arange(n)
    hr, hc = rows // 2, cols // 2
    if algorithm == "none":
        return s
    if algorithm == "parallel":
        i = s // 2
        return np.where(s % 2 == 0, i, n - 1 - i)
    if algorithm == "serial":
        r, k = s // cols, (s % cols) // 2
        return r * cols + np.where(s % 2 == 0, k, cols - 1 - k)
    if algorithm == "ccd-quad":
        p, j = _quads(rows, cols)
        corners = [(p, j), (p, cols - 1 - j), (rows - 1 - p, cols - 1 - j), (rows - 1 - p, j)]
        return np.stack([r * cols + c for r, c in corners], axis=1).ravel()
    if algorithm == "ir-quad":
        p, j = _quads(rows, cols)
        quads = [(rows - 1 - p, j), (rows - 1 - p, hc + j), (hr - 1 - p, hc + j),
                 (hr - 1 - p, j)]
        return np.stack([r * cols + c for r, c in quads], axis=1).ravel()
    if algorithm == "cds-ir-quad":
        half = destinations("ir-quad", hr, cols, channels)
        return np.concatenate([half, half + n // 2])
    if algorithm == "hawaii-rg":
        w = cols // channels
        r, k, c = s // cols, (s % cols) // channels, s % channels
        return r * cols + c * w + k
    if algorithm == "sta1600":
        w = cols // 8
        group, m = s // 16, s % 16
        p, k = group // w, group % w
        col = (7 - m % 8) * w + k
        return np.where(m < 8, p, rows - 1 - p) * cols + col
    raise KeyError(algorithm)


def reorder(raw, algorithm, channels=0):
    """The image that the raw frame shows once each sample is at its place."""
    rows, cols = raw.shape
    image = np.empty_like(raw)
    image.ravel()[destinations(algorithm, rows, cols, channels)] = raw.ravel()
    return image
