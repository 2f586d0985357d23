"""The whole simulated plant with the kit's scene example as its classifier
(sorter_plant --classifier python), a few seconds of belt at the nominal
rate: every pair classified by the kit or given its zero map, in order, the
foreign objects hit and the good material kept, as the sorting report scores
the maps on their frames' lines against the belt scene."""
import os
import re
import subprocess

from plant_values import values

PLANT = os.environ["SORTER_PLANT"]
RATE = os.environ.get("KIT_LINE_RATE", "2400")
SECONDS = os.environ.get("KIT_SECONDS", "6")


def test_scene_example_sorts_the_belt(tmp_path):
    work = tmp_path / "work"
    r = subprocess.run([PLANT, "--offscreen", "--seconds", SECONDS, "--line-rate", RATE, "--classifier", "python",
                        "--workdir", str(work), "--report", str(tmp_path / "report.txt"),
                        "--values", str(tmp_path / "values.txt")],
                       cwd=str(tmp_path), capture_output=True, text=True, timeout=500)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    v = values(tmp_path / "values.txt")
    report = (tmp_path / "report.txt").read_text()
    print(report)
    pairs = int(v["pairs_handled"])
    assert pairs >= int(float(SECONDS) * float(RATE) / 1024) - 2, report
    # every pair classified by the kit or, where a busy machine left it
    # behind, given its zero map; each classified map is an answer the kit
    # logged
    # the pair answered after the stop makes a map that is not sent
    assert v["maps_classified"] + v["zero_maps"] + v["maps_of_ended_runs"] == pairs, report
    assert v["maps_in_order"] == 1 and v["maps_of_ended_runs"] <= 2, report
    assert v["maps_classified"] > 0, report
    kit_pairs = [line for line in (work / "classifier.log").read_text().splitlines()
                 if re.fullmatch(r"pair \d+ classified in \d+ us", line)]
    assert len(kit_pairs) >= v["maps_classified"], report
    # the kit's own figures, each map on its frames' lines (where the lower machine fires them the cameras'
    # offset from the slots adds to these; the report says by how much)
    assert v["frames_foreign_objects"] >= 10, report
    assert v["frames_foreign_hit"] / v["frames_foreign_objects"] >= 0.95, report
    assert v["frames_fired_outside_foreign"] / v["frames_good_cells"] <= 0.01, report
    assert "sorter_classifier: linked: 22 bands a frame" in r.stderr
    assert "spectral threshold 8" in r.stderr and "RGB threshold 8" in r.stderr
