import importlib.util
import os
import subprocess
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


# TensorFlow's verdict on a graph file: it imports the graph and runs the output on ones
RUN_GRAPH = """
import sys
import numpy as np
import tensorflow as tf
from tensorflow.core.framework import graph_pb2
graph = tf.Graph()
with graph.as_default():
    tf.import_graph_def(graph_pb2.GraphDef.FromString(open(sys.argv[1], "rb").read()), name="")
try:
    with tf.compat.v1.Session(graph=graph) as session:
        session.run(sys.argv[2] + ":0", {"x:0": np.ones([1, 4], np.float32)})
    print("ran")
except tf.errors.OpError as e:
    print(type(e).__name__, " ".join(e.message.split()))
"""


@pytest.fixture
def tensorflow_verdict(tmp_path):
    """verdict(model, output): "ran", the error type TensorFlow stops with and its message
    on one line, or "aborted" where its graph constructor's failed check ends the process."""
    def verdict(model, output="Identity"):
        done = subprocess.run([sys.executable, "-c", RUN_GRAPH, str(model), output], capture_output=True, text=True,
                              timeout=300, cwd=str(tmp_path))
        if done.returncode < 0:
            return "aborted"
        assert done.returncode == 0, done.stderr[-2000:]
        return done.stdout.strip().splitlines()[-1]
    return verdict
