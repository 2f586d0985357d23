"""The program's side of the four pipes, written for the tests from the
exchange's description: frame pipes opened for writing in order, threshold
texts each read before anything follows, frames written in pieces, both mask
pipes opened for reading at once, each mask read until whole or closed."""

import errno
import fcntl
import os
import select
import struct
import termios
import time

MASK_BYTES = 1 << 20
WAIT_S = 20.0


class Timeout(Exception):
    pass


def _deadline(seconds=WAIT_S):
    return time.monotonic() + seconds


def _left(deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise Timeout("the classifier did not answer in time")
    return left


def make_pipes(directory):
    paths = [os.path.join(directory, n) for n in ("tqimg.fifo", "tqrgb.fifo", "tqmask.fifo", "tqmask_rgb.fifo")]
    for p in paths:
        try:
            os.mkfifo(p, 0o660)
        except FileExistsError:
            pass
    return paths


def open_writer(path, deadline):
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            _left(deadline)
            time.sleep(0.002)
            continue
        os.set_blocking(fd, True)
        return fd


def queued(fd):
    buf = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
    return struct.unpack("i", buf)[0]


class Program:
    def __init__(self, directory):
        self.img, self.rgb, self.mask, self.mask_rgb = make_pipes(directory)
        self.img_fd = self.rgb_fd = -1

    def link(self, threshold=8, threshold_rgb=8):
        deadline = _deadline()
        self.img_fd = open_writer(self.img, deadline)
        self.rgb_fd = open_writer(self.rgb, deadline)
        self.send_thresholds(threshold, threshold_rgb)

    def send_threshold(self, fd, value):
        os.write(fd, str(value).encode())
        deadline = _deadline()
        while queued(fd):
            _left(deadline)
            time.sleep(0.001)

    def send_thresholds(self, spectral, rgb):
        self.send_threshold(self.img_fd, spectral)
        self.send_threshold(self.rgb_fd, rgb)

    @staticmethod
    def write(fd, data, piece=None, stop_after=None):
        mv = memoryview(data)
        if stop_after is not None:
            mv = mv[:stop_after]
        piece = piece or len(mv) or 1
        for at in range(0, len(mv), piece):
            chunk = mv[at:at + piece]
            while chunk:
                chunk = chunk[os.write(fd, chunk):]

    def wait_taken(self):
        """Until the kit has read every byte written to the frame pipes."""
        deadline = _deadline()
        while queued(self.img_fd) or queued(self.rgb_fd):
            _left(deadline)
            time.sleep(0.001)

    def send_frames(self, spectral: bytes, rgb: bytes, piece=None):
        self.write(self.img_fd, spectral, piece)
        self.write(self.rgb_fd, rgb, piece)

    def read_masks(self):
        fds = [os.open(p, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC) for p in (self.mask, self.mask_rgb)]
        try:
            return tuple(self._read_mask(fd) for fd in fds)
        finally:
            for fd in fds:
                os.close(fd)

    @staticmethod
    def _read_mask(fd):
        got = bytearray()
        seen_writer = False
        deadline = _deadline()
        while len(got) < MASK_BYTES:
            r, _, _ = select.select([fd], [], [], min(_left(deadline), 0.05))
            if not r:
                continue
            try:
                chunk = os.read(fd, MASK_BYTES - len(got))
            except BlockingIOError:
                continue
            if chunk:
                seen_writer = True
                got += chunk
            elif seen_writer:
                break   # closed early
            else:
                time.sleep(0.001)   # no writer yet
        return bytes(got)

    def exchange(self, spectral: bytes, rgb: bytes, piece=None):
        self.send_frames(spectral, rgb, piece)
        return self.read_masks()

    def close(self):
        for fd in (self.img_fd, self.rgb_fd):
            if fd >= 0:
                os.close(fd)
        self.img_fd = self.rgb_fd = -1
