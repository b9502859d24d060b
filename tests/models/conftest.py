import json
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).parent
MODELS = ("keras_mix", "raw_ops", "mobilenet_v2", "mobilenet_v1", "mobilenet_v2_softmax", "keras_dilated",
          "keras_dilated_depthwise", "efficientnet_b0", "unet", "keras_gru", "keras_dense_bn", "keras_dense_bn_no_bias",
          "keras_two_inputs")


@pytest.fixture(scope="session")
def frozen_models(tmp_path_factory):
    """Every model of freeze_models.py, frozen once for the session in one interpreter of
    its own (freezing needs eager execution, which the compiler switches off); by name,
    (path, description)."""
    folder = tmp_path_factory.mktemp("frozen")
    names = list(MODELS)
    args = [a for name in names for a in (name, str(folder / (name + ".pb")))]
    done = subprocess.run([sys.executable, str(HERE / "freeze_models.py")] + args, capture_output=True, text=True,
                          timeout=600, cwd=folder)
    assert done.returncode == 0, done.stderr[-2000:]
    infos = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert len(infos) == len(names)
    return {name: (folder / (name + ".pb"), info) for name, info in zip(names, infos)}


@pytest.fixture
def frozen(frozen_models):
    return lambda name: frozen_models[name]
