"""A per-pixel model in ONNX, run through onnxruntime where it is installed
(Debian 12 packages neither onnxruntime nor a converter: the runtime from
elsewhere, the .onnx file made elsewhere, for instance with skl2onnx). The
model takes each spectral sample's reflectances, the sensor's dead pixels
mended first as linear.py does, as float32 (samples, bands), and gives as
its first output each sample's probability of foreign matter: (samples,),
(samples, 1) or (samples, classes) whose last class is foreign. The kit
names it by the .onnx file's hash (WEIGHTS); thresholds as sklearn_pixels.py
(0.5 at 8, each step above asks 0.05 more: higher, fewer valves).

    SORTER_ONNX_MODEL=pixels.onnx python3 -m sorter_classifier sorter_classifier.examples.onnx_pixels:classify

Without onnxruntime the module does not load and says so in one line; the
kit and the evaluation end with it rather than send masks of a model that
cannot run.
"""

import os

import numpy as np

from .linear import repair
from .sklearn_pixels import cut

MISSING = "onnxruntime is not installed: the ONNX example is skipped"

try:
    import onnxruntime
except ImportError:
    raise ImportError(MISSING) from None

__version__ = "1"
WEIGHTS = os.environ.get("SORTER_ONNX_MODEL") or "pixels.onnx"


class OnnxModel:
    def __init__(self, path: str = WEIGHTS):
        self.session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
        first = self.session.get_inputs()[0]
        self.input = first.name
        width = first.shape[-1] if first.shape else None
        self.bands = width if isinstance(width, int) else None
        self.path = path

    def foreign_probability(self, spectral: np.ndarray) -> np.ndarray:
        """(lines, samples) probability of foreign matter."""
        lines, v, samples = spectral.shape
        x = np.ascontiguousarray(repair(spectral).transpose(0, 2, 1).reshape(-1, v), np.float32)
        p = np.asarray(self.session.run(None, {self.input: x})[0])
        if p.ndim == 2:
            p = p[:, -1]
        return p.reshape(lines, samples)

    def __call__(self, spectral, rgb, thresholds, bands):
        if self.bands is not None and spectral.shape[1] != self.bands:
            raise ValueError(f"{self.path} takes {self.bands} bands, the frame has {spectral.shape[1]}")
        lines = self.foreign_probability(spectral) > cut(thresholds.spectral)
        return np.repeat(lines, 4, axis=0), np.zeros((1024, 1024), np.uint8)


_model = None


def classify(spectral, rgb, thresholds, bands):
    global _model
    if _model is None:
        _model = OnnxModel()
    return _model(spectral, rgb, thresholds, bands)
