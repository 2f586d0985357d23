"""A second model run on the live model's pairs without firing: its masks go
nowhere but into a comparison with the live ones, a line a pair in the pair
log, and a status line a second. It runs after the live masks are written
and yields to the live model: when the next pair is already waiting, the
shadow skips the pair (counted), so it never holds a valve back."""

import contextlib
import io
import struct
import time
import traceback
from typing import Callable, Optional

import numpy as np

from .budget import budget_words


def valve_cells(spectral_mask, rgb_mask) -> bytes:
    """Both masks as the valve cells they mark, before padding: bit c % 8 of
    byte 32 r + c / 8 is set when any of mask columns 4c..4c+3 of row r is."""
    cells = ((np.asarray(spectral_mask) != 0) | (np.asarray(rgb_mask) != 0)).reshape(1024, 256, 4).any(axis=2)
    return np.packbits(cells, bitorder="little").tobytes()


CELLS_RECORD = struct.Struct("<q")   # the pair's number, then 32768 bytes of cells


def mask_agreement(live, shadow):
    """(live marks, shadow marks, marked by both) of one pair of masks."""
    a, b = np.asarray(live) != 0, np.asarray(shadow) != 0
    return int(a.sum()), int(b.sum()), int((a & b).sum())


class Shadow:
    def __init__(self, model, identity: str, line_rate: float, log: Callable[[str], None], pair_log=None,
                 cells_path: Optional[str] = None):
        self.model = model
        self.identity = identity
        self.line_rate = line_rate
        self.log = log
        self.pair_log = pair_log
        self.pairs = self.skipped = self.failed = 0
        self._reset()
        self._last_failure = 0.0
        log(f"shadow {identity}: runs beside the live model, fires nothing")
        if pair_log:
            pair_log.write(f"shadow {identity}\n")
        # Its valve cells a pair, for the plant to score on the belt's truth.
        self.cells = open(cells_path, "wb") if cells_path else None

    def _reset(self):
        self._seconds = 0.0
        self._n = 0
        self._either = 0
        self._both = 0
        self._skipped = 0

    def skip(self, index: int):
        self.skipped += 1
        self._skipped += 1
        if self.pair_log:
            self.pair_log.write(f"pair {index} shadow skipped: the next pair is waiting\n")

    def run(self, index: int, spectral, rgb, thresholds, bands, live_masks):
        from .protocol import check_masks   # protocol imports this module
        started = time.perf_counter()
        try:
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
                masks = check_masks(self.model(spectral, rgb, thresholds, bands))
        except (Exception, SystemExit):
            self.failed += 1
            now = time.monotonic()
            if now - self._last_failure >= 1.0:
                self.log(f"*** shadow failed on pair {index} (nothing fires from it) ***\n"
                         f"{traceback.format_exc().rstrip()}")
                self._last_failure = now
            return
        seconds = time.perf_counter() - started
        s = mask_agreement(live_masks[0], masks[0])
        r = mask_agreement(live_masks[1], masks[1])
        self.pairs += 1
        self._n += 1
        self._seconds += seconds
        self._either += s[0] + s[1] - s[2] + r[0] + r[1] - r[2]
        self._both += s[2] + r[2]
        if self.cells:
            self.cells.write(CELLS_RECORD.pack(index) + valve_cells(masks[0], masks[1]))
            self.cells.flush()
        if self.pair_log:
            self.pair_log.write(f"pair {index} shadow in {int(seconds * 1e6)} us: spectral live {s[0]} shadow {s[1]} "
                                f"both {s[2]}, rgb live {r[0]} shadow {r[1]} both {r[2]}\n")

    def status(self, live_ms: Optional[float]) -> Optional[str]:
        if not self._n and not self._skipped:
            return None
        line = f"shadow {self.identity}: {self._n} pairs"
        if self._n:
            ms = 1000 * self._seconds / self._n
            agree = 100.0 * self._both / self._either if self._either else 100.0
            line += (f", per pair: {ms:.1f} ms {budget_words(ms, self.line_rate)}, marks agree {agree:.1f} % "
                     "(both of either)")
            if live_ms is not None:
                line += f"; live and shadow {live_ms + ms:.1f} ms {budget_words(live_ms + ms, self.line_rate)}"
        if self._skipped:
            line += f"; {self._skipped} skipped (the next pair was waiting)"
        self._reset()
        return line
