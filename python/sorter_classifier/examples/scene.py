"""What the built-in simulated classifier's scene mode does, in numpy: the
simulated belt's materials are known, and a pixel is foreign matter when the
nearest material is foreign and the pixel lies clearly away from everything
good (belt and stem), by a margin the threshold scales; a higher threshold
marks less.

  spectral: mean-square reflectance distance over the frame's bands, margin
            threshold x 0.005 (the closest pair, feather and stem, lies 0.08
            apart over the first 224 sensor rows);
  RGB:      Euclidean colour distance, margin threshold x 4 (string and stem
            lie 67 apart); a mask column is marked when any of its four
            pixels is.

It needs the bands' sensor rows (the settings file's lines 6 and 10, or
--bands with --mroi).
"""

import math

import numpy as np

SENSOR_ROWS = 1081
SPECTRAL_MARGIN_PER_STEP = 0.005
COLOUR_MARGIN_PER_STEP = 4

# name, foreign, colour, reflectance at 900 nm, change per 100 nm,
# absorption bands (centre nm, width nm, depth)
MATERIALS = [
    ("belt", False, (24, 26, 30), 0.05, 0.002, []),
    ("stem", False, (156, 112, 62), 0.40, 0.012, [(1200, 40, 0.08), (1450, 70, 0.22), (1660, 60, 0.04)]),
    ("plastic film", True, (176, 190, 204), 0.62, 0.0,
     [(1210, 15, 0.18), (1395, 20, 0.15), (1425, 15, 0.10), (1540, 25, 0.06)]),
    ("paper", True, (226, 220, 202), 0.78, 0.004, [(1200, 30, 0.05), (1490, 60, 0.15)]),
    ("string", True, (204, 68, 44), 0.55, 0.0, [(1195, 15, 0.15), (1395, 15, 0.14), (1540, 30, 0.05)]),
    ("feather", True, (190, 186, 178), 0.50, -0.010, [(1180, 30, 0.08), (1500, 40, 0.18), (1690, 25, 0.06)]),
    ("foam", True, (244, 244, 238), 0.85, 0.0, [(1145, 15, 0.20), (1420, 20, 0.08), (1680, 20, 0.25)]),
]
GOOD = 2  # the first two are good material


def wavelength_nm(sensor_row: int) -> float:
    return 900.0 + 800.0 * min(max(sensor_row, 0), SENSOR_ROWS - 1) / (SENSOR_ROWS - 1)


def reflectance(material, sensor_row: int) -> float:
    _, _, _, base, slope, absorptions = material
    nm = wavelength_nm(sensor_row)
    r = base + slope * (nm - 900.0) / 100.0
    for centre, width, depth in absorptions:
        t = (nm - centre) / width
        r -= depth * math.exp(-t * t)
    return min(max(r, 0.01), 0.98)


class SceneModel:
    def __init__(self):
        self._rows = None
        self._spectra = None
        self._good_colour = None       # per 24-bit colour: distance to good, -1 where not nearer foreign
        self._table = None
        self._table_threshold = None
        self._index = np.empty(1024 * 4096, np.uint32)
        self._marks = np.empty(1024 * 4096, np.uint8)

    # -- spectral ---------------------------------------------------------

    def _candidate_spectra(self, sensor_rows):
        if self._rows != sensor_rows:
            self._spectra = np.array([[reflectance(m, r) for r in sensor_rows] for m in MATERIALS], np.float32)
            self._rows = sensor_rows
        return self._spectra

    def spectral_mask(self, spectral, threshold, bands):
        v = spectral.shape[1]
        mask = np.zeros((1024, 1024), np.uint8)
        if v == 0:
            return mask
        if bands.sensor_rows is None:
            raise ValueError("the scene model needs the bands' sensor rows: run it where the program's settings "
                             "file is, or give --bands and --mroi")
        spectra = self._candidate_spectra(tuple(bands.sensor_rows))        # (7, V)
        margin = max(threshold, 0) * SPECTRAL_MARGIN_PER_STEP
        limit = np.float32(margin * margin * v)
        # |x - r|^2 = |x|^2 - 2 x.r + |r|^2, every candidate at once
        cross = np.matmul(spectra, spectral)                               # (256, 7, 1024)
        distance = np.einsum("lvs,lvs->ls", spectral, spectral)[:, None, :] - 2 * cross
        distance += (spectra * spectra).sum(axis=1)[None, :, None]
        good = distance[:, :GOOD].min(axis=1)
        foreign = distance[:, GOOD:].min(axis=1)
        lines = (foreign < good) & (good >= limit)                        # (256, 1024)
        mask.reshape(256, 4, 1024)[:] = lines[:, None, :]
        return mask

    # -- colour -----------------------------------------------------------

    def _build_colour_distances(self):
        # Index r + 256 g + 65536 b: the little-endian value of a pixel's bytes.
        good = np.empty(1 << 24, np.int32)
        levels = np.arange(256, dtype=np.int32)
        colours = np.array([m[2] for m in MATERIALS], np.int32)
        dr = (levels[None, :] - colours[:, 0:1]) ** 2                       # (7, 256)
        dg = (levels[None, :] - colours[:, 1:2]) ** 2
        db = (levels[None, :] - colours[:, 2:3]) ** 2
        rg = dg[:, :, None] + dr[:, None, :]                               # (7, g, r)
        for b in range(256):
            d = rg + db[:, b, None, None]
            g = d[:GOOD].min(axis=0)
            f = d[GOOD:].min(axis=0)
            good[b << 16:(b + 1) << 16] = np.where(f < g, g, -1).reshape(-1)
        self._good_colour = good

    def _colour_table(self, threshold):
        if self._good_colour is None:
            self._build_colour_distances()
        if threshold != self._table_threshold:
            margin = max(threshold, 0) * COLOUR_MARGIN_PER_STEP
            self._table = (self._good_colour >= margin * margin).view(np.uint8)
            self._table_threshold = threshold
        return self._table

    def rgb_mask(self, rgb, threshold):
        table = self._colour_table(threshold)
        pixels = rgb.shape[0] * rgb.shape[1]
        flat = rgb.reshape(-1)
        # Each pixel's three bytes (and the next pixel's first) as one word.
        words = np.ndarray((pixels - 1,), dtype="<u4", buffer=flat, strides=(3,))
        index = self._index
        np.bitwise_and(words, 0xFFFFFF, out=index[:-1])
        last = flat[-3:].astype(np.uint32)
        index[-1] = last[0] | last[1] << 8 | last[2] << 16
        np.take(table, index, out=self._marks)
        # A mask column is four pixels: marked when any of them is.
        return (self._marks.view("<u4").reshape(1024, 1024) != 0).view(np.uint8)

    def __call__(self, spectral, rgb, thresholds, bands):
        return self.spectral_mask(spectral, thresholds.spectral, bands), self.rgb_mask(rgb, thresholds.rgb)


classify = SceneModel()
# The colour distances take a moment; done at import, before the program links.
classify._build_colour_distances()
