"""The PyTorch compile driver's front end: records, operators, links, output copies and
the refusals that come before the model runs."""
import re

import numpy as np
import pytest
import torch


class PassThrough(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.dropout = torch.nn.Dropout(0.3)

    def forward(self, x):
        return self.dropout(x.detach()).contiguous()


def by_type(ops, op_type):
    return [op for op in ops if op.op_type == op_type]


def test_pass_through_nodes_make_no_operator(save_model, driver):
    save_model(PassThrough().eval(), torch.randn(1, 3, 8, 8))
    driver.process_ops()
    (placeholder,) = by_type(driver._ops, "Placeholder")
    (copy,) = by_type(driver._ops, "Copy")
    assert [op.op_type for op in driver._ops] == ["Placeholder", "Copy"]
    assert copy.input_ops == [placeholder] and placeholder.output_ops == [copy]
    assert driver._input_ops == [placeholder] and driver._output_ops == [copy]
    assert placeholder.shape == [1, 3, 8, 8] and copy.shape == [1, 3, 8, 8]
    assert placeholder.attrs["npu_input_shape"] == [1, 3, 8, 8] and placeholder.attrs["transpose_dim"] is None
    assert placeholder.data_format == "SAME" and copy.data_format == "SAME"
    chain = [r for r in driver.outputs.values() if "ref_op_name" in r]
    assert len(chain) == 3 and all(r["shape"] == [1, 3, 8, 8] and r["value"] is None for r in chain)


def test_parameters_and_constants_are_recorded(save_model, driver):
    class Scaled(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.register_buffer("scale", torch.arange(4.0))

        def forward(self, x):
            return x.detach(), self.scale.detach()
    save_model(Scaled(), torch.randn(4))
    driver.process_ops()
    (const,) = by_type(driver._ops, "Const")
    assert (np.asarray(const.value) == np.arange(4.0)).all() and const.shape == [4]
    assert [c.input_ops[0] for c in driver._output_ops] == [by_type(driver._ops, "Placeholder")[0], const]


@pytest.mark.parametrize("hook", ["gen_shape", "update_weights"])
def test_a_failing_hook_is_reported_at_its_operator(save_model, driver, tl, monkeypatch, capsys, hook):
    class Input(tl.Placeholder):
        pass

    def refuse(self, *args):
        raise AssertionError("[ERROR] the hook refuses")
    setattr(Input, hook, refuse)
    made = tl.OpsFactory.convert_and_create_placeholder_ops
    monkeypatch.setattr(tl.OpsFactory, "convert_and_create_placeholder_ops", classmethod(
        lambda cls, *args: [Input(op.name, op.input_names, op.attrs, op._reference_tracker) for op in made(*args)]))
    save_model(PassThrough().eval(), torch.randn(1, 3, 8, 8))
    with pytest.raises(AssertionError, match=r"^\[ERROR\] the hook refuses$"):
        driver.process_ops()
    assert re.search(r"^\[ERROR\] at node \S+ \(Placeholder\):$", capsys.readouterr().out, re.M)


class Upsampling(torch.nn.Module):
    def __init__(self, dilation):
        super().__init__()
        self.head = torch.nn.Sequential(torch.nn.ConvTranspose2d(8, 8, 3, stride=2, padding=1, output_padding=1,
                                                                 dilation=dilation))

    def forward(self, x):
        return self.head(x).detach()


def test_a_refused_operator_carries_the_line_that_places_its_node(save_model, driver, tmp_path):
    save_model(Upsampling(2).eval(), torch.randn(1, 8, 8, 8), inputs={"x": [1, 8, 8, 8]})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] TransposedConv2d operator (\S+) is not supported!") as refused:
        driver.process_ops()
    value = str(refused.value).split()[3]
    (line,) = refused.value.place_lines
    assert re.fullmatch(r"\[ERROR\] at node %s \(aten::_convolution\): head\.0 \(.*test_front_end\.py:\d+\)"
                        % re.escape(value), line), line


def test_the_converters_refusals_are_printed_in_graph_order_and_the_last_raised(save_model, driver, capsys):
    model = torch.nn.Sequential(torch.nn.MaxPool2d(3, 2, 1), torch.nn.ReLU(), torch.nn.Upsample(scale_factor=1.5))
    save_model(model.eval(), torch.randn(1, 8, 16, 16), inputs={"x": [1, 8, 16, 16]})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] The NPU UpSampleNearest operator (\S+) only supports a "
                                             r"whole scale factor") as refused:
        driver.process_ops()
    (line,) = refused.value.place_lines
    assert re.fullmatch(r"\[ERROR\] at node \S+ \(aten::upsample_nearest2d\): 2 \(\S+\.py:\d+\)", line)
    printed = capsys.readouterr().out.splitlines()
    assert printed[-2] == "[ERROR] MaxPool operator does not support padding!", printed
    assert re.fullmatch(r"\[ERROR\] at node \S+ \(aten::max_pool2d\): 0 \(\S+\.py:\d+\)", printed[-1])


def test_settling_runs_the_hooks_a_host_subclass_overrides(save_model, driver, tl, monkeypatch):
    # The driver calls each hook of the operator's class: an input built from a host
    # subclass is given its fed shape, and its other hooks run once each, in order.
    calls = []

    class Input(tl.Placeholder):
        def gen_shape(self, shape):
            calls.append(("gen_shape", list(shape)))
            super().gen_shape([2 * d for d in shape])

        def set_ref_info(self):
            calls.append("set_ref_info")

        def update_weights(self):
            calls.append("update_weights")

        def acquire_tmp_size(self):
            calls.append("acquire_tmp_size")
            self.tmp_size = 64

    made = tl.OpsFactory.convert_and_create_placeholder_ops
    monkeypatch.setattr(tl.OpsFactory, "convert_and_create_placeholder_ops", classmethod(
        lambda cls, *args: [Input(op.name, op.input_names, op.attrs, op._reference_tracker) for op in made(*args)]))
    save_model(PassThrough().eval(), torch.randn(1, 3, 8, 8))
    driver.process_ops()
    (placeholder,) = by_type(driver._ops, "Placeholder")
    assert type(placeholder) is Input
    assert calls == [("gen_shape", [1, 3, 8, 8]), "set_ref_info", "update_weights", "acquire_tmp_size"]
    assert placeholder.shape == [2, 6, 16, 16] and placeholder.tmp_size == 64


@pytest.mark.parametrize("channel_last,npu_shape,transpose_dim", [
    ([], [2, 3, 5], None), (["x"], [2, 5, 3], [0, 2, 1])])
def test_inputs_take_their_layout(save_model, driver, config, channel_last, npu_shape, transpose_dim):
    save_model(lambda x: x.detach(), torch.randn(2, 3, 5), inputs={"x": [2, 3, 5]})
    config.CHANNEL_LAST_INPUTS = channel_last
    try:
        driver.process_ops()
    except NotImplementedError:  # the layout permute's family
        pass
    record = next(r for r in driver.outputs.values() if "index" in r)
    assert record["shape"] == [2, 3, 5] and record["npu_input_shape"] == npu_shape
    assert record["transpose_dim"] == transpose_dim
    if channel_last:
        permute = driver._ops[1]
        assert permute.op_type == "Permute" and permute.layout_type == "SpecForbidden"
        assert permute.input_ops == driver._input_ops and permute.output_ops == driver._output_ops
        assert driver._output_ops[0].input_ops == [permute] and driver._input_ops[0].output_ops == [permute]


def test_each_compile_starts_without_recorded_permutes(save_model, driver, tl):
    save_model(PassThrough().eval(), torch.randn(1, 3, 8, 8))
    tl.OpsDataFormatManager.all_permute_packages.append(("stale", "stale_out_permute"))
    driver.process_ops()
    assert tl.OpsDataFormatManager.all_permute_packages == []


def test_each_compile_has_one_graph_its_trackers_view(save_model, driver, tl):
    save_model(PassThrough().eval(), torch.randn(1, 3, 8, 8))
    graphs = []
    for _ in range(2):
        driver.process_ops()
        graph = driver._compile_graph
        assert driver._reference_tracker.compile_graph is graph and driver._dependency_tracker.compile_graph is graph
        assert tl.OpsFactory.reference_tracker is driver._reference_tracker
        assert graph.order == driver._ops
        graphs.append(graph)
    assert graphs[0] is not graphs[1]


class Recurrent(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = torch.nn.LSTM(4, 4)

    def forward(self, x):
        return self.lstm(x)[0]


class Hardswish(torch.nn.Module):
    def forward(self, x):
        return torch.nn.functional.hardswish(x + 1)


@pytest.mark.parametrize("build,kind", [(lambda: (Recurrent(), torch.randn(2, 1, 4)), "aten::lstm"),
                                        (lambda: (Hardswish(), torch.randn(1, 4)), "aten::hardswish")])
def test_unknown_kinds_are_refused_before_anything_runs(save_model, driver, tl, monkeypatch, capsys, build, kind):
    """No node of the kind is evaluated, nor any node reading its result, and the model never
    runs (the optimiser, which runs it, is left out); the nodes of known kinds are, for what
    their converters refuse."""
    import npu_compiler.v120.torch_rewrite as rewrite
    module, example = build()
    save_model(module, example, inputs={"x": list(example.shape)})
    ran, infer = [], tl.OpsFactory.gen_op_info

    def recording(kind, node, outputs):
        ran.append(node)
        return infer(kind, node, outputs)
    monkeypatch.setattr(tl.OpsFactory, "gen_op_info", recording)
    monkeypatch.setattr(rewrite, "optimize_graph", lambda *a: pytest.fail("the optimiser runs the model"))
    monkeypatch.setattr(rewrite, "update_weight_cache", lambda *a: pytest.fail("the survey runs the model"))
    with pytest.raises(SystemExit) as exit_info:
        driver.process_ops()
    lines = capsys.readouterr().out.splitlines()
    refused = [n for n in driver.graph.nodes() if n.kind() == kind]
    reads = {v.debugName() for n in refused for v in n.outputs()}
    assert refused and not [n for n in ran if n.kind() == kind or reads & {v.debugName() for v in n.inputs()}]
    # the factory's message first, then a line per refused kind naming its nodes
    assert exit_info.value.code == 1
    assert re.match(r"\[ERROR\] NPU Complier does not support type %s operator, name: \S+$" % kind, lines[0]), lines
    assert any(line.startswith("[ERROR] %s (1 node): " % kind) for line in lines[1:]), lines


def test_model_files_that_cannot_load(tmp_path, config, driver, capsys):
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "absent.pt"
    with pytest.raises(SystemExit) as exit_info:
        driver.process_ops()
    assert exit_info.value.code == 1
    assert capsys.readouterr().out.splitlines() == ["[ERROR] MODEL_FILE can't be found: %s" % (tmp_path / "absent.pt")]
    (tmp_path / "cut.pt").write_bytes(b"PK\x03\x04" + b"\0" * 40)
    config.MODEL_FILE = "cut.pt"
    with pytest.raises(SystemExit):
        driver.process_ops()
    (line,) = capsys.readouterr().out.splitlines()
    assert line.startswith("[ERROR] %s is not a TorchScript model: " % (tmp_path / "cut.pt"))


def test_every_input_needs_a_shape(save_model, driver):
    save_model(lambda x, y: (x.detach(), y.detach()), torch.randn(2), torch.randn(3), inputs={"x": [2]})
    with pytest.raises(AssertionError, match=r"^\[ERROR\] the model has 2 inputs \(x, y\), --input gives 1: "):
        driver.process_ops()


@pytest.mark.parametrize("error", [RuntimeError, TypeError, KeyError])
def test_the_optimiser_is_left_out_only_when_torch_cannot_run_the_model(save_model, driver, monkeypatch, error):
    """torch's refusal to run the model leaves it as it was loaded (the record inference names
    the node); any other failure of the optimiser is a fault that ends the compile."""
    import npu_compiler.v120.torch_rewrite as rewrite

    def broken(*module_and_graph):
        raise error("the optimiser fails")
    # the working copy, and the weight survey that runs without one
    monkeypatch.setattr(rewrite, "optimize_graph", broken)
    monkeypatch.setattr(rewrite, "update_weight_cache", broken)
    save_model(PassThrough().eval(), torch.randn(1, 3, 8, 8))
    if error is RuntimeError:
        driver.process_ops()
        assert [op.op_type for op in driver._ops] == ["Placeholder", "Copy"]
    else:
        with pytest.raises(error, match="the optimiser fails"):
            driver.process_ops()
