"""A trained per-pixel linear model on the selected bands (numpy only).

Each spectral sample gets one linear score per material, w_m . x + b_m, over
its V reflectances (the sensor's dead pixels mended first from their
neighbours, see repair()); it is foreign matter when the best
foreign material's score beats the best good one's by the margin. The
weights are a multinomial logistic regression fitted by train_linear.py on a labelled
recording's truth; linear_weights.npz beside this file was trained on the
realistic belt (seed 7). The threshold moves the margin: each step above 8
asks for `step` more, each step below for less. Spectral only: the RGB mask
stays empty.

    python3 -m sorter_classifier sorter_classifier.examples.linear:classify
    SORTER_LINEAR_WEIGHTS=my_weights.npz python3 -m sorter_classifier ...
"""

import os

import numpy as np

WEIGHTS = os.environ.get("SORTER_LINEAR_WEIGHTS") or os.path.join(os.path.dirname(__file__), "linear_weights.npz")


def repair(x: np.ndarray) -> np.ndarray:
    """A frame's (lines, V, samples) reflectances with the sensor's dead
    pixels mended: a (band, sample) that differs from both neighbours by
    more than 0.3 on average over the lines, or a single value outside
    -0.5..2, takes the mean of its neighbours."""
    step = np.abs(np.diff(x, axis=2)).mean(axis=0)                 # (V, samples - 1)
    column = np.zeros(x.shape[1:], bool)
    column[:, 1:-1] = (step[:, :-1] > 0.3) & (step[:, 1:] > 0.3)
    single = ~((x > -0.5) & (x < 2.0))
    if not column.any() and not single.any():
        return x
    x = np.array(x, np.float32)
    left = np.concatenate([x[..., 1:2], x[..., :-1]], axis=2)
    right = np.concatenate([x[..., 1:], x[..., -2:-1]], axis=2)
    bad = single | column[None]
    x[bad] = 0.5 * (left[bad] + right[bad])
    x[~((x > -0.5) & (x < 2.0))] = 0.0
    return x


class LinearModel:
    def __init__(self, path: str = WEIGHTS):
        with np.load(path) as w:
            self.weights = w["weights"].astype(np.float32)      # (materials, V)
            self.bias = w["bias"].astype(np.float32)            # (materials,)
            self.foreign = w["foreign"].astype(bool)            # (materials,)
            self.rows = tuple(int(r) for r in w["rows"])        # the bands it was trained on
            self.margin = float(w["margin"])
            self.step = float(w["step"])
        self.path = path

    def foreign_score(self, spectral: np.ndarray) -> np.ndarray:
        """(lines, samples): best foreign score minus best good score."""
        x = repair(spectral)
        s = np.tensordot(self.weights, x, axes=([1], [1])) + self.bias[:, None, None]   # (materials, lines, samples)
        return s[self.foreign].max(axis=0) - s[~self.foreign].max(axis=0)

    def __call__(self, spectral, rgb, thresholds, bands):
        if spectral.shape[1] != len(self.rows):
            raise ValueError(f"{self.path} was trained on {len(self.rows)} bands (rows {self.rows}), "
                             f"the frame has {spectral.shape[1]}: train it again on a recording of these bands")
        lines = self.foreign_score(spectral) > self.margin + (thresholds.spectral - 8) * self.step
        return np.repeat(lines, 4, axis=0), np.zeros((1024, 1024), np.uint8)


_model = None


def classify(spectral, rgb, thresholds, bands):
    global _model
    if _model is None:
        _model = LinearModel()
    return _model(spectral, rgb, thresholds, bands)
