"""The kit's side of the shared-memory exchange against a program side
written here from the exchange's description: the request on the spectral
mask pipe, the link notice and pair notices on the spectral frame pipe, the
masks in the mask file and the note "done SEQ"."""

import mmap
import os
import time

import numpy as np
import pytest

from conftest import Kit
from program_side import Program, _deadline, _left
from sorter_classifier import shared_frames

BAND = 256 * 1024 * 4
RGB = 1024 * 4096 * 3
MASK = 1024 * 1024


def model(spectral, rgb, thresholds, bands):
    # Marks a sample above the threshold/10 in the first band, a pixel group
    # whose first red value is above the RGB threshold.
    s = np.repeat(spectral[:, 0, :] > thresholds.spectral / 10, 4, axis=0)
    r = rgb[:, ::4, 0] > thresholds.rgb
    return s.astype(np.uint8), r.astype(np.uint8)


class SharedProgram(Program):
    SLOTS = 2

    def __init__(self, directory, v):
        super().__init__(directory)
        self.dir = directory
        self.v = v
        self.files = {}
        for name, size in (("spectral", self.SLOTS * v * BAND), ("rgb", self.SLOTS * RGB), ("masks", 2 * MASK)):
            path = os.path.join(directory, "shared-" + name)
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o640)
            os.ftruncate(fd, size)
            self.files[name] = (path, mmap.mmap(fd, size))
            os.close(fd)

    def take_request(self):
        fd = os.open(self.mask, os.O_RDONLY | os.O_NONBLOCK)
        try:
            got = b""
            deadline = _deadline()
            while not got.endswith(b"\n"):
                _left(deadline)
                try:
                    got += os.read(fd, 64)
                except BlockingIOError:
                    time.sleep(0.001)
            return got
        finally:
            os.close(fd)

    def announce(self):
        p = {k: v[0] for k, v in self.files.items()}
        notice = (f"shared 1 {p['spectral']} {self.SLOTS * self.v * BAND} {p['rgb']} {self.SLOTS * RGB} "
                  f"{p['masks']}\n")
        os.write(self.img_fd, notice.encode())

    def pair(self, seq, slot, spectral, rgb):
        so, ro = slot * self.v * BAND, slot * RGB
        self.files["spectral"][1][so:so + spectral.nbytes] = spectral.tobytes()
        self.files["rgb"][1][ro:ro + rgb.nbytes] = rgb.tobytes()
        os.write(self.img_fd, f"pair {seq} {so} {ro}\n".encode())
        note = self._read_note()
        masks = self.files["masks"][1]
        return note, bytes(masks[:MASK]), bytes(masks[MASK:])

    def _read_note(self):
        fd = os.open(self.mask, os.O_RDONLY | os.O_NONBLOCK)
        try:
            got, seen = b"", False
            deadline = _deadline()
            while True:
                _left(deadline)
                try:
                    chunk = os.read(fd, 512)
                except BlockingIOError:
                    time.sleep(0.001)
                    continue
                if chunk:
                    got, seen = got + chunk, True
                elif seen:
                    return got
                else:
                    time.sleep(0.001)
        finally:
            os.close(fd)


def frames(v, seed):
    g = np.random.default_rng(seed)
    return g.random((256, v, 1024), dtype=np.float32), g.integers(0, 256, (1024, 4096, 3), dtype=np.uint8)


def expected(spectral, rgb, ts, tr):
    s, r = model(spectral, rgb, type("T", (), {"spectral": ts, "rgb": tr}), None)
    return s.tobytes(), r.tobytes()


def test_pairs_are_read_in_place_and_answered_in_the_mask_file(pipes_dir):
    program = SharedProgram(pipes_dir, 2)
    kit = Kit(pipes_dir, model, [10, 20], shared=True)
    program.link(5, 100)
    assert program.take_request() == b"shared-frames 1\n"
    program.announce()
    # Pairs at either slot, numbered as the program numbers them.
    for seq, slot in ((7, 1), (8, 0), (9, 1)):
        spectral, rgb = frames(2, seq)
        note, s, r = program.pair(seq, slot, spectral, rgb)
        assert note == f"done {seq}\n".encode()
        assert (s, r) == expected(spectral, rgb, 5, 100)
    # New thresholds between pairs (the settings page) reach the next pair,
    # and the kit asks nothing then: a request would meet the pair's note.
    for seq in range(10, 30):
        program.send_thresholds(3 + seq % 2, 50)
        spectral, rgb = frames(2, seq)
        note, s, r = program.pair(seq, seq % 2, spectral, rgb)
        assert note == f"done {seq}\n".encode() and (s, r) == expected(spectral, rgb, 3 + seq % 2, 50)
    program.close()
    kit.join()
    assert any("frames in shared memory" in line for line in kit.lines)


def test_the_model_gets_read_only_views_of_the_program_memory(pipes_dir):
    seen = []

    def writer(spectral, rgb, thresholds, bands):
        seen.append((spectral.flags.writeable, rgb.flags.writeable, spectral.shape, rgb.shape))
        spectral[0, 0, 0] = 1.0   # refused: the program's frame

    program = SharedProgram(pipes_dir, 1)
    kit = Kit(pipes_dir, writer, [10], shared=True)
    program.link()
    program.take_request()
    program.announce()
    note, s, r = program.pair(1, 0, *frames(1, 1))
    assert note == b"done 1\n" and s == bytes(MASK) and r == bytes(MASK)   # the failed model's empty answer
    assert seen == [(False, False, (256, 1, 1024), (1024, 4096, 3))]
    program.close()
    kit.join()


def test_a_program_that_does_not_answer_the_request_gets_a_pipe_classifier(pipes_dir, monkeypatch):
    monkeypatch.setattr(shared_frames, "ASK_S", 0.3)
    program = Program(pipes_dir)
    kit = Kit(pipes_dir, model, [10], shared=True)
    program.link(5, 100)
    spectral, rgb = frames(1, 3)
    got = program.exchange(spectral.tobytes(), rgb.tobytes())
    assert got == expected(spectral, rgb, 5, 100)
    program.close()
    kit.join()
    assert any("offers no shared frames" in line for line in kit.lines)


# Files that are not there, a pair beyond the files, a line that is no notice.
@pytest.mark.parametrize("announced,notice", [(False, b"shared 1 /nonexistent 1 /x 1 /y\n"),
                                              (True, b"pair 1 99999999999 0\n"), (True, b"pairs 1 0 0\n")])
def test_a_notice_that_cannot_be_used_ends_the_link(pipes_dir, announced, notice):
    program = SharedProgram(pipes_dir, 1)
    kit = Kit(pipes_dir, model, [10], shared=True)
    program.link()
    program.take_request()
    if announced:
        program.announce()
    os.write(program.img_fd, notice)
    kit.join()
    assert any("linking again" in line for line in kit.lines), kit.lines
    program.close()
