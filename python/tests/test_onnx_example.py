"""The ONNX example: without onnxruntime the kit and the evaluation end with
one clear line; with it (here a stand-in InferenceSession placed on
sys.path) a model file runs through a session, its first output read as
each sample's foreign probability, and the kit names the file by its hash."""
import hashlib
import importlib
import importlib.util
import os
import subprocess
import sys

import numpy as np
import pytest

from sorter_classifier import Thresholds
from sorter_classifier.identity import model_identity
from test_linear_example import small_recording

MISSING = "onnxruntime is not installed: the ONNX example is skipped"
KIT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET = "sorter_classifier.examples.onnx_pixels:classify"

# Its first output: (1 - r, r) for each sample's first band r, so paper
# (0.78) is foreign at the usual cut and nothing at 16.
FAKE_RUNTIME = '''
import numpy as np
calls = []
class _Input:
    def __init__(self, name, shape):
        self.name, self.shape = name, shape
class InferenceSession:
    def __init__(self, path, providers=None):
        calls.append(("session", str(path), list(providers or [])))
    def get_inputs(self):
        return [_Input("reflectance", ["samples", 4])]
    def run(self, names, feeds):
        x = feeds["reflectance"]
        calls.append(("run", x.dtype.str, x.shape))
        return [np.stack([1 - x[:, 0], x[:, 0]], axis=1)]
'''


def runtime_present():
    return importlib.util.find_spec("onnxruntime") is not None


def run_kit(args, tmp_path):
    env = dict(os.environ, PYTHONPATH=KIT)
    env.pop("SORTER_ONNX_MODEL", None)
    return subprocess.run([sys.executable, "-m", "sorter_classifier", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.skipif(runtime_present(), reason="onnxruntime is installed: its absence is not checked here")
@pytest.mark.parametrize("args", [[TARGET, "--dir", "."], ["evaluate", TARGET, "rec"]])
def test_without_the_runtime_the_kit_ends_with_one_line(tmp_path, args):
    small_recording(tmp_path)
    done = run_kit(args, tmp_path)
    assert done.returncode != 0
    said = [line for line in done.stderr.splitlines() if MISSING in line]
    assert len(said) == 1, done.stderr
    assert "Traceback" not in done.stderr


@pytest.fixture
def fake_runtime(tmp_path, monkeypatch):
    """onnxruntime as the stand-in, the example loaded afresh against it."""
    if runtime_present():
        pytest.skip("onnxruntime is installed: the stand-in would hide it")
    fake = tmp_path / "fake"
    (fake / "onnxruntime").mkdir(parents=True)
    (fake / "onnxruntime" / "__init__.py").write_text(FAKE_RUNTIME)
    model_file = tmp_path / "pixels.onnx"
    model_file.write_bytes(b"stands for an ONNX graph")
    monkeypatch.setenv("SORTER_ONNX_MODEL", str(model_file))
    monkeypatch.syspath_prepend(str(fake))
    names = ("onnxruntime", "sorter_classifier.examples.onnx_pixels")
    try:
        example = importlib.import_module(names[1])
        yield example, importlib.import_module(names[0]), model_file
    finally:
        for name in names:
            sys.modules.pop(name, None)


def test_a_model_file_runs_through_a_session(tmp_path, fake_runtime):
    example, runtime, model_file = fake_runtime
    _, spectral, truth = small_recording(tmp_path)
    masks = example.classify(spectral, None, Thresholds(8, 8), None)
    assert masks[0].shape == (1024, 1024) and not masks[1].any()
    assert np.array_equal(masks[0][::4].astype(bool), truth == 3)
    assert not example.classify(spectral, None, Thresholds(16, 8), None)[0].any()
    assert runtime.calls[0] == ("session", str(model_file), ["CPUExecutionProvider"])
    assert runtime.calls[1] == ("run", "<f4", (256 * 1024, 4))
    identity = model_identity(example, TARGET, "1")
    assert identity["sha256"] == hashlib.sha256(model_file.read_bytes()).hexdigest()[:16]
    assert identity["hashed"] == "weights"


def test_a_frame_of_other_bands_is_refused(fake_runtime):
    example, _, model_file = fake_runtime
    with pytest.raises(ValueError, match="takes 4 bands"):
        example.OnnxModel(str(model_file))(np.zeros((256, 5, 1024), np.float32), None, Thresholds(8, 8), None)


def test_a_real_model_runs(tmp_path):
    pytest.importorskip("onnxruntime", reason=MISSING)
    onnx = pytest.importorskip("onnx", reason="onnx is not installed: no ONNX file is made to run")
    from onnx import TensorProto, helper, numpy_helper
    from sorter_classifier.examples.onnx_pixels import OnnxModel
    pick = numpy_helper.from_array(np.array([[0.0, 1.0], [0, 0], [0, 0], [0, 0]], np.float32), "pick")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "pick"], ["p"])], "first_band",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 4])],
                              [helper.make_tensor_value_info("p", TensorProto.FLOAT, ["n", 2])], [pick])
    path = tmp_path / "first_band.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    spectral = np.zeros((256, 4, 1024), np.float32)
    spectral[10:40, :, 300:400] = 0.8
    lines = OnnxModel(str(path))(spectral, None, Thresholds(8, 8), None)[0][::4]
    assert lines[10:40, 300:400].all() and lines.sum() == 30 * 100
