"""Loaders for what the machine writes to disk, as the arrays a model gets.

- Dumps (the sorting page's save switch): ./saved_img/specN, the
  selected-band frame as sent to the classifier (V x 1 MiB of float32), and
  ./saved_img/rgbN, the RGB frame (12 MiB), for N = 0, 1, ... The dumps hold
  no masks.
- The capture archive (the capture button): in the working directory,
  T + "buf0.raw" and T + "buf1.raw", the last two selected-band frames, and
  T + "mask0", T + "mask1", the spectral masks the classifier gave them, T
  the local time as yyyyMMddhhmmss. The two slots are filled in turn, so
  which of the two is the newer is not recorded.
"""

import os
import re
from typing import Iterator, List, NamedTuple, Optional

import numpy as np

from .protocol import BAND_BYTES, LINES, MASK_BYTES, MASK_SIDE, RGB_COLUMNS, RGB_FRAME_BYTES, RGB_ROWS, SAMPLES


class DumpPair(NamedTuple):
    index: int
    spectral: np.ndarray   # float32 (256, V, 1024)
    rgb: np.ndarray        # uint8 (1024, 4096, 3)


class ArchivePair(NamedTuple):
    stamp: str             # yyyyMMddhhmmss
    slot: int              # 0 or 1
    spectral: np.ndarray   # float32 (256, V, 1024)
    mask: np.ndarray       # uint8 (1024, 1024), the classifier's spectral mask


def _size(path: str) -> int:
    return os.stat(path).st_size


def load_spectral(path: str, bands: Optional[int] = None, mmap: bool = False) -> np.ndarray:
    """A selected-band frame file as float32 (256, V, 1024). V comes from the
    file's size unless given; a size that is not whole bands is an error."""
    size = _size(path)
    if size % BAND_BYTES:
        raise ValueError(f"{path}: {size} bytes is not a whole number of 1 MiB bands")
    v = size // BAND_BYTES
    if bands is not None and bands != v:
        raise ValueError(f"{path}: {v} bands, not {bands}")
    if mmap:
        return np.memmap(path, dtype="<f4", mode="r", shape=(LINES, v, SAMPLES))
    return np.fromfile(path, dtype="<f4").reshape(LINES, v, SAMPLES)


def load_rgb(path: str, mmap: bool = False) -> np.ndarray:
    """An RGB frame file as uint8 (1024, 4096, 3)."""
    size = _size(path)
    if size != RGB_FRAME_BYTES:
        raise ValueError(f"{path}: {size} bytes, not the {RGB_FRAME_BYTES} of an RGB frame")
    if mmap:
        return np.memmap(path, dtype=np.uint8, mode="r", shape=(RGB_ROWS, RGB_COLUMNS, 3))
    return np.fromfile(path, dtype=np.uint8).reshape(RGB_ROWS, RGB_COLUMNS, 3)


def load_mask(path: str) -> np.ndarray:
    size = _size(path)
    if size != MASK_BYTES:
        raise ValueError(f"{path}: {size} bytes, not the {MASK_BYTES} of a mask")
    return np.fromfile(path, dtype=np.uint8).reshape(MASK_SIDE, MASK_SIDE)


def load_dump(directory: str, index: int, bands: Optional[int] = None, mmap: bool = False) -> DumpPair:
    """./saved_img/specN and ./saved_img/rgbN (directory is saved_img)."""
    return DumpPair(index, load_spectral(os.path.join(directory, f"spec{index}"), bands, mmap),
                    load_rgb(os.path.join(directory, f"rgb{index}"), mmap))


def dump_indexes(directory: str) -> List[int]:
    """The numbers N with both specN and rgbN in the directory, in order."""
    names = set(os.listdir(directory))
    found = []
    for name in names:
        m = re.fullmatch(r"spec(0|[1-9][0-9]*)", name)
        if m and f"rgb{m.group(1)}" in names:
            found.append(int(m.group(1)))
    return sorted(found)


def load_dumps(directory: str, bands: Optional[int] = None, mmap: bool = True) -> Iterator[DumpPair]:
    """Every dumped pair in the directory, by number; memory-mapped by default,
    so a long capture is not read at once."""
    for index in dump_indexes(directory):
        yield load_dump(directory, index, bands, mmap)


def load_archive_pair(directory: str, stamp: str, slot: int, bands: Optional[int] = None) -> ArchivePair:
    base = os.path.join(directory, stamp)
    return ArchivePair(stamp, slot, load_spectral(f"{base}buf{slot}.raw", bands), load_mask(f"{base}mask{slot}"))


def load_archive(directory: str = ".", bands: Optional[int] = None) -> List[ArchivePair]:
    """Every archived frame with its mask in the directory, by time stamp and
    slot."""
    pairs = []
    names = set(os.listdir(directory))
    for name in sorted(names):
        m = re.fullmatch(r"([0-9]{14})buf([01])\.raw", name)
        if m and f"{m.group(1)}mask{m.group(2)}" in names:
            pairs.append(load_archive_pair(directory, m.group(1), int(m.group(2)), bands))
    return pairs


def spectral_mask_lines(mask: np.ndarray) -> np.ndarray:
    """A spectral mask (1024 rows) back on the frame's 256 lines: each line
    covers four mask rows; a line is marked where any of them is."""
    return mask.reshape(LINES, MASK_SIDE // LINES, MASK_SIDE).max(axis=1)
