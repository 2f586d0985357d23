"""The optional shared-memory exchange, the kit's side (--shared-frames).

Right after the link's thresholds the kit asks on the spectral mask pipe
("shared-frames 1\\n"). A program that keeps its frames in shared memory
answers once on the spectral frame pipe with the files
("shared 1 SPECTRAL_FILE BYTES RGB_FILE BYTES MASK_FILE\\n"), then per pair
with where the pair's frames are ("pair SEQ SPECTRAL_OFFSET RGB_OFFSET\\n").
The model gets numpy views of the program's own frame memory (read-only);
the kit writes both masks into the mask file, spectral at 0 and RGB at 1 MiB,
and then "done SEQ\\n" on the spectral mask pipe. A program that does not
answer the request sends its frames through the pipes as ever, and the kit
takes them so.
"""

import errno
import mmap
import os
import re
import select
import stat
import time
from typing import NamedTuple, Optional

import numpy as np

REQUEST = b"shared-frames 1\n"
NOTE_MAX = 512
# How long the kit tries to hand its request over before it takes the link
# as one through the pipes (the program listens from its first poll after
# the thresholds were read).
ASK_S = 2.0
ASK_POLL_MS = 2
# Once the link's thresholds come anew on both pipes.
ASK_AGAIN_S = 0.3

_LINK = re.compile(rb"shared 1 (/[^ \n]+) ([1-9][0-9]*) (/[^ \n]+) ([1-9][0-9]*) (/[^ \n]+)\n")
_PAIR = re.compile(rb"pair (0|[1-9][0-9]*) (0|[1-9][0-9]*) (0|[1-9][0-9]*)\n")
_THRESHOLD = re.compile(rb"-?[0-9]{1,10}")


class SharedRefused(Exception):
    """The program's answer cannot be used; the link is made anew."""


class LinkNotice(NamedTuple):
    spectral_file: str
    spectral_bytes: int
    rgb_file: str
    rgb_bytes: int
    mask_file: str


def parse_link_notice(line: bytes) -> Optional[LinkNotice]:
    m = _LINK.fullmatch(line)
    if not m:
        return None
    return LinkNotice(m.group(1).decode(), int(m.group(2)), m.group(3).decode(), int(m.group(4)),
                      m.group(5).decode())


def parse_pair_notice(line: bytes):
    m = _PAIR.fullmatch(line)
    return tuple(int(g) for g in m.groups()) if m else None


def ask(mask_pipe: str, img_fd: int, rgb_fd: int, seconds: float = ASK_S, pending: bool = False) -> bool:
    """Hands the request over; False when frames come first (or nobody
    listens), and the link goes on through the pipes. pending: the kit has
    read bytes of the program's that it has not used yet."""
    poller = select.poll()
    for fd in (img_fd, rgb_fd):
        poller.register(fd, select.POLLIN)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            fd = os.open(mask_pipe, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
        else:
            try:
                # The program writes a pair's notice before it opens the
                # pipe for the note: a reader with a notice already sent is
                # waiting for that pair's note, not for a request.
                if pending or poller.poll(0):
                    return False
                os.write(fd, REQUEST)
                return True
            except (BrokenPipeError, BlockingIOError):
                return False
            finally:
                os.close(fd)
        if poller.poll(ASK_POLL_MS):
            return False
    return False


class Files:
    """The program's frame files and the link's mask file, mapped."""

    def __init__(self, notice: LinkNotice, owner_uid: int):
        self.spectral = self._map(notice.spectral_file, notice.spectral_bytes, owner_uid, writable=False)
        self.rgb = self._map(notice.rgb_file, notice.rgb_bytes, owner_uid, writable=False)
        self.masks = self._map(notice.mask_file, 2 << 20, owner_uid, writable=True)
        self.mask_array = np.frombuffer(self.masks, np.uint8)

    @staticmethod
    def _map(path: str, size: int, owner_uid: int, writable: bool) -> mmap.mmap:
        flags = (os.O_RDWR if writable else os.O_RDONLY) | os.O_NOFOLLOW | os.O_CLOEXEC
        fd = os.open(path, flags)
        try:
            st = os.fstat(fd)
            # Only the program's own memory: a file someone else made under
            # that name is refused.
            if not stat.S_ISREG(st.st_mode) or st.st_uid != owner_uid or st.st_size < size:
                raise SharedRefused(f"{path} is not the program's shared memory")
            return mmap.mmap(fd, size, mmap.MAP_SHARED,
                             mmap.PROT_READ | (mmap.PROT_WRITE if writable else 0))
        finally:
            os.close(fd)

    def frames(self, spectral_offset: int, rgb_offset: int, v: int, lines: int, samples: int, rgb_shape):
        count = lines * v * samples
        if spectral_offset + 4 * count > len(self.spectral) or \
                rgb_offset + int(np.prod(rgb_shape)) > len(self.rgb):
            raise SharedRefused("a pair notice points beyond the frame files")
        spectral = np.frombuffer(self.spectral, "<f4", count, spectral_offset).reshape(lines, v, samples)
        rgb = np.frombuffer(self.rgb, np.uint8, int(np.prod(rgb_shape)), rgb_offset).reshape(rgb_shape)
        return spectral, rgb

    def put_masks(self, spectral_mask: np.ndarray, rgb_mask: np.ndarray):
        n = spectral_mask.size
        self.mask_array[:n] = spectral_mask.reshape(-1)
        self.mask_array[n:2 * n] = rgb_mask.reshape(-1)

    def close(self):
        self.mask_array = None
        for m in (self.spectral, self.rgb, self.masks):
            try:
                m.close()
            except BufferError:
                pass   # a view still held by the model; freed with it


class Lines:
    """The spectral frame pipe read as notices and thresholds; the RGB frame
    pipe carries only thresholds now, and is read whenever it has one."""

    def __init__(self, fd: int, rgb_fd: int, head: bytes = b""):
        self.fd = fd
        self.rgb_fd = rgb_fd
        self.buffer = bytearray(head)
        self.poller = select.poll()
        for f in (fd, rgb_fd):
            self.poller.register(f, select.POLLIN)

    def next(self):
        """('line', bytes), ('threshold', int), ('rgb', bytes) or None when
        the program closed its ends."""
        while True:
            end = self.buffer.find(b"\n")
            if end >= 0:
                line = bytes(self.buffer[:end + 1])
                del self.buffer[:end + 1]
                return "line", line
            # A threshold is written alone and read before anything follows.
            if self.buffer and _THRESHOLD.fullmatch(self.buffer):
                value = int(self.buffer)
                self.buffer.clear()
                return "threshold", value
            if len(self.buffer) > NOTE_MAX:
                raise SharedRefused("the frame pipe carries something else than notices")
            events = dict(self.poller.poll())
            if self.rgb_fd in events:
                text = os.read(self.rgb_fd, 16)
                return ("rgb", text) if text else None
            data = os.read(self.fd, 4096)
            if not data:
                return None
            self.buffer += data
