"""The trained example: train_linear on a small recording made by hand
learns to tell its materials apart, and the model mends a dead pixel's
column instead of firing along it."""
import json

import numpy as np

from sorter_classifier import Thresholds
from sorter_classifier.examples import train_linear
from sorter_classifier.examples.linear import WEIGHTS, LinearModel, repair


def small_recording(tmp_path):
    rng = np.random.default_rng(3)
    d = tmp_path / "rec"
    d.mkdir()
    truth = np.zeros((256, 1024), np.uint8)
    truth[:, 300:400] = 1                  # stem: rising
    truth[50:90, 600:700] = 3              # paper: bright, flat
    truth[150:200, 100:160] = 12           # dark plastic: falling, just above the belt
    spectra = {0: np.full(4, 0.05), 1: np.linspace(0.38, 0.45, 4), 3: np.full(4, 0.78),
               12: np.linspace(0.10, 0.07, 4)}
    spectral = np.zeros((256, 4, 1024), np.float32)
    for code, curve in spectra.items():
        lines, samples = np.nonzero(truth == code)
        spectral[lines, :, samples] = curve
    spectral += rng.normal(0, 0.004, spectral.shape).astype(np.float32)
    spectral[:, 2, 500] = rng.normal(0, 1.5, 256)        # a dead pixel: noise over a tiny span
    np.savez(d / "pair_000000.npz", spectral=spectral, truth_spectral=truth, rgb=np.zeros((1, 1, 3), np.uint8),
             map=np.zeros(32768, np.uint8), truth_rgb=np.zeros((1, 1), np.uint8),
             foreign_cells=np.zeros((1024, 256), np.uint8), objects=np.zeros((0, 7), np.int64),
             object_cells=np.zeros((0, 3), np.int32), info=np.array([0, 0, 2, 8, 8, 2, 1], np.int64))
    materials = [{"code": 0, "name": "belt", "foreign": False}, {"code": 1, "name": "stem", "foreign": False},
                 {"code": 3, "name": "paper", "foreign": True}, {"code": 12, "name": "dark plastic", "foreign": True}]
    (d / "recording.json").write_text(json.dumps({"bands": [1, 2, 3, 4], "sensor_rows": [1, 2, 3, 4],
                                                  "materials": materials, "pairs": ["pair_000000.npz"]}))
    return d, spectral, truth


def test_training_separates_the_materials_and_dead_pixels_are_mended(tmp_path):
    d, spectral, truth = small_recording(tmp_path)
    weights = tmp_path / "w.npz"
    assert train_linear.main([str(d), "--out", str(weights), "--belt-share", "1"]) == 0

    mended = repair(spectral)
    assert np.abs(mended[:, 2, 500] - 0.05).max() < 0.05           # from its neighbours, the belt
    model = LinearModel(str(weights))
    spectral_mask, rgb_mask = model(spectral, None, Thresholds(8, 8), None)
    lines = spectral_mask[::4]
    foreign = np.isin(truth, [3, 12])
    assert lines[foreign].mean() > 0.99 and lines[~foreign].mean() < 0.001
    assert not lines[:, 500].any() and not rgb_mask.any()
    # the threshold moves the margin: far above, nothing is marked
    assert not model(spectral, None, Thresholds(400, 8), None)[0].any()


def test_training_without_out_writes_new_files_in_the_working_directory(tmp_path, monkeypatch):
    d, _, _ = small_recording(tmp_path)
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    with open(WEIGHTS, "rb") as f:
        shipped = f.read()
    assert train_linear.main([str(d), "--belt-share", "1"]) == 0
    assert train_linear.main([str(d), "--belt-share", "1"]) == 0
    assert sorted(p.name for p in work.iterdir()) == ["linear_weights-2.npz", "linear_weights.npz"]
    with open(WEIGHTS, "rb") as f:
        assert f.read() == shipped
