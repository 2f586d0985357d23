"""The classifier's side of the machine's four named pipes.

The program opens the two frame pipes for writing, first the spectral one,
then the RGB one, writes a threshold text on each, and then, per frame pair,
the selected-band frame and the RGB frame. It opens both mask pipes for
reading and reads the spectral mask, then the RGB mask; the classifier opens
each mask pipe for writing, writes the whole mask and closes it.

Threshold texts are bare decimal digits (with a minus sign if negative), no
terminator. The program writes one only between frame pairs and waits until
it has been read before the next frame, so at a frame boundary a read of at
most 11 bytes, all digits or '-', is a threshold; anything else is the start
of the frame. The settings page sends new thresholds the same way at any time
between pairs.
"""

import contextlib
import errno
import fcntl
import io
import os
import re
import select
import stat
import struct
import sys
import termios
import time
import traceback
from typing import Callable, NamedTuple, Optional, Sequence, Union

import numpy as np

from .budget import NOMINAL_LINE_RATE, budget_words
from .settings import Bands, SettingsError, make_bands, read_parameter_bands
from .shared_serving import SharedServing

LINES = 256
SAMPLES = 1024
RGB_ROWS = 1024
RGB_COLUMNS = 4096
MASK_SIDE = 1024
BAND_BYTES = LINES * SAMPLES * 4           # one band of a spectral frame: 1 MiB
RGB_FRAME_BYTES = RGB_ROWS * RGB_COLUMNS * 3  # 12 MiB
MASK_BYTES = MASK_SIDE * MASK_SIDE
MAX_THRESHOLD_TEXT = 11

# How long a read may wait for the rest of a spectral frame whose RGB frame
# has arrived whole before the kit says the band count looks wrong.
SHORT_FRAME_WARNING_S = 5.0
# Period of the checks while a mask pipe has no reader yet.
MASK_OPEN_POLL_MS = 5
# Period of the checks while the pipes are missing and the kit may not make them.
PIPES_MISSING_POLL_S = 0.2


class Pipes(NamedTuple):
    img: str
    rgb: str
    mask: str
    mask_rgb: str

    @classmethod
    def in_dir(cls, directory: str) -> "Pipes":
        j = os.path.join
        return cls(j(directory, "tqimg.fifo"), j(directory, "tqrgb.fifo"), j(directory, "tqmask.fifo"),
                   j(directory, "tqmask_rgb.fifo"))


class Thresholds(NamedTuple):
    spectral: int
    rgb: int


class NotAPipeError(Exception):
    """A pipe path exists and is something else than a named pipe."""


class MaskError(Exception):
    """The model's answer is not two 1024 x 1024 uint8 masks."""


class _ProgramGone(Exception):
    """The program closed its ends of the frame pipes."""

    def __init__(self, mid_frame: bool):
        super().__init__()
        self.mid_frame = mid_frame


class _BandMismatch(Exception):
    """The frames the program sends do not fit the bands the kit expects."""


class _Relinked(Exception):
    """A new link's threshold came where the pair's frames were expected."""


class _PairAbandoned(Exception):
    """The program no longer waits for this pair's masks (it linked again, or
    closed the mask pipe); the frame pipes go on."""


def clock_text() -> str:
    """The wall-clock time of a log line, to the millisecond."""
    now = time.time()
    return time.strftime("%H:%M:%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d}"


def stderr_log(line: str) -> None:
    print("sorter_classifier: " + line, file=sys.stderr, flush=True)


def ensure_pipes(pipes: Pipes) -> bool:
    """Makes missing pipes (as the program would, so either may start first);
    raises NotAPipeError when a path holds anything else. Links are not
    followed, as the program does not follow them. False when a pipe is
    missing that the kit may not make: the directory is the program's (an
    installed machine's, where the classifier has an account of its own and
    the program would refuse its pipes), or not there yet."""
    for path in pipes:
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            try:
                # For the owner and the group only, whatever the umask, as the
                # program makes them: the program refuses pipes that every
                # user may write.
                os.mkfifo(path, 0o660)
                os.chmod(path, 0o660)
            except FileExistsError:
                st = os.lstat(path)
            except (PermissionError, FileNotFoundError):
                return False
            else:
                continue
        if not stat.S_ISFIFO(st.st_mode):
            kind = ("a regular file" if stat.S_ISREG(st.st_mode) else "a directory" if stat.S_ISDIR(st.st_mode)
                    else "a symbolic link" if stat.S_ISLNK(st.st_mode) else "not a named pipe")
            raise NotAPipeError(f"{path} exists and is {kind}, not a named pipe; the program cannot use it "
                                f"either: remove it, or give another pipe directory")
    return True


_THRESHOLD_TEXT = re.compile(rb"[-0-9]{1,%d}" % MAX_THRESHOLD_TEXT)
_THRESHOLD_VALUE = re.compile(rb"-?[0-9]+")


def is_threshold_text(data: bytes) -> bool:
    return _THRESHOLD_TEXT.fullmatch(data) is not None


class _Incoming:
    """One frame pipe of the pair being read."""

    def __init__(self, fd: int, buffer: memoryview, name: str):
        self.fd = fd
        self.buffer = buffer
        self.size = len(buffer)
        self.name = name
        self.got = 0
        self.started = False
        self.head = bytearray(16)

    @property
    def done(self) -> bool:
        return self.size == 0 or self.got == self.size


def check_masks(answer) -> tuple:
    """The model's answer as two C-ordered uint8 arrays; MaskError if it is
    not two 1024 x 1024 masks of uint8 (or bool)."""
    if not isinstance(answer, (tuple, list)) or len(answer) != 2:
        raise MaskError(f"the model returned {type(answer).__name__}, not two masks (spectral, rgb)")
    masks = []
    for name, m in zip(("spectral", "RGB"), answer):
        if not isinstance(m, np.ndarray):
            raise MaskError(f"the {name} mask is {type(m).__name__}, not a numpy array")
        if m.shape != (MASK_SIDE, MASK_SIDE):
            raise MaskError(f"the {name} mask has shape {m.shape}, not (1024, 1024)")
        if m.dtype not in (np.uint8, np.bool_):
            raise MaskError(f"the {name} mask is {m.dtype}, not uint8")
        masks.append(np.ascontiguousarray(m).view(np.uint8))
    return tuple(masks)


Model = Callable[[np.ndarray, np.ndarray, Thresholds, Bands], tuple]


class Classifier(SharedServing):
    """Serves one model on one set of pipes. See serve()."""

    def __init__(self, model: Model, pipes: Pipes, bands: Optional[Bands], parameter: str,
                 log: Callable[[str], None], pair_log: Optional[str], warm_up: bool = False, identity: str = "",
                 line_rate: float = NOMINAL_LINE_RATE, shared: bool = False):
        self.model = model
        self.shared = shared
        # Frame bytes read while the kit looked for the program's answer to
        # its request for shared frames: the start of the first pair.
        self._head = b""
        self.warm_up = warm_up
        self.pipes = pipes
        self.fixed_bands = bands
        self.parameter = parameter
        self.log = log
        self.pair_log = open(pair_log, "a", buffering=1) if pair_log else None
        self.identity = identity
        self.line_rate = line_rate
        self.shadow = None
        if identity:
            log(f"model {identity}")
            if self.pair_log:
                self.pair_log.write(f"model {identity}\n")
        self.bands: Optional[Bands] = None
        self.spectral_buffer = np.empty(0, np.uint8)
        self.spectral = None
        # The RGB frame's buffer, allocated once; the model gets a view.
        self.rgb_buffer = np.empty(RGB_FRAME_BYTES, np.uint8)
        self.rgb = self.rgb_buffer.reshape(RGB_ROWS, RGB_COLUMNS, 3)
        self.rgb.flags.writeable = False
        self.empty_mask = np.zeros(MASK_BYTES, np.uint8)
        self.thresholds = Thresholds(0, 0)
        self.img_fd = -1
        self.rgb_fd = -1
        # figures
        self.pairs = 0
        self.failed = 0
        self.abandoned = 0
        self._period_start = time.monotonic()
        self._period_pairs = 0
        self._period_seconds = 0.0
        self._period_marks = [0, 0]
        self._period_failed = 0
        self._last_failure_text = ""
        self._last_failure_logged = 0.0

    # -- connection ---------------------------------------------------

    def serve(self, links: Optional[int] = None) -> None:
        """Serves the program until interrupted, or until it has linked and
        gone `links` times."""
        try:
            if self.warm_up:
                self._warm_up()
            while links is None or links > 0:
                self._wait_for_pipes()
                self.log(f"waiting for the program on {self.pipes.img}")
                self.img_fd = os.open(self.pipes.img, os.O_RDONLY | os.O_CLOEXEC)
                self.rgb_fd = os.open(self.pipes.rgb, os.O_RDONLY | os.O_CLOEXEC)
                try:
                    self._take_bands()
                    self.log(f"linked: {self.bands.count} bands a frame (rows {_short_list(self.bands.rows)})")
                    if self.shared:
                        self._exchange_shared()
                    else:
                        self._exchange()
                finally:
                    self._close_frame_pipes()
                if links is not None:
                    links -= 1
        finally:
            if self.pair_log:
                self.pair_log.close()
            if self.shadow is not None and self.shadow.cells:
                self.shadow.cells.close()

    def _wait_for_pipes(self):
        said = False
        while not ensure_pipes(self.pipes):
            if not said:
                self.log(f"waiting for the program to make its pipes in {os.path.dirname(self.pipes.img) or '.'}")
                said = True
            time.sleep(PIPES_MISSING_POLL_S)

    def _close_frame_pipes(self):
        for fd in (self.img_fd, self.rgb_fd):
            if fd >= 0:
                os.close(fd)
        self.img_fd = self.rgb_fd = -1

    def _take_bands(self):
        # Read when the program has linked: it has read its settings by then.
        self.bands = self.fixed_bands if self.fixed_bands is not None else read_parameter_bands(self.parameter)
        v = self.bands.count
        if self.spectral is None or self.spectral.shape[1] != v:
            self.spectral_buffer = np.empty(v * BAND_BYTES, np.uint8)
            self.spectral = self.spectral_buffer.view("<f4").reshape(LINES, v, SAMPLES)
            self.spectral.flags.writeable = False

    def _exchange(self):
        while True:
            try:
                self._read_pair()
            except _ProgramGone as gone:
                self.log("the program closed the frame pipes" + (" in the middle of a frame" if gone.mid_frame else "")
                         + "; waiting for it again")
                return
            except _BandMismatch as e:
                self.log(f"*** {e}: is the band list ({_short_list(self.bands.rows)}) the program's? "
                         "Linking again ***")
                return
            started = time.perf_counter()
            masks = self._classify()
            seconds = time.perf_counter() - started
            if self.pair_log:
                self.pair_log.write(f"pair {self.pairs} classified in {int(seconds * 1e6)} us\n")
            try:
                self._write_mask(self.pipes.mask, masks[0])
                self._write_mask(self.pipes.mask_rgb, masks[1])
            except _ProgramGone:
                self.log("the program went away before it took the masks; waiting for it again")
                return
            except _PairAbandoned as why:
                self.abandoned += 1
                self.log(f"pair {self.pairs} abandoned: {why}")
                continue
            self._count(masks, seconds)
            if self.shadow is not None:
                if _queued(self.img_fd) or _queued(self.rgb_fd):
                    self.shadow.skip(self.pairs - 1)
                else:
                    self.shadow.run(self.pairs - 1, self.spectral, self.rgb, self.thresholds, self.bands, masks)

    # -- frames -------------------------------------------------------

    def _read_pair(self):
        while True:
            try:
                return self._read_one_pair()
            except _Relinked:
                continue

    def _read_one_pair(self):
        spectral = _Incoming(self.img_fd, memoryview(self.spectral_buffer), "spectral")
        rgb = _Incoming(self.rgb_fd, memoryview(self.rgb_buffer), "RGB")
        if self._head:
            n = len(self._head)
            spectral.buffer[:n] = self._head
            spectral.got, spectral.started, self._head = n, True, b""
        warned = False
        waiting_since = None
        poller = select.poll()
        for fd in (self.img_fd, self.rgb_fd):
            poller.register(fd, select.POLLIN)
        while not (spectral.done and rgb.done):
            # Only the spectral frame's tail may lag: it is in the pipe before
            # the RGB frame's first byte.
            lagging = rgb.done and not spectral.done
            if lagging and waiting_since is None:
                waiting_since = time.monotonic()
            events = poller.poll(250 if lagging else None)
            if not events and lagging:
                if not warned and time.monotonic() - waiting_since >= SHORT_FRAME_WARNING_S:
                    self.log(f"*** the RGB frame is whole but {spectral.size - spectral.got} bytes of the "
                             f"spectral frame are still missing: does the program send {self.bands.count} bands? ***")
                    warned = True
                continue
            for fd, _ in events:
                if fd == self.img_fd:
                    waiting_since = None   # the spectral frame moves on
                incoming = spectral if fd == self.img_fd else rgb
                other = rgb if incoming is spectral else spectral
                self._take(incoming, other)

    def _take(self, incoming: _Incoming, other: _Incoming):
        # Counted before the read, which may take a new link's threshold and
        # so let the program write the other one (see _check_new_link).
        other_left = _queued(other.fd)
        if incoming.size > 0 and incoming.done:
            # Nothing more may come on this pipe before the masks.
            extra = os.read(incoming.fd, 16)
            if not extra:
                raise _ProgramGone(mid_frame=other.started)
            self._check_new_link(incoming, other, extra, other_left)
            raise _BandMismatch(f"the program sends more {incoming.name} bytes a frame than "
                                f"{self.bands.count} bands make")
        if not incoming.started:
            target = memoryview(incoming.head) if incoming.size == 0 else incoming.buffer
        else:
            target = incoming.buffer[incoming.got:]
        n = _read_into(incoming.fd, target)
        if n == 0:
            raise _ProgramGone(mid_frame=incoming.started or other.started)
        if n <= MAX_THRESHOLD_TEXT and is_threshold_text(bytes(target[:n])):
            if not incoming.started:
                self._take_threshold(incoming, bytes(target[:n]))
                return
            self._check_new_link(incoming, other, bytes(target[:n]), other_left)
        if incoming.size == 0:
            raise _BandMismatch(f"{incoming.name} frame bytes came, but no bands are expected")
        incoming.started = True
        incoming.got += n

    def _check_new_link(self, incoming: _Incoming, other: _Incoming, text: bytes, other_left: int):
        """The program ends a link only by closing its ends; should it close
        and open them again between two reads, the new link's threshold comes
        in the middle of a pair, alone (frames are written in whole pages,
        and nothing follows a threshold until it is read). Raises _Relinked
        then, with the old link's bytes dropped: the other pipe's
        `other_left`, counted before the threshold was read. The new link
        writes its other threshold as soon as this one is read, so what came
        there since is the new link's."""
        if not is_threshold_text(text) or _queued(incoming.fd):
            return
        self.log(f"the program linked again in the middle of pair {self.pairs}; the pair is dropped")
        left = other_left
        while left > 0:
            got = os.read(other.fd, min(left, 1 << 20))
            if not got:
                break
            left -= len(got)
        self._take_threshold(incoming, text)
        raise _Relinked()

    def _take_threshold(self, incoming: _Incoming, text: bytes):
        if not _THRESHOLD_VALUE.fullmatch(text):
            self.log(f"*** {incoming.name} threshold text {text!r} is no number; kept "
                     f"{self._threshold_of(incoming)} ***")
            return
        value = int(text)
        if incoming.fd == self.img_fd:
            self.thresholds = self.thresholds._replace(spectral=value)
        else:
            self.thresholds = self.thresholds._replace(rgb=value)
        self.log(f"{incoming.name} threshold {value}")

    def _threshold_of(self, incoming):
        return self.thresholds.spectral if incoming.fd == self.img_fd else self.thresholds.rgb

    # -- model --------------------------------------------------------

    def _warm_up(self):
        """One call on an all-zero pair before the first link, so a slow
        first inference (loading, compiling, caches) costs no real pair."""
        self._take_bands()
        self.spectral_buffer[:] = 0
        self.rgb_buffer[:] = 0
        started = time.perf_counter()
        self._classify(what="the warm-up")
        seconds = time.perf_counter() - started
        failed = self.failed > 0
        self.failed = self._period_failed = 0
        if not failed:
            self.log(f"warmed up: the model took {1000 * seconds:.1f} ms on an all-zero pair")

    def _call_model(self, what: str):
        """The model's call, with what it prints kept in the kit's log."""
        captured = io.StringIO()
        try:
            with contextlib.redirect_stdout(captured), contextlib.redirect_stderr(captured):
                return self.model(self.spectral, self.rgb, self.thresholds, self.bands)
        finally:
            text = captured.getvalue().rstrip()
            if text:
                for line in text.splitlines():
                    if self.pair_log:
                        self.pair_log.write(f"{what} model printed at {clock_text()}: {line}\n")
                    else:
                        self.log(f"{what}: the model printed: {line}")

    def _classify(self, what: Optional[str] = None):
        what = what or f"pair {self.pairs}"
        try:
            return check_masks(self._call_model(what))
        except (Exception, SystemExit) as e:
            # sys.exit in a model ends its pair like any failure, not the kit.
            text = str(e) if isinstance(e, MaskError) else traceback.format_exc().rstrip()
            self.failed += 1
            self._period_failed += 1
            now = time.monotonic()
            if text != self._last_failure_text or now - self._last_failure_logged >= 1.0:
                self.log(f"*** {what} answered with empty masks: the model failed ***\n{text}")
                self._last_failure_text = text
                self._last_failure_logged = now
            empty = self.empty_mask.reshape(MASK_SIDE, MASK_SIDE)
            return empty, empty

    # -- masks --------------------------------------------------------

    def _write_mask(self, path: str, mask: np.ndarray):
        fd = self._open_mask(path)
        try:
            data = memoryview(mask.reshape(-1))
            while data:
                try:
                    n = os.write(fd, data)
                except BrokenPipeError:
                    raise _PairAbandoned(f"the program closed {os.path.basename(path)} before the whole mask")
                data = data[n:]
        finally:
            os.close(fd)

    def _open_mask(self, path: str) -> int:
        # The program opens the mask pipes once both frames are written; until
        # then any sign on the frame pipes means it no longer waits for them.
        poller = select.poll()
        for fd in (self.img_fd, self.rgb_fd):
            poller.register(fd, select.POLLIN)
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            except OSError as e:
                if e.errno != errno.ENXIO:
                    raise
            else:
                os.set_blocking(fd, True)
                return fd
            events = poller.poll(MASK_OPEN_POLL_MS)
            if any(ev & select.POLLIN for _, ev in events):
                raise _PairAbandoned("the program linked again before it took the masks")
            if events:
                raise _ProgramGone(mid_frame=False)

    # -- figures ------------------------------------------------------

    def _count(self, masks, seconds: float):
        self.pairs += 1
        self._period_pairs += 1
        self._period_seconds += seconds
        self._period_marks[0] += int(np.count_nonzero(masks[0]))
        self._period_marks[1] += int(np.count_nonzero(masks[1]))
        now = time.monotonic()
        if now - self._period_start >= 1.0:
            n = self._period_pairs
            line = (f"{self.pairs} pairs in total; over the last {now - self._period_start:.1f} s ({n} pairs), "
                    f"per pair: {1000 * self._period_seconds / n:.1f} ms "
                    f"{budget_words(1000 * self._period_seconds / n, self.line_rate)}, marks per mask "
                    f"{self._period_marks[0] / n:.0f} spectral, {self._period_marks[1] / n:.0f} RGB")
            if self._period_failed:
                line += f"; {self._period_failed} of them answered empty (the model failed)"
            if self.identity:
                line += f"; model {self.identity}"
            self.log(line)
            shadow_line = self.shadow.status(1000 * self._period_seconds / n) if self.shadow else None
            if shadow_line:
                self.log(shadow_line)
            self._period_start = now
            self._period_pairs = 0
            self._period_seconds = 0.0
            self._period_marks = [0, 0]
            self._period_failed = 0


def _read_into(fd: int, target: memoryview) -> int:
    return os.readv(fd, [target])


def _queued(fd: int) -> int:
    """Bytes waiting in a pipe."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def _short_list(values: Sequence[int]) -> str:
    text = ",".join(str(v) for v in values)
    return text if len(text) <= 60 else text[:57] + "..."


def serve(model: Model, pipes: Union[str, Pipes] = "/tmp", bands: Union[None, Bands, Sequence[int]] = None,
          mroi: Optional[Sequence[int]] = None, parameter: str = "parameter", once: bool = False,
          log: Callable[[str], None] = stderr_log, pair_log: Optional[str] = None, warm_up: bool = False,
          identity: str = "", line_rate: float = NOMINAL_LINE_RATE, shadow=None, shadow_identity: str = "",
          shared: bool = False) -> None:
    """Runs the classifier side of the exchange until interrupted.

    model(spectral, rgb, thresholds, bands) -> (spectral_mask, rgb_mask) is
    called once per frame pair:
      spectral   float32 (256 lines, V bands, 1024 samples), reflectance
      rgb        uint8 (1024 rows, 4096 pixels, 3) as the RGB camera gives it
      thresholds Thresholds(spectral, rgb): the latest the program sent
      bands      Bands(rows, sensor_rows): which rows of the spectral line
                 the V bands are, and their sensor rows when known
    Both arrays are read-only views of the kit's buffers, valid during the
    call. Each mask is uint8 (or bool), 1024 x 1024, nonzero = remove: the
    spectral mask's rows are the 256 lines stretched four times, the RGB
    mask's columns are groups of four pixels.

    pipes: the directory of the four pipes, or their paths. bands: the rows
    of the line the program sends; by default the program's settings file
    (`parameter`, its line 10, and line 6 for the sensor rows) is read each
    time the program links. once: return when the program closes its ends
    instead of waiting for it again. pair_log: a file that gets one line per
    pair with the model's time, and what the model prints. warm_up: call the
    model once on an all-zero pair before the first link. identity: the
    model's name, version and weights hash (identity.identity_text), told at
    start, in the pair log's first line and in each second's status line.
    line_rate: the belt's lines a second, which sets the time a pair may
    take (budget.py), told beside the model's time. shadow: a second model
    run on the same pairs without firing (shadow.py); with a pair log, its
    valve cells go to PAIR_LOG.shadow-cells. shared: ask the program for
    its frames in shared memory (shared_frames.py); the model's arrays are
    then read-only views of the program's frame memory, valid during the call,
    and the shadow model is not run.
    """
    if isinstance(pipes, str):
        pipes = Pipes.in_dir(pipes)
    if bands is not None and not isinstance(bands, Bands):
        bands = make_bands(bands, mroi)
    elif isinstance(bands, Bands) and mroi is not None:
        bands = make_bands(bands.rows, mroi)
    c = Classifier(model, pipes, bands, parameter, log, pair_log, warm_up, identity, line_rate, shared)
    if shadow is not None:
        from .shadow import Shadow
        c.shadow = Shadow(shadow, shadow_identity or "shadow", line_rate, log, c.pair_log,
                          pair_log + ".shadow-cells" if pair_log else None)
    c.serve(1 if once else None)


__all__ = ["serve", "Pipes", "Thresholds", "Bands", "NotAPipeError", "MaskError", "SettingsError", "check_masks",
           "ensure_pipes", "is_threshold_text", "Classifier"]
