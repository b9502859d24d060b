import importlib.util
import os

import pytest


@pytest.fixture(scope="module")
def Emulator():
    """The command emulator's class (tests/firstgen/npu_emulator.py), loaded from its file."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "firstgen", "npu_emulator.py")
    found = importlib.util.spec_from_file_location("npu_emulator", os.path.abspath(path))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.Emulator
