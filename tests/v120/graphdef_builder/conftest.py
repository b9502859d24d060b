import importlib.util
import os

import pytest

_HELPER = os.path.join(os.path.dirname(__file__), "..", "..", "v150", "graphdef_layers", "reference_stand_in.py")
_location = importlib.util.spec_from_file_location("graphdef_reference_stand_in", _HELPER)
_stand_in = importlib.util.module_from_spec(_location)
_location.loader.exec_module(_stand_in)
_TRACKER_MODULE = _stand_in.install()


@pytest.fixture(scope="session")
def gb():
    import npu_compiler.v120.graphdef_builder as module
    return module


@pytest.fixture(scope="session")
def tf():
    import npu_compiler.v150.graphdef_layers as layers
    return layers.tf


@pytest.fixture
def tracker():
    return _TRACKER_MODULE.ReferenceTracker()
