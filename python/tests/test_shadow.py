"""A second model in shadow: the program gets the live model's masks only;
the shadow's agreement with them is logged a pair at a time, counted by
hand here, and its time is told against the pair's budget."""
import numpy as np

from conftest import Kit
from sorter_classifier.shadow import Shadow, mask_agreement, valve_cells
from test_protocol import frames

EMPTY = np.zeros((1024, 1024), np.uint8)


def lines_model(first, last):
    """Marks spectral lines first..last (mask rows 4 x first .. 4 x last + 3)."""
    def model(spectral, rgb, thresholds, bands):
        m = np.zeros((1024, 1024), np.uint8)
        m[4 * first:4 * last + 4] = 1
        return m, EMPTY
    return model


def test_the_shadow_fires_nothing_and_its_agreement_is_logged(pipes_dir, program, tmp_path):
    log = tmp_path / "pairs.log"
    kit = Kit(pipes_dir, lines_model(0, 2), [2], pair_log=str(log))
    kit.classifier.shadow = Shadow(lines_model(1, 3), "shadow:model version 1", 4800, kit.lines.append,
                                   kit.classifier.pair_log)
    program.link()
    live = np.zeros((1024, 1024), np.uint8)
    live[0:12] = 1
    for seed in range(3):
        spectral, rgb = frames(1, seed)
        assert program.exchange(spectral.tobytes(), rgb.tobytes()) == (live.tobytes(), EMPTY.tobytes())
    program.close()
    kit.join()
    shadow_lines = [line for line in log.read_text().splitlines() if " shadow in " in line]
    # live rows 0-11, shadow rows 4-15, of 1024 columns: 8 rows in common
    assert [line.split(": ", 1)[1] for line in shadow_lines] == [
        "spectral live 12288 shadow 12288 both 8192, rgb live 0 shadow 0 both 0"] * 3
    assert [line.split(" shadow in ")[0] for line in shadow_lines] == ["pair 0", "pair 1", "pair 2"]
    assert log.read_text().splitlines()[0] == "shadow shadow:model version 1"


def test_the_status_line_tells_agreement_time_and_skips():
    said = []
    s = Shadow(lines_model(1, 3), "m:f version 2", 4800, said.append)
    live = (np.pad(np.ones((12, 1024), np.uint8), ((0, 1012), (0, 0))), EMPTY)
    s.run(0, None, None, None, None, live)
    s.skip(1)
    line = s.status(5.0)
    # both 8192 of either 16384 marks
    assert line.startswith("shadow m:f version 2: 1 pairs, per pair: ")
    assert "of the 213 ms budget at 4800 lines/s, marks agree 50.0 % (both of either)" in line
    assert line.endswith("; 1 skipped (the next pair was waiting)")
    assert s.status(5.0) is None      # a second with nothing to tell
    assert mask_agreement(np.eye(4), np.ones((4, 4))) == (4, 16, 4)


def test_the_shadow_cells_are_the_valve_map_layout(tmp_path):
    spectral = np.zeros((1024, 1024), np.uint8)
    spectral[3, 8:12] = 1            # channel 2 of row 3
    rgb = np.zeros((1024, 1024), np.uint8)
    rgb[1023, 1023] = 1              # channel 255 of row 1023
    cells = valve_cells(spectral, rgb)
    expected = bytearray(32768)
    expected[32 * 3 + 0] = 1 << 2
    expected[32 * 1023 + 31] = 1 << 7
    assert cells == bytes(expected)
    path = tmp_path / "cells"
    s = Shadow(lambda *a: (spectral, rgb), "m", 4800, lambda line: None, None, str(path))
    s.run(7, None, None, None, None, (EMPTY, EMPTY))
    s.cells.close()
    data = path.read_bytes()
    assert data[:8] == (7).to_bytes(8, "little") and data[8:] == bytes(expected)
