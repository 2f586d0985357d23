"""A classifier for the sorting machine in a few lines of numpy.

    import numpy as np
    from sorter_classifier import serve

    def classify(spectral, rgb, thresholds, bands):
        ...  # spectral (256, V, 1024) float32, rgb (1024, 4096, 3) uint8
        return spectral_mask, rgb_mask   # uint8 (1024, 1024) each, nonzero = remove

    serve(classify)          # or: python3 -m sorter_classifier mymodel:classify

The kit speaks the pipe protocol with the program (see protocol.py) and
loads what the machine writes to disk (see files.py) and the simulated
plant's labelled recordings (recording.py); `python3 -m sorter_classifier
evaluate` scores a model on them offline (evaluate.py).
"""

from .files import ArchivePair, DumpPair, load_archive, load_archive_pair, load_dump, load_dumps, load_rgb, load_spectral
from .protocol import (BAND_BYTES, LINES, MASK_BYTES, MASK_SIDE, RGB_COLUMNS, RGB_FRAME_BYTES, RGB_ROWS, SAMPLES,
                       MaskError, NotAPipeError, Pipes, Thresholds, check_masks, serve)
from .recording import RecordedPair, Recording, load_pair, load_pairs, load_recording
from .settings import Bands, SettingsError, make_bands, read_parameter_bands

__all__ = [
    "serve", "Pipes", "Thresholds", "Bands", "make_bands", "read_parameter_bands", "check_masks", "NotAPipeError",
    "MaskError", "SettingsError", "load_spectral", "load_rgb", "load_dump", "load_dumps", "load_archive",
    "load_archive_pair", "DumpPair", "ArchivePair", "LINES", "SAMPLES", "RGB_ROWS", "RGB_COLUMNS", "MASK_SIDE",
    "BAND_BYTES", "RGB_FRAME_BYTES", "MASK_BYTES", "load_recording", "load_pairs", "load_pair", "Recording",
    "RecordedPair",
]
