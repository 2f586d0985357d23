"""The classifier's side of the shared-memory exchange (--shared-frames):
the link's request and notice, then pairs read where the program keeps
them and answered with a note once both masks are in the mask file. A part
of the Classifier (protocol.py), kept apart as the pipes' exchange is."""

import os
import time

from . import protocol as _p


class SharedServing:
    def _exchange_shared(self):
        from . import shared_frames as sf
        # The link's first bytes on each pipe are its thresholds.
        for fd, name in ((self.img_fd, "spectral"), (self.rgb_fd, "RGB")):
            text = os.read(fd, _p.MAX_THRESHOLD_TEXT)
            if not text:
                self.log("the program closed the frame pipes; waiting for it again")
                return
            self._take_threshold(_p._Incoming(fd, memoryview(b""), name), text)
        head = b""
        if sf.ask(self.pipes.mask, self.img_fd, self.rgb_fd):
            head = os.read(self.img_fd, sf.NOTE_MAX)
            if not head:
                self.log("the program closed the frame pipes; waiting for it again")
                return
        end = head.find(b"\n")
        notice = sf.parse_link_notice(head[:end + 1]) if head.startswith(b"shared ") and end >= 0 else None
        if notice is None:
            self.log("the program offers no shared frames: they come through the pipes")
            self._head = head
            return self._exchange()
        try:
            files = sf.Files(notice, os.fstat(self.img_fd).st_uid)
        except (OSError, ValueError, sf.SharedRefused) as e:
            self.log(f"*** the program's shared frames cannot be used ({e}); linking again ***")
            return
        self.log("frames in shared memory")
        self._files = files
        try:
            self._serve_shared(sf, sf.Lines(self.img_fd, self.rgb_fd, head[end + 1:]))
        except (OSError, ValueError, sf.SharedRefused) as e:
            self.log(f"*** {e}; linking again ***")
        finally:
            self.spectral = self.rgb = None
            self._files.close()

    def _serve_shared(self, sf, lines):
        v = self.bands.count
        told = set()
        while True:
            item = lines.next()
            if item is None:
                self.log("the program closed the frame pipes; waiting for it again")
                return
            kind, value = item
            if kind != "line":
                fd, name = (self.rgb_fd, "RGB") if kind == "rgb" else (self.img_fd, "spectral")
                text = value if kind == "rgb" else str(value).encode()
                self._take_threshold(_p._Incoming(fd, memoryview(b""), name), text)
                told.add(kind)
                if len(told) == 2:
                    # Both anew: a link resumed with this classifier (which
                    # then asks again), or the settings page (nobody listens).
                    told.clear()
                    sf.ask(self.pipes.mask, self.img_fd, self.rgb_fd, sf.ASK_AGAIN_S, pending=bool(lines.buffer))
                continue
            if value.startswith(b"shared "):
                notice = sf.parse_link_notice(value)
                if notice is None:
                    raise sf.SharedRefused(f"{value[:40]!r} is no link notice")
                self.spectral = self.rgb = None
                self._files.close()
                self._files = sf.Files(notice, os.fstat(self.img_fd).st_uid)
                self.log("frames in shared memory again")
                continue
            files = self._files
            pair = sf.parse_pair_notice(value)
            if pair is None:
                raise sf.SharedRefused(f"{value[:40]!r} is no pair notice")
            seq, spectral_offset, rgb_offset = pair
            self.spectral, self.rgb = files.frames(spectral_offset, rgb_offset, v, _p.LINES, _p.SAMPLES,
                                                   (_p.RGB_ROWS, _p.RGB_COLUMNS, 3))
            started = time.perf_counter()
            masks = self._classify()
            seconds = time.perf_counter() - started
            if self.pair_log:
                self.pair_log.write(f"pair {self.pairs} classified in {int(seconds * 1e6)} us\n")
            files.put_masks(*masks)
            try:
                self._write_note(f"done {seq}\n".encode())
            except _p._ProgramGone:
                self.log("the program went away before it took the masks; waiting for it again")
                return
            except _p._PairAbandoned as why:
                self.abandoned += 1
                self.log(f"pair {self.pairs} abandoned: {why}")
                continue
            self._count(masks, seconds)
            if self.shadow is not None:
                # The frames are the program's again once answered.
                self.shadow.skip(self.pairs - 1)

    def _write_note(self, note: bytes):
        fd = self._open_mask(self.pipes.mask)
        try:
            os.write(fd, note)
        except BrokenPipeError:
            raise _p._PairAbandoned(f"the program closed {os.path.basename(self.pipes.mask)} before the note")
        finally:
            os.close(fd)
