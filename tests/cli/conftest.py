import os

import pytest


@pytest.fixture(scope="session")
def example_model():
    import npu_compiler
    return os.path.join(os.path.dirname(npu_compiler.__file__), "examples", "example_model.pb")


@pytest.fixture(scope="session")
def traced_linear(tmp_path_factory):
    """The path of a traced torch.nn.Linear(inputs, outputs) TorchScript file, written once per size."""
    torch = pytest.importorskip("torch")
    made = {}

    def path(inputs, outputs):
        if (inputs, outputs) not in made:
            made[inputs, outputs] = tmp_path_factory.mktemp("ts") / ("linear_%d_%d.pt" % (inputs, outputs))
            torch.jit.trace(torch.nn.Linear(inputs, outputs).eval(), torch.randn(1, inputs)).save(
                str(made[inputs, outputs]))
        return made[inputs, outputs]
    return path
