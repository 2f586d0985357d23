"""Which model answered: its MODULE:CALLABLE, its version and a hash of its
weights file, told alike in the kit's log, the pair log the simulated plant
reads for its report and recordings, and the evaluation's figures.

A model module names its weights file in WEIGHTS (a path) and its version in
__version__; without WEIGHTS the module's own file is hashed, so a model
whose numbers live in its code is told apart too."""

import hashlib
import os
from typing import Optional


def file_sha256(path: str) -> Optional[str]:
    """The first 16 hex digits of the file's SHA-256; None when unreadable."""
    h = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
    except OSError:
        return None
    return h.hexdigest()[:16]


def model_identity(module, target: str, version: str) -> dict:
    weights = getattr(module, "WEIGHTS", None)
    if not isinstance(weights, (str, os.PathLike)):
        weights = getattr(module, "__file__", None)
        kind = "code"
    else:
        kind = "weights"
    path = os.path.abspath(weights) if weights else None
    return {"model": target, "version": version, "hashed": kind if path else None, "file": path,
            "sha256": file_sha256(path) if path else None}


def identity_text(identity: dict) -> str:
    """"linear:classify version 3, weights linear_weights.npz sha256 0123456789abcdef"."""
    text = f"{identity['model']} version {identity['version']}"
    if identity.get("file"):
        sha = identity.get("sha256") or "unreadable"
        text += f", {identity['hashed']} {os.path.basename(identity['file'])} sha256 {sha}"
    return text


PAIR_LOG_PREFIX = "model "
