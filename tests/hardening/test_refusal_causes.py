"""Refusals of hostile frozen graphs the model fuzzer found: each is one "[ERROR] " line that
names a node of the user's graph and says what of the graph stops the compile (never an
internal check's bare wording, a name the compiler made, or a "[BUG] " line)."""
import re

import pytest

TARGETS = ("v120", "d180", "d100")


def _unary_with_control(graph, op):
    """y = op(x) that also waits on the Identity a by a control input."""
    graph.placeholder("x", [1, 8])
    graph.identity("a", "x")
    graph.node("y", op, ["x", "^a"], T=graph.types.DT_FLOAT)
    return ["--input", "x=1,8", "--output", "y"]


def _filter_read_by_a_control_input(graph):
    """A first-generation depthwise convolution (NCHW) whose filter the input also waits on."""
    x = graph.placeholder("x", [1, 4, 8, 8])
    x.input.append("^w")
    graph.const("w", [3, 3, 4, 1], [0.25] * 36)
    y = graph.node("y", "DepthwiseConv2dNative", ["x", "w"], T=graph.types.DT_FLOAT)
    for key, values in (("strides", [1, 1, 1, 1]), ("dilations", [1, 1, 1, 1])):
        y.attr[key].list.i.extend(values)
    y.attr["padding"].s, y.attr["data_format"].s = b"SAME", b"NCHW"
    return ["--input", "x=1,4,8,8", "--output", "y"]


def _matmul(graph, weights, control):
    """mm = MatMul(x [1, 8], w) that may also wait on the Identity a by a control input."""
    graph.placeholder("x", [1, 8])
    graph.identity("a", "x")
    graph.const("w", weights, [0.25] * (weights[0] * weights[1]))
    mm = graph.node("mm", "MatMul", ["x", "w"] + (["^a"] if control else []), T=graph.types.DT_FLOAT)
    mm.attr["transpose_a"].b = mm.attr["transpose_b"].b = False
    return ["--input", "x=1,8", "--output", "mm"]


def _add_with_control(graph):
    graph.placeholder("x", [1, 8])
    graph.identity("a", "x")
    graph.const("c", [8], [0.5] * 8)
    graph.node("y", "AddV2", ["x", "c", "^a"], T=graph.types.DT_FLOAT)
    return ["--input", "x=1,8", "--output", "y"]


def _unnamed_node(graph):
    graph.placeholder("x", [1, 8])
    graph.identity("", "x")
    graph.identity("y", "x")
    return ["--input", "x=1,8", "--output", "y"]


COUNT = (r"^\[ERROR\] y {op} input_ops error: 2 inputs \(x\w*, a\), where {op} reads 1 input; a control input of "
         r"the node counts as an input$")


HOSTILE_GRAPHS = [
    # the first generation's one-input operators and the others' alike
    (lambda g: _unary_with_control(g, "Relu"), COUNT.format(op="Relu"), TARGETS),
    # a Selu with a control input is not split: the refusal names the Selu, not a part of it
    (lambda g: _unary_with_control(g, "Selu"), COUNT.format(op="Selu"), TARGETS),
    (_filter_read_by_a_control_input,
     r"^\[ERROR\] y Conv2D input op1 must be prepared: its filter 'w' is read by 'x' too, where a convolution takes a "
     r"filter that convolutions alone read$", ("d100",)),
    # a one-row MatMul with a control input is not made a convolution: the refusal names it
    (lambda g: _matmul(g, [8, 4], True),
     r"^\[ERROR\] mm MatMul input num of MatMul must be 2, but it's 3$", ("v120", "d180")),
    (lambda g: _matmul(g, [4, 4], False),
     r"^\[ERROR\] mm MatMul input_ops shape error! \[1, 8\] by \[4, 4\]: the weights must have as many rows as "
     r"the data has columns$", ("d100",)),
    (_add_with_control,
     r"^\[ERROR\] y Add input_ops error: 3 inputs \(x, c, a\), where Add reads 2 inputs; a control input of the "
     r"node counts as an input$", ("d100",)),
    (_unnamed_node,
     r"^\[ERROR\] the graph has a node named '' \(node 2 of 3, of type 'Identity'\), not a valid node name$", TARGETS),
]


@pytest.mark.parametrize("make, expected, target",
                         [(make, expected, t) for make, expected, targets in HOSTILE_GRAPHS for t in targets])
def test_a_hostile_graph_is_refused_naming_its_node_and_cause(graph, npuc, tmp_path, make, expected, target):
    args = make(graph)
    graph.write(tmp_path / "m.pb")
    status, lines = npuc("--model", "m.pb", "--target", target, "-o", "out.bin", *args)
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1 and re.match(expected, errors[0]), lines
    assert not (tmp_path / "out.bin").exists()


def test_a_merge_that_reads_one_node_twice_is_refused_by_name(fuzz_models, npuc, tmp_path):
    """The conditional of the fuzzer's seed with its Merge reading one branch through a Merge of
    that branch twice: both inputs run together, so they are no exclusive branches (the first
    generation's grouping ended on a "[BUG] " line)."""
    _, graph, inputs, outputs = next(s for s in fuzz_models.loop_seeds() if s[0] == "cond")
    merge = next(n for n in graph.node if n.name == "cond/Merge")
    branch = merge.input[1]
    twice = graph.node.add()
    twice.CopyFrom(merge)
    twice.name = "twice"
    del twice.input[:]
    twice.input.extend([branch] * 2)
    merge.input[1] = "twice"
    (tmp_path / "m.pb").write_bytes(graph.SerializeToString())
    status, lines = npuc("--model", "m.pb", "--target", "d100", "--input", "x=1,4", "--output", outputs[0],
                         "-o", "out.bin")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and errors == [
        "[ERROR] twice Merge reads '%s' at its inputs 0 and 1, which run together: a Merge joins branches of which "
        "only one runs" % branch], lines
