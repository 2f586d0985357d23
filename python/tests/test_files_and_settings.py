"""The settings file as the program reads it, and the loaders on files laid
out by hand."""
import os

import numpy as np
import pytest

from sorter_classifier import SettingsError, load_archive, load_dump, load_dumps, read_parameter_bands
from sorter_classifier.files import spectral_mask_lines

FULL = "100\n1\n0\n0\n1\n{mroi}\n10\n20\n30\n{valid}\n8\n8\n2\n"


@pytest.mark.parametrize("text,rows,sensor_rows", [
    (FULL.format(mroi="0,224", valid="10,20,30"), (10, 20, 30), (10, 20, 30)),
    (FULL.format(mroi="0,100,200,50", valid="0,99,100,149"), (0, 99, 100, 149), (0, 99, 200, 249)),
    (FULL.format(mroi="300,4,0,0,500,4", valid="3,4"), (3, 4), (303, 303)),
    (FULL.format(mroi="0,224", valid=" 10, 20x,y,30 "), (10, 20, 30), (10, 20, 30)),
    (FULL.format(mroi="0,224", valid="10,10"), (10, 10), (10, 10)),
    (FULL.format(mroi="none", valid="nothing"), (0,), (0,)),          # the program's safe values
    ("100\n1\n0\n0\n1\n0,50\n10\n20\n30\n", (0,), (0,)),               # no band line
    ("100\n1\n\x01binary\n", (0,), (0,)),                              # not a text file
])
def test_bands_as_the_program_reads_them(tmp_path, text, rows, sensor_rows):
    (tmp_path / "parameter").write_text(text)
    bands = read_parameter_bands(str(tmp_path / "parameter"))
    assert bands.rows == rows and bands.sensor_rows == sensor_rows


def test_a_missing_settings_file_gives_the_programs_safe_values(tmp_path):
    bands = read_parameter_bands(str(tmp_path / "parameter"))
    assert bands.rows == (0,) and bands.sensor_rows == (0,)


def test_a_settings_file_that_cannot_be_read_is_an_error(tmp_path):
    (tmp_path / "parameter").mkdir()   # a read fails whatever the user (CI runs as root)
    with pytest.raises(SettingsError, match="cannot read the settings file"):
        read_parameter_bands(str(tmp_path / "parameter"))


def test_dumps_load_as_the_model_sees_them(tmp_path):
    saved = tmp_path / "saved_img"
    saved.mkdir()
    raw = np.zeros(256 * 2 * 1024, np.float32)
    raw[(7 * 2 + 1) * 1024 + 9] = 3.5          # line 7, band 1, sample 9
    rgb = np.zeros(1024 * 4096 * 3, np.uint8)
    rgb[(5 * 4096 + 100) * 3 + 2] = 200        # row 5, pixel 100, blue
    for n in (0, 1, 3):
        raw.tofile(saved / f"spec{n}")
        rgb.tofile(saved / f"rgb{n}")
    (saved / "spec4").write_bytes(b"")          # no partner
    pairs = list(load_dumps(str(saved)))
    assert [p.index for p in pairs] == [0, 1, 3]
    p = load_dump(str(saved), 3, bands=2)
    assert p.spectral.shape == (256, 2, 1024) and p.spectral[7, 1, 9] == 3.5 and p.spectral.sum() == 3.5
    assert p.rgb.shape == (1024, 4096, 3) and p.rgb[5, 100, 2] == 200
    with pytest.raises(ValueError, match="2 bands, not 3"):
        load_dump(str(saved), 0, bands=3)
    (saved / "rgb1").write_bytes(b"short")
    with pytest.raises(ValueError, match="not the 12582912 of an RGB frame"):
        load_dump(str(saved), 1)


def test_archive_pairs_carry_their_masks(tmp_path):
    stamp = "20261224213000"
    for slot in (0, 1):
        frame = np.full((256, 3, 1024), slot + 1, np.float32)
        frame.tofile(tmp_path / f"{stamp}buf{slot}.raw")
        mask = np.zeros((1024, 1024), np.uint8)
        mask[4 * 10 + slot, 20] = 1
        mask.tofile(tmp_path / f"{stamp}mask{slot}")
    (tmp_path / "20261224213001buf0.raw").write_bytes(bytes(3 << 20))   # no mask
    pairs = load_archive(str(tmp_path))
    assert [(a.stamp, a.slot) for a in pairs] == [(stamp, 0), (stamp, 1)]
    assert pairs[1].spectral.shape == (256, 3, 1024) and (pairs[1].spectral == 2).all()
    assert pairs[1].mask[41, 20] == 1 and pairs[1].mask.sum() == 1
    lines = spectral_mask_lines(pairs[1].mask)
    assert lines.shape == (256, 1024) and lines[10, 20] == 1 and lines.sum() == 1
