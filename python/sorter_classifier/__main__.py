"""python3 -m sorter_classifier MODULE:CALLABLE [--dir DIR] [--bands LIST] [--mroi LIST]
                                [--parameter FILE] [--log FILE] [--once] [--warm-up]
                                [--model-version V] [--line-rate R] [--shadow MODULE:CALLABLE]
                                [--shared-frames]
python3 -m sorter_classifier evaluate MODULE:CALLABLE RECORDING... (see evaluate.py)

Serves the model CALLABLE of MODULE (a module name on the path, or a .py
file) on the pipes in DIR (default /tmp, the machine's place for them)."""

import argparse
import os
import sys

from .budget import NOMINAL_LINE_RATE
from .identity import identity_text, model_identity
from .log_line import model_log, model_version
from .models import load_module_and_model
from .protocol import NotAPipeError, serve
from .settings import SettingsError, parse_int_list


def number_list(text: str):
    values = parse_int_list(text)
    if not values:
        raise argparse.ArgumentTypeError(f"a list of numbers like 10,20,30, not {text!r}")
    return values


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["evaluate"]:
        from .evaluate import main as evaluate_main
        return evaluate_main(argv[1:])
    env = os.environ
    p = argparse.ArgumentParser(prog="python3 -m sorter_classifier",
                                description="Serves a classifier model on the machine's pipes.")
    p.add_argument("model", help="MODULE:CALLABLE, e.g. mymodel:classify or path/to/mymodel.py:classify")
    p.add_argument("--dir", default=env.get("SORTER_PIPE_DIR", "/tmp"),
                   help="the directory of the four pipes (default /tmp)")
    p.add_argument("--bands", type=number_list,
                   help="the rows of the spectral line the program sends, as its settings line 10; "
                        "default: read from the settings file each time the program links")
    p.add_argument("--mroi", type=number_list,
                   help="the camera's sensor regions, as settings line 6 (gives the bands' sensor rows)")
    p.add_argument("--parameter", default=env.get("SORTER_PARAMETER", "parameter"),
                   help="the program's settings file (default ./parameter)")
    p.add_argument("--log", default=env.get("SORTER_CLASSIFIER_LOG"),
                   help="a file that gets a line per pair with the model's time")
    p.add_argument("--once", action="store_true", help="end when the program closes its ends")
    p.add_argument("--warm-up", action="store_true",
                   help="call the model once on an all-zero pair before linking, so a slow first call "
                        "costs no real pair")
    p.add_argument("--line-rate", type=float, default=float(env.get("SORTER_LINE_RATE") or NOMINAL_LINE_RATE),
                   help="the belt's lines a second, which sets a pair's time budget (default 4800: 213 ms)")
    p.add_argument("--shared-frames", action="store_true", default=env.get("SORTER_SHARED_FRAMES") == "1",
                   help="ask the program for its frames in shared memory instead of through the pipes")
    p.add_argument("--shadow", metavar="MODULE:CALLABLE",
                   help="a second model run on the same pairs without firing: its agreement with the live "
                        "masks and its time a pair are logged")
    p.add_argument("--model-version", default=env.get("SORTER_MODEL_VERSION"),
                   help="the model's version in every log line (default: the module's __version__)")
    a = p.parse_args(argv)
    bands = a.bands
    mroi = a.mroi
    if bands is None and mroi is not None:
        p.error("--mroi needs --bands (without them both come from the settings file)")
    module, model = load_module_and_model(a.model)
    version = model_version(module, a.model_version)
    log = model_log(a.model, version)
    identity = identity_text(model_identity(module, a.model, version))
    shadow, shadow_identity = None, ""
    if a.shadow:
        shadow_module, shadow = load_module_and_model(a.shadow)
        shadow_identity = identity_text(model_identity(shadow_module, a.shadow, model_version(shadow_module, None)))
    try:
        serve(model, a.dir, bands=bands, mroi=mroi, parameter=a.parameter, once=a.once, log=log, pair_log=a.log,
              warm_up=a.warm_up, identity=identity, line_rate=a.line_rate, shadow=shadow,
              shadow_identity=shadow_identity, shared=a.shared_frames)
    except (NotAPipeError, SettingsError) as e:
        log(f"*** {e} ***")
        return 2
    except KeyboardInterrupt:
        log("stopped")
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
