"""The kit against the program's side of the pipes, with frames made by hand."""
import os
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import HERE, Kit
from program_side import MASK_BYTES, Program

BAND = 1 << 20
RGB = 1024 * 4096 * 3


def frames(v, seed):
    rng = np.random.default_rng(seed)
    spectral = rng.random((256, v, 1024), dtype=np.float32)
    rgb = rng.integers(0, 256, (1024, 4096, 3), dtype=np.uint8)
    return spectral, rgb


class Recorder:
    """A model that answers with masks derived from its inputs, so a mask
    read back names the frames and thresholds it was made from."""

    def __init__(self, fail_at=(), slow_at=(), answer=None):
        self.seen = []
        self.fail_at = set(fail_at)
        self.slow_at = dict(slow_at)
        self.answer = answer

    def __call__(self, spectral, rgb, thresholds, bands):
        n = len(self.seen)
        self.seen.append((spectral.copy(), rgb.copy(), thresholds, bands))
        if n in self.slow_at:
            time.sleep(self.slow_at[n])
        if n in self.fail_at:
            raise RuntimeError(f"model broke on pair {n}")
        if self.answer:
            return self.answer(spectral, rgb)
        return expected_masks(spectral, rgb, thresholds)


def expected_masks(spectral, rgb, thresholds):
    m = np.full((1024, 1024), (thresholds.spectral & 0xFF), np.uint8)
    if spectral.shape[1]:
        m[:256] = (spectral[:, 0, :] * 100).astype(np.uint8)
    r = np.full((1024, 1024), thresholds.rgb & 0xFF, np.uint8)
    r[:, :] = rgb[:, ::4, 1]
    r[0, 0] = thresholds.rgb & 0xFF
    return m, r


def masks_of(spectral, rgb, spectral_threshold, rgb_threshold):
    from sorter_classifier import Thresholds
    m, r = expected_masks(spectral, rgb, Thresholds(spectral_threshold, rgb_threshold))
    return m.tobytes(), r.tobytes()


def wait_for_line(kit, text, seconds=20):
    deadline = time.monotonic() + seconds
    while not any(text in line for line in kit.lines):
        assert time.monotonic() < deadline, kit.lines
        time.sleep(0.005)


# -- thresholds and frames ------------------------------------------------

@pytest.mark.parametrize("v,piece", [(3, None), (3, 4093), (1, 1000), (2, 65536 + 7)])
def test_frames_in_pieces_reach_the_model_whole(pipes_dir, program, v, piece):
    model = Recorder()
    kit = Kit(pipes_dir, model, [10] * v)
    program.link(16, 5)
    for seed in range(2):
        spectral, rgb = frames(v, seed)
        got = program.exchange(spectral.tobytes(), rgb.tobytes(), piece)
        assert got == masks_of(spectral, rgb, 16, 5)
        s, r, t, _ = model.seen[-1]
        assert np.array_equal(s, spectral) and np.array_equal(r, rgb)
        assert (t.spectral, t.rgb) == (16, 5)
    program.close()
    kit.join()


def test_model_gets_views_of_the_stated_shapes(pipes_dir, program):
    shapes = []

    def model(spectral, rgb, thresholds, bands):
        shapes.append((spectral.shape, spectral.dtype, rgb.shape, rgb.dtype, spectral.flags.writeable,
                       bands.rows))
        return np.zeros((1024, 1024), np.uint8), np.zeros((1024, 1024), bool)

    kit = Kit(pipes_dir, model, [10, 10])
    program.link()
    spectral, rgb = frames(2, 1)
    assert program.exchange(spectral.tobytes(), rgb.tobytes()) == (bytes(MASK_BYTES), bytes(MASK_BYTES))
    program.close()
    kit.join()
    assert shapes == [((256, 2, 1024), np.float32, (1024, 4096, 3), np.uint8, False, (10, 10))]


def test_band_row_order_within_a_line(pipes_dir, program):
    """Element (line l, band j, sample s) is at (l*V + j)*1024 + s."""
    v = 3
    raw = np.zeros(256 * v * 1024, np.float32)
    for l in (0, 7, 255):
        for j in range(v):
            raw[(l * v + j) * 1024 + 5] = 100 * l + j
    model = Recorder()
    kit = Kit(pipes_dir, model, [4, 5, 6])
    program.link()
    program.exchange(raw.tobytes(), bytes(RGB))
    program.close()
    kit.join()
    s = model.seen[0][0]
    assert s[7, 2, 5] == 702 and s[255, 1, 5] == 25501 and s[0, 0, 5] == 0


def test_thresholds_between_pairs_reach_the_next_pair(pipes_dir, program):
    model = Recorder()
    kit = Kit(pipes_dir, model, [1])
    program.link(8, 8)
    spectral, rgb = frames(1, 3)
    assert program.exchange(spectral.tobytes(), rgb.tobytes()) == masks_of(spectral, rgb, 8, 8)
    program.send_thresholds(-3, 12)
    program.send_thresholds(4, 1234567890)   # later ones win
    assert program.exchange(spectral.tobytes(), rgb.tobytes()) == masks_of(spectral, rgb, 4, 1234567890)
    program.close()
    kit.join()
    assert [(t.spectral, t.rgb) for _, _, t, _ in model.seen] == [(8, 8), (4, 1234567890)]
    assert "spectral threshold -3" in kit.lines


def test_no_bands_sends_nothing_on_the_spectral_pipe(pipes_dir, program):
    model = Recorder()
    kit = Kit(pipes_dir, model, [])
    program.link(7, 9)
    _, rgb = frames(0, 4)
    spectral = np.zeros((256, 0, 1024), np.float32)
    assert program.exchange(b"", rgb.tobytes()) == masks_of(spectral, rgb, 7, 9)
    program.send_thresholds(3, 2)
    assert program.exchange(b"", rgb.tobytes()) == masks_of(spectral, rgb, 3, 2)
    program.close()
    kit.join()
    assert model.seen[0][0].shape == (256, 0, 1024)


# -- the model's faults -----------------------------------------------------

def test_a_model_that_raises_answers_that_pair_empty(pipes_dir, program):
    model = Recorder(fail_at={1})
    kit = Kit(pipes_dir, model, [2])
    program.link()
    answers = []
    for seed in range(3):
        spectral, rgb = frames(1, seed)
        answers.append(program.exchange(spectral.tobytes(), rgb.tobytes()) == masks_of(spectral, rgb, 8, 8))
    spectral, rgb = frames(1, 1)
    program.close()
    kit.join()
    assert answers == [True, False, True]
    failure = [line for line in kit.lines if "answered with empty masks" in line]
    assert len(failure) == 1 and "RuntimeError: model broke on pair 1" in failure[0]
    assert "Traceback" in failure[0]


def test_warm_up_prints_kept_and_sys_exit_ends_only_its_pair(pipes_dir, program, tmp_path):
    calls = []

    def model(spectral, rgb, thresholds, bands):
        calls.append((spectral.shape, float(np.abs(spectral).max()), int(rgb.max())))
        print(f"call {len(calls)}")
        if len(calls) == 3:
            sys.exit("giving up")
        return expected_masks(spectral, rgb, thresholds)

    log = tmp_path / "pairs.log"
    kit = Kit(pipes_dir, model, [2], warm_up=True, pair_log=str(log))
    wait_for_line(kit, "warmed up: the model took")
    assert calls == [((256, 1, 1024), 0.0, 0)]      # an all-zero pair, before any link
    program.link()
    answers = []
    for seed in range(3):
        spectral, rgb = frames(1, seed)
        answers.append(program.exchange(spectral.tobytes(), rgb.tobytes()) == masks_of(spectral, rgb, 8, 8))
    program.close()
    kit.join()
    assert answers == [True, False, True]
    failure = [line for line in kit.lines if "answered with empty masks" in line]
    assert len(failure) == 1 and "pair 1" in failure[0] and "SystemExit: giving up" in failure[0]
    printed = [line for line in log.read_text().splitlines() if " model printed at " in line]
    assert [p.split(": ", 1)[1] for p in printed] == ["call 1", "call 2", "call 3", "call 4"]
    assert printed[0].startswith("the warm-up model printed at ") and printed[2].startswith("pair 1 model printed")


def test_the_empty_answer_is_all_zero(pipes_dir, program):
    kit = Kit(pipes_dir, Recorder(fail_at={0}), [2])
    program.link()
    spectral, rgb = frames(1, 0)
    assert program.exchange(spectral.tobytes(), rgb.tobytes()) == (bytes(MASK_BYTES), bytes(MASK_BYTES))
    program.close()
    kit.join()


@pytest.mark.parametrize("answer,complaint", [
    (lambda s, r: np.zeros((1024, 1024), np.uint8), "not two masks"),
    (lambda s, r: (np.zeros((1024, 1024), np.uint8), np.zeros((1024, 4096), np.uint8)), "shape (1024, 4096)"),
    (lambda s, r: (np.zeros((1024, 1024), np.float32), np.zeros((1024, 1024), np.uint8)), "float32, not uint8"),
    (lambda s, r: ([[0] * 1024] * 1024, np.zeros((1024, 1024), np.uint8)), "list, not a numpy array"),
])
def test_masks_are_checked(pipes_dir, program, answer, complaint):
    kit = Kit(pipes_dir, Recorder(answer=answer), [2])
    program.link()
    spectral, rgb = frames(1, 0)
    assert program.exchange(spectral.tobytes(), rgb.tobytes()) == (bytes(MASK_BYTES), bytes(MASK_BYTES))
    program.close()
    kit.join()
    assert any(complaint in line for line in kit.lines), kit.lines


def test_a_strided_mask_is_written_in_row_order(pipes_dir, program):
    big = np.arange(1024 * 2048, dtype=np.uint32).astype(np.uint8).reshape(1024, 2048)
    kit = Kit(pipes_dir, Recorder(answer=lambda s, r: (big[:, ::2], big[:, 1::2].T)), [2])
    program.link()
    spectral, rgb = frames(1, 0)
    got = program.exchange(spectral.tobytes(), rgb.tobytes())
    program.close()
    kit.join()
    assert got == (np.ascontiguousarray(big[:, ::2]).tobytes(), np.ascontiguousarray(big[:, 1::2].T).tobytes())


# -- the program going away and coming back ---------------------------------

@pytest.mark.parametrize("cut", ["spectral", "rgb"])
@pytest.mark.parametrize("how", ["gone, then back", "linked again at once", "linked again at once, the kit slow"])
def test_program_gone_in_the_middle_of_a_frame(pipes_dir, cut, how):
    """The kit sees the program go (end of file) and come back, or the
    program's ends are opened again before the kit could see them closed.
    A kit slow once after the new link's first threshold (the program then
    writes the second at once) keeps that second threshold."""
    model = Recorder()
    kit = Kit(pipes_dir, model, [1, 2], links=2 if how == "gone, then back" else 1)
    if how.endswith("the kit slow"):
        check = kit.classifier._check_new_link

        def slow_check(*args):
            time.sleep(0.3)
            return check(*args)
        kit.classifier._check_new_link = slow_check
    first = Program(pipes_dir)
    first.link(3, 4)
    spectral, rgb = frames(2, 5)
    if cut == "spectral":
        Program.write(first.img_fd, spectral.tobytes(), stop_after=BAND + 12345)
    else:
        Program.write(first.img_fd, spectral.tobytes())
        Program.write(first.rgb_fd, rgb.tobytes(), stop_after=RGB // 3 + 12345)
    second = Program(pipes_dir)
    if how == "gone, then back":
        first.close()
        wait_for_line(kit, "in the middle of a frame")
        second.link(6, 7)
    else:
        # The new link's threshold must come alone, after the kit took the
        # old link's bytes, as a program closing and opening between two of
        # the kit's reads would send it.
        first.wait_taken()
        second.link(6, 7)      # the kit never sees the pipes without a writer
        first.close()
    assert second.exchange(spectral.tobytes(), rgb.tobytes()) == masks_of(spectral, rgb, 6, 7)
    spectral, rgb = frames(2, 6)
    assert second.exchange(spectral.tobytes(), rgb.tobytes()) == masks_of(spectral, rgb, 6, 7)
    second.close()
    kit.join()
    assert len(model.seen) == 2
    expected = "in the middle of a frame" if how == "gone, then back" else "linked again in the middle of pair 0"
    assert any(expected in line for line in kit.lines), kit.lines


def test_program_gone_before_it_took_the_masks(pipes_dir):
    """The masks of a pair the program never read must not become the next
    program's answer."""
    model = Recorder(slow_at={0: 0.3})
    kit = Kit(pipes_dir, model, [1], links=2)
    first = Program(pipes_dir)
    first.link()
    a_spec, a_rgb = frames(1, 6)
    first.send_frames(a_spec.tobytes(), a_rgb.tobytes())
    first.close()              # while the model works
    wait_for_line(kit, "waiting for it again")
    second = Program(pipes_dir)
    second.link(9, 9)
    b_spec, b_rgb = frames(1, 7)
    assert second.exchange(b_spec.tobytes(), b_rgb.tobytes()) == masks_of(b_spec, b_rgb, 9, 9)
    second.close()
    kit.join()


def test_program_links_again_on_the_same_pipes_while_masks_wait(pipes_dir):
    """A new program opens the frame pipes while the kit still waits to hand
    over a pair's masks: the pair is dropped, the new link goes on."""
    model = Recorder(slow_at={0: 0.3})
    kit = Kit(pipes_dir, model, [1])
    first = Program(pipes_dir)
    first.link()
    a_spec, a_rgb = frames(1, 6)
    first.send_frames(a_spec.tobytes(), a_rgb.tobytes())
    deadline = time.monotonic() + 20
    while not model.seen:      # the pair is whole at the kit
        assert time.monotonic() < deadline
        time.sleep(0.001)
    second = Program(pipes_dir)
    second.link(5, 6)          # the kit's read ends are still open
    first.close()
    b_spec, b_rgb = frames(1, 7)
    assert second.exchange(b_spec.tobytes(), b_rgb.tobytes()) == masks_of(b_spec, b_rgb, 5, 6)
    second.close()
    kit.join()
    assert any("abandoned" in line for line in kit.lines), kit.lines


def test_program_closes_a_mask_pipe_early(pipes_dir, program):
    model = Recorder()
    kit = Kit(pipes_dir, model, [1])
    program.link()
    spectral, rgb = frames(1, 8)
    program.send_frames(spectral.tobytes(), rgb.tobytes())
    fd = os.open(program.mask, os.O_RDONLY | os.O_NONBLOCK)
    deadline = time.monotonic() + 20
    got = b""
    while not got and time.monotonic() < deadline:
        try:
            got = os.read(fd, 100)
        except BlockingIOError:
            time.sleep(0.001)
    os.close(fd)   # after 100 bytes
    # the kit drops the pair and reads the next one
    spectral, rgb = frames(1, 9)
    assert program.exchange(spectral.tobytes(), rgb.tobytes()) == masks_of(spectral, rgb, 8, 8)
    program.close()
    kit.join()


def test_more_bands_than_expected_is_told_and_linked_again(pipes_dir):
    # The kit may link again while the wrong program still holds its ends
    # (that link then ends with them): how many links it serves is open.
    kit = Kit(pipes_dir, Recorder(), [1], links=None)
    wrong = Program(pipes_dir)
    wrong.link()
    spectral, rgb = frames(2, 1)
    try:
        wrong.send_frames(spectral.tobytes(), rgb.tobytes())
    except BrokenPipeError:
        pass
    wrong.close()
    right = Program(pipes_dir)
    right.link()
    spectral, rgb = frames(1, 2)
    assert right.exchange(spectral.tobytes(), rgb.tobytes()) == masks_of(spectral, rgb, 8, 8)
    right.close()
    assert kit.error is None
    assert any("more spectral bytes a frame than 1 bands make" in line for line in kit.lines), kit.lines


# -- pipes that are not pipes -------------------------------------------------

@pytest.mark.parametrize("which", ["tqimg.fifo", "tqmask_rgb.fifo"])
def test_regular_files_at_the_pipe_paths_are_a_clear_error(tmp_path, which):
    from sorter_classifier import NotAPipeError, serve
    (tmp_path / which).write_bytes(b"")
    with pytest.raises(NotAPipeError, match=f"{which} exists and is a regular file"):
        serve(lambda *a: None, str(tmp_path), bands=[1])
    assert (tmp_path / which).read_bytes() == b""


def test_a_pipe_directory_it_may_not_write_is_waited_for(tmp_path):
    # The installed machine's directory is the program's; here it is not
    # there yet (root, as CI runs, may write any existing one).
    pipes_dir = str(tmp_path / "run")
    model = Recorder()
    kit = Kit(pipes_dir, model, [10])
    wait_for_line(kit, "waiting for the program to make its pipes in " + pipes_dir)
    assert kit.thread.is_alive() and not os.path.exists(pipes_dir)
    os.mkdir(pipes_dir)
    program = Program(pipes_dir)
    program.link(16, 5)
    spectral, rgb = frames(1, 3)
    assert program.exchange(spectral.tobytes(), rgb.tobytes()) == masks_of(spectral, rgb, 16, 5)
    program.close()
    kit.join()
    assert sum("waiting for the program to make its pipes" in line for line in kit.lines) == 1


def test_command_line_says_so_and_fails(tmp_path):
    (tmp_path / "tqrgb.fifo").mkdir()
    r = subprocess.run([sys.executable, "-m", "sorter_classifier", "sorter_classifier.examples.band_ratio:classify",
                        "--dir", str(tmp_path), "--bands", "1,2"], cwd=os.path.dirname(HERE),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2
    assert "tqrgb.fifo exists and is a directory, not a named pipe" in r.stderr


# -- the command line -----------------------------------------------------------

def test_command_line_serves_a_model_file_and_logs_once_a_second(tmp_path):
    model = tmp_path / "mymodel.py"
    model.write_text("import numpy as np\n"
                     "def classify(spectral, rgb, thresholds, bands):\n"
                     "    m = np.zeros((1024, 1024), np.uint8); m[:thresholds.spectral] = 1\n"
                     "    return m, np.ones((1024, 1024), np.uint8)\n")
    (tmp_path / "parameter").write_text("100\n1\n0\n0\n1\n0,224\n10\n20\n30\n5,6\n3\n8\n2\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(HERE))
    env.pop("SORTER_PIPE_DIR", None)
    env.pop("SORTER_LINE_RATE", None)
    kit = subprocess.Popen([sys.executable, "-m", "sorter_classifier", f"{model}:classify", "--dir", str(tmp_path),
                            "--log", str(tmp_path / "pairs.log")],
                           cwd=str(tmp_path), env=env, stderr=subprocess.PIPE, text=True)
    try:
        program = Program(str(tmp_path))
        program.link(3, 8)
        spectral, rgb = frames(2, 0)
        expected = np.zeros((1024, 1024), np.uint8)
        expected[:3] = 1
        start = time.monotonic()
        pairs = 0
        while time.monotonic() - start < 1.5:
            assert program.exchange(spectral.tobytes(), rgb.tobytes()) == (expected.tobytes(), bytes([1]) * MASK_BYTES)
            pairs += 1
        seconds = time.monotonic() - start
        program.close()
    finally:
        kit.terminate()
        _, err = kit.communicate(timeout=20)
    summaries = [line for line in err.splitlines() if " pairs in total; " in line]
    assert pairs >= 5
    assert 1 <= len(summaries) <= seconds + 1
    assert "marks per mask 3072 spectral, 1048576 RGB" in summaries[0]
    assert " ms of the 213 ms budget at 4800 lines/s, marks per mask " in summaries[0]
    assert "linked: 2 bands a frame (rows 5,6)" in err
    model_line, *logged = (tmp_path / "pairs.log").read_text().splitlines()
    assert model_line.startswith(f"model {model}:classify version unversioned, code mymodel.py sha256 ")
    assert len(logged) == pairs and logged[0].startswith("pair 0 classified in ")


def test_a_spectral_frame_short_of_the_bands_is_told(pipes_dir, program, monkeypatch):
    from sorter_classifier import protocol
    monkeypatch.setattr(protocol, "SHORT_FRAME_WARNING_S", 0.2)
    kit = Kit(pipes_dir, Recorder(), [1, 2])
    program.link()
    spectral, rgb = frames(1, 0)               # one band where two are expected
    program.send_frames(spectral.tobytes(), rgb.tobytes())
    wait_for_line(kit, "the RGB frame is whole but 1048576 bytes of the spectral frame are still missing")
    program.close()
    kit.join()
    assert any("in the middle of a frame" in line for line in kit.lines)
