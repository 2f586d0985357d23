"""A per-pixel model made with scikit-learn (Debian's python3-sklearn): a
small neural network (MLPClassifier behind a StandardScaler) on each spectral
sample's reflectances, the sensor's dead pixels mended first as linear.py
does. train_sklearn.py fits it on a recording's truth and saves it with
joblib; the kit names it by that file's hash (WEIGHTS). A sample is foreign
when the foreign materials' summed probability passes 0.5, and each
threshold step above 8 asks 0.05 more of it (higher, fewer valves).

    python3 -m sorter_classifier.examples.train_sklearn rec7
    SORTER_SKLEARN_MODEL=sklearn_pixels.joblib python3 -m sorter_classifier sorter_classifier.examples.sklearn_pixels:classify
"""

import os
import sys

import numpy as np

from .linear import repair

__version__ = "1"
WEIGHTS = os.environ.get("SORTER_SKLEARN_MODEL") or "sklearn_pixels.joblib"


def cut(threshold: int) -> float:
    return float(np.clip(0.5 + (threshold - 8) * 0.05, 0.01, 0.999))


class SklearnModel:
    def __init__(self, path: str = WEIGHTS):
        import joblib
        import sklearn
        saved = joblib.load(path)
        self.pipeline = saved["pipeline"]
        self.foreign = np.isin(self.pipeline.classes_, saved["foreign_codes"])
        self.rows = tuple(saved["rows"])
        self.path = path
        if saved.get("sklearn") != sklearn.__version__:
            print(f"{path} was saved by scikit-learn {saved.get('sklearn')}, this is {sklearn.__version__}",
                  file=sys.stderr)

    def foreign_probability(self, spectral: np.ndarray) -> np.ndarray:
        """(lines, samples) summed probability of the foreign materials."""
        lines, v, samples = spectral.shape
        x = repair(spectral).transpose(0, 2, 1).reshape(-1, v)
        p = self.pipeline.predict_proba(x)
        return p[:, self.foreign].sum(axis=1).reshape(lines, samples)

    def __call__(self, spectral, rgb, thresholds, bands):
        if spectral.shape[1] != len(self.rows):
            raise ValueError(f"{self.path} was trained on {len(self.rows)} bands (rows {self.rows}), "
                             f"the frame has {spectral.shape[1]}")
        lines = self.foreign_probability(spectral) > cut(thresholds.spectral)
        return np.repeat(lines, 4, axis=0), np.zeros((1024, 1024), np.uint8)


_model = None


def classify(spectral, rgb, thresholds, bands):
    global _model
    if _model is None:
        _model = SklearnModel()
    return _model(spectral, rgb, thresholds, bands)
