"""Trains sklearn_pixels.py's model on labelled recordings:

    python3 -m sorter_classifier.examples.train_sklearn RECORDING... [--out FILE] [--per-material N]

A StandardScaler and an MLPClassifier (one hidden layer of 24) fitted on at
most N samples of each material (default 8000), drawn as train_linear draws
them; saved with joblib (default: a new sklearn_pixels.joblib in the
working directory) with the bands it was trained on and the scikit-learn
version. Tells what it reaches on the training samples.
"""

import argparse
import os
import sys

import numpy as np

from .train_linear import samples


def default_out(directory: str) -> str:
    path, n = os.path.join(directory, "sklearn_pixels.joblib"), 1
    while os.path.exists(path):
        n += 1
        path = os.path.join(directory, f"sklearn_pixels-{n}.joblib")
    return path


def main(argv=None) -> int:
    try:
        import joblib
        import sklearn
        from sklearn.neural_network import MLPClassifier
        from sklearn.pipeline import make_pipeline
        from sklearn.preprocessing import StandardScaler
    except ImportError as e:
        print(f"train_sklearn needs scikit-learn (Debian: python3-sklearn): {e}", file=sys.stderr)
        return 2
    p = argparse.ArgumentParser(prog="python3 -m sorter_classifier.examples.train_sklearn",
                                description="Trains the scikit-learn per-pixel example on labelled recordings.")
    p.add_argument("recordings", nargs="+")
    p.add_argument("--out", help="the joblib file (default: sklearn_pixels.joblib in the working directory, "
                                 "sklearn_pixels-N.joblib when taken)")
    p.add_argument("--per-material", type=int, default=8000, help="samples of each material (default 8000)")
    p.add_argument("--belt-share", type=float, default=0.1, help="share of bare-belt samples used (default 0.1)")
    a = p.parse_args(argv)
    out = a.out or default_out(os.getcwd())
    rng = np.random.default_rng(1)
    x, y, rows, foreign_codes, names = samples(a.recordings, a.belt_share, rng, a.per_material)
    pipeline = make_pipeline(StandardScaler(), MLPClassifier(hidden_layer_sizes=(24,), max_iter=300, random_state=1))
    pipeline.fit(x.astype(np.float32), y)
    joblib.dump({"pipeline": pipeline, "foreign_codes": sorted(foreign_codes), "rows": list(rows),
                 "sklearn": sklearn.__version__}, out)
    p_foreign = pipeline.predict_proba(x.astype(np.float32))[:, np.isin(pipeline.classes_, sorted(foreign_codes))]
    fired = p_foreign.sum(axis=1) > 0.5
    is_foreign = np.isin(y, sorted(foreign_codes))
    print(f"trained on {len(y)} samples of {len(pipeline.classes_)} materials "
          f"({', '.join(names.get(int(c), str(c)) for c in pipeline.classes_)}), scikit-learn {sklearn.__version__}")
    print(f"on the training samples: {100 * fired[is_foreign].mean():.2f} % of foreign samples marked, "
          f"{100 * fired[~is_foreign].mean():.4f} % of good ones")
    print(f"written to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
