"""python3 -m sorter_classifier MODULE:CALLABLE [--dir DIR] [--bands LIST] [--mroi LIST]
                                [--parameter FILE] [--log FILE] [--once]
                                [--model-version V]

Serves the model CALLABLE of MODULE (a module name on the path, or a .py
file) on the pipes in DIR (default /tmp, the machine's place for them)."""

import argparse
import importlib
import importlib.util
import os
import sys

from .log_line import model_log, model_version
from .protocol import NotAPipeError, serve
from .settings import SettingsError, parse_int_list


def load_model(target: str):
    """(module, callable) of MODULE:CALLABLE."""
    module_name, sep, attribute = target.rpartition(":")
    if not sep or not module_name or not attribute:
        raise SystemExit(f"sorter_classifier: the model is MODULE:CALLABLE, not {target!r}")
    try:
        if module_name.endswith(".py"):
            name = os.path.splitext(os.path.basename(module_name))[0]
            found = importlib.util.spec_from_file_location(name, module_name)
            if found is None:
                raise ImportError(f"cannot load {module_name}")
            module = importlib.util.module_from_spec(found)
            sys.path.insert(0, os.path.dirname(os.path.abspath(module_name)))
            found.loader.exec_module(module)
        else:
            module = importlib.import_module(module_name)
    except Exception as e:
        raise SystemExit(f"sorter_classifier: cannot load {module_name}: {type(e).__name__}: {e}")
    model = module
    for part in attribute.split("."):
        model = getattr(model, part, None)
        if model is None:
            raise SystemExit(f"sorter_classifier: {module_name} has no {attribute}")
    if not callable(model):
        raise SystemExit(f"sorter_classifier: {target} is not callable")
    return module, model


def number_list(text: str):
    values = parse_int_list(text)
    if not values:
        raise argparse.ArgumentTypeError(f"a list of numbers like 10,20,30, not {text!r}")
    return values


def main(argv=None) -> int:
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
    p.add_argument("--model-version", default=env.get("SORTER_MODEL_VERSION"),
                   help="the model's version in every log line (default: the module's __version__)")
    a = p.parse_args(argv)
    bands = a.bands
    mroi = a.mroi
    if bands is None and mroi is not None:
        p.error("--mroi needs --bands (without them both come from the settings file)")
    module, model = load_model(a.model)
    log = model_log(a.model, model_version(module, a.model_version))
    try:
        serve(model, a.dir, bands=bands, mroi=mroi, parameter=a.parameter, once=a.once, log=log, pair_log=a.log)
    except (NotAPipeError, SettingsError) as e:
        log(f"*** {e} ***")
        return 2
    except KeyboardInterrupt:
        log("stopped")
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
