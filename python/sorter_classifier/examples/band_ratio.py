"""The README's example: foreign matter's reflectance is flat or falls from
the first band to the last; stems and the belt rise."""
import numpy as np


def classify(spectral, rgb, thresholds, bands):
    first, last = spectral[:, 0], spectral[:, -1]        # (256 lines, 1024 samples)
    ratio = last / np.maximum(first, 0.01)
    cut = 1.04 - thresholds.spectral / 400               # threshold 8: 1.02; higher, fewer valves
    lines = (ratio < cut) & (first > 0.2)                # not rising, and not the dark belt
    spectral_mask = np.repeat(lines, 4, axis=0)          # a line covers 4 mask rows
    rgb_mask = np.zeros((1024, 1024), np.uint8)          # spectra only
    return spectral_mask, rgb_mask
