"""The kit's console lines carry the time, the model and the version the
builder set."""
import datetime
import hashlib
import os
import re
import subprocess
import sys
import types

import pytest

from sorter_classifier.log_line import format_line, model_version

KIT_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_line_layout():
    now = datetime.datetime(2027, 1, 2, 3, 4, 5, 678901)
    assert format_line("linked", "mymodel:classify", "2.1", now) == \
        "2027-01-02 03:04:05.678 [mymodel:classify 2.1] sorter_classifier: linked"


@pytest.mark.parametrize("attribute,given,expected", [
    ("1.4", None, "1.4"),           # the module's own
    ("1.4", "7", "7"),              # the builder's wins
    (None, "", "unversioned"),
    (None, None, "unversioned"),
])
def test_version_chosen(attribute, given, expected):
    module = types.ModuleType("m")
    if attribute:
        module.__version__ = attribute
    assert model_version(module, given) == expected


def test_a_run_says_when_which_model_and_version(tmp_path):
    # A plain file where a pipe should be: the kit says so and ends.
    (tmp_path / "tqimg.fifo").write_text("")
    env = dict(os.environ, SORTER_MODEL_VERSION="build-42", PYTHONPATH=KIT_DIR)
    before = datetime.datetime.now().replace(microsecond=0)
    r = subprocess.run([sys.executable, "-m", "sorter_classifier", "sorter_classifier.examples.band_ratio:classify",
                        "--dir", str(tmp_path), "--bands", "1,2"], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 2
    first, last = r.stderr.strip().splitlines()
    m = re.match(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\d{3} \[sorter_classifier\.examples\.band_ratio:classify "
                 r"build-42\] sorter_classifier: \*\*\* .*tqimg\.fifo.* \*\*\*$", last)
    # the model named first: its version and its code's hash (it has no weights file)
    code = os.path.join(KIT_DIR, "sorter_classifier", "examples", "band_ratio.py")
    sha = hashlib.sha256(open(code, "rb").read()).hexdigest()[:16]
    assert first.endswith("sorter_classifier: model sorter_classifier.examples.band_ratio:classify version build-42, "
                          f"code band_ratio.py sha256 {sha}"), first
    assert m, r.stderr
    stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
    assert before <= stamp <= datetime.datetime.now()
