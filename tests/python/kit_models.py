"""Models for the kit's tests against the program, steered by the
environment:
  KIT_RECORD    a file that gets a line per call: the pair's number, the
                thresholds and the band count the model was given, and a
                checksum of each frame
  KIT_RAISE_AT  the call that raises
  KIT_SLOW_AT   N:SECONDS, the call that takes that long
  KIT_SLOW_ALL  SECONDS every call takes at least
The masks mark everything, so every classified pair fires valves."""
import os
import time
import zlib

import numpy as np

ALL = np.ones((1024, 1024), np.uint8)
_calls = 0


def recording(spectral, rgb, thresholds, bands):
    global _calls
    n = _calls
    _calls += 1
    with open(os.environ["KIT_RECORD"], "a") as f:
        f.write(f"pair {n} thresholds {thresholds.spectral} {thresholds.rgb} bands {spectral.shape[1]} "
                f"crc {zlib.crc32(spectral)} {zlib.crc32(rgb)}\n")
    if n == int(os.environ.get("KIT_RAISE_AT", "-1")):
        raise RuntimeError(f"broken on call {n}")
    slow = os.environ.get("KIT_SLOW_AT")
    if slow and n == int(slow.split(":")[0]):
        time.sleep(float(slow.split(":")[1]))
    if os.environ.get("KIT_SLOW_ALL"):
        time.sleep(float(os.environ["KIT_SLOW_ALL"]))
    return ALL, ALL
