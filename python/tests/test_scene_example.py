"""The scene example against the built-in simulated classifier's scene mode,
both served the same hand-made frames through their pipes."""
import os
import subprocess
import threading

import numpy as np
import pytest

from conftest import Kit
from program_side import Program
from sorter_classifier.examples import scene

CLASSIFIER_SIM = os.environ.get("SORTER_CLASSIFIER_SIM")
ROWS = list(range(10, 221, 10))


def scene_frames(seed):
    """Pixels of every scene material, with noise large enough to put many of
    them near the decision margins."""
    rng = np.random.default_rng(seed)
    spectra = np.array([[scene.reflectance(m, r) for r in ROWS] for m in scene.MATERIALS], np.float32)
    # half good material, half foreign
    odds = [0.25, 0.25] + [0.1] * 5
    which = rng.choice(len(scene.MATERIALS), (256, 1024), p=odds)
    spectral = spectra[which].transpose(0, 2, 1) + rng.normal(0, 0.03, (256, len(ROWS), 1024)).astype(np.float32)
    colours = np.array([m[2] for m in scene.MATERIALS], np.int16)
    pick = np.repeat(rng.choice(len(scene.MATERIALS), (1024, 1024), p=odds), 4, axis=1)
    rgb = np.clip(colours[pick] + rng.integers(-45, 46, (1024, 4096, 3)), 0, 255).astype(np.uint8)
    return np.ascontiguousarray(spectral, np.float32), rgb


def answers(program, threshold_pairs):
    out = []
    for i, (t, t_rgb) in enumerate(threshold_pairs):
        if i:
            program.send_thresholds(t, t_rgb)
        spectral, rgb = scene_frames(i)
        out.append(program.exchange(spectral.tobytes(), rgb.tobytes()))
    return out


THRESHOLDS = [(8, 8), (1, 16), (0, 3), (16, 1)]


@pytest.mark.skipif(not CLASSIFIER_SIM, reason="SORTER_CLASSIFIER_SIM names the built-in classifier")
def test_scene_example_marks_what_the_built_in_scene_mode_marks(tmp_path):
    sim_dir = tmp_path / "sim"
    kit_dir = tmp_path / "kit"
    sim_dir.mkdir()
    kit_dir.mkdir()
    sim_program = Program(str(sim_dir))
    sim = subprocess.Popen([CLASSIFIER_SIM, "--img", sim_program.img, "--rgb", sim_program.rgb, "--mask",
                            sim_program.mask, "--mask-rgb", sim_program.mask_rgb, "--bands", str(len(ROWS)),
                            "--mode", "scene", "--rows", ",".join(map(str, ROWS)), "--once"])
    try:
        sim_program.link(*THRESHOLDS[0])
        expected = answers(sim_program, THRESHOLDS)
        sim_program.close()
        assert sim.wait(20) == 0
    finally:
        sim.kill()
    kit_program = Program(str(kit_dir))
    kit = Kit(str(kit_dir), scene.SceneModel(), ROWS, mroi=[0, 224])
    kit_program.link(*THRESHOLDS[0])
    got = answers(kit_program, THRESHOLDS)
    kit_program.close()
    kit.join()
    for (t, t_rgb), (want, want_rgb), (mask, mask_rgb) in zip(THRESHOLDS, expected, got):
        a, b = np.frombuffer(want, np.uint8), np.frombuffer(mask, np.uint8)
        # float sums in another order: a pixel on the margin itself may go
        # either way
        assert np.count_nonzero(a != b) <= 8, (t, np.count_nonzero(a != b))
        assert 1000 < np.count_nonzero(a) < a.size - 1000 or t == 16
        assert want_rgb == mask_rgb, (t_rgb, np.count_nonzero(np.frombuffer(want_rgb, np.uint8) !=
                                                              np.frombuffer(mask_rgb, np.uint8)))
