"""What the kit needs of the machine's settings file: the bands the program
sends (line 10, its `valid` list) and the camera's sensor regions (line 6),
read the way the program reads them."""

import re
from typing import NamedTuple, Optional, Sequence, Tuple

SENSOR_ROWS = 1081  # spectral sensor rows 0..1080
_LEADING_LONG = re.compile(r"[ \t\n\v\f\r]*([+-]?[0-9]+)")


class Bands(NamedTuple):
    """The bands of each spectral frame, in the frame's order.

    rows: the row of the spectral line each band is (an entry of `valid`,
          0 .. height-1; a row may appear more than once).
    sensor_rows: the camera's sensor row of each band, from the regions of
          line 6, or None when the regions are not known.
    """

    rows: Tuple[int, ...]
    sensor_rows: Optional[Tuple[int, ...]] = None

    @property
    def count(self) -> int:
        return len(self.rows)


def _leading_long(text: str) -> Optional[int]:
    m = _LEADING_LONG.match(text)
    return int(m.group(1)) if m else None


def parse_int_list(text: str) -> Tuple[int, ...]:
    """'10,20,30' -> (10, 20, 30). Each comma-separated piece gives the number
    it starts with; pieces that start with none are skipped."""
    values = []
    for piece in text.split(","):
        v = _leading_long(piece)
        if v is not None:
            # the program keeps the low 32 bits
            v &= 0xFFFFFFFF
            values.append(v - (1 << 32) if v >= 1 << 31 else v)
    return tuple(values)


def line_rows(mroi: Sequence[int]) -> Tuple[int, ...]:
    """The sensor rows of a spectral line: regions (start, count) in order, up
    to the first one without rows."""
    rows = []
    for i in range(0, len(mroi) - 1, 2):
        start, count = mroi[i], mroi[i + 1]
        if count <= 0:
            break
        rows.extend(min(max(start + k, 0), SENSOR_ROWS - 1) for k in range(count))
    return tuple(rows)


def sensor_rows_of_bands(mroi: Sequence[int], rows: Sequence[int]) -> Optional[Tuple[int, ...]]:
    """The sensor row of each band; a band outside the line (the program sends
    zeros for it) takes the nearest row of the line."""
    line = line_rows(mroi)
    if not line:
        return None
    return tuple(line[min(max(r, 0), len(line) - 1)] for r in rows)


def make_bands(rows: Sequence[int], mroi: Optional[Sequence[int]] = None) -> Bands:
    rows = tuple(int(r) for r in rows)
    return Bands(rows, sensor_rows_of_bands(mroi, rows) if mroi is not None else None)


class SettingsError(Exception):
    pass


# The program's values for lines it finds missing or without a number.
_SAFE_MROI = "0,224"
_SAFE_VALID = "0"


def read_parameter_bands(path: str) -> Bands:
    """The bands as a program started with this settings file sends them. A
    missing file is a fresh machine's: the program runs on its safe values
    until its first save, and so does the kit. A file that is there but
    cannot be read is an error: the program may be sending other bands."""
    try:
        with open(path, "rb") as f:
            raw = f.read(1 << 20)
    except FileNotFoundError:
        raw = b""
    except OSError as e:
        raise SettingsError(f"cannot read the settings file {path}: {e.strerror}") from None
    if any((c < 0x20 and c not in b"\t\r\n") or c == 0x7F for c in raw):
        raw = b""  # not a text file: the program takes its safe values
    text = raw.decode("utf-8", errors="replace")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    mroi_text = lines[5] if len(lines) >= 6 else _SAFE_MROI
    valid_text = lines[9] if len(lines) >= 10 else _SAFE_VALID
    mroi = parse_int_list(mroi_text) or parse_int_list(_SAFE_MROI)
    valid = parse_int_list(valid_text) or parse_int_list(_SAFE_VALID)
    return make_bands(valid, mroi)
