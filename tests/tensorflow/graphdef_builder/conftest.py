import pytest


@pytest.fixture(scope="session")
def gb():
    import npu_compiler.v120.graphdef_builder as module
    return module
