"""The graph holder, its queries and the evaluations of its scratch file."""
import gc
import os
import types

import pytest
import torch

from tests.torch.torch_rewrite.conftest import kinds, traced


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)

    def forward(self, x):
        return torch.relu(self.conv(x))


class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.block = Block()
        self.head = torch.nn.Conv2d(4, 2, 1, bias=False)

    def forward(self, x):
        y = self.block(x)
        return self.head(y), y


def test_construction_saves_a_private_inlined_copy(tr, config):
    config.INPUT_OPS = {"x": [1, 3, 8, 8]}
    original = traced(Net(), torch.randn(1, 3, 8, 8))
    before = original.inlined_graph.str()
    h = tr.optimize_graph(original)
    assert h.optimize_logs == []
    assert h.temp_script_module_path == os.path.join(h.temp_script_module_dir, "temp_script_module.pth")
    assert os.path.isfile(h.temp_script_module_path)
    assert oct(os.stat(h.temp_script_module_dir).st_mode & 0o777) == "0o700"
    assert h.script_module is not original
    assert "prim::CallMethod" not in kinds(h.graph)
    # a debug name of the held graph names the same value in the saved file
    loaded = torch.jit.load(h.temp_script_module_path)
    graph = loaded.graph
    torch._C._jit_pass_inline(graph)
    assert [v.debugName() for n in graph.nodes() for v in n.outputs()] == \
        [v.debugName() for n in h.graph.nodes() for v in n.outputs()]
    old_node = next(iter(h.graph.nodes()))
    h.save_module_after_optimize()
    assert all(n is not old_node for n in h.graph.nodes())
    assert h.optimize_logs == []
    assert original.inlined_graph.str() == before


def test_the_scratch_directory_goes_with_its_holder(tr, config, capsys):
    config.INPUT_OPS = {"x": [1, 3, 8, 8]}
    module = traced(Net(), torch.randn(1, 3, 8, 8))
    a, b = tr.optimize_graph(module), tr.optimize_graph(module)
    assert a.temp_script_module_dir != b.temp_script_module_dir
    a_dir, b_path = a.temp_script_module_dir, b.temp_script_module_path
    open(os.path.join(a_dir, "extra"), "w").close()
    del a
    gc.collect()
    assert not os.path.exists(a_dir)
    assert os.path.isfile(b_path)
    # a scratch file deleted already: the directory still goes, and nothing is printed
    b_dir = b.temp_script_module_dir
    os.remove(b_path)
    del b
    gc.collect()
    assert not os.path.exists(b_dir)
    assert capsys.readouterr().out == ""


def test_cleanup_that_cannot_remove_the_file_reports_and_keeps_the_directory(tr, config, capsys):
    if os.geteuid() == 0:
        pytest.skip("root removes files from a read-only directory")
    config.INPUT_OPS = {"x": [1, 3, 8, 8]}
    h = tr.optimize_graph(traced(Net(), torch.randn(1, 3, 8, 8)))
    directory = h.temp_script_module_dir
    os.chmod(directory, 0o500)
    try:
        del h
        gc.collect()
        assert capsys.readouterr().out.startswith("Error during optimize graph cleanup: ")
        assert os.path.isdir(directory)
    finally:
        os.chmod(directory, 0o700)
        import shutil
        shutil.rmtree(directory)


def test_a_module_that_cannot_be_saved_makes_no_holder_and_leaves_no_directory(tr, tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)
    with pytest.raises(AttributeError):
        tr.optimize_graph(object())
    assert list(tmp_path.iterdir()) == []


def test_find_nodes_with_input(hold):
    class Reads(torch.nn.Module):
        def forward(self, x):
            y = x * 2
            return y + y, y - 1, torch.relu(y)
    h = hold(Reads(), torch.randn(2, 3))
    mul = next(n for n in h.graph.nodes() if n.kind() == "aten::mul")
    name = mul.output().debugName()
    readers = h.find_nodes_with_input(name)
    assert [n.kind() for n in readers] == ["aten::add", "aten::sub", "aten::relu"]  # add reads it twice, once listed
    assert h.find_nodes_with_input("no such value") == []


def test_queries(tr, hold):
    h = hold(Net(), torch.randn(1, 3, 8, 8))
    convs = [n for n in h.graph.nodes() if n.kind() == "aten::_convolution"]
    assert [tr.conv_has_biasadd(list(c.inputs())[2]) for c in convs] == [True, False]
    cases = [("NCHW", [1, 64, 1, 1], False), ("NCHW", [1, 64, 1, 7], True), ("NCHW", [1, 64, 1.0, 1], False),
             ("NCHW", [1, 64, None, 1], True), ("NHWC", [1, 1, 1, 64], False), ("NHWC", [1, 1, 7, 64], True)]
    for layout, shape, needed in cases:
        assert tr.get_op_cache_needed(shape, layout) is needed
    with pytest.raises(AssertionError, match=r"^\[ERROR\] The out_height/out_width can not be None!$"):
        tr.get_op_cache_needed([1, 64, None, None], "NCHW")
    with pytest.raises(IndexError):
        tr.get_op_cache_needed([1, 64, 1], "NCHW")
    with pytest.raises(AssertionError, match=r"^\[ERROR\] The shape format nchw is not supported!$"):
        tr.get_op_cache_needed([1, 64, 1, 1], "nchw")


def test_evaluations_run_the_saved_model(tr, hold):
    h = hold(Net(), torch.randn(1, 3, 8, 8))
    (x_name,) = [v.debugName() for v in h.graph.inputs()][1:]
    info = {x_name: {"shape": [1, 3, 8, 8]}}
    # a model input is answered from the map, without the file
    assert tr.get_output_shape("/no/such/file", info, x_name) is info[x_name]["shape"]
    assert tr.get_output_value("/no/such/file", info, x_name) == [1, 3, 8, 8]
    convs = [n for n in h.graph.nodes() if n.kind() == "aten::_convolution"]
    assert tuple(tr.get_output_shape(h.temp_script_module_path, info, convs[1].output().debugName())) == (1, 2, 8, 8)
    weight = tr.get_output_value(h.temp_script_module_path, info, list(convs[0].inputs())[1].debugName())
    assert torch.equal(weight, h.script_module.block.conv.weight)
    # the model's own result, and a value made since the last save, which the file lacks
    own = list(h.graph.return_node().input().node().inputs())[0].debugName()
    assert tuple(tr.get_output_shape(h.temp_script_module_path, info, own)) == (1, 2, 8, 8)
    # another mapping of the inputs' records is read as the dict it holds
    view = types.MappingProxyType(info)
    assert tr.get_output_shape("/no/such/file", view, x_name) is info[x_name]["shape"]
    assert tuple(tr.get_output_shape(h.temp_script_module_path, view, own)) == (1, 2, 8, 8)
    made = h.graph.create("prim::Constant")
    made.i_("value", 3)
    made.insertBefore(h.graph.return_node())
    with pytest.raises(AssertionError):
        tr.get_output_shape(h.temp_script_module_path, info, made.output().debugName())


class TwoHeads(torch.nn.Module):
    """A convolution, then two linear layers held in an nn.ModuleList."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3)
        self.heads = torch.nn.ModuleList([torch.nn.Linear(36, 8), torch.nn.Linear(8, 8)])

    def forward(self, x):
        y = torch.flatten(self.conv(x), 1)
        for head in self.heads:
            y = torch.relu(head(y))
        return y


def recorded(node):
    """The node's source range as the trace recorded it (without the saved code's place)."""
    return node.sourceRange().split("\nSerialized")[0]


def test_nodes_keep_their_module_and_source_over_saves_and_rewrites(hold):
    """torch keeps a node's module only in the call stacks of an inlined graph, which a saved
    copy has no more: the holder carries each node's module over every save, and a node a
    rewrite makes takes the module and source range of the node it stands for."""
    module = TwoHeads()
    h = hold(module, torch.randn(1, 3, 5, 5))
    original = {n.kind(): [] for n in h.graph.nodes()}
    for n in h.graph.nodes():
        original[n.kind()].append((n.getModuleHierarchy(), recorded(n)))
    # torch records a module of an nn.ModuleList by its name in the list; the holder by the
    # attribute chain that reached it, the list included
    assert [m for m, _ in original["aten::linear"]] == ["0(Linear)", "1(Linear)"]
    in_list = lambda hierarchy: "heads(ModuleList)." + hierarchy
    h.save_module_after_optimize()
    assert all(n.getModuleHierarchy() == "" for n in h.graph.nodes())  # a load knows none
    names = h.module_hierarchy
    conv = next(n for n in h.graph.nodes() if n.kind() == "aten::_convolution")
    assert names[conv.output().debugName()] == "conv(Conv2d)"
    h.linear_to_matmul()
    h.matmul_to_conv2d()
    h.save_edits()  # the rewrites' nodes carried over a save as well
    assert all(n.getModuleHierarchy() == "" for n in h.graph.nodes())
    names = h.module_hierarchy
    made = [n for n in h.graph.nodes() if n.kind() == "aten::_convolution"][1:]
    assert len(made) == 2
    for node, (hierarchy, source) in zip(made, original["aten::linear"]):
        assert names[node.output().debugName()] == in_list(hierarchy) and recorded(node) == source
    # every product's reshapes and transposes stand for its layer too
    for kind in ("aten::reshape", "aten::transpose"):
        assert {names.get(n.output().debugName()) for n in h.graph.nodes() if n.kind() == kind} == \
            {in_list(m) for m, _ in original["aten::linear"]}
    relus = [n for n in h.graph.nodes() if n.kind() == "aten::relu"]
    assert [names.get(r.output().debugName()) for r in relus] == [None, None]  # the model's own forward


class Sigmoids(torch.nn.Module):
    """Two convolutions, neither followed by a ReLU: no linear layer, product or split candidate."""

    def __init__(self):
        super().__init__()
        self.a, self.b = torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.Conv2d(4, 2, 1)

    def forward(self, x):
        return torch.sigmoid(self.b(torch.sigmoid(self.a(x))))


@pytest.mark.parametrize("run", [
    pytest.param(lambda h: h.linear_to_matmul(), id="linear_to_matmul"),
    pytest.param(lambda h: h.matmul_to_conv2d(), id="matmul_to_conv2d"),
    pytest.param(lambda h: h.split_matmul(False), id="split_matmul"),
    pytest.param(lambda h: h.split_conv2d_relu(64, False), id="split_conv2d_relu"),
])
def test_a_pass_with_no_value_to_ask_about_runs_and_loads_nothing(tr, hold, monkeypatch, run):
    """A pass leaves its edits on the held model, loading and saving nothing; with nothing to
    ask about it runs nothing either. The edits are saved once, when the passes are done."""
    h = hold(Sigmoids(), torch.randn(1, 3, 8, 8))
    loads, load = [], torch.jit.load
    monkeypatch.setattr(torch.jit, "load", lambda *args, **kwargs: loads.append(args) or load(*args, **kwargs))
    before = tr.model_traffic()
    run(h)
    assert h.optimize_logs == []  # nothing rewritten
    assert loads == [] and tr.model_traffic() == before  # no save, load or evaluation
    h.save_edits()
    h.save_edits()  # nothing edited since the last save: nothing saved
    assert len(loads) == 1 and tr.model_traffic()[:2] == (before[0] + 1, before[1] + 1)


class Views(torch.nn.Module):
    """Scalar tensor constants first read in another order than they were made, and one
    parameter read by two products."""

    def __init__(self):
        super().__init__()
        self.w = torch.nn.Parameter(torch.randn(7, 4))

    def forward(self, a):
        b = a.permute(0, 2, 1)
        c = torch.cat([b, b * 2 + 1], 1)[:, 1:5]
        return torch.matmul(a, self.w).tanh(), c.sum(-1), torch.matmul(torch.exp(a * 0.5), self.w)


def constants(graph):
    """The graph's constants in order, of those the compile makes operators of (the tensors,
    the numbers a subtraction reads), their values; the count of the others."""
    subtracted = {n.inputsAt(1).debugName() for n in graph.nodes() if n.kind() == "aten::rsub"}
    out, others = [], 0
    for n in graph.nodes():
        if n.kind() == "prim::Constant":
            v = n.output().toIValue()
            if isinstance(v, torch.Tensor):
                out.append((v.dtype, v.shape, v.tolist()))
            elif n.output().debugName() in subtracted:
                out.append(v)
            else:
                others += 1
    return out, others


class Scalars(torch.nn.Module):
    """Float, negative, bool and text arguments around a batch norm to fold and a
    convolution to split."""

    def __init__(self):
        super().__init__()
        self.conv, self.bn = torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.BatchNorm2d(16)
        torch.nn.init.uniform_(self.bn.running_var, 0.5, 2.0)

    def forward(self, x):
        y = torch.relu(self.bn(self.conv(x)))
        z = torch.nn.functional.gelu(torch.nn.functional.leaky_relu(y, 0.1) * -0.5, approximate="tanh")
        return 2.5 - torch.nn.functional.interpolate(z, scale_factor=2.0, mode="nearest"), 0.75 - y


def products(h):
    h.linear_to_matmul()
    h.matmul_to_conv2d()


def fold_and_split(h):
    h.fused_conv2d_batch_norms()
    h.split_conv2d_relu(400, False)


@pytest.mark.parametrize("module, shape, passes", [
    pytest.param(Views, [1, 3, 7], lambda h: h.matmul_to_conv2d(), id="products_of_one_weight"),
    pytest.param(lambda: torch.nn.Sequential(torch.nn.Linear(6, 5), torch.nn.ReLU(), torch.nn.Linear(5, 3)),
                 [1, 4, 6], products, id="linears_of_many_rows"),
    pytest.param(lambda: torch.nn.GRU(3, 4, batch_first=True), [1, 3, 3],
                 lambda h: (h.decompose_gru(), products(h)), id="decomposed_gru"),
    pytest.param(Scalars, [1, 3, 6, 6], fold_and_split, id="folded_and_split"),
])
def test_edits_handed_on_stand_as_a_save_and_reload_leaves_them(hold, module, shape, passes):
    """A compile takes the passes' work in the held graph, never saved and loaded back: the
    constants it makes operators of stand in the order a reload gives them (the order of the
    weights in the image), unread nodes gone and equal constants one, its other nodes as the
    reload's, and it computes what the model does."""
    torch.manual_seed(0)
    m, x = module().eval(), torch.randn(*shape)
    handed, saved = hold(m, x), hold(m, x)
    for h in (handed, saved):
        passes(h)
        assert h.optimize_logs
    handed.finish_edits()
    saved.save_edits()
    handed.graph.lint()
    assert constants(handed.graph) == constants(saved.graph)
    assert kinds(handed.graph) == kinds(saved.graph)
    with torch.no_grad():
        got = torch._C._jit_interpret_graph(handed.graph, (handed.script_module._c, x))
        want = m(x)
    for g, w in zip(got if isinstance(got, tuple) else [got], want if isinstance(want, tuple) else [want]):
        assert torch.allclose(g, w, atol=1e-5, rtol=1e-4)
