import os
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from sorter_classifier import Pipes  # noqa: E402
from sorter_classifier.protocol import Classifier  # noqa: E402
from sorter_classifier.settings import make_bands  # noqa: E402
from program_side import Program  # noqa: E402


class Kit:
    """The kit serving a model in a thread, with its log lines."""

    def __init__(self, directory, model, bands, links=1, mroi=None, warm_up=False, pair_log=None, shared=False):
        self.lines = []
        self.classifier = Classifier(model, Pipes.in_dir(directory), make_bands(bands, mroi), "parameter",
                                     self.lines.append, pair_log, warm_up, shared=shared)
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(links,), daemon=True)
        self.thread.start()

    def _run(self, links):
        try:
            self.classifier.serve(links)
        except BaseException as e:  # reported by the test
            self.error = e

    def join(self, timeout=20):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the kit did not end"
        if self.error:
            raise self.error


@pytest.fixture
def pipes_dir(tmp_path):
    return str(tmp_path)


@pytest.fixture
def program(pipes_dir):
    p = Program(pipes_dir)
    yield p
    p.close()
