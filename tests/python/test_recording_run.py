"""A labelled recording from the whole simulated plant on the realistic belt
(sorter_plant --classifier python --record), read back with numpy alone and
by the kit, and evaluated offline with the same model: every map the
evaluation builds through valve_map_tool is byte for byte the map the
program sent, and its scores are the sorting report's for maps on their
frames' own belt lines."""
import hashlib
import json
import os
import subprocess
import sys

import numpy as np

from plant_values import values

PLANT = os.environ["SORTER_PLANT"]
RATE = os.environ.get("KIT_LINE_RATE", "2400")
SECONDS = os.environ.get("KIT_RECORD_SECONDS", "3")


def test_a_recording_replays_as_the_machine_ran_it(tmp_path):
    rec = tmp_path / "rec"
    r = subprocess.run([PLANT, "--offscreen", "--seconds", SECONDS, "--line-rate", RATE, "--classifier", "python",
                        "--belt", "realistic", "--record", str(rec), "--workdir", str(tmp_path / "work"),
                        "--report", str(tmp_path / "report.txt"), "--values", str(tmp_path / "values.txt")],
                       cwd=str(tmp_path), capture_output=True, text=True, timeout=500)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    report = (tmp_path / "report.txt").read_text()
    v = values(tmp_path / "values.txt")
    meta = json.loads((rec / "recording.json").read_text())
    assert meta["belt"] == "realistic" and meta["padding"] == 2 and len(meta["bands"]) == 22
    # every classified pair whose map was sent
    assert len(meta["pairs"]) == v["maps_classified"] >= 3, report + r.stdout[-2000:]
    # the model named alike in the recording and the report, its code's hash taken here
    kit = os.path.join(os.path.dirname(__file__), "..", "..", "python")
    code = os.path.join(kit, "sorter_classifier", "examples", "scene.py")
    sha = hashlib.sha256(open(code, "rb").read()).hexdigest()[:16]
    named = f"sorter_classifier.examples.scene:classify version unversioned, code scene.py sha256 {sha}"
    assert meta["model"] == named, meta
    assert f"  model                   {named}\n" in report, report

    # numpy alone, one call a pair
    codes = {m["name"]: m["code"] for m in meta["materials"]}
    previous = None
    for name in meta["pairs"]:
        z = np.load(rec / name)
        assert z["spectral"].shape == (256, 22, 1024) and z["spectral"].dtype == np.float32
        assert z["rgb"].shape == (1024, 4096, 3) and z["map"].shape == (32768,)
        assert z["truth_rgb"].shape == (1024, 4096) and z["truth_spectral"].shape == (256, 1024)
        info = z["info"]
        assert name == f"pair_{info[0]:06d}.npz" and tuple(info[3:6]) == (8, 8, 2)
        if previous is not None:
            assert info[0] == previous[0] + 1 and info[1] == previous[1] + 1024   # every pair, end to end
        previous = info
        # the truth lies where the cameras saw it: belt dark, stems bright in both geometries
        s, t = z["spectral"][:, 0, :], z["truth_spectral"]
        assert np.median(s[t == codes["belt"]]) < 0.1 < 0.25 < np.median(s[t == codes["stem"]])
        g, tr = z["rgb"][..., 1], z["truth_rgb"]
        assert np.median(g[tr == codes["belt"]]) < 50 < 80 < np.median(g[tr == codes["stem"]])

    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), "..", "..", "python"))
    out = tmp_path / "eval"
    e = subprocess.run([sys.executable, "-m", "sorter_classifier", "evaluate",
                        "sorter_classifier.examples.scene:classify", str(rec), "--out", str(out)],
                       capture_output=True, text=True, timeout=300, env=env)
    assert e.returncode == 0, e.stderr[-3000:]
    f = json.loads((out / "figures.json").read_text())[0]
    assert f["model"]["sha256"] == sha and f["recorded_with"] == [named], f
    assert e.stdout.startswith(f"model {named}; recorded with {named}\n"), e.stdout
    assert f["maps_compared"] == len(meta["pairs"]) and f["maps_same_as_machine"] == f["maps_compared"], e.stdout
    if v["zero_maps"] == 0:
        # the same maps over the same belt, each on its frames' own lines: the report's figures of that
        assert (f["objects"], f["hit"]) == (v["frames_foreign_objects"], v["frames_foreign_hit"]), report + e.stdout
        assert (f["foreign_cells"], f["foreign_cells_fired"]) == (v["frames_foreign_cells"],
                                                                  v["frames_foreign_cells_fired"])
        assert (f["fired"], f["fired_outside_foreign"]) == (v["frames_fired_cells"], v["frames_fired_outside_foreign"])


def test_a_classifier_that_ends_before_it_links_is_told_at_once(tmp_path):
    r = subprocess.run([PLANT, "--offscreen", "--seconds", "2", "--workdir", str(tmp_path / "work"),
                        "--classifier-command", "echo no model here >&2; exit 3",
                        "--report", str(tmp_path / "report.txt")],
                       cwd=str(tmp_path), capture_output=True, text=True, timeout=100)
    out = r.stdout + r.stderr
    assert r.returncode != 0, out[-3000:]
    # told when it ended, well before the 120 s the classifier may take to link
    assert "the classifier ended before it linked" in out and "no model here" in out, out[-3000:]
