"""quant_ops of the PyTorch driver: the Q search of torch_qsearch over the operators the
front end makes, on a private copy of the module, every operator given its tuned Q."""
import numpy as np
import pytest
import torch

nn = torch.nn


def feature_file(path, shape, lines=20, seed=0):
    samples = np.random.RandomState(seed).uniform(-2, 2, [lines] + list(shape)).astype(np.float32)
    path.write_text("".join("".join("%r," % float(v) for v in s.ravel()) + "\n" for s in samples))
    return samples


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv, self.head = nn.Conv2d(3, 8, 3, padding=1), nn.Conv2d(8, 4, 1)

    def forward(self, x):
        y = torch.relu(self.conv(x))
        return torch.sigmoid(self.head(y)) + y.mean(), y


class Cell(nn.Module):
    def __init__(self):
        super().__init__()
        self.inp, self.rec = nn.Linear(4, 6), nn.Linear(6, 6)

    def forward(self, x, h):
        h = torch.tanh(self.inp(x) + self.rec(h))
        return h, h * 3


@pytest.fixture
def traced(config, tmp_path):
    def make(module, *shapes, inputs=None):
        torch.manual_seed(0)
        config.INPUT_OPS = inputs or {"x%d" % k: list(s) for k, s in enumerate(shapes)}
        config.IN_FEATS_FILE = str(tmp_path / "feats.txt")
        samples = feature_file(tmp_path / "feats.txt", shapes[0])
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return torch.jit.trace(module.eval(), tuple(torch.randn(s) for s in shapes)), samples
    return make


def test_every_operator_gets_the_q_of_its_record_and_the_hosts_module_stays(traced, driver, capsys):
    model, samples = traced(Block(), [1, 3, 8, 8])
    records = driver.quant_ops(model=model)
    by_id = {}
    for r in records:
        by_id.setdefault(r["id"], r)
    assert sorted(by_id) == sorted(op.uid for op in driver._ops) and len(records) == len(by_id)
    assert all(op.Q == by_id[op.uid]["Q"] for op in driver._ops)
    assert {r["bits"] for r in records if r["op_type"] == "Const"} == {16}
    assert "Run layers: (0-%d)/(%d) ..." % (len(records) - 4, len(records) - 4) in capsys.readouterr().out
    # the sigmoid's input is held at 12 fraction bits or more
    sigmoid = next(op for op in driver._ops if op.op_type == "Sigmoid")
    assert sigmoid.input_ops[0].Q >= 12
    # the model given is not the one rewired: it returns its own outputs still
    outs = model(torch.from_numpy(samples[0]))
    assert isinstance(outs, tuple) and len(outs) == 2
    with torch.no_grad():
        most = max(float(model(torch.from_numpy(s))[1].abs().max()) for s in samples)
    assert by_id[driver._output_ops[1].uid]["max"] == pytest.approx(most, rel=1e-6)


def test_a_state_input_is_tied_to_the_output_that_feeds_it_back(traced, driver):
    model, samples = traced(Cell(), [1, 4], [1, 6])
    records = driver.quant_ops(model=model)
    h, first = driver._input_ops[1], driver._output_ops[0]
    assert h.Q == first.Q == first.input_ops[0].Q
    state, most = torch.zeros(1, 6), 0.0
    with torch.no_grad():
        for s in samples:
            state, out = model(torch.from_numpy(s), state)
            most = max(most, float(out.abs().max()))
    second = next(r for r in records if r["id"] == driver._output_ops[1].uid)
    assert second["max"] == pytest.approx(most, rel=1e-6)


class TwoImages(nn.Module):
    def forward(self, x, y):
        return x * 2, y + 1


def test_inputs_after_the_first_must_be_states(traced, driver):
    model, _ = traced(TwoImages(), [1, 4], [1, 6], inputs={"x": [1, 4], "y": [1, 6]})
    with pytest.raises(AssertionError) as caught:
        driver.quant_ops(model=model)
    # the next state the model would return for y is its first output, x * 2, of another shape
    assert str(caught.value) == ("[ERROR] input y.1 has the shape [1, 6] and output 0 the shape [1, 4]: a "
                                 "calibration takes the inputs after the first for recurrent states, the model "
                                 "returning the next value of each first, in their order and shape")


def test_a_calibration_needs_a_feature_file(traced, driver, config):
    model, _ = traced(Block(), [1, 3, 8, 8])
    config.IN_FEATS_FILE = ""
    with pytest.raises(AssertionError, match=r"^\[ERROR\] IN_FEATS_FILE names no feature file"):
        driver.quant_ops(model=model)


def test_q_is_absent_until_a_calibration_attaches_it(tracker):
    import npu_compiler.v150.torch_layers as tl
    op = tl.Operation("Relu", "r", [], {}, tracker)
    with pytest.raises(AttributeError, match="has no attribute 'Q'"):
        op.Q
    op.Q = 9
    assert op.Q == 9
    del op.Q
    assert not hasattr(op, "Q")
