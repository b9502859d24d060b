import warnings

import pytest
import torch


@pytest.fixture
def save_model(tmp_path, config):
    """Saves `module` (traced on `example`, or already a TorchScript module) as the model file
    the compile reads, with `inputs` as INPUT_OPS."""
    def save(module, *example, inputs=None, name="model.pt"):
        if not isinstance(module, torch.jit.ScriptModule):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                module = torch.jit.trace(module, example)
        path = tmp_path / name
        module.save(str(path))
        config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), name
        config.INPUT_OPS = inputs if inputs is not None else {"x%d" % i: list(e.shape) for i, e in enumerate(example)}
        return path
    return save


@pytest.fixture
def driver():
    from npu_compiler.platform.torch_driver import CompileDriver
    return CompileDriver()
