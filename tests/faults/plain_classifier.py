#!/usr/bin/env python3
"""A classifier written from the pipe protocol alone: it opens the two frame
pipes, takes its first read of each as the thresholds, then per pair reads
the two frames whole and answers two masks that mark everything. It logs
exactly what it read first, so a test sees whether a threshold came before
any frame byte. On the end of a frame pipe it ends, as a plain classifier
under a supervisor would.

usage: plain_classifier.py DIR BANDS LOG [START_DELAY_S]
"""
import os
import sys
import time

MASK = 1024 * 1024
RGB = 1024 * 4096 * 3
BAND = 256 * 1024 * 4


def log(path, text):
    with open(path, "a") as f:
        f.write(text + "\n")


def read_whole(fd, size):
    got = 0
    view = memoryview(bytearray(min(size, 1 << 20)))
    while got < size:
        n = os.readv(fd, [view[: min(len(view), size - got)]])
        if n == 0:
            return False
        got += n
    return True


def answer(path):
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, b"\xff" * MASK)
    finally:
        os.close(fd)


def main():
    pipes, bands, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    delay = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    img = os.open(os.path.join(pipes, "tqimg.fifo"), os.O_RDONLY)
    rgb = os.open(os.path.join(pipes, "tqrgb.fifo"), os.O_RDONLY)
    log(log_path, "opened")
    time.sleep(delay)
    log(log_path, "first spectral bytes " + os.read(img, 64).decode("latin-1"))
    log(log_path, "first rgb bytes " + os.read(rgb, 64).decode("latin-1"))
    pairs = 0
    while read_whole(img, bands * BAND) and read_whole(rgb, RGB):
        answer(os.path.join(pipes, "tqmask.fifo"))
        answer(os.path.join(pipes, "tqmask_rgb.fifo"))
        pairs += 1
        log(log_path, f"pair {pairs}")
    log(log_path, "end of the frame pipes")


if __name__ == "__main__":
    main()
