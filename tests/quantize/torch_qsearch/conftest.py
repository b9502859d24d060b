import io
import warnings

import pytest
import torch

from ..graphdef_qsearch.conftest import sample_lines  # noqa: F401  the feature-file lines both calibrations read

torch.set_num_threads(1)


@pytest.fixture(scope="session")
def qs():
    from npu_compiler.v122 import torch_qsearch
    return torch_qsearch


@pytest.fixture
def op(tracker):
    """An operator of the PyTorch operator core: its type, name and input operators, and
    any further members (`value`, `bits`, `layout_type`, `io_type`)."""
    import npu_compiler.v150.torch_layers as tl

    def build(type, name, inputs=(), **fields):
        operator = tl.Operation(type, name, [i.name for i in inputs], {}, tracker)
        operator.input_ops = list(inputs)
        for key, value in fields.items():
            setattr(operator, key, value)
        return operator
    return build


def traced(module, *example):
    """`module` traced on `example`, saved and loaded back as a model file is loaded."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        buffer = io.BytesIO()
        torch.jit.save(torch.jit.trace(module, example), buffer)
    buffer.seek(0)
    return torch.jit.load(buffer)


def node_outputs(module, kind):
    """The debug names of the outputs of the nodes of `kind` in the module's forward graph,
    inlined in place as the calibration inlines it, in order."""
    torch._C._jit_pass_inline(module.graph)
    return [v.debugName() for n in module.graph.nodes() if n.kind() == kind for v in n.outputs()]


def record(uid, q):
    return {"name": "t%d" % uid, "Q": q, "max": 1.0, "bits": 16, "id": uid, "op_type": "Conv2d"}
