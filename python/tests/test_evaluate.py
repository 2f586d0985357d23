"""The offline evaluation against a recording built by hand, with truth and
figures worked out by hand: objects hit (one through the padding carried
into the next pair), foreign area fired, good material rejected, a sweep."""
import json
import os

import numpy as np
import pytest

from sorter_classifier.evaluate import evaluate, figures, main, parse_thresholds, quarter_of
from sorter_classifier.recording import load_pair, load_recording
from sorter_classifier.scoring import AFTER_LAST, BEFORE_FIRST, IN_A_GAP, score

FOREIGN = {"paper": 3, "string": 4}
TOOL = os.environ.get("SORTER_VALVE_MAP_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="needs SORTER_VALVE_MAP_TOOL (ctest sets it)")


def cells_object(rows, channels):
    return [(r, c) for r in rows for c in channels]


def machine_map(cells):
    """The bytes of a valve map with the (row, channel) cells set."""
    m = np.zeros(32768, np.uint8)
    for r, c in cells:
        m[32 * r + c // 8] |= 1 << (c % 8)
    return m


def write_pair(directory, index, first, marks, objects, map_cells=()):
    """marks: (line, first column, last column + 1) set to 1.0 in band 0;
    objects: (id, material, rows in this frame, channels, belt rows);
    map_cells: the cells the machine's map fired."""
    spectral = np.zeros((256, 2, 1024), np.float32)
    for line, a, b in marks:
        spectral[line, 0, a:b] = 1.0
    foreign_cells = np.zeros((1024, 256), np.uint8)
    table, cells = [], []
    for i, (oid, material, rows, channels, belt_rows) in enumerate(objects):
        whole = int(belt_rows[0] >= first and belt_rows[1] <= first + 1024)
        table.append([oid, material, belt_rows[0], belt_rows[1], 16 * channels[0], 16 * channels[-1] + 16, whole])
        for r, c in cells_object(rows, channels):
            foreign_cells[r, c] = 1
            cells.append([i, r, c])
    np.savez(directory / f"pair_{index:06d}.npz", spectral=spectral, rgb=np.zeros((1024, 4096, 3), np.uint8),
             map=machine_map(map_cells), truth_spectral=np.zeros((256, 1024), np.uint8),
             truth_rgb=np.zeros((1024, 4096), np.uint8), foreign_cells=foreign_cells,
             objects=np.array(table, np.int64).reshape(-1, 7), object_cells=np.array(cells, np.int32).reshape(-1, 3),
             info=np.array([index, first, first + 2, 8, 8, 3, 1], np.int64))


def write_meta(d, pairs):
    meta = {"format": "sorter recording 1", "belt": "clean", "thresholds": {"spectral": 8, "rgb": 8}, "padding": 3,
            "bands": [10, 20], "sensor_rows": [10, 20],
            "materials": [{"code": 0, "name": "belt", "foreign": False}, {"code": 3, "name": "paper", "foreign": True},
                          {"code": 4, "name": "string", "foreign": True}],
            "pairs": [f"pair_{i:06d}.npz" for i in pairs]}
    (d / "recording.json").write_text(json.dumps(meta))


@pytest.fixture
def recording(tmp_path):
    d = tmp_path / "rec"
    d.mkdir()
    r0, r1 = 10240, 11264
    # A: paper, rows 100-109, channels 10-11, marked by lines 25-27 over
    # columns 40-47; B: paper, rows 500-503, channel 200, not marked; a
    # false mark at line 200, channel 0; a mark at the last line, channel
    # 255, whose padding (3 rows) carries rows 0-1 into the next pair, where
    # D, string, lies; C, string, runs on past the recording: not judged.
    write_pair(d, 4, r0, [(25, 40, 48), (26, 40, 48), (27, 40, 48), (200, 0, 4), (255, 1020, 1024)],
               [(1, 3, range(100, 110), [10, 11], (r0 + 100, r0 + 110)),
                (2, 3, range(500, 504), [200], (r0 + 500, r0 + 504))])
    write_pair(d, 5, r1, [],
               [(3, 4, range(0, 2), [255], (r1, r1 + 2)),
                (4, 4, range(1020, 1024), [100], (r1 + 1020, r1 + 1030))])
    write_meta(d, [4, 5])
    return d


def band0_model(spectral, rgb, thresholds, bands):
    lines = spectral[:, 0, :] > thresholds.spectral / 16    # threshold 8: 0.5
    return np.repeat(lines, 4, axis=0), np.zeros((1024, 1024), np.uint8)


def test_the_loader_reads_the_pairs_back(recording):
    rec = load_recording(str(recording))
    assert rec.names == ["pair_000004.npz", "pair_000005.npz"]
    p = load_pair(str(recording / "pair_000005.npz"))
    assert (p.index, p.run, p.rgb_first_line, p.thresholds, p.padding) == (5, 1, 11264, (8, 8), 3)
    assert p.spectral.shape == (256, 2, 1024) and p.truth["objects"].shape == (2, 7)


def test_figures_match_the_hand_count(recording):
    runs, _ = evaluate(band0_model, [str(recording)], parse_thresholds("8,20"), log=lambda line: None)
    f = figures(runs[0], {0: "belt", 3: "paper", 4: "string"}, [3, 4])
    assert (f["objects"], f["hit"], f["not_judged"]) == (3, 2, 1)
    assert f["by_material"] == {"paper": [1, 2], "string": [1, 1]}
    assert (f["foreign_cells"], f["foreign_cells_fired"]) == (20 + 4 + 2, 20 + 2)
    # fired: A's 14 rows x 2, the false mark's 6 rows, the edge's 4 rows here and 2 carried
    assert (f["fired"], f["fired_outside_foreign"]) == (28 + 6 + 4 + 2, 8 + 6 + 4)
    assert f["good_cells"] == 2 * 1024 * 256 - (24 + 6)
    assert f["good_rejected"] == pytest.approx(18 / (2 * 1024 * 256 - 30))
    assert f["false_reject_share"] == pytest.approx(18 / 40)
    # the truth under every pixel is belt here: its 16 pixels a cell
    assert f["good_rejected_by_material"] == {"belt": [18 * 16, (2 * 1024 * 256 - 30) * 16,
                                                       pytest.approx(18 / (2 * 1024 * 256 - 30))]}
    assert f["maps_compared"] == 2 and f["maps_same_as_machine"] == 0   # the recorded maps are all zero
    quiet = figures(runs[1], {})
    assert (quiet["hit"], quiet["fired"]) == (0, 0)


def test_the_command_writes_table_picture_and_page(recording, tmp_path, capsys):
    model = tmp_path / "band0.py"
    (tmp_path / "w.bin").write_bytes(b"abc")
    model.write_text(f"import numpy as np\nWEIGHTS = {str(tmp_path / 'w.bin')!r}\n__version__ = '3'\n"
                     "def classify(spectral, rgb, thresholds, bands):\n"
                     "    lines = spectral[:, 0, :] > thresholds.spectral / 16\n"
                     "    return np.repeat(lines, 4, axis=0), np.zeros((1024, 1024), np.uint8)\n")
    out = tmp_path / "out"
    assert main([f"{model}:classify", str(recording), "--thresholds", "8,20", "--out", str(out)]) == 0
    table = capsys.readouterr().out
    assert "8/8" in table and "20/20" in table and "2/3" in table
    assert (out / "sweep.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    page = (out / "worst.html").read_text()
    assert "paper missed: 4 cells" in page and "worst/miss_0.png" in page
    assert (out / "worst" / "miss_0.png").exists() and (out / "worst" / "false_0.png").exists()
    f = json.loads((out / "figures.json").read_text())[0]
    assert f["hit"] == 2
    # the model named: SHA-256 of "abc" begins ba7816bf8f01cfea
    assert f["model"] == {"model": f"{model}:classify", "version": "3", "hashed": "weights",
                          "file": str(tmp_path / "w.bin"), "sha256": "ba7816bf8f01cfea"}
    assert table.startswith(f"model {model}:classify version 3, weights w.bin sha256 ba7816bf8f01cfea\n")


@pytest.fixture
def second(tmp_path):
    """A second recording of the same belt lines and object ids (as two runs
    of one seed give): E, paper, lies across the boundary of its two maps
    (rows 1020-1023 of the first, 0-5 of the second, channel 50) and is hit
    only in the second, by line 1 over columns 200-203 (rows 4-7, padded to
    4-9); F, string, rows 300-309, channel 7, is missed."""
    d = tmp_path / "rec2"
    d.mkdir()
    r0, r1 = 10240, 11264
    write_pair(d, 4, r0, [], [(1, 3, range(1020, 1024), [50], (r0 + 1020, r0 + 1030)),
                              (2, 4, range(300, 310), [7], (r0 + 300, r0 + 310))])
    write_pair(d, 5, r1, [(1, 200, 204)], [(1, 3, range(0, 6), [50], (r0 + 1020, r0 + 1030))])
    write_meta(d, [4, 5])
    return d


SUMMED = ("objects", "hit", "not_judged", "foreign_cells", "foreign_cells_fired", "cells", "fired",
          "fired_outside_foreign", "good_cells", "maps_same_as_machine", "maps_compared", "maps_not_checked")


def figures_of(paths, thresholds="8"):
    runs, _ = evaluate(band0_model, [str(p) for p in paths], parse_thresholds(thresholds), log=lambda line: None)
    return figures(runs[0], {3: "paper", 4: "string"})


def test_an_object_across_two_maps_is_judged_once_with_the_cells_of_both(second):
    f = figures_of([second])
    assert (f["objects"], f["hit"], f["not_judged"]) == (2, 1, 0)
    assert f["by_material"] == {"paper": [1, 1], "string": [0, 1]}
    assert (f["foreign_cells"], f["foreign_cells_fired"]) == (4 + 6 + 10, 2)
    assert (f["fired"], f["fired_outside_foreign"]) == (6, 4)
    assert f["good_cells"] == 2 * 1024 * 256 - 20


def test_two_recordings_are_the_sum_of_each_alone(recording, second):
    both = figures_of([recording, second])
    alone = [figures_of([recording]), figures_of([second])]
    for key in SUMMED:
        assert both[key] == alone[0][key] + alone[1][key], key
    # by hand: the first's 3 (2 hit, C not judged) and the second's 2 (1 hit)
    assert (both["objects"], both["hit"], both["not_judged"]) == (5, 3, 1)
    assert both["by_material"] == {"paper": [2, 3], "string": [1, 2]}
    assert both["not_judged_list"] == [{"recording": "rec", "id": 4, "material": "string",
                                        "rows": [11264 + 1020, 11264 + 1030], "why": AFTER_LAST}]


def test_pair_files_one_by_one_are_their_recording(recording):
    files = figures_of([recording / "pair_000004.npz", recording / "pair_000005.npz"])
    whole = figures_of([recording])
    for key in SUMMED + ("by_material",):
        assert files[key] == whole[key], key


def test_maps_whose_pair_before_is_missing_are_counted_apart(tmp_path):
    # Pair 4 marks channel 255 in its last line (rows 1020-1023; padding 3
    # carries rows 0-1 into pair 5). The machine's map of pair 7 holds rows
    # 0-1 of channel 9, carried from pair 6, which was not recorded: not
    # checkable. Pair 9's differs in row 500: a true difference.
    d = tmp_path / "carry"
    d.mkdir()
    edge = [(r, 255) for r in range(1020, 1024)]
    write_pair(d, 4, 0, [(255, 1020, 1024)], [], edge)
    write_pair(d, 5, 1024, [], [], [(0, 255), (1, 255)])
    write_pair(d, 7, 3072, [], [], [(0, 9), (1, 9)])
    write_pair(d, 9, 5120, [], [], [(500, 9)])
    write_meta(d, [4, 5, 7, 9])
    f = figures_of([d])
    assert (f["maps_same_as_machine"], f["maps_compared"], f["maps_not_checked"]) == (2, 3, 1)
    assert f["maps_not_checked_list"] == ["carry/pair_000007.npz"]
    # only what the carry can reach: a third row would be a difference
    write_pair(d, 7, 3072, [], [], [(0, 9), (1, 9), (2, 9)])
    f = figures_of([d])
    assert (f["maps_same_as_machine"], f["maps_compared"], f["maps_not_checked"]) == (2, 4, 0)


def belt_truth(objects):
    """Truth of one pair for score(): objects as (id, belt rows, cells)."""
    foreign = np.zeros((1024, 256), np.uint8)
    table, cells = [], []
    for i, (oid, rows, mine) in enumerate(objects):
        table.append([oid, 3, rows[0], rows[1], 0, 16, 0])
        for r, c in mine:
            foreign[r, c] = 1
            cells.append([i, r, c])
    return {"foreign_cells": foreign, "objects": np.array(table, np.int64).reshape(-1, 7),
            "object_cells": np.array(cells, np.int32).reshape(-1, 3)}


@pytest.mark.parametrize("rows, why", [
    ((100, 110), None),
    ((-5, 10), BEFORE_FIRST),
    ((1000, 1030), IN_A_GAP),        # its rows 1024-1029 were in the pair not recorded
    ((2040, 2050), IN_A_GAP),
    ((3000, 3100), AFTER_LAST),
])
def test_every_object_is_judged_or_listed_with_why(rows, why):
    # Belt x has the pairs at rows 0 and 2048 (the one at 1024 not
    # recorded); belt y one pair at 0 holding an object of the same id.
    first_cell = [(max(rows[0], 0) % 1024, 0)]
    fired = [np.zeros((1024, 256), bool)] * 3
    truths = [belt_truth([(7, rows, first_cell)]), belt_truth([]), belt_truth([(7, (100, 110), [(100, 0)])])]
    s = score(fired, truths, [0, 2048, 0], ["x", "x", "y"])
    assert s.objects + s.not_judged == 2
    assert [o.why for o in s.unjudged] == ([why] if why else [])
    assert sorted((o.row_begin, o.row_end) for o in s.judged) == sorted([(100, 110)] + ([rows] if not why else []))


def test_good_material_rejected_is_counted_per_material():
    # Fired: rows 10-13 of channel 3 (pixels 48-63) and rows 100-101 of
    # channel 200, which holds foreign matter. Stem lies at rows 0-49,
    # pixels 48-55; leaf at rows 12-13, pixels 56-63; belt elsewhere.
    fired = np.zeros((1024, 256), bool)
    fired[10:14, 3] = True
    fired[100:102, 200] = True
    truth = belt_truth([(1, (100, 102), [(100, 200), (101, 200)])])
    rgb = np.zeros((1024, 4096), np.uint8)
    rgb[0:50, 48:56] = 1
    rgb[12:14, 56:64] = 9
    truth["truth_rgb"] = rgb
    s = score([fired], [truth], [0])
    # under the 4 good cells fired: stem 4 x 8, leaf 2 x 8, belt 2 x 8
    assert s.pixels_by_material == {0: (16, 1024 * 4096 - 400 - 16 - 2 * 16), 1: (32, 400), 9: (16, 16)}


def test_figures_over_time_are_split_by_quarter_of_each_recording(recording):
    # two belts: each pair's quarter of its own recording's stretch
    assert quarter_of([0, 1024, 2048, 3072, 50000, 51024], ["a"] * 4 + ["b"] * 2) == [0, 1, 2, 3, 0, 2]
    f = figures_of([recording])
    first, last = f["by_quarter"]
    # pair 4 alone: A hit, B missed; 18 cells fired on good material
    assert (first["quarter"], first["pairs"], first["objects"], first["hit"]) == (1, 1, 2, 1)
    assert first["good_rejected"] == pytest.approx(18 / (1024 * 256 - 24))
    # pair 5 alone: D hit through the carried padding, C runs on past it
    assert (last["quarter"], last["objects"], last["hit"], last["not_judged"]) == (3, 1, 1, 1)
    assert last["good_rejected"] == 0


def test_a_shadow_is_scored_on_the_same_truth_beside_the_model(recording, tmp_path, capsys):
    models = tmp_path / "models.py"
    models.write_text("import numpy as np\n"
                      "def band0(spectral, rgb, thresholds, bands):\n"
                      "    lines = spectral[:, 0, :] > thresholds.spectral / 16\n"
                      "    return np.repeat(lines, 4, axis=0), np.zeros((1024, 1024), np.uint8)\n"
                      "def nothing(spectral, rgb, thresholds, bands):\n"
                      "    return np.zeros((1024, 1024), np.uint8), np.zeros((1024, 1024), np.uint8)\n")
    out = tmp_path / "out"
    assert main([f"{models}:band0", str(recording), "--shadow", f"{models}:nothing", "--out", str(out)]) == 0
    live, shadow = json.loads((out / "figures.json").read_text())
    assert (live["role"], live["objects"], live["hit"]) == ("live", 3, 2)
    assert (shadow["role"], shadow["objects"], shadow["hit"], shadow["fired"]) == ("shadow", 3, 0, 0)
    assert shadow["model"]["model"] == f"{models}:nothing"
    assert f"shadow {models}:nothing version unversioned" in capsys.readouterr().out


def test_maps_of_another_model_than_the_recorded_one_are_not_compared(recording, tmp_path):
    meta = json.loads((recording / "recording.json").read_text())
    meta["model"] = "someone:else version 1"
    (recording / "recording.json").write_text(json.dumps(meta))
    model = tmp_path / "band0.py"
    model.write_text("import numpy as np\n"
                     "def classify(spectral, rgb, thresholds, bands):\n"
                     "    return np.zeros((1024, 1024), np.uint8), np.zeros((1024, 1024), np.uint8)\n")
    out = tmp_path / "out"
    assert main([f"{model}:classify", str(recording), "--out", str(out)]) == 0
    f = json.loads((out / "figures.json").read_text())[0]
    assert (f["maps_compared"], f["maps_not_checked"]) == (0, 0) and f["recorded_with"] == ["someone:else version 1"]
