import os

import pytest


@pytest.fixture(scope="session")
def example_model():
    import npu_compiler
    return os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pb")
