"""Valve maps scored against a recording's truth as the sorting report
scores them: a foreign object is judged when every one of its rows lies in
the rows the maps cover, and hit when a valve fired over at least one of its
cells; the foreign area fired counts the judged objects' cells; good
material rejected counts fired cells without foreign matter, as a share of
the valve-on area and of the good area. Pure functions of arrays.

Maps of several recordings (or runs) are told apart by their belt: an
object's rows and ids are those of its own belt, so two recordings of one
seed never share an object, and every object not judged is listed with why."""

from typing import Dict, Hashable, List, NamedTuple, Optional, Sequence

import numpy as np

ROWS = 1024


class ObjectSeen(NamedTuple):
    id: int
    material: int
    row_begin: int
    row_end: int
    pixel_begin: int
    pixel_end: int
    hit: bool
    cells: int
    fired: int
    pair: int          # the first pair it appears in (for pictures)


class NotJudged(NamedTuple):
    belt: Hashable
    id: int
    material: int
    row_begin: int
    row_end: int
    why: str
    pair: int


BEFORE_FIRST = "begins before the first pair scored"
AFTER_LAST = "runs on past the last pair scored"
IN_A_GAP = "lies partly in a pair not recorded"


class Score(NamedTuple):
    objects: int
    hit: int
    not_judged: int
    by_material: Dict[int, tuple]   # code -> (hit, objects)
    foreign_cells: int
    foreign_cells_fired: int
    cells: int
    fired: int
    fired_outside_foreign: int
    good_cells: int
    judged: List[ObjectSeen]
    unjudged: List[NotJudged] = []
    # material code -> (pixels under fired cells, pixels), over cells without foreign matter
    pixels_by_material: Dict[int, tuple] = {}

    def not_judged_by_why(self) -> Dict[str, int]:
        out: Dict[str, int] = {}
        for o in self.unjudged:
            out[o.why] = out.get(o.why, 0) + 1
        return out

    @property
    def hit_share(self) -> float:
        return self.hit / self.objects if self.objects else 1.0

    @property
    def foreign_area_fired(self) -> float:
        return self.foreign_cells_fired / self.foreign_cells if self.foreign_cells else 0.0

    @property
    def good_rejected(self) -> float:
        """Of the good area."""
        return self.fired_outside_foreign / self.good_cells if self.good_cells else 0.0

    @property
    def false_reject_share(self) -> float:
        """Of the valve-on area."""
        return self.fired_outside_foreign / self.fired if self.fired else 0.0


def _covered_runs(first_rows: Sequence[int]):
    runs = []
    for r in sorted(first_rows):
        if runs and r <= runs[-1][1]:
            runs[-1][1] = max(runs[-1][1], r + ROWS)
        else:
            runs.append([r, r + ROWS])
    return runs


PIXELS_PER_CELL = 16


def pixels_rejected(cells_fired: np.ndarray, foreign_cells: np.ndarray, truth_rgb: np.ndarray):
    """Per material code, the RGB pixels of cells without foreign matter:
    (those under fired cells, all of them), two arrays of 256 counts."""
    good = np.repeat(foreign_cells == 0, PIXELS_PER_CELL, axis=1)
    fired = np.repeat(cells_fired, PIXELS_PER_CELL, axis=1) & good
    codes = truth_rgb.astype(np.intp)
    return (np.bincount(codes[fired], minlength=256)[:256], np.bincount(codes[good], minlength=256)[:256])


def _why_not(runs, begin: int, end: int) -> Optional[str]:
    if any(a <= begin and end <= b for a, b in runs):
        return None
    if begin < runs[0][0]:
        return BEFORE_FIRST
    if end > runs[-1][1]:
        return AFTER_LAST
    return IN_A_GAP


def score(cells_fired: Sequence[np.ndarray], truths: Sequence[dict], first_rows: Sequence[int],
          belts: Optional[Sequence[Hashable]] = None) -> Score:
    """cells_fired[k]: bool (1024, 256) of pair k's map; truths[k]: its truth
    arrays; first_rows[k]: the belt line of its RGB row 0 on belts[k] (one
    belt for all when None)."""
    belts = list(belts) if belts is not None else [0] * len(first_rows)
    fired = outside = good = cells = 0
    pixels_fired = np.zeros(256, np.int64)
    pixels = np.zeros(256, np.int64)
    objects: Dict[tuple, dict] = {}
    for k, (f, t, first, belt) in enumerate(zip(cells_fired, truths, first_rows, belts)):
        foreign = t["foreign_cells"] != 0
        fired += int(f.sum())
        outside += int((f & ~foreign).sum())
        good += int((~foreign).sum())
        cells += f.size
        if "pixel_counts" in t:
            pixels_fired += t["pixel_counts"][0]
            pixels += t["pixel_counts"][1]
        elif "truth_rgb" in t:
            a, b = pixels_rejected(f, t["foreign_cells"], t["truth_rgb"])
            pixels_fired += a
            pixels += b
        table = t["objects"]
        oc = t["object_cells"]
        for i, row in enumerate(table):
            o = objects.setdefault((belt, int(row[0])), {"row": row, "cells": 0, "fired": 0, "pair": k})
            mine = oc[oc[:, 0] == i]
            o["cells"] += len(mine)
            o["fired"] += int(f[mine[:, 1], mine[:, 2]].sum()) if len(mine) else 0
    runs: Dict[Hashable, list] = {}
    for belt in set(belts):
        runs[belt] = _covered_runs([r for r, b in zip(first_rows, belts) if b == belt])
    judged: List[ObjectSeen] = []
    unjudged: List[NotJudged] = []
    for (belt, oid), o in objects.items():
        r = o["row"]
        why = _why_not(runs[belt], int(r[2]), int(r[3]))
        if why:
            unjudged.append(NotJudged(belt, oid, int(r[1]), int(r[2]), int(r[3]), why, o["pair"]))
            continue
        judged.append(ObjectSeen(oid, int(r[1]), int(r[2]), int(r[3]), int(r[4]), int(r[5]), o["fired"] > 0,
                                 o["cells"], o["fired"], o["pair"]))
    by: Dict[int, tuple] = {}
    for o in judged:
        h, n = by.get(o.material, (0, 0))
        by[o.material] = (h + o.hit, n + 1)
    by_pixels = {int(c): (int(pixels_fired[c]), int(pixels[c])) for c in np.flatnonzero(pixels)}
    return Score(len(judged), sum(o.hit for o in judged), len(unjudged), by, sum(o.cells for o in judged),
                 sum(o.fired for o in judged), cells, fired, outside, good, judged, unjudged, by_pixels)
