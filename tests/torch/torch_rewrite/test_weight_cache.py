"""The convolution weight survey, the cache decision and the output-channel units."""
import pytest
import torch

from tests.torch.torch_rewrite.conftest import traced

S = 2  # bytes of a 16-bit weight element


def survey(tr, hold, module, shape):
    h = hold(module, torch.randn(*shape))
    h.save_module_after_optimize()  # the file holds the inlined graph from now on
    inputs = {v.debugName(): {"shape": shape} for v in list(h.graph.inputs())[1:]}
    return tr.get_weight_max_min_size(h.temp_script_module_path, inputs)


@pytest.mark.parametrize("module, shape, sizes", [
    (torch.nn.Conv2d(4, 8, 3), [1, 4, 6, 6], (5 * S, 40 * S)),
    (torch.nn.Conv2d(16, 16, 3, groups=16, bias=False), [1, 16, 6, 6], (144 * S, 144 * S)),
    (torch.nn.Conv2d(4, 8, 3, groups=2), [1, 4, 6, 6], (0, 0)),        # grouped: not counted
    (torch.nn.Conv2d(4, 8, 6), [1, 4, 6, 6], (0, 0)),                  # a 1 x 1 output needs no cache
    (torch.nn.Conv2d(2, 6, 1, groups=2, bias=False), [1, 2, 4, 4], (1 * S, 6 * S)),  # multiplier 3: ordinary
    (torch.nn.Conv1d(4, 8, 3), [1, 4, 10], (5 * S, 40 * S)),
    (torch.nn.Linear(4, 4), [1, 4], (0, 0)),
])
def test_survey(tr, hold, module, shape, sizes):
    assert survey(tr, hold, module, shape) == sizes


@pytest.mark.parametrize("module, shape", [
    (torch.nn.Conv2d(4, 8, 3), [1, 4, 6, 6]),
    (torch.nn.Sequential(torch.nn.Conv2d(4, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 8, 3, groups=8)), [1, 4, 8, 8]),
    (torch.nn.Conv2d(4, 8, 6), [1, 4, 6, 6]),
])
def test_the_survey_of_a_loaded_module_agrees_with_the_files(tr, hold, config, capsys, module, shape):
    """update_weight_cache surveys the loaded module's inlined graph in place (nothing saved,
    the module's graph untouched) and decides as the survey of its saved file does."""
    sizes = survey(tr, hold, module, shape)
    loaded = traced(module, torch.randn(*shape))
    graph = loaded.inlined_graph
    before = graph.str()
    config.INPUT_OPS = {v.debugName(): shape for v in list(graph.inputs())[1:]}
    config.MAX_CACHE_SIZE, config.USE_WEIGHT_CACHE = 1 << 20, None
    capsys.readouterr()
    tr.update_weight_cache(loaded, graph)
    assert config.USE_WEIGHT_CACHE is (sizes[0] > 0)
    advice = capsys.readouterr().out
    assert advice == ("Suggest cache should be opened at least %d and at most %d.\n\n" % sizes if sizes[0] else "")
    assert graph.str() == before and loaded.inlined_graph.str() == before


@pytest.mark.parametrize("module, shape", [
    (torch.nn.Conv2d(4, 8, 3), [1, 4, 6, 6]),
    (torch.nn.Sequential(torch.nn.Conv2d(4, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 8, 3, groups=8)), [1, 4, 8, 8]),
])
def test_the_survey_rewires_its_own_load_alone(tr, hold, module, shape):
    """The survey runs the copy it loaded with that copy's own graph rewired: the scratch
    file, the holder's module and graph stay as they were, and a second survey of the file
    answers as the first."""
    h = hold(module, torch.randn(*shape))
    h.save_module_after_optimize()
    inputs = {v.debugName(): {"shape": shape} for v in list(h.graph.inputs())[1:]}
    with open(h.temp_script_module_path, "rb") as f:
        saved = f.read()
    graph, held = h.graph.str(), h.script_module
    first = tr.get_weight_max_min_size(h.temp_script_module_path, inputs)
    assert tr.get_weight_max_min_size(h.temp_script_module_path, inputs) == first
    with open(h.temp_script_module_path, "rb") as f:
        assert f.read() == saved
    assert h.script_module is held and h.graph.str() == graph
    x = torch.randn(*shape)
    assert torch.equal(h.script_module(x), torch.jit.load(h.temp_script_module_path)(x))


def test_survey_refuses_a_one_channel_convolution_it_cannot_place(tr, hold):
    with pytest.raises(AssertionError, match=r"^\[ERROR\] The size of Conv2D kernel h and w must be 1! .*this one has "
                                             r"24 output channels and a kernel of 3 x 3: give it 32 output channels "
                                             r"\(a power of two per input channel\) or a 1 x 1 kernel$"):
        survey(tr, hold, torch.nn.Conv2d(1, 24, 3), [1, 1, 6, 6])


def test_use_cache(tr, capsys):
    assert tr.use_cache(600, 900, 512) is False
    assert capsys.readouterr().out == (
        "Cache size 512 is too small to move weights, so weights in Flash, running will be slow!\n\n"
        "If you want to use cache, suggest cache should be opened at least 600 and at most 900.\n\n")
    assert tr.use_cache(600, 900, 600) is True
    assert capsys.readouterr().out == "Suggest cache should be opened at least 600 and at most 900.\n\n"
    assert tr.use_cache(0, 0, None) is False
    assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        tr.use_cache(600, 900, None)


def test_a_quiet_compile_prints_the_warning_alone_marked_as_one(tr, config, capsys):
    config.QUIET = True
    assert tr.use_cache(600, 900, 512) is False
    assert capsys.readouterr().out == ("[WARN] Cache size 512 is too small to move weights, so weights in Flash, "
                                       "running will be slow!\n")
    assert tr.use_cache(600, 900, 600) is True
    assert capsys.readouterr().out == ""


def test_update_config_sets_the_cache_decision(hold, config, capsys):
    h = hold(torch.nn.Conv2d(4, 8, 3), torch.randn(1, 4, 6, 6))
    config.MAX_CACHE_SIZE, config.USE_WEIGHT_CACHE = 10 * S, None
    h.update_config()
    assert config.USE_WEIGHT_CACHE is True
    assert "at least 10 and at most 80" in capsys.readouterr().out
    config.MAX_CACHE_SIZE = 0
    h.update_config()
    assert config.USE_WEIGHT_CACHE is False


def test_units(hold):
    h = hold(torch.nn.Conv2d(4, 8, 3), torch.randn(1, 4, 6, 6))
    conv = next(n for n in h.graph.nodes() if n.kind() == "aten::_convolution")
    bias = list(conv.inputs())[2]
    one = 289 * S
    assert h.get_conv2d_unit_out_channel(bias, (64, 32, 3, 3), 13 * one, (1, 64, 8, 8), False) == 12
    assert h.get_conv2d_unit_out_channel(bias, (10, 32, 3, 3), 1 << 30, (1, 10, 8, 8), False) == 8
    assert h.get_conv2d_unit_out_channel(bias, (64, 64, 3, 3), 1 << 30, (1, 64, 32, 32), True) == 2
    assert h.get_conv2d_unit_out_channel(bias, (64, 64, 3, 3), 1 << 30, (1, 64, 64, 64), True) == 0
    assert h.get_matmul_unit_out_channel([200, 100], None) == 32
    assert h.get_matmul_unit_out_channel([100, 100], True) == 100


@pytest.mark.parametrize("module, shape, runs", [
    (torch.nn.Linear(4, 8), [6, 4], 0),  # the product's convolution: its shapes known as it is made
    (torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.Flatten(), torch.nn.Linear(36, 8)), [6, 3, 5, 5], 1),
    (torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.ReLU(), torch.nn.Linear(8, 8)), [1, 5, 4], 0),
])
def test_update_config_surveys_the_held_model_as_the_passes_left_it(tr, hold, config, capsys, module, shape, runs):
    """The decision reads the held graph with the passes' edits not yet saved: a linear layer
    on several rows is a convolution there (the scratch file still holds the layer, which has
    none), surveyed as its saved and reloaded copy is; the shapes of a product's convolution
    need no run, the model's own convolutions one, and nothing is loaded."""
    h = hold(module, torch.randn(*shape))
    h.linear_to_matmul()
    h.matmul_to_conv2d()
    inputs = {v.debugName(): {"shape": shape} for v in list(h.graph.inputs())[1:]}
    config.MAX_CACHE_SIZE, config.USE_WEIGHT_CACHE = 1 << 20, None
    capsys.readouterr()
    before = tr.model_traffic()
    h.update_config()
    assert tr.model_traffic() == (before[0], before[1], before[2] + runs)
    assert config.USE_WEIGHT_CACHE is True
    advice = capsys.readouterr().out
    on_file = tr.get_weight_max_min_size(h.temp_script_module_path, inputs)
    h.save_edits()
    saved = tr.get_weight_max_min_size(h.temp_script_module_path, inputs)
    assert saved != on_file and saved[0] > 0  # the file held the model before the rewrites
    assert advice == "Suggest cache should be opened at least %d and at most %d.\n\n" % saved


@pytest.mark.parametrize("module, shape, runs", [
    (torch.nn.Sequential(torch.nn.Linear(4, 8), torch.nn.ReLU()), [1, 4], 0),  # nothing to survey: no run
    (torch.nn.GRU(4, 4), [3, 1, 4], 0),
    (torch.nn.Conv2d(4, 8, 3), [1, 4, 6, 6], 1),
])
def test_update_config_runs_the_held_model_only_for_a_graph_with_convolutions(tr, hold, config, capsys, module,
                                                                              shape, runs):
    h = hold(module, torch.randn(*shape))
    config.MAX_CACHE_SIZE, config.USE_WEIGHT_CACHE = 1 << 20, None
    capsys.readouterr()
    before = tr.model_traffic()
    h.update_config()
    assert tr.model_traffic() == (before[0], before[1], before[2] + runs)  # nothing saved or loaded
    assert config.USE_WEIGHT_CACHE is (runs == 1)
    assert (capsys.readouterr().out != "") is (runs == 1)
