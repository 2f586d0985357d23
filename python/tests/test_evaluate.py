"""The offline evaluation against a recording built by hand, with truth and
figures worked out by hand: objects hit (one through the padding carried
into the next pair), foreign area fired, good material rejected, a sweep."""
import json
import os

import numpy as np
import pytest

from sorter_classifier.evaluate import evaluate, figures, main, parse_thresholds
from sorter_classifier.recording import load_pair, load_recording

FOREIGN = {"paper": 3, "string": 4}
TOOL = os.environ.get("SORTER_VALVE_MAP_TOOL")
pytestmark = pytest.mark.skipif(not TOOL, reason="needs SORTER_VALVE_MAP_TOOL (ctest sets it)")


def cells_object(rows, channels):
    return [(r, c) for r in rows for c in channels]


def write_pair(directory, index, first, marks, objects):
    """marks: (line, first column, last column + 1) set to 1.0 in band 0;
    objects: (id, material, rows in this frame, channels, belt rows)."""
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
             map=np.zeros(32768, np.uint8), truth_spectral=np.zeros((256, 1024), np.uint8),
             truth_rgb=np.zeros((1024, 4096), np.uint8), foreign_cells=foreign_cells,
             objects=np.array(table, np.int64).reshape(-1, 7), object_cells=np.array(cells, np.int32).reshape(-1, 3),
             info=np.array([index, first, first + 2, 8, 8, 3, 1], np.int64))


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
    meta = {"format": "sorter recording 1", "belt": "clean", "thresholds": {"spectral": 8, "rgb": 8}, "padding": 3,
            "bands": [10, 20], "sensor_rows": [10, 20],
            "materials": [{"code": 0, "name": "belt", "foreign": False}, {"code": 3, "name": "paper", "foreign": True},
                          {"code": 4, "name": "string", "foreign": True}],
            "pairs": ["pair_000004.npz", "pair_000005.npz"]}
    (d / "recording.json").write_text(json.dumps(meta))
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
    f = figures(runs[0], {3: "paper", 4: "string"})
    assert (f["objects"], f["hit"], f["not_judged"]) == (3, 2, 1)
    assert f["by_material"] == {"paper": [1, 2], "string": [1, 1]}
    assert (f["foreign_cells"], f["foreign_cells_fired"]) == (20 + 4 + 2, 20 + 2)
    # fired: A's 14 rows x 2, the false mark's 6 rows, the edge's 4 rows here and 2 carried
    assert (f["fired"], f["fired_outside_foreign"]) == (28 + 6 + 4 + 2, 8 + 6 + 4)
    assert f["good_cells"] == 2 * 1024 * 256 - (24 + 6)
    assert f["good_rejected"] == pytest.approx(18 / (2 * 1024 * 256 - 30))
    assert f["false_reject_share"] == pytest.approx(18 / 40)
    assert f["maps_compared"] == 2 and f["maps_same_as_machine"] == 0   # the recorded maps are all zero
    quiet = figures(runs[1], {})
    assert (quiet["hit"], quiet["fired"]) == (0, 0)


def test_the_command_writes_table_picture_and_page(recording, tmp_path, capsys):
    model = tmp_path / "band0.py"
    model.write_text("import numpy as np\n"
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
    assert json.loads((out / "figures.json").read_text())[0]["hit"] == 2
