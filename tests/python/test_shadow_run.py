"""The kit with its scene example live and the same model in shadow on the
whole simulated plant: the shadow fires nothing, agrees with the live masks
mark for mark, and scored on the belt's truth over the same pairs it gives
the live model's figures exactly."""
import os
import re
import subprocess
import sys

PLANT = os.environ["SORTER_PLANT"]
RATE = os.environ.get("KIT_LINE_RATE", "2400")
SECONDS = os.environ.get("KIT_SECONDS", "6")


def test_a_shadow_of_the_live_model_scores_as_it(tmp_path):
    model = "sorter_classifier.examples.scene:classify"
    kit = f"{sys.executable} -m sorter_classifier {model} --shadow {model}"
    r = subprocess.run([PLANT, "--offscreen", "--seconds", SECONDS, "--line-rate", RATE, "--classifier-command", kit,
                        "--report", "report.txt"], cwd=str(tmp_path), capture_output=True, text=True, timeout=500)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    report = (tmp_path / "report.txt").read_text()
    shadow = re.search(r"^  shadow model            (.*)$", report, re.M)
    assert shadow and "marks agree 100.0 % with the live model's" in shadow.group(1), report
    side = re.search(r"^  shadow on the belt      over the (\d+) pairs it ran on: live (.*); shadow (.*)$", report, re.M)
    assert side and int(side.group(1)) >= 3, report
    assert side.group(2) == side.group(3), report
    assert re.match(r"\d+/\d+ hit", side.group(2)) and not side.group(2).startswith("0/0"), report
