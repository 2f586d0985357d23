"""Labelled recordings of the simulated plant (sorter_plant --record DIR).

DIR/recording.json describes the run (belt, seed, thresholds, padding,
bands and their sensor rows, the materials' codes and names) and lists the
pairs; each pair is DIR/pair_NNNNNN.npz (NNNNNN: the valve map's place in
the program's sequence), which numpy.load reads in one call:

  spectral        float32 (256, V, 1024)  the selected-band frame as the classifier got it
  rgb             uint8 (1024, 4096, 3)   the RGB frame
  map             uint8 (32768,)          the valve map the machine sent
  truth_spectral  uint8 (256, 1024)       material code under each spectral sample
  truth_rgb       uint8 (1024, 4096)      material code under each RGB pixel
  foreign_cells   uint8 (1024, 256)       1: the valve cell holds foreign matter
  objects         int64 (N, 7)            per foreign object: id, material, belt rows
                                          [begin, end), RGB pixels [begin, end),
                                          1 when it lies wholly in this frame
  object_cells    int32 (M, 3)            its cells: object index, valve row, channel
  info            int64 (7,)              map index, belt line of RGB row 0, belt
                                          position of spectral line 0 (line l shows
                                          that + 4l + 2), spectral threshold, RGB
                                          threshold, padding, run

load_pairs() also takes the machine's dumps (saved_img) and a single .npz;
pairs from dumps carry no truth.
"""

import json
import os
from typing import Iterator, List, NamedTuple, Optional

import numpy as np

from .files import dump_indexes, load_dump


class RecordedPair(NamedTuple):
    name: str
    index: int                     # the map's place in the program's sequence (-1: unknown)
    run: int
    rgb_first_line: int
    spectral: np.ndarray
    rgb: np.ndarray
    map: Optional[np.ndarray]
    thresholds: Optional[tuple]    # (spectral, rgb) the machine ran with
    padding: Optional[int]
    truth: Optional[dict]          # truth_spectral, truth_rgb, foreign_cells, objects, object_cells


class Recording(NamedTuple):
    path: str
    meta: dict                     # recording.json; {} for dumps
    names: List[str]               # pair files (or dump numbers as text)

    def material_names(self) -> dict:
        return {m["code"]: m["name"] for m in self.meta.get("materials", [])}

    def foreign_codes(self) -> List[int]:
        return [m["code"] for m in self.meta.get("materials", []) if m["foreign"]]

    def pairs(self) -> Iterator[RecordedPair]:
        if self.meta:
            for name in self.names:
                yield load_pair(os.path.join(self.path, name))
        else:
            for n in self.names:
                d = load_dump(self.path, int(n))
                yield RecordedPair(f"dump {n}", -1, 0, 0, d.spectral, d.rgb, None, None, None, None)


def load_pair(path: str) -> RecordedPair:
    """One recorded pair (pair_NNNNNN.npz)."""
    with np.load(path) as z:
        a = {k: z[k] for k in z.files}
    info = a["info"]
    truth = {k: a[k] for k in ("truth_spectral", "truth_rgb", "foreign_cells", "objects", "object_cells")}
    return RecordedPair(os.path.basename(path), int(info[0]), int(info[6]), int(info[1]), a["spectral"], a["rgb"],
                        a["map"], (int(info[3]), int(info[4])), int(info[5]), truth)


def load_recording(path: str) -> Recording:
    """A recording's directory, one of its .npz files, or a dumps directory."""
    if os.path.isfile(path) and path.endswith(".npz"):
        directory = os.path.dirname(os.path.abspath(path))
        meta_path = os.path.join(directory, "recording.json")
        meta = json.load(open(meta_path)) if os.path.exists(meta_path) else {"materials": []}
        return Recording(directory, meta, [os.path.basename(path)])
    meta_path = os.path.join(path, "recording.json")
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        names = meta.get("pairs") or sorted(n for n in os.listdir(path) if n.startswith("pair_") and n.endswith(".npz"))
        return Recording(path, meta, list(names))
    found = dump_indexes(path)
    if not found:
        raise ValueError(f"{path}: neither a recording (recording.json) nor dumps (specN, rgbN)")
    return Recording(path, {}, [str(n) for n in found])


def load_pairs(path: str) -> Iterator[RecordedPair]:
    """Every pair of a recording (or of dumps), in order."""
    return load_recording(path).pairs()
