"""tools/differential_sharing.py: one constant or parameter read by two or three readers
drawn from the compiler's own table of kinds, compiled on each target and run on the
emulator beside the framework's outputs. A bounded run per path, with fixed seeds, must end
with no case wrong, no bug and no crash, and name the reader pairs it compared; the
bookkeeping (which nodes read the shared values, through which view) is checked on the
framework's own graphs, and a pair's verdict on a compile's lines."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, os.path.abspath(TOOLS))
import differential  # noqa: E402
import differential_sharing as sharing  # noqa: E402

# Compiler faults this family finds that are still open, with what the check shows of each:
# the models drawn with those readers stay in the generator but out of the suite's run, as
# patterns "family/target/variant/feature". Empty an entry once its mend has landed.
KNOWN_OPEN_FAULTS = {}

LAST_LINE = re.compile(r"^(\d+) cases: (\d+) equal, (\d+) refused, (\d+) wrong, (\d+) bug, (\d+) crashed, "
                       r"(\d+) never ended, (\d+) gaps, (\d+) left out$", re.M)
COMPARED = re.compile(r"^(\S+) reader pairs compared: (\d+) of (\d+)$", re.M)
WRONG = re.compile(r"^(\S+) reader pairs found wrong: (.*)$", re.M)


def run_sharing(tmp_path, path, *args):
    excludes = [a for found in KNOWN_OPEN_FAULTS.values() for p in found for a in ("--exclude", p)]
    done = subprocess.run([sys.executable, os.path.join(TOOLS, "differential.py"), "--path", path, "--families",
                           "sharing", "-j", "2", "--out", str(tmp_path / "out"), "--sharing-table", *excludes, *args],
                          capture_output=True, text=True, timeout=900, cwd=str(tmp_path),
                          env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    assert done.returncode == 0, done.stderr[-3000:]
    found = LAST_LINE.search(done.stdout)
    assert found, done.stdout[-2000:]
    counts = dict(zip(("cases", "equal", "refused", "wrong", "bug", "crashed", "never ended", "gap", "left out"),
                      (int(g) for g in found.groups())))
    # a case whose every compile an open fault's pattern leaves out is no fault of the run
    counts["left out"] -= len(re.findall(r"^left out: case .*: every compile excluded$", done.stdout, re.M))
    # nor is a case unchecked where its bounds pass its tolerance (named, and counted apart)
    counts["gap"] -= int(re.search(r"^gaps past their bound's reach alone: (\d+) cases$", done.stdout, re.M).group(1))
    return counts, done.stdout


def reproducers(tmp_path):
    return "\n".join(open(os.path.join(root, "README")).read()
                     for root, _, files in os.walk(tmp_path / "out" / "reproducers") if "README" in files)


FAULTS = ("wrong", "bug", "crashed", "never ended", "gap", "left out")


@pytest.mark.parametrize("path, args, targets", [
    ("tf", ("--seed", "5", "--cases", "24", "--target", "v120", "--target", "d180"), ("v120", "d180")),
    ("tf", ("--seed", "5", "--cases", "16", "--target", "d100"), ("d100",)),
    ("torch", ("--seed", "140", "--cases", "48"), ("torch",)),
])
def test_a_bounded_sharing_run_finds_no_fault_and_compares_reader_pairs(tmp_path, path, args, targets):
    counts, text = run_sharing(tmp_path, path, *args)
    assert {k: counts[k] for k in FAULTS} == dict.fromkeys(FAULTS, 0), text[-6000:] + reproducers(tmp_path)
    assert counts["equal"] >= counts["cases"] // 4, text[-3000:]
    compared = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in COMPARED.finditer(text)}
    assert set(compared) == set(targets), text[-3000:]
    for target, (n, m) in compared.items():
        # the pairs come from the compiler's table: far more than a run this size draws
        assert 10 <= n < m, (target, n, m)
    assert {m.group(1): m.group(2) for m in WRONG.finditer(text)} == dict.fromkeys(targets, "none"), text[-3000:]
    assert all("reader pairs never compared: " in text for _ in targets)


def test_the_plan_draws_every_reader_pair_once_the_run_has_as_many_cases():
    readers = ["Conv2D", "BiasAdd", "ConcatV2", "Pack", sharing.OUTPUT]
    pairs = sharing.reader_pairs(readers)
    assert len(pairs) == 15
    drawn = set()
    cases = sharing.schedule(readers, seed=4)
    assert len(cases) < len(pairs)
    for q in range(len(cases)):
        focus = sharing.focus_of(readers, q, seed=4)
        assert 2 <= len(focus) <= 3 and set(focus) <= set(readers)
        drawn.update(tuple(sorted(p)) for p in [(a, b) for a in focus for b in focus])
    assert set(pairs) <= drawn


def _result(klass, detail, pairs, nodes=("shared", "BiasAdd", "Conv2D")):
    return {"target": "v120", "family": "sharing", "results": [
        {"class": klass, "detail": detail, "weight_bytes": 96,
         "sharing": {"pairs": [list(p) for p in pairs], "nodes": list(nodes)}}]}


def test_a_pair_counts_as_refused_only_where_the_line_names_a_node():
    pair = ("BiasAdd", "Conv2D", "slice")
    results = [_result("refused", "[ERROR] BiasAdd reads a bias computed at run time", [pair]),
               _result("refused", "[ERROR] the NPU has no conversion from fp32 to its fp16 data", [pair]),
               _result("wrong", "out0: 3 of 8 values differ", [pair]),
               _result("bug", "[BUG] IndexError: list index out of range", [pair]),
               _result("equal", "", [pair])]
    row = sharing.pair_verdicts(results)["v120"][pair]
    assert (row["equal"], row["refused"], row["wrong"], row["uncompared"], row["bytes"]) == (1, 1, 2, 1, 96)
    lines = sharing.pair_lines(results[1:2], {"v120": ["BiasAdd", "Conv2D"]})
    assert "v120 reader pairs never compared: BiasAdd+BiasAdd, BiasAdd+Conv2D, Conv2D+Conv2D" in lines
    lines = sharing.pair_lines(results[:1] + results[2:3], {"v120": ["BiasAdd", "Conv2D"]})
    # "compared" is an equal compile: a pair only refused is named apart, with its refusal
    assert "v120 reader pairs compared: 0 of 3" in lines
    assert "v120 reader pairs only refused: BiasAdd+Conv2D ([ERROR] BiasAdd reads a bias computed at run time)" \
        in lines
    assert "v120 reader pairs never compared: BiasAdd+BiasAdd, Conv2D+Conv2D" in lines
    assert "v120 reader pairs found wrong: BiasAdd+Conv2D (slice)" in lines
    lines = sharing.pair_lines(results, {"v120": ["BiasAdd", "Conv2D"]})
    assert "v120 reader pairs compared: 1 of 3" in lines and "v120 reader pairs only refused: none" in lines


def test_a_refusal_of_the_models_interface_counts_for_no_pair():
    """A refusal counts for a pair only where it names one of the pair's readers, with its
    kind, for a restriction on that reader: the state rule names a model input and an output
    the shared values reach, which restricts the model's interface, not the reader."""
    pairs = [("Conv2D", "output", "none")]
    own = {"Conv2D": ["conv"], "output": ["out0"]}
    state = _result("refused", "[ERROR] state x1([1, 4]) and out0([1, 8]) not match: the v120 target takes every "
                    "input after the first (x0, in the order the graph holds the inputs) as a recurrent state, "
                    "paired in order with the outputs from the first on", pairs)
    reader = _result("refused", "[ERROR] conv Conv2D dilation 9 past the field's 4 bits", pairs)
    part = _result("refused", "[ERROR] conv_bias BiasAdd reads a bias computed at run time", pairs)
    for r in (state, reader, part):
        r["results"][0]["sharing"]["reader_own"] = own
        r["results"][0]["sharing"]["reader_nodes"] = dict(own, Conv2D=["conv", "conv_bias"])
    verdict = {name: sharing.pair_verdicts([r])["v120"][pairs[0]] for name, r in
               (("state", state), ("reader", reader), ("part", part))}
    assert [(v["refused"], v["uncompared"]) for v in verdict.values()] == [(0, 1), (1, 0), (0, 1)], verdict


def test_a_refusal_counts_for_a_pair_only_where_it_names_one_of_its_readers():
    # three readers: the MaxPool's refusal names its own part, which leaves Relu+Exp uncompared
    nodes = {"Relu": ["Relu", "shared_v0_reshape"], "Exp": ["Exp", "add"], "MaxPool": ["MaxPool2d"]}
    pairs = [("Exp", "Relu", "reshape"), ("Exp", "MaxPool", "reshape"), ("MaxPool", "Relu", "reshape")]
    refused = _result("refused", "[ERROR] MaxPool2d MaxPool prepare content is not supported", pairs)
    refused["results"][0]["sharing"]["reader_nodes"] = nodes
    rows = sharing.pair_verdicts([refused])["v120"]
    assert {p: (rows[p]["refused"], rows[p]["uncompared"]) for p in pairs} == {
        pairs[0]: (0, 1), pairs[1]: (1, 0), pairs[2]: (1, 0)}
    # the case is drawn again with the two readers the refusal kept from the compile
    assert sharing.focus_again(["Relu", "MaxPool", "Exp"], "v120", refused["results"]) == ["Relu", "Exp"]
    # a refusal naming no reader of the case: drawn again as it was
    other = _result("refused", "[ERROR] x0 is listed in FP32_IN_OPS", pairs)
    other["results"][0]["sharing"]["reader_nodes"] = nodes
    assert sharing.focus_again(["Relu", "MaxPool", "Exp"], "v120", other["results"]) == ["Relu", "MaxPool", "Exp"]


def test_a_refusal_names_a_node_its_line_follows_with_a_colon():
    # torch names its nodes by number: "MaxPool operator 66: ..." names node 66
    pairs = [("aten::adaptive_avg_pool2d", "aten::max_pool2d", "slice")]
    named = _result("refused", "[ERROR] MaxPool operator 66: kernel size must be equal to stride size.", pairs,
                    nodes=("12", "65", "66", "shared"))
    other = _result("refused", "[ERROR] MaxPool operator 67: kernel size must be equal to stride size.", pairs,
                    nodes=("12", "65", "66", "shared"))
    assert sharing.pair_verdicts([named])["v120"][pairs[0]]["refused"] == 1
    assert sharing.pair_verdicts([other])["v120"][pairs[0]]["uncompared"] == 1


# torch refusals as runs recorded them: the error's node in its own line or in the locator
# line after it; a pair counts only where the error is at one of the pair's readers
TRANSPOSE = ("[ERROR] 20 transpose [2, 4, 1, 4] to [4, 4, 1, 2] is not supported | [ERROR] at node 20 "
             "(aten::transpose): parts.2.view (differential_sharing.py:696)")
POOL = ("[ERROR] MaxPool operator 44: input size i_h(i_w) must be divisible by kernel size k_h(k_w)!i_h=9, k_h=2 | "
        "i_w=7, k_w=2 | [ERROR] at node 44 (aten::max_pool2d): parts.0.inner (differential_torch.py:598)")
GRU = ('[ERROR] aten::gru "38" at parts.0 (differential_attributes.py:780): its argument train is True, which the '
       'NPU does not compute: only train False compiles')


@pytest.mark.parametrize("detail, own, counted", [
    (TRANSPOSE, {"aten::adaptive_avg_pool2d": ["21"], "aten::batch_norm": ["30"]}, False),  # a view's node
    (POOL, {"aten::adaptive_avg_pool2d": ["12"], "aten::max_pool2d": ["44"]}, True),
    (POOL, {"aten::adaptive_avg_pool2d": ["12"], "aten::max_pool2d": ["45"]}, False),  # another max pool
    (POOL.replace("(aten::max_pool2d)", "(aten::avg_pool2d)"), {"aten::adaptive_avg_pool2d": ["44"],
                                                                "aten::max_pool2d": ["45"]}, False),
    (GRU, {"aten::gru": ["38"], "aten::add": ["40"]}, True),
    (GRU, {"aten::gru": ["39"], "aten::add": ["38"]}, False),  # (the number of another kind's node)
    ("[ERROR] EXCLUDE_COMPRESS_OPS names no weight of the compile: \"shared\"", {"aten::add": ["7"]}, False),
])
def test_a_torch_refusal_counts_for_a_pair_only_at_one_of_its_readers_nodes(detail, own, counted):
    pair = tuple(sorted(own)) + ("slice",)
    result = _result("refused", detail, [pair], nodes=("12", "20", "21", "30", "38", "39", "40", "44", "45"))
    result["results"][0]["sharing"].update(reader_own=own, trace=True)
    row = sharing.pair_verdicts([result])["v120"][pair]
    assert (row["refused"], row["uncompared"]) == ((1, 0) if counted else (0, 1)), row


def test_a_case_is_drawn_again_while_a_pair_of_its_focus_is_uncompared():
    """A sharing case's compiles that compared some pairs but not all of its focus (an equal
    drawing whose readers became other kinds, a refusal at a third reader) leave the pairs
    run_case draws again for; a case whose every pair compared leaves none."""
    focus = ["MaxPool", "Relu", "Exp"]
    nodes = {"Relu": ["Relu"], "Exp": ["Exp"], "MaxPool": ["MaxPool2d"]}
    pairs = [("Exp", "Relu", "reshape"), ("Exp", "MaxPool", "reshape"), ("MaxPool", "Relu", "reshape")]
    refused = _result("refused", "[ERROR] MaxPool2d MaxPool prepare content is not supported", pairs)
    refused["results"][0]["sharing"]["reader_nodes"] = nodes
    assert differential.uncompared_pairs(focus, "v120", refused["results"]) == [("Exp", "Relu")]
    elsewhere = _result("equal", "", [("Exp", "Mul", "none")])  # (the drawing read the constant in a Mul)
    assert len(differential.uncompared_pairs(focus, "v120", elsewhere["results"])) == 3
    equal = _result("equal", "", pairs)
    assert differential.uncompared_pairs(focus, "v120", refused["results"] + equal["results"]) == []
    assert differential.uncompared_pairs(["Relu", "Relu"], "v120", equal["results"]) == [("Relu", "Relu")]
    # two readers of one kind refused at a third reader's node: drawn again as the pair alone
    nodes = {"Sum": ["Sum", "Sum_1"], "SpaceToBatchND": ["SpaceToBatchND"]}
    pairs = [("SpaceToBatchND", "Sum", "slice"), ("Sum", "Sum", "slice")]
    third = _result("refused", "[ERROR] SpaceToBatchND SpaceToBatchND calculation is not supported", pairs)
    third["results"][0]["sharing"]["reader_nodes"] = nodes
    assert differential.uncompared_pairs(["Sum", "Sum", "SpaceToBatchND"], "v120", third["results"]) == [("Sum", "Sum")]
    assert sharing.focus_again(["Sum", "Sum", "SpaceToBatchND"], "v120", third["results"]) == ["Sum", "Sum"]


def _reads_shared(graph_def, name):
    """Whether the node `name` reads the Const "shared" itself or through nodes of the sharing's views."""
    nodes = {n.name: n for n in graph_def.node}
    todo, seen = [i.split(":")[0] for i in nodes[name].input], set()
    while todo:
        at = todo.pop()
        if at == "shared":
            return True
        if at in seen or not at.startswith("shared_v"):
            continue
        seen.add(at)
        todo += [i.split(":")[0] for i in nodes[at].input]
    return False


@pytest.mark.parametrize("focus", [["BiasAdd", "ConcatV2"], ["Conv2D", sharing.OUTPUT], ["FusedBatchNormV3", "Pack"],
                                   ["MatMul", "Reshape", "AddV2"], ["DepthwiseConv2dNative", "BiasAdd", "StridedSlice"]])
def test_the_readers_named_are_the_nodes_that_read_the_shared_constant(tf, tmp_path, focus):
    import differential_tf_cases
    for seed in range(3):
        where = tmp_path / ("s%d" % seed)
        where.mkdir()
        made = differential_tf_cases.make(tf, "sharing", 40 + seed, "v1", str(where), focus=focus)
        graph_def = tf.compat.v1.GraphDef()
        graph_def.ParseFromString(open(where / "model-written.pb", "rb").read())
        readers = {n.op for n in graph_def.node if not n.name.startswith("shared") and n.name not in made["outputs"]
                   and _reads_shared(graph_def, n.name)}
        named = {k for kinds in made["sharing"]["readers"].values() for k in kinds if k != sharing.OUTPUT}
        assert named == readers, (seed, made["sharing"])
        # the framework computes the model it describes: each output holds numbers
        assert all(np.isfinite(np.load(where / ("want%d.npy" % k))).any() for k in range(len(made["outputs"])))
        assert made["sharing"]["pairs"] and "shared_constant" in made["features"]


def test_a_space_to_batch_reader_is_named_as_the_dilated_convolution_it_compiles_into(tf):
    """A SpaceToBatchND reading the constant is compiled with the convolution and the
    BatchToSpaceND behind it as one dilated convolution, which a refusal names by the
    BatchToSpaceND node as a Conv2D: that names the SpaceToBatchND reader, not a Conv2D one."""
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 4, 4, 2], name="x0")
        shared = tf.constant(np.ones([1, 4, 4, 2], np.float32), name="shared")
        dilated = tf.nn.atrous_conv2d(shared, tf.constant(np.ones([2, 2, 2, 2], np.float32)), 2, "VALID")
        tf.identity(dilated[:, :2, :2, :] + x[:, :2, :2, :], name="out0")
        wide = tf.compat.v1.placeholder(tf.float32, [1, 4, 4, 4], name="x1")
        tf.identity(tf.nn.conv2d(wide, shared, 1, "VALID", name="conv"), name="out1")  # (its filter [1, 4, 4, 2])
    described = sharing.tf_described({"handed": {"0": "shared"}, "views": {}, "part_nodes": {}},
                                     graph.as_graph_def(), ["out0", "out1"])
    own = described["reader_own"]
    assert dilated.op.name in own["SpaceToBatchND"] and own["Conv2D"] == ["conv"], own
    line = "[ERROR] %s Conv2D: every input is constant; a convolution of constants is not supported" % dilated.op.name
    pair = ("Relu", "SpaceToBatchND", "none")
    for detail, counted in [(line, True),
                            (line.replace(dilated.op.name, "conv"), False),  # (a third reader's, the Conv2D's)
                            (line.replace(" Conv2D:", " MaxPool:"), False)]:
        result = _result("refused", detail, [pair])
        result["results"][0]["sharing"].update(reader_own=dict(own, Relu=["relu"]))
        row = sharing.pair_verdicts([result])["v120"][pair]
        assert row["refused"] == (1 if counted else 0), (detail, row)


# kinds whose drawers make tensors they read through another node too (a Squeeze of a
# reshape, a divisor times its sign, a power of an absolute value, a dilated convolution's
# padding), and kinds whose operand must be positive
ROUTED = [["Squeeze", "Div", "Pow"], ["RealDiv", "SpaceToBatchND", "Log"], ["Rsqrt", "MaxPool", "AvgPool"],
          ["Conv2D", "Reciprocal", "Sqrt"]]


@pytest.mark.parametrize("focus", ROUTED)
def test_each_reader_kind_reads_the_shared_constant_itself_in_range(tf, tmp_path, focus):
    import differential_tf_cases
    for seed in range(4):
        where = tmp_path / ("s%d" % seed)
        where.mkdir()
        made = differential_tf_cases.make(tf, "sharing", 70 + seed, "v1", str(where), focus=focus)
        readers = made["sharing"]["readers"]
        assert [kind in readers[str(p)] for p, kind in enumerate(focus)] == [True] * len(focus), (seed, readers)
        # every output of TensorFlow's run holds numbers: a positive operand was drawn positive
        assert all(np.isfinite(np.load(where / ("want%d.npy" % k))).all() for k in range(len(made["outputs"]))), \
            (seed, made["sharing"])


def test_on_the_first_generation_every_output_holds_run_time_data(tf, tmp_path):
    """The first generation refuses an output computed from constants alone: a reader whose
    output is so is read on with a piece of the model input added."""
    import differential
    import differential_tf_cases
    table = differential.kind_tables("tf")["d100"]
    for seed in range(4):
        where = tmp_path / ("s%d" % seed)
        where.mkdir()
        made = differential_tf_cases.make(tf, "sharing", 90 + seed, "v1", str(where), focus=["Relu", "Exp", "Transpose"],
                                    allowed=table)
        graph_def = tf.compat.v1.GraphDef()
        graph_def.ParseFromString(open(where / "model-written.pb", "rb").read())
        nodes = {n.name: n for n in graph_def.node}

        def from_input(name):
            todo, seen = [name], set()
            while todo:
                at = todo.pop().split(":")[0].lstrip("^")
                if at in seen:
                    continue
                seen.add(at)
                if nodes[at].op == "Placeholder":
                    return True
                todo += list(nodes[at].input)
            return False
        assert all(from_input(o) for o in made["outputs"]), (seed, made["sharing"])
        assert {k for kinds in made["sharing"]["readers"].values() for k in kinds} >= {"Relu", "Exp", "Transpose"}


def test_the_torch_readers_named_are_the_nodes_that_read_the_shared_parameter(tmp_path):
    torch = pytest.importorskip("torch")
    import differential_torch
    import differential_torch_cases
    focus = ["aten::_convolution", "aten::cat", sharing.OUTPUT]
    every = []
    for seed in range(6):
        where = tmp_path / ("s%d" % seed)
        where.mkdir()
        made = differential_torch_cases.make(torch, "sharing", seed, "trace", str(where), focus=focus,
                                       allowed=list(differential_torch.TORCH_PARTS))
        readers = made["sharing"]["readers"]
        assert readers["2"] == [sharing.OUTPUT], readers
        assert {k for kinds in readers.values() for k in kinds} - {sharing.OUTPUT} <= set(made["kinds"])
        every.append(readers.get("0") == ["aten::_convolution"] and readers.get("1") == ["aten::cat"])
        traced = torch.jit.load(str(where / "model.pt"))
        feeds = [torch.from_numpy(np.load(where / ("x%d.npy" % k))) for k in range(len(made["inputs"]))]
        got = traced(*feeds)
        for k, value in enumerate(got if isinstance(got, tuple) else (got,)):
            np.testing.assert_array_equal(value.detach().numpy(), np.load(where / ("want%d.npy" % k)))
        # the output part is the parameter itself, through its view
        shared = dict(traced.named_parameters())["shared"].detach().numpy().ravel()
        assert np.isin(np.load(where / "want2.npy").ravel(), shared).all()
    assert any(every), "no drawing had the convolution and the cat read the shared parameter"


def test_the_closing_cover_draws_each_pair_not_compared_equal_once_the_schedule_was_drawn():
    """Once a target's sharing cases drew its whole schedule, the run's end draws a case for
    each reader pair no compile compared equal: every pair never compared, and those only
    refused up to COVER_SHARE of the target's cases; before that, none."""
    kinds = ["Exp", "MaxPool", "Relu"]
    readers = {"v120": kinds}
    nodes = {"Relu": ["Relu"], "Exp": ["Exp"], "MaxPool": ["MaxPool2d"]}
    equal = _result("equal", "", [("Exp", "Relu", "none"), ("Exp", "Exp", "slice")])
    refused = _result("refused", "[ERROR] MaxPool2d MaxPool prepare content is not supported",
                      [("MaxPool", "Relu", "reshape"), ("Exp", "MaxPool", "none")])
    refused["results"][0]["sharing"]["reader_nodes"] = nodes
    length = len(sharing.schedule(kinds, 5))
    drawn = [equal, refused] + [_result("equal", "", [])] * (length - 2)
    never = [("MaxPool", "MaxPool"), ("Relu", "Relu")]
    assert sharing.cover_pairs(drawn, readers, "v120", 100, 5) == (never + [("Exp", "MaxPool"), ("MaxPool", "Relu")],
                                                                   2)
    # the pairs only refused are drawn up to COVER_SHARE of the cases; those never compared always
    assert sharing.cover_pairs(drawn, readers, "v120", 20, 5) == (never + [("Exp", "MaxPool")], 2)
    assert sharing.cover_pairs(drawn, readers, "v120", 10, 5) == (never, 2)
    # a run that did not draw the whole schedule, or another target's cases, draws no cover
    assert sharing.cover_pairs(drawn[:-1], readers, "v120", 100, 5) == ([], 0)
    assert sharing.cover_pairs(drawn, {"d180": kinds}, "d180", 100, 5) == ([], 0)
    # the runner's entries: sharing cases of the pair alone, in plain forms, after the plan's
    args = type("Args", (), {"readers": readers, "tables": {"v120": kinds}, "cases": 100, "seed": 5})()
    entries, lines = differential.cover_entries(args, drawn, 100)
    assert [(e[0], e[1], e[2], e[5]) for e in entries] == [
        (100 + k, "sharing", "v120", list(p)) for k, p in enumerate(never + [("Exp", "MaxPool"), ("MaxPool", "Relu")])]
    assert args.plain_entries == {100, 101, 102, 103}
    assert lines == ["v120 reader pairs drawn again at the run's end: 4 (2 never compared, 2 only refused)"]


# The v120 reader pairs the last full-length TensorFlow run (seed 149601, 10,000 cases) never
# compared: each drawn once or twice by the schedule, refused for a second model input (a
# user's plane beside the parts, which the v120 state rule refuses) or at a third reader.
V120_NEVER_COMPARED = ["Abs+Log", "AddV2+FusedBatchNormV3", "ConcatV2+FusedBatchNorm", "Div+Sigmoid", "Exp+RealDiv",
                       "FusedBatchNorm+FusedBatchNormV2", "FusedBatchNormV2+Tanh", "FusedBatchNormV3+FusedBatchNormV3",
                       "FusedBatchNormV3+Pack", "FusedBatchNormV3+Sqrt", "FusedBatchNormV3+Squeeze", "Log+Slice",
                       "Pack+Transpose", "Sigmoid+Squeeze"]


def test_a_plain_sharing_model_reads_one_model_input(tf):
    """In plain forms (the cover's and a draw again's) a sharing model's parts read pieces of
    one model input and no user's plane is drawn beside them: v120, which takes every input
    after the first as a recurrent state, compiles it."""
    import differential_tf
    import what_compiles
    allowed = what_compiles.tensorflow_types()
    for pair in V120_NEVER_COMPARED:
        for seed in range(4):
            graph = tf.Graph()
            with graph.as_default():
                c = differential_tf.Context(tf, 1000 * seed + 7, "v1", focus=pair.split("+"), allowed=allowed,
                                            plain=True)
                sharing.tf_sharing(c)
            assert len(c.inputs) == 1 and "users_part" not in c.features, (pair, seed, c.inputs)


def test_the_v120_pairs_once_never_compared_compile_equal_in_the_covers_forms(tmp_path):
    """Each v120 pair the last full-length run never compared, drawn as the closing cover draws
    it (a sharing case of the pair alone, in plain forms), is compared: no refusal for a
    second input, every compile equal."""
    import json
    entries = [a for k, pair in enumerate(V120_NEVER_COMPARED)
               for a in ("--entry", json.dumps({"entry": ["sharing", "v120", 1234 + k, "v1", pair.split("+"), True]}))]
    done = subprocess.run([sys.executable, os.path.join(TOOLS, "differential.py"), "--path", "tf", "-j", "2",
                           "--out", str(tmp_path / "out"), *entries], capture_output=True, text=True, timeout=900,
                          cwd=str(tmp_path), env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    assert done.returncode == 0, done.stderr[-3000:]
    found = LAST_LINE.search(done.stdout)
    assert found and found.group(0).startswith("%d cases: %d equal" % ((len(V120_NEVER_COMPARED),) * 2)), \
        done.stdout[-3000:]
    compared = re.search(r"^v120 reader pairs compared: (\d+) of", done.stdout, re.M)
    assert int(compared.group(1)) >= len(V120_NEVER_COMPARED)
    for pair in V120_NEVER_COMPARED:
        assert pair not in re.search(r"^v120 reader pairs never compared: (.*)$", done.stdout, re.M).group(1).split(", ")
