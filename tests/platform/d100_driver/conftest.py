import importlib.util
import os
import sys

import pytest


def _load_helpers():
    # the image and emulator helpers of the data-moving models, which the files that compile
    # and emulate images share; tests import by file (importlib mode), so the module is
    # registered under its own name once
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_d100_data_movement.py")
    found = importlib.util.spec_from_file_location("d100_data_movement", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    sys.modules.setdefault("d100_data_movement", module)


_load_helpers()


@pytest.fixture(scope="module")
def Emulator():
    """The command emulator's class (tests/firstgen/npu_emulator.py), loaded from its file."""
    return sys.modules["d100_data_movement"].emulator_class()


@pytest.fixture(scope="module")
def made_once(tmp_path_factory):
    """Wraps make(directory, key) so that each key is made once for the module, in a
    directory of its own: models frozen in a subprocess serve every test that compiles them."""
    def wrap(make):
        made = {}

        def get(key):
            if key not in made:
                made[key] = make(tmp_path_factory.mktemp(key), key)
            return made[key]
        return get
    return wrap
