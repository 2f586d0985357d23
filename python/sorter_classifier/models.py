"""MODULE:CALLABLE to the model it names."""

import importlib
import importlib.util
import os
import sys


def load_module_and_model(target: str):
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


def load_model(target: str):
    return load_module_and_model(target)[1]
