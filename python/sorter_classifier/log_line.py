"""The kit's console lines: when, which model and which version said them, so
a journal of several classifiers (or of one restarted) reads on its own."""
import datetime
import sys
from typing import Callable, Optional

UNVERSIONED = "unversioned"


def model_version(module, given: Optional[str]) -> str:
    """The version the builder set: given (option or environment) first, then
    the model module's __version__."""
    if given:
        return given
    version = getattr(module, "__version__", None)
    return str(version) if version else UNVERSIONED


def format_line(line: str, model: str, version: str, now: datetime.datetime) -> str:
    stamp = now.isoformat(sep=" ", timespec="milliseconds")
    return f"{stamp} [{model} {version}] sorter_classifier: {line}"


def model_log(model: str, version: str, stream=None,
              clock: Callable[[], datetime.datetime] = datetime.datetime.now) -> Callable[[str], None]:
    def log(line: str) -> None:
        print(format_line(line, model, version, clock()), file=stream or sys.stderr, flush=True)
    return log
