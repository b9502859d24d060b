import os
import subprocess
import sys
import tempfile

import pytest


@pytest.fixture
def config():
    """The process's Config; every setting a test changes is restored afterwards."""
    from npu_compiler.d180.config import Config
    saved = {k: v for k, v in vars(Config).items() if k.isupper()}
    yield Config
    for k in [k for k in vars(Config) if k.isupper() and k not in saved]:
        delattr(Config, k)
    for k, v in saved.items():
        setattr(Config, k, v)


def run_python(code, pythonpath=None):
    """Runs `code` in a fresh interpreter (settings read at import need one).

    It runs outside the source tree, so it imports the package under test, never the sources.
    """
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120,
                          cwd=pythonpath or tempfile.gettempdir())


@pytest.fixture
def python():
    return run_python


@pytest.fixture(scope="session")
def tf():
    """TensorFlow's 1.x API, in graph mode as the operator module sets it up for a compile."""
    import npu_compiler.v150.graphdef_layers as layers
    return layers.tf


@pytest.fixture(scope="session")
def RefMode():
    from npu_compiler.v120.reference_tracker import RefMode
    return RefMode


@pytest.fixture
def tracker():
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    return ReferenceTracker()
