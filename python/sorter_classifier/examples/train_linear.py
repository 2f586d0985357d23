"""Trains linear.py's model on labelled recordings (numpy only):

    python3 -m sorter_classifier.examples.train_linear RECORDING... [--out FILE]
                                                       [--good-false-rate R] [--belt-share S]

Multinomial logistic regression: material m scores w_m . x + b_m, fitted
on the recordings' truth with every material weighted alike (rare foreign
matter counts as much as the belt), by full-batch gradient descent (Adam).
The margin is set so that at most R (default 0.003) of the good samples (at
most 60000 of each material, drawn at random) score as foreign, and never
below 0, where the best foreign material simply wins; the threshold's step
is a tenth of the spread of the foreign samples' scores. Writes the weights
(default: a new linear_weights.npz in the working directory, numbered when
one is there; the shipped weights only when --out names them) and tells
what it reaches on the recordings themselves.
"""

import argparse
import os
import sys

import numpy as np

from ..recording import load_recording
from .linear import WEIGHTS, LinearModel, repair


def samples(paths, belt_share: float, rng, per_material: int = 60000):
    xs, ys, rows = [], [], None
    foreign_codes, names = set(), {}
    for path in paths:
        recording = load_recording(path)
        if not recording.meta:
            raise SystemExit(f"{path}: no truth (dumps); train on a recording (sorter_plant --record)")
        foreign_codes |= set(recording.foreign_codes())
        names.update(recording.material_names())
        rows = tuple(recording.meta["bands"])
        for pair in recording.pairs():
            x = repair(pair.spectral).transpose(0, 2, 1).reshape(-1, pair.spectral.shape[1])
            y = pair.truth["truth_spectral"].reshape(-1)
            keep = (y != 0) | (rng.random(y.shape) < belt_share)   # the belt is most of the frame
            xs.append(x[keep])
            ys.append(y[keep])
    x, y = np.concatenate(xs), np.concatenate(ys)
    # At most per_material samples of each material, drawn at random.
    keep = np.zeros(len(y), bool)
    for c in np.unique(y):
        where = np.flatnonzero(y == c)
        keep[rng.choice(where, min(len(where), per_material), replace=False)] = True
    return x[keep].astype(np.float64), y[keep], rows, foreign_codes, names


def train(x, y, foreign_codes, good_false_rate: float, iterations: int = 400):
    """Multinomial logistic regression, full batch with Adam, every material
    weighted alike; then the margin at the good samples' quantile."""
    codes = np.unique(y)
    k = np.searchsorted(codes, y)
    mean, std = x.mean(axis=0), x.std(axis=0) + 1e-6
    z = ((x - mean) / std).astype(np.float32)
    n, v = z.shape
    c = len(codes)
    counts = np.bincount(k, minlength=c).astype(np.float32)
    sample_weight = (n / (c * counts))[k].astype(np.float32)
    w = np.zeros((c, v), np.float32)
    b = np.zeros(c, np.float32)
    m_w, v_w, m_b, v_b = (np.zeros_like(w), np.zeros_like(w), np.zeros_like(b), np.zeros_like(b))
    onehot = np.zeros((n, c), np.float32)
    onehot[np.arange(n), k] = 1
    rate, beta1, beta2 = 0.05, 0.9, 0.999
    for t in range(1, iterations + 1):
        s = z @ w.T + b
        s -= s.max(axis=1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(axis=1, keepdims=True)
        g = (p - onehot) * sample_weight[:, None] / n
        gw, gb = g.T @ z, g.sum(axis=0)
        for param, grad, m, vv in ((w, gw, m_w, v_w), (b, gb, m_b, v_b)):
            m *= beta1
            m += (1 - beta1) * grad
            vv *= beta2
            vv += (1 - beta2) * grad * grad
            param -= rate * (m / (1 - beta1 ** t)) / (np.sqrt(vv / (1 - beta2 ** t)) + 1e-8)
    # Back to raw reflectances: w . (x - mean) / std + b.
    weights = w / std
    bias = b - weights @ mean
    foreign = np.isin(codes, sorted(foreign_codes))
    s = x @ weights.T + bias
    score = s[:, foreign].max(axis=1) - s[:, ~foreign].max(axis=1)
    good = ~np.isin(y, sorted(foreign_codes))
    # Never below 0, where the best foreign material simply wins.
    margin = max(0.0, float(np.quantile(score[good], 1 - good_false_rate)))
    spread = float(np.std(score[~good])) if (~good).any() else 1.0
    return codes, weights, bias, foreign, margin, spread / 10


def default_out(directory: str) -> str:
    """A file of the directory no run has written yet."""
    path, n = os.path.join(directory, "linear_weights.npz"), 1
    while os.path.exists(path):
        n += 1
        path = os.path.join(directory, f"linear_weights-{n}.npz")
    return path


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python3 -m sorter_classifier.examples.train_linear",
                                description="Trains the per-pixel linear example on labelled recordings.")
    p.add_argument("recordings", nargs="+")
    p.add_argument("--out", help="the weights file (default: linear_weights.npz in the working directory, "
                                 f"or linear_weights-N.npz when taken; the shipped {WEIGHTS} only when named)")
    p.add_argument("--good-false-rate", type=float, default=0.003,
                   help="share of good samples allowed to score as foreign at threshold 8 (default 0.003)")
    p.add_argument("--belt-share", type=float, default=0.1, help="share of bare-belt samples used (default 0.1)")
    a = p.parse_args(argv)
    a.out = a.out or default_out(os.getcwd())
    rng = np.random.default_rng(1)
    x, y, rows, foreign_codes, names = samples(a.recordings, a.belt_share, rng)
    codes, weights, bias, foreign, margin, step = train(x, y, foreign_codes, a.good_false_rate)
    np.savez(a.out, weights=weights, bias=bias, foreign=foreign, codes=codes, rows=np.array(rows), margin=margin,
             step=step)
    model = LinearModel(a.out)
    sc = x.astype(np.float32) @ model.weights.T + model.bias
    score = sc[:, model.foreign].max(axis=1) - sc[:, ~model.foreign].max(axis=1)
    fired = score > margin
    is_foreign = np.isin(y, sorted(foreign_codes))
    print(f"trained on {len(y)} samples of {len(codes)} materials "
          f"({', '.join(names.get(int(c), str(c)) for c in codes)}); margin {margin:.3f}, step {step:.3f}")
    print(f"on the training samples: {100 * fired[is_foreign].mean():.2f} % of foreign samples marked, "
          f"{100 * fired[~is_foreign].mean():.4f} % of good ones")
    for c in codes:
        sel = y == c
        print(f"  {names.get(int(c), str(c)):14s} {sel.sum():9d} samples, {100 * fired[sel].mean():6.2f} % marked")
    print(f"written to {a.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
