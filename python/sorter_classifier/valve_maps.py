"""The machine's own valve-map build (src/pipeline/valve_map.cpp), reached
through its helper executable valve_map_tool, so a model's masks become the
very maps the program would send."""

import os
import shutil
import struct
import subprocess
from typing import Optional

import numpy as np

from .protocol import MASK_BYTES, MASK_SIDE

MAP_BYTES = 32768


def find_tool() -> str:
    """$SORTER_VALVE_MAP_TOOL, the build tree's (BUILD_DIR or build/ beside
    python/), or valve_map_tool on the PATH."""
    env = os.environ.get("SORTER_VALVE_MAP_TOOL")
    if env:
        return env
    # realpath: the kit is also reached through the link at the top of the tree
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    build = os.environ.get("BUILD_DIR") or os.path.join(top, "build")
    candidate = os.path.join(build, "sim", "recording", "valve_map_tool")
    if os.access(candidate, os.X_OK):
        return candidate
    found = shutil.which("valve_map_tool")
    if found:
        return found
    raise FileNotFoundError("valve_map_tool not found: build it (cmake --build build --target valve_map_tool) "
                            "or set SORTER_VALVE_MAP_TOOL")


def _mask_bytes(mask) -> bytes:
    m = np.asarray(mask)
    if m.shape != (MASK_SIDE, MASK_SIDE):
        raise ValueError(f"a mask is {MASK_SIDE} x {MASK_SIDE}, not {m.shape}")
    return (m != 0).astype(np.uint8).tobytes()


class ValveMapBuilder:
    """One helper process keeps the padding carried from pair to pair, as
    the program's builder does."""

    def __init__(self, tool: Optional[str] = None):
        self.process = subprocess.Popen([tool or find_tool()], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def build(self, spectral_mask, rgb_mask, padding: int, follows: bool) -> np.ndarray:
        """The map of a pair; follows: the pair comes right after the last
        one built (its padding carries into this one)."""
        head = struct.pack("<ii", 0 if follows else 1, int(padding))
        self.process.stdin.write(head + _mask_bytes(spectral_mask) + _mask_bytes(rgb_mask))
        self.process.stdin.flush()
        data = self.process.stdout.read(MAP_BYTES)
        if len(data) != MAP_BYTES:
            raise RuntimeError("valve_map_tool gave no map")
        return np.frombuffer(data, np.uint8)

    def close(self):
        if self.process.stdin:
            self.process.stdin.close()
        self.process.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def map_cells(map_bytes) -> np.ndarray:
    """A valve map as 1024 rows x 256 channels of 0/1: cell (row, channel) is
    bit channel % 8 of byte 32 x row + channel / 8."""
    return np.unpackbits(np.asarray(map_bytes, np.uint8).reshape(MASK_SIDE, 32), axis=1,
                         bitorder="little").astype(bool)


assert MASK_BYTES == MASK_SIDE * MASK_SIDE
