import pytest
import torch

from .conftest import node_outputs, sample_lines, traced


class Chain(torch.nn.Module):
    """`steps` additions one after another."""

    def __init__(self, steps):
        super().__init__()
        self.steps = steps

    def forward(self, x):
        for k in range(self.steps):
            x = x + 0.5
        return x


class Cell(torch.nn.Module):
    """A recurrent step: the next state h + x first, then an output of twice it."""

    def forward(self, x, h):
        h = h + x
        return h, h * 2


def run_lines(capsys):
    return [line for line in capsys.readouterr().out.splitlines() if line.startswith("Run layers")]


def test_operators_go_in_groups_of_50_and_come_back_in_order(qs, op, capsys, tmp_path):
    model = traced(Chain(120), torch.zeros(1, 2))
    names = node_outputs(model, "aten::add")
    ops = [op("Add", n) for n in names]
    feats = tmp_path / "feats.txt"
    feats.write_text("".join(sample_lines([[1, -3], [0.25, 2]])))
    records = qs.get_layerout_Q(str(feats), model, [[1, 2]], ops, [names[-1]])
    assert run_lines(capsys) == ["Run layers: (0-50)/(120) ...", "Run layers: (50-100)/(120) ...",
                                 "Run layers: (100-120)/(120) ..."]
    # step k adds 0.5 k + 0.5 to the samples: -3 and 2 reach their largest magnitudes
    assert [(r["name"], r["id"], r["max"]) for r in records] == [
        (n, o.uid, max(abs(-3 + 0.5 * (k + 1)), 2 + 0.5 * (k + 1))) for k, (n, o) in enumerate(zip(names, ops))]
    assert all(r["bits"] == 16 and r["Q"] == qs.get_bits_Q(r["max"], 16) and r["op_type"] == "Add" for r in records)
    # the module now returns every observed value as one list
    assert isinstance(model(torch.zeros(1, 2)), list)


def test_the_state_follows_the_lines_and_starts_from_zeros_in_every_group(qs, op, capsys, tmp_path):
    model = traced(Cell(), torch.zeros(1, 2), torch.zeros(1, 2))
    model(torch.zeros(1, 2), torch.zeros(1, 2))  # a module that ran keeps its plan: the runs use the rewired graph
    (h_next,), (out,) = node_outputs(model, "aten::add"), node_outputs(model, "aten::mul")
    state = op("Add", h_next)
    ops = [state] + [op("Mul", out) for _ in range(50)]
    feats = tmp_path / "feats.txt"
    feats.write_text("".join(sample_lines([[1, 0], [2, -1], [3, 0]])))
    records = qs.get_layerout_Q(str(feats), model, [[1, 2], [1, 2]], ops, [h_next, out])
    assert len(run_lines(capsys)) == 2
    # h runs 1, 3, 6: the sum of the lines so far, in both groups
    assert [r["max"] for r in records] == [6.0] + [12.0] * 50


def test_copies_and_layout_permutes_take_the_range_of_what_they_read(qs, op, capsys, tmp_path):
    model = traced(Chain(1), torch.zeros(1, 2))
    (name,) = node_outputs(model, "aten::add")
    add = op("Add", name)
    permute = op("Permute", name + "_out_permute", [add], layout_type="SpecForbidden")
    copy = op("Copy", "output_0", [permute])  # the driver's output copy: its name is no graph value
    feats = tmp_path / "feats.txt"
    feats.write_text("".join(sample_lines([[1, -4]])))
    records = qs.get_layerout_Q(str(feats), model, [[1, 2]], [add, permute, copy], [name])
    assert [(r["name"], r["id"], r["max"], r["op_type"]) for r in records] == [
        (name, add.uid, 3.5, "Add"), (name + "_out_permute", permute.uid, 3.5, "Permute"),
        ("output_0", copy.uid, 3.5, "Copy")]


def test_operators_without_an_observed_value_are_refused(qs, op, capsys, tmp_path):
    model = traced(Chain(1), torch.zeros(1, 2))
    feats = tmp_path / "feats.txt"
    feats.write_text("".join(sample_lines([[1, -4]])))
    with pytest.raises(AssertionError) as caught:
        qs.get_layerout_Q(str(feats), model, [[1, 2]], [op("Relu", "nowhere")], node_outputs(model, "aten::add"))
    assert str(caught.value) == "[ERROR] Relu"
    model = traced(Chain(1), torch.zeros(1, 2))
    with pytest.raises(ValueError, match="'elsewhere' is not in list"):
        qs.get_layerout_Q(str(feats), model, [[1, 2]], [op("Copy", "c", [op("Conv2d", "elsewhere")])],
                          node_outputs(model, "aten::add"))


def test_a_split_is_measured_over_all_its_pieces(qs, op, tmp_path):
    class Halves(torch.nn.Module):
        def forward(self, x):
            a, b = torch.split(x * 1, 2, dim=1)
            return a + b

    model = traced(Halves(), torch.zeros(1, 4))
    (pieces,) = node_outputs(model, "aten::split")
    feats = tmp_path / "feats.txt"
    feats.write_text("".join(sample_lines([[0, -2, 5, 1]])))
    split = op("Split", pieces, attrs={"dim": 1})
    records = qs.get_layerout_Q(str(feats), model, [[1, 4]], [split], node_outputs(model, "aten::add"))
    assert records[0]["max"] == 5.0


def test_empty_operator_list_runs_nothing(qs, capsys):
    def never(*inputs):
        raise AssertionError("the model must not run")

    assert qs._get_Q_by_abs_minmax(["1,\n"], never, [], [[1]], []) == [] and capsys.readouterr().out == ""


def test_feature_lines_are_checked_before_the_model_runs(qs, op, tmp_path):
    model = traced(Chain(1), torch.zeros(1, 2))
    (name,) = node_outputs(model, "aten::add")
    feats = tmp_path / "feats.txt"
    feats.write_text("1,2,\n1\n")
    with pytest.raises(ValueError) as caught:
        qs.get_layerout_Q(str(feats), model, [[1, 2]], [op("Add", name)], [name])
    assert str(caught.value).startswith("[ERROR] feature file %s line 2: 1 values, but a sample of the first input "
                                        "has 2" % feats)


def test_a_gru_is_measured_over_its_outputs_and_each_view_over_its_own(qs, op, tmp_path):
    class Gru(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.gru = torch.nn.GRU(2, 3)

        def forward(self, x):
            return self.gru(x)

    torch.manual_seed(0)
    module = Gru().eval()
    model = traced(module, torch.zeros(4, 1, 2))
    sequence, state = node_outputs(model, "aten::gru")
    gru = op("Gru", sequence + "_" + state)  # the converter names it after both outputs
    views = [op("SubGru", "gru_%s_%s" % (gru.name, suffix), [gru], attrs={"sub_index": k})
             for k, suffix in enumerate(("output", "ho_state"))]
    copy = op("Copy", "output_0", [views[1]])
    rows = torch.randn(3, 8)
    (tmp_path / "feats.txt").write_text("".join(sample_lines(rows.tolist())))
    records = qs.get_layerout_Q(str(tmp_path / "feats.txt"), model, [[4, 1, 2]], [gru] + views + [copy],
                                [sequence, state])
    with torch.no_grad():
        runs = [module(r.view(4, 1, 2)) for r in rows]
    y, hn = (max(float(run[k].abs().max()) for run in runs) for k in (0, 1))
    assert [r["max"] for r in records] == pytest.approx([max(y, hn), y, hn, hn], rel=1e-6)
