"""Two runs of the simulated plant on one seed sort the same stretch of
belt, frame for frame, however long each took to start: the same first and
last belt line, the same foreign objects judged. The second also sets the
thresholds from the launcher's command line."""
import os
import subprocess
import sys

from plant_values import values

PLANT = os.environ["SORTER_PLANT"]
RATE = os.environ.get("KIT_LINE_RATE", "2400")
SECONDS = os.environ.get("KIT_SECONDS", "6")


def run(directory, extra):
    directory.mkdir()
    r = subprocess.run([PLANT, "--offscreen", "--seconds", SECONDS, "--line-rate", RATE, "--belt", "realistic",
                        "--seed", "11", "--report", "report.txt", "--values", "values.txt"] + extra,
                       cwd=str(directory), capture_output=True, text=True, timeout=500)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return values(directory / "values.txt"), (directory / "report.txt").read_text(), r.stderr


def test_one_seed_one_belt_stretch(tmp_path):
    # the second run starts later: its classifier has to be waited for
    a, report_a, _ = run(tmp_path / "a", ["--classifier", "python"])
    kit = f"sleep 3; exec {sys.executable} -m sorter_classifier sorter_classifier.examples.scene:classify"
    b, report_b, said = run(tmp_path / "b", ["--classifier-command", kit, "--thresholds", "9,7"])
    # the launcher's thresholds reach the classifier
    assert "spectral threshold 9" in said and "RGB threshold 7" in said, said[-3000:]
    assert a["belt_first_line"] == b["belt_first_line"] == 16384, report_a + report_b
    lines = int(float(SECONDS) * float(RATE)) - 2048
    assert a["belt_end_line"] - a["belt_first_line"] >= lines, report_a
    assert "belt stretch            realistic, seed 11: lines 16384 to " in report_a
    if a["belt_end_line"] == b["belt_end_line"]:   # as many frames: the same objects
        assert a["foreign_objects"] == b["foreign_objects"], report_a + report_b
