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


def dead_samples(x: np.ndarray):
    """Where a frame's (lines, V, samples) reflectances come from the
    sensor's dead pixels, as (lines, bands, samples) index arrays, with the
    mean of each one's neighbours: a (band, sample) that differs from both
    neighbours by more than 0.3 on average over the lines, or a single
    value outside -0.5..2 (0 where the neighbours are no better)."""
    step = np.abs(np.diff(x, axis=2)).mean(axis=0)                 # (V, samples - 1)
    column = np.zeros(x.shape[1:], bool)
    column[:, 1:-1] = (step[:, :-1] > 0.3) & (step[:, 1:] > 0.3)
    # Single values out of range, looked for only in the (band, sample)s that have any.
    odd = (x.min(axis=0) <= -0.5) | ~(x.max(axis=0) < 2.0)
    odd &= ~column
    ob, oj = np.nonzero(odd)
    ol, k = np.nonzero(~((x[:, ob, oj] > -0.5) & (x[:, ob, oj] < 2.0)))
    cb, cj = np.nonzero(column)
    lines = x.shape[0]
    l = np.concatenate([np.repeat(np.arange(lines), len(cb)), ol])
    b = np.concatenate([np.tile(cb, lines), ob[k]])
    j = np.concatenate([np.tile(cj, lines), oj[k]])
    left = x[l, b, np.where(j > 0, j - 1, 1)]
    right = x[l, b, np.where(j < x.shape[2] - 1, j + 1, x.shape[2] - 2)]
    mended = 0.5 * (left + right)
    mended[~((mended > -0.5) & (mended < 2.0))] = 0.0
    return (l, b, j), mended.astype(np.float32)


def repair(x: np.ndarray) -> np.ndarray:
    """The frame with its dead pixels mended (a copy where there are any)."""
    where, mended = dead_samples(x)
    if not len(mended):
        return x
    x = np.array(x, np.float32)
    x[where] = mended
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
        (l, b, j), mended = dead_samples(spectral)
        if not np.isfinite(spectral[l, b, j]).all():
            spectral, l = repair(spectral), l[:0]
        s = np.matmul(self.weights[None], spectral) + self.bias[None, :, None]   # (lines, materials, samples)
        if len(l):
            # The dead pixels' share of each score, put right without copying the frame.
            delta = mended - spectral[l, b, j]
            for m in range(s.shape[1]):
                np.add.at(s[:, m], (l, j), self.weights[m, b] * delta)
        return s[:, self.foreign].max(axis=1) - s[:, ~self.foreign].max(axis=1)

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
