"""python3 -m sorter_classifier evaluate MODULE:CALLABLE RECORDING... [--thresholds LIST]
                                         [--out DIR] [--worst N] [--padding P]
                                         [--shadow MODULE:CALLABLE] [--model-version V]

Runs a model over labelled recordings (sorter_plant --record DIR) without
the program: every pair's masks become valve maps through the machine's own
valve-map code (valve_map_tool), scored as the sorting report scores them,
with the model's time a pair. --thresholds 4,8,12 (or spectral/RGB pairs
such as 8/10) sweeps them: one row of the table each, and a picture of
objects hit against good material rejected. --out DIR also gets the table
(sweep.txt), the figures for programs (figures.json), the picture
(sweep.png) and worst.html: the N worst misses and false rejects at the
recorded threshold (or --worst-at), each a crop of the RGB frame with the truth's outline in
yellow and the model's mask in magenta.

Dumps (saved_img) are taken too: they have no truth, so only the time and
the marks are told.
"""

import argparse
import json
import os
import sys
import time
from typing import List, Optional, Sequence, Tuple

import numpy as np

from .budget import NOMINAL_LINE_RATE, budget_words, pair_budget_ms
from .identity import identity_text, model_identity
from .log_line import model_version
from .models import load_module_and_model
from .protocol import MASK_SIDE, Thresholds, check_masks
from .recording import RecordedPair, Recording, load_recording
from .scoring import Score, pixels_rejected, score
from .settings import Bands
from .valve_maps import ValveMapBuilder, map_cells

Threshold = Tuple[int, int]


def parse_thresholds(text: str) -> List[Threshold]:
    """"4,8,12" -> [(4, 4), (8, 8), (12, 12)]; "8/10" -> [(8, 10)]."""
    out = []
    for item in text.split(","):
        item = item.strip()
        if not item:
            continue
        s, _, r = item.partition("/")
        out.append((int(s), int(r) if r else int(s)))
    if not out:
        raise ValueError(f"no thresholds in {text!r}")
    return out


def bands_of(recording: Recording, pair: RecordedPair) -> Bands:
    meta = recording.meta
    if meta.get("bands"):
        return Bands(tuple(meta["bands"]), tuple(meta["sensor_rows"]) if meta.get("sensor_rows") else None)
    return Bands(tuple(range(pair.spectral.shape[1])), None)


class Run:
    """One threshold's pass: its own valve-map builder (the padding carries
    from pair to pair as on the machine), its maps' cells, its times."""

    def __init__(self, threshold: Optional[Threshold]):
        self.threshold = threshold
        self.builder = ValveMapBuilder()
        self.last = None               # (recording, run, index) of the last pair built
        self.fired: List[np.ndarray] = []
        self.truths: List[dict] = []
        self.first_rows: List[int] = []
        self.scored: List[Tuple[Recording, str]] = []   # the pair of each entry of fired
        self.seconds: List[float] = []
        self.belts: List[str] = []
        self.line_rate = NOMINAL_LINE_RATE   # of the recordings: sets the time budget a pair
        self.same_as_machine = 0
        self.compared = 0
        self.unchecked: List[str] = []   # maps the machine's padding carry may differ in (pair before not recorded)
        self.marks = [0, 0]
        self.score: Optional[Score] = None
        self.quarters: List[dict] = []


def model_masks(model, pair: RecordedPair, thresholds: Threshold, bands: Bands):
    pair.spectral.flags.writeable = False
    pair.rgb.flags.writeable = False
    started = time.perf_counter()
    masks = check_masks(model(pair.spectral, pair.rgb, Thresholds(*thresholds), bands))
    return masks, time.perf_counter() - started


def evaluate(model, paths: Sequence[str], thresholds: Optional[List[Threshold]], padding: Optional[int] = None,
             log=print, machine_model: bool = True) -> Tuple[List[Run], List[Tuple[Recording, str]]]:
    """Every pair of every recording through the model at each threshold
    (None: the thresholds each pair was recorded with). Its maps are checked
    against the machine's where they were made at the recorded thresholds,
    unless machine_model is False (a model the machine did not run)."""
    runs = [Run(t) for t in (thresholds or [None])]
    seen: List[Tuple[Recording, str]] = []
    done = set()
    try:
        for path in paths:
            recording = load_recording(path)
            # Pairs of one recording share a belt, also when they come as .npz files one by one.
            belt = os.path.realpath(recording.path)
            for r in runs:
                r.line_rate = float(recording.meta.get("line_rate") or r.line_rate)
            for pair in recording.pairs():
                if (belt, pair.name) in done:
                    log(f"{path}: {pair.name} given twice, taken once")
                    continue
                done.add((belt, pair.name))
                seen.append((recording, pair.name))
                bands = bands_of(recording, pair)
                pad = padding if padding is not None else (pair.padding if pair.padding is not None else 2)
                for r in runs:
                    th = r.threshold or pair.thresholds or (8, 8)
                    masks, seconds = model_masks(model, pair, th, bands)
                    key = (belt, pair.run, pair.index)
                    follows = r.last is not None and pair.index >= 0 and r.last == (belt, pair.run, pair.index - 1)
                    r.last = key
                    m = r.builder.build(masks[0], masks[1], pad, follows)
                    r.seconds.append(seconds)
                    r.marks[0] += int(np.count_nonzero(masks[0]))
                    r.marks[1] += int(np.count_nonzero(masks[1]))
                    # the machine's map tells only of its own model at its own thresholds
                    if pair.map is not None and machine_model and tuple(th) == tuple(pair.thresholds or th):
                        verdict = map_verdict(m, pair.map, follows, pad)
                        if verdict is None:
                            r.unchecked.append(f"{os.path.basename(os.path.normpath(recording.path))}/{pair.name}")
                        else:
                            r.compared += 1
                            r.same_as_machine += verdict
                    if pair.truth is not None:
                        cells = map_cells(m)
                        r.fired.append(cells)
                        truth = {k2: pair.truth[k2] for k2 in ("foreign_cells", "objects", "object_cells")}
                        if pair.truth["truth_rgb"].shape == (MASK_SIDE, 4096):
                            truth["pixel_counts"] = pixels_rejected(cells, pair.truth["foreign_cells"],
                                                                    pair.truth["truth_rgb"])
                        r.truths.append(truth)
                        r.first_rows.append(pair.rgb_first_line)
                        r.belts.append(belt)
                        r.scored.append((recording, pair.name))
            log(f"{path}: {len(recording.names)} pairs")
    finally:
        for r in runs:
            r.builder.close()
    for r in runs:
        if r.fired:
            r.score = score(r.fired, r.truths, r.first_rows, r.belts)
            r.quarters = quarters(r)
    return runs, seen


QUARTERS = 4


def quarter_of(first_rows: Sequence[int], belts: Sequence[str]) -> List[int]:
    """Each pair's quarter of its own recording's stretch of belt (the lamp
    dims along it from the references on)."""
    span = {}
    for row, belt in zip(first_rows, belts):
        a, b = span.get(belt, (row, row + MASK_SIDE))
        span[belt] = (min(a, row), max(b, row + MASK_SIDE))
    out = []
    for row, belt in zip(first_rows, belts):
        a, b = span[belt]
        out.append(min(QUARTERS - 1, (row - a) * QUARTERS // (b - a)))
    return out


def quarters(r: "Run") -> List[dict]:
    """The figures of each quarter alone; an object across two quarters is
    judged in neither (it is in the whole run's)."""
    which = quarter_of(r.first_rows, r.belts)
    out = []
    for q in range(QUARTERS):
        picked = [k for k, w in enumerate(which) if w == q]
        if not picked:
            continue
        s = score([r.fired[k] for k in picked], [r.truths[k] for k in picked], [r.first_rows[k] for k in picked],
                  [r.belts[k] for k in picked])
        rows = [r.first_rows[k] for k in picked]
        out.append({"quarter": q + 1, "pairs": len(picked), "first_row": min(rows), "end_row": max(rows) + MASK_SIDE,
                    "objects": s.objects, "hit": s.hit, "not_judged": s.not_judged,
                    "good_rejected": s.good_rejected, "false_reject_share": s.false_reject_share})
    return out


def carry_rows(padding: int) -> int:
    """The first rows of a map that the padding of the pair before can reach
    (the machine cuts padding at MASK_SIDE + 1; a mark covers its own row)."""
    return max(min(padding, MASK_SIDE + 1), 1) - 1


def map_verdict(built: np.ndarray, machine: np.ndarray, follows: bool, padding: int) -> Optional[bool]:
    """True: the map built is the machine's; False: it differs; None: it
    cannot be told, because the pair before was not built here and the maps
    differ only where its padding could have carried into this one."""
    if np.array_equal(built, machine):
        return True
    if follows:
        return False
    b, m = map_cells(built), map_cells(machine)
    reach = carry_rows(padding)
    if not np.array_equal(b[reach:], m[reach:]) or (b[:reach] & ~m[:reach]).any():
        return False
    return None


def figures(run: Run, names: dict, foreign: Sequence[int] = ()) -> dict:
    s = run.score
    out = {
        "threshold": list(run.threshold) if run.threshold else None,
        "pairs": len(run.seconds),
        "ms_per_pair_median": 1000 * float(np.median(run.seconds)) if run.seconds else 0.0,
        "ms_per_pair_mean": 1000 * float(np.mean(run.seconds)) if run.seconds else 0.0,
        "budget_ms": pair_budget_ms(run.line_rate),
        "line_rate": run.line_rate,
        "maps_same_as_machine": run.same_as_machine,
        "maps_compared": run.compared,
        "maps_not_checked": len(run.unchecked),
        "maps_not_checked_why": NOT_CHECKED_WHY if run.unchecked else None,
        "maps_not_checked_list": run.unchecked,
    }
    if s is not None:
        out.update({
            "objects": s.objects, "hit": s.hit, "not_judged": s.not_judged, "hit_share": s.hit_share,
            "not_judged_by_why": s.not_judged_by_why(),
            "not_judged_list": [{"recording": os.path.basename(o.belt), "id": o.id,
                                 "material": names.get(o.material, str(o.material)),
                                 "rows": [o.row_begin, o.row_end], "why": o.why} for o in s.unjudged],
            "by_material": {names.get(m, str(m)): [h, n] for m, (h, n) in sorted(s.by_material.items())},
            "foreign_cells": s.foreign_cells, "foreign_cells_fired": s.foreign_cells_fired,
            "foreign_area_fired": s.foreign_area_fired, "cells": s.cells, "fired": s.fired,
            "fired_outside_foreign": s.fired_outside_foreign, "good_cells": s.good_cells,
            "good_rejected": s.good_rejected, "false_reject_share": s.false_reject_share,
            "by_quarter": run.quarters,
            # of each good material's pixels, those under fired valve cells
            "good_rejected_by_material": {names.get(c, str(c)): [a, n, a / n]
                                          for c, (a, n) in sorted(s.pixels_by_material.items())
                                          if c not in foreign and n},
        })
    return out


NOT_CHECKED_WHY = "the pair before was not recorded: its padding may reach the first rows"


def table(all_figures: List[dict]) -> str:
    lines = ["threshold   objects hit        not judged  foreign area fired  good rejected (of good area, "
             "of valve-on)  ms a pair (median)  maps as the machine's  not checked"]
    for f in all_figures:
        th = "recorded" if f["threshold"] is None else "/".join(str(v) for v in f["threshold"])
        if "objects" in f:
            scored = (f"{f['hit']:4d}/{f['objects']:<4d} {100 * f['hit_share']:5.1f} %  {f['not_judged']:6d}      "
                      f"{100 * f['foreign_area_fired']:6.1f} %            "
                      f"{100 * f['good_rejected']:7.3f} %  {100 * f['false_reject_share']:5.1f} %"
                      "                     ")
        else:
            scored = "(no truth)" + " " * 80
        lines.append(f"{th:<11} {scored}{f['ms_per_pair_median']:7.1f}            "
                     f"{f['maps_same_as_machine']:>5}/{f['maps_compared']:<5}            {f['maps_not_checked']:5d}")
    return "\n".join(lines)


def notes(f: dict) -> List[str]:
    """Under the table: what was not judged and not checked, and why."""
    th = "recorded" if f["threshold"] is None else "/".join(str(v) for v in f["threshold"])
    out = []
    if f["pairs"]:
        out.append(f"  time a pair at {th}: median {f['ms_per_pair_median']:.1f} ms "
                   f"{budget_words(f['ms_per_pair_median'], f['line_rate'])}")
    if f.get("by_material"):
        out.append(f"  hit by material at {th}: {by_material_line(f)}")
    if len(f.get("by_quarter", [])) > 1:
        out.append(f"  over time at {th}, by quarter of the belt: " + "; ".join(
            f"{q['quarter']}. good rejected {100 * q['good_rejected']:.3f} %, hit {q['hit']}/{q['objects']}"
            for q in f["by_quarter"]))
    if f.get("good_rejected_by_material"):
        out.append(f"  good rejected by material at {th}: " + ", ".join(
            f"{name} {100 * share:.3f} %" for name, (_, _, share) in f["good_rejected_by_material"].items()))
    why = f.get("not_judged_by_why")
    if why:
        out.append(f"  not judged at {th}: " + ", ".join(f"{n} {w}" for w, n in sorted(why.items())))
    if f["maps_not_checked"]:
        names = f["maps_not_checked_list"]
        shown = ", ".join(names[:6]) + (f" and {len(names) - 6} more" if len(names) > 6 else "")
        out.append(f"  maps not checked at {th}: {len(names)} ({f['maps_not_checked_why']}): {shown}")
    return out


def by_material_line(f: dict) -> str:
    return ", ".join(f"{name} {h}/{n}" for name, (h, n) in f.get("by_material", {}).items())


def worst_run(runs: List[Run], seen, wanted: Optional[List[Threshold]]) -> Run:
    if wanted:
        target = wanted[0]
    else:
        t = seen[0][0].meta.get("thresholds") if seen else None
        target = (t["spectral"], t["rgb"]) if t else None
    for r in runs:
        if r.threshold == target and r.score is not None:
            return r
    return next((r for r in runs if r.score is not None), runs[0])


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m sorter_classifier evaluate",
                                description="Scores a model on labelled recordings, offline.")
    p.add_argument("model", help="MODULE:CALLABLE, as for the kit")
    p.add_argument("recordings", nargs="+", help="recording directories (sorter_plant --record), .npz pairs, dumps")
    p.add_argument("--thresholds", type=parse_thresholds,
                   help="thresholds to sweep, 4,8,12 or spectral/RGB pairs 8/10 (default: as recorded)")
    p.add_argument("--padding", type=int, help="valve padding in rows (default: as recorded)")
    p.add_argument("--out", help="a directory for sweep.txt, figures.json, sweep.png and worst.html")
    p.add_argument("--worst", type=int, default=8, help="misses and false rejects shown in worst.html (default 8)")
    p.add_argument("--worst-at", type=parse_thresholds,
                   help="the threshold of worst.html (default: the recorded one if swept, else the first)")
    p.add_argument("--model-version", help="the model's version (default: the module's __version__)")
    p.add_argument("--shadow", metavar="MODULE:CALLABLE",
                   help="a second model scored on the same pairs and truth, its table under the first's")
    a = p.parse_args(argv)
    module, model = load_module_and_model(a.model)
    identity = model_identity(module, a.model, model_version(module, a.model_version))
    log = lambda line: print(line, file=sys.stderr, flush=True)
    # A recording made with another model (or other weights) has no maps of this one to compare.
    told = {load_recording(path).meta.get("model") for path in a.recordings} - {None, ""}
    runs, seen = evaluate(model, a.recordings, a.thresholds, a.padding, log,
                          machine_model=not told or told == {identity_text(identity)})
    names = {}
    foreign = set()
    recorded_with = []
    for recording, _ in seen:
        names.update(recording.material_names())
        foreign |= set(recording.foreign_codes())
        told = recording.meta.get("model")
        if told and told not in recorded_with:
            recorded_with.append(told)
    all_figures = [figures(r, names, sorted(foreign)) for r in runs]
    for f in all_figures:
        f["model"] = identity
        f["recorded_with"] = recorded_with
    head = f"model {identity_text(identity)}"
    if recorded_with:
        head += f"; recorded with {'; '.join(recorded_with)}"
    text = head + "\n" + table(all_figures)
    print(text)
    below = [line for f in all_figures for line in notes(f)]
    for line in below:
        print(line)
    for f in all_figures:
        f["role"] = "live"
    if a.shadow:
        shadow_module, shadow = load_module_and_model(a.shadow)
        shadow_identity = model_identity(shadow_module, a.shadow, model_version(shadow_module, None))
        shadow_runs, _ = evaluate(shadow, a.recordings, a.thresholds, a.padding, log, machine_model=False)
        shadow_figures = [figures(r, names, sorted(foreign)) for r in shadow_runs]
        for f in shadow_figures:
            f.update({"model": shadow_identity, "recorded_with": recorded_with, "role": "shadow"})
        shadow_text = f"shadow {identity_text(shadow_identity)}\n" + table(shadow_figures)
        shadow_below = [line for f in shadow_figures for line in notes(f)]
        print(shadow_text)
        for line in shadow_below:
            print(line)
        text = "\n".join([text] + below + [shadow_text])
        below = shadow_below
        all_figures += shadow_figures
    if a.out:
        os.makedirs(a.out, exist_ok=True)
        with open(os.path.join(a.out, "sweep.txt"), "w") as fh:
            fh.write("\n".join([text] + below) + "\n")
        with open(os.path.join(a.out, "figures.json"), "w") as fh:
            json.dump(all_figures, fh, indent=1)
        from . import pictures
        if any("objects" in f for f in all_figures):
            pictures.sweep_picture([f for f in all_figures if f["role"] == "live"], os.path.join(a.out, "sweep.png"))
            pictures.worst_page(model, worst_run(runs, seen, a.worst_at), a.out, a.worst, names)
        print(f"written to {a.out}")
    return 0


__all__ = ["evaluate", "parse_thresholds", "figures", "table", "main"]
