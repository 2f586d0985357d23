"""One convention for every example: a higher threshold fires fewer valves.
A frame of random reflectances and colours gives each model something to
mark at every threshold."""
import numpy as np
import pytest

from sorter_classifier import Thresholds
from sorter_classifier.examples import band_ratio, linear, scene
from sorter_classifier.settings import Bands

V = 22
BANDS = Bands(tuple(range(V)), tuple(range(10, 10 + 10 * V, 10)))   # the shipped weights' rows


def frame():
    rng = np.random.default_rng(5)
    spectral = rng.uniform(0.0, 1.0, (256, V, 1024)).astype(np.float32)
    rgb = rng.integers(0, 256, (1024, 4096, 3), dtype=np.uint8)
    return spectral, rgb


@pytest.mark.parametrize("model", [band_ratio.classify, linear.classify, scene.classify],
                         ids=["band_ratio", "linear", "scene"])
def test_a_higher_threshold_fires_fewer(model):
    spectral, rgb = frame()
    marks = []
    for t in (2, 8, 14, 20):
        s, r = model(spectral, rgb, Thresholds(t, t), BANDS)
        marks.append(int(np.count_nonzero(s)) + int(np.count_nonzero(r)))
    assert marks == sorted(marks, reverse=True), marks
    assert marks[0] > marks[-1], marks
