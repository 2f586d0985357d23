"""The scikit-learn example: trained on the hand-made recording of the
linear example's test, it tells the materials apart, a higher threshold
marks fewer samples, and the kit names it by its joblib file's hash."""
import hashlib

import numpy as np
import pytest

pytest.importorskip("sklearn", reason="scikit-learn is not installed (Debian: python3-sklearn)")

from sorter_classifier import Thresholds  # noqa: E402
from sorter_classifier.examples import sklearn_pixels, train_sklearn  # noqa: E402
from sorter_classifier.identity import model_identity  # noqa: E402
from test_linear_example import small_recording  # noqa: E402


def test_trained_it_separates_the_materials(tmp_path, monkeypatch):
    d, spectral, truth = small_recording(tmp_path)
    monkeypatch.chdir(tmp_path)
    assert train_sklearn.main([str(d), "--belt-share", "1", "--per-material", "3000"]) == 0
    saved = tmp_path / "sklearn_pixels.joblib"
    model = sklearn_pixels.SklearnModel(str(saved))
    lines = model(spectral, None, Thresholds(8, 8), None)[0][::4]
    foreign = np.isin(truth, [3, 12])
    assert lines[foreign].mean() > 0.99 and lines[~foreign].mean() < 0.001
    marks = [int(model(spectral, None, Thresholds(t, 8), None)[0].sum()) for t in (0, 8, 16, 30)]
    assert marks == sorted(marks, reverse=True) and marks[-1] < marks[0]
    monkeypatch.setattr(sklearn_pixels, "WEIGHTS", str(saved))
    identity = model_identity(sklearn_pixels, "sorter_classifier.examples.sklearn_pixels:classify", "1")
    assert identity["sha256"] == hashlib.sha256(saved.read_bytes()).hexdigest()[:16]
    assert identity["hashed"] == "weights"
