"""Loads what the program saved with the kit's loaders and checks it against
what the recording model was given: every dumped pair and every archived
frame is a pair the model classified, the archived masks are its answers
(all marked). Usage: check_saved.py WORKDIR RECORD; prints what it found."""
import re
import sys
import zlib

import numpy as np

from sorter_classifier import load_archive, load_dumps

workdir, record = sys.argv[1], sys.argv[2]
seen = []
for line in open(record):
    m = re.match(r"pair (\d+) .* bands (\d+) crc (\d+) (\d+)$", line.strip())
    if m:
        seen.append((int(m.group(2)), int(m.group(3)), int(m.group(4))))
spectral_crcs = {s for _, s, _ in seen}
pairs = {(s, r) for _, s, r in seen}
problems = []
dumps = list(load_dumps(f"{workdir}/saved_img"))
for d in dumps:
    if d.spectral.shape != (256, 3, 1024) or d.spectral.dtype != np.float32 or d.rgb.shape != (1024, 4096, 3):
        problems.append(f"dump {d.index}: shapes {d.spectral.shape} {d.rgb.shape}")
    elif (zlib.crc32(np.ascontiguousarray(d.spectral)), zlib.crc32(np.ascontiguousarray(d.rgb))) not in pairs:
        problems.append(f"dump {d.index} is no pair the model was given")
if [d.index for d in dumps] != list(range(len(dumps))):
    problems.append(f"dump numbers {[d.index for d in dumps]}")
archive = load_archive(workdir)
for a in archive:
    if zlib.crc32(np.ascontiguousarray(a.spectral)) not in spectral_crcs:
        problems.append(f"archive {a.stamp} slot {a.slot} is no frame the model was given")
    if not (a.mask == 1).all():
        problems.append(f"archive {a.stamp} slot {a.slot}: the mask is not the model's")
print(f"dumps {len(dumps)} archived {len(archive)} pairs {len(seen)}")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
