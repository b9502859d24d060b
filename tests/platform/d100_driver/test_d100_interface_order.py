"""The d100 image's interface: the input and output areas hold the model's inputs and
outputs in the order the C form's `struct input` and `struct output` name them (inputs in
the model file's order, outputs in OUTPUT_OPS order), back to back, whatever order the
graph's nodes stand in and whatever order the operators are written in, and whatever the
outputs show (an input, parts of one tensor in any order, one tensor twice); and every
input slot of a Pack's record names its input. Each image is run as a runtime fills and
reads the structures (tools/emulator/d100.py: member after member, each behind the one
before) against TensorFlow's values on the same data."""
import os
import random
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
from emulator import d100  # noqa: E402

# name: ({input: shape}, the outputs of the inputs {name: tensor}, in OUTPUT_OPS order)
MODELS = {
    # inputs of different shapes, read by one product in the other order
    "matmul": ({"x0": [8, 1], "x1": [1, 5]}, lambda tf, x: [tf.matmul(x["x0"], x["x1"])]),
    # inputs and outputs of one shape: only the values tell a swap
    "same_shapes": ({"a": [2, 6], "b": [2, 6]}, lambda tf, x: [x["a"] * 2.0 - x["b"], x["b"] + 1.0]),
    # the first output named is computed last
    "late_first": ({"x": [2, 3, 4]}, lambda tf, x: [tf.reshape(x["x"] * 3.0, [6, 4]) - 1.0, x["x"] * 3.0]),
    # a slice of the input and a product of another slice, named the other way round
    "slices": ({"x": [2, 6, 8]}, lambda tf, x: [tf.strided_slice(x["x"] - 0.5, [1, 0, 2], [2, 6, 5], [1, 2, 1]),
                                                tf.slice(x["x"], [0, 1, 0], [1, 1, 4]) * 2.0]),
    # three outputs of three sizes, the middle one through a reshape
    "three": ({"p": [3, 4], "q": [1, 4]}, lambda tf, x: [tf.matmul(x["p"], tf.reshape(x["q"], [4, 1])),
                                                          tf.reshape(x["p"] + x["q"], [2, 6]), x["q"] * x["q"]]),
    # outputs whose tensor the output area cannot hold in place: each is copied there
    # a part of an input, and an input itself
    "input_part": ({"x": [4, 6]}, lambda tf, x: [tf.split(x["x"], 2)[1], x["x"] * 2.0]),
    "input_itself": ({"x": [2, 3], "y": [3]}, lambda tf, x: [x["y"], x["x"] + x["y"], x["x"]]),
    # the parts of one Split named in the other order than they lie, along the leading axis
    # (parts of its input's memory) and along the last (the MCU writes the parts)
    "parts_swapped": ({"x": [2, 8]}, lambda tf, x: tf.split(x["x"] * 2.0, 2)[::-1]),
    "last_axis_parts": ({"x": [2, 6]}, lambda tf, x: [tf.split(x["x"] - 1.0, 3, axis=-1)[k] for k in (2, 0)]),
    # a part named twice, and one tensor named twice between others
    "part_twice": ({"x": [4, 3]}, lambda tf, x: [tf.split(x["x"] + 1.0, 2)[k] for k in (0, 1, 0)]),
    "tensor_twice": ({"x": [1, 4]}, lambda tf, x: [x["x"] * 2.0] + [tf.negative(x["x"])] * 2),
    # a broadcast add whose commands write 64 elements past its output, named before another
    "tail_first": ({"x": [1, 4, 4, 3]}, lambda tf, x: [x["x"] * 2.0 + tf.ones([1, 4, 1, 1]), x["x"] - 1.0]),
}
ORDERS = ["written", "reversed", "shuffled"]


def reordered(graph_def, order):
    """The graph with its nodes as written, reversed or shuffled (TensorFlow's node order
    means nothing to it: the values stay the same)."""
    nodes = list(graph_def.node)
    if order == "reversed":
        nodes.reverse()
    elif order == "shuffled":
        random.Random(5).shuffle(nodes)
    copy = type(graph_def)()
    copy.CopyFrom(graph_def)
    del copy.node[:]
    copy.node.extend(nodes)
    return copy


def model_and_values(tf, inputs, body):
    """The frozen graph of `body` with outputs out0, out1, ..., the feeds and TensorFlow's outputs."""
    rng = np.random.RandomState(4)
    feeds = {n: rng.uniform(-2, 2, s).astype(np.float16).astype(np.float32) for n, s in inputs.items()}
    graph = tf.Graph()
    with graph.as_default():
        x = {n: tf.placeholder(tf.float32, s, name=n) for n, s in inputs.items()}
        outputs = [tf.identity(t, name="out%d" % k) for k, t in enumerate(body(tf, x))]
        with tf.Session(graph=graph) as session:
            wants = session.run(outputs, {x[n]: v for n, v in feeds.items()})
    return graph.as_graph_def(), feeds, wants


def compile_c_form(npuc, path, graph_def, inputs, outputs, directory):
    path.write_bytes(graph_def.SerializeToString())
    directory.mkdir()
    shapes = [a for n, s in inputs.items() for a in ("--input", "%s=%s" % (n, ",".join(map(str, s))))]
    named = [a for k in range(outputs) for a in ("--output", "out%d" % k)]
    status, lines = npuc("--model", path, *shapes, *named, "--target", "d100", "-o", directory / "m.c")
    assert status == 0, lines
    return directory / "m.c"


@pytest.mark.parametrize("nre", [False, True])
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("name", sorted(MODELS))
def test_the_areas_hold_the_interface_in_its_listed_order(npuc, tf, tmp_path, config, monkeypatch, name, order, nre):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.NRE = nre
    inputs, body = MODELS[name]
    graph_def, feeds, wants = model_and_values(tf, inputs, body)
    graph_def = reordered(graph_def, order)
    image = compile_c_form(npuc, tmp_path / "m.pb", graph_def, inputs, len(wants), tmp_path / "image")
    _, records, _, named_inputs, named_outputs = d100.read_image(str(image))
    # the structures list the inputs as the file holds them, the outputs as named
    file_order = [n.name for n in graph_def.node if n.op == "Placeholder"]
    assert [n for n, _ in named_inputs] == file_order
    assert [n for n, _ in named_outputs] == ["out%d" % k for k in range(len(wants))]
    # each input lies where the packed structure puts it: back to back in its order
    placeholders = sorted(r["output_addr"] for r in records if r["addr_type"] == d100.INPUTS and not r["inputs"])
    sizes = [2 * int(np.prod(shape)) for _, shape in named_inputs]
    assert placeholders == [sum(sizes[:k]) for k in range(len(sizes))]
    got = d100.run(str(image), feeds)
    assert list(got) == [n for n, _ in named_outputs]
    for k, want in enumerate(wants):
        np.testing.assert_allclose(got["out%d" % k], want, rtol=1e-2, atol=1e-2)  # fp16 data


# name: (the inputs' shape, the stacked tensors of x)
PACKS = {
    "two_of_one_input": ([2, 3], lambda tf, x: tf.stack([x, -x], 1)),
    "a_product_first": ([4], lambda tf, x: tf.stack([x * 2.0, x])),
    "three_last_axis": ([2, 2, 2], lambda tf, x: tf.stack([x + 1.0, x, x * x], axis=-1)),
}


@pytest.mark.parametrize("name", sorted(PACKS))
def test_a_pack_names_every_input_in_its_record(npuc, tf, tmp_path, config, monkeypatch, name):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.NRE = False
    shape, body = PACKS[name]
    graph_def, feeds, wants = model_and_values(tf, {"x": shape}, lambda tf, x: [body(tf, x["x"])])
    image = compile_c_form(npuc, tmp_path / "m.pb", graph_def, {"x": shape}, 1, tmp_path / "image")
    _, records, _, _, _ = d100.read_image(str(image))
    by_offset = {r["offset"]: r for r in records}
    from npu_compiler.d100.ops import OptypeTable
    packs = [r for r in records if r["op_type_id"] == OptypeTable.OPS_MAP["Pack"]]
    assert len(packs) == 1
    pack = packs[0]
    # every slot holds the record of the input its operator reads there, none is -1
    assert pack["input_ops_num"] == len(pack["input_ops_id"]) >= 2
    assert pack["inputs"] == [next(r["offset"] for r in records if r["op_id"] == i) for i in pack["input_ops_id"]]
    assert all(slot in by_offset for slot in pack["inputs"])
    got = d100.run(str(image), feeds)
    np.testing.assert_allclose(got["out0"], wants[0], rtol=1e-2, atol=1e-2)



@pytest.mark.parametrize("act_on_npu", [False, True])
@pytest.mark.parametrize("nre", [False, True])
@pytest.mark.parametrize("outputs", [["x", "out0"], ["out0", "x"], ["x"]])
def test_an_input_named_as_an_output_stays_in_the_input_area(npuc, tf, tmp_path, config, monkeypatch, outputs, nre,
                                                              act_on_npu):
    # the Placeholder itself named as an output: the runtime fills the input area, so the
    # input keeps its place there and the output area gets its copy
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.NRE = nre
    config.ACT_FUNC_USE_NPU = act_on_npu
    weight = np.random.RandomState(2).uniform(-1, 1, [4, 4]).astype(np.float32)
    graph_def, feeds, wants = model_and_values(
        tf, {"x": [1, 4]}, lambda tf, x: [tf.nn.relu(tf.matmul(x["x"], tf.constant(weight)) + 1.0)])
    (tmp_path / "m.pb").write_bytes(graph_def.SerializeToString())
    named = [a for n in outputs for a in ("--output", n)]
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=1,4", *named, "--target", "d100",
                         "-o", tmp_path / "m.c")
    assert status == 0, lines
    _, records, _, named_inputs, named_outputs = d100.read_image(str(tmp_path / "m.c"))
    # the C source's members are of one namespace: the output x takes the first free suffix
    member = {"x": "x_1", "out0": "out0"}
    assert [n for n, _ in named_inputs] == ["x"]
    assert [n for n, _ in named_outputs] == [member[n] for n in outputs]
    assert "[WARN] output x is the C member x_1: its own name is a C keyword or another member's" in lines
    placeholder = [r for r in records if not r["inputs"] and r["shape"] == [1, 4]]
    assert [(r["addr_type"], r["output_addr"]) for r in placeholder] == [(d100.INPUTS, 0)]
    got = d100.run(str(tmp_path / "m.c"), feeds)
    want = {"x": feeds["x"], "out0": wants[0]}
    for name in outputs:
        np.testing.assert_allclose(got[member[name]], want[name], rtol=1e-2, atol=1e-2)  # fp16 data


@pytest.mark.parametrize("nre", [False, True], ids=["MPW", "NRE"])
@pytest.mark.parametrize("named", [["x", "x"], ["x", "out0", "x"], ["out0", "out0", "out0"], ["x", "x", "out0", "x"]],
                         ids=["input_twice", "input_beside_computed", "computed_thrice", "input_thrice"])
def test_an_output_named_more_than_once_holds_its_values_at_each_place(npuc, tf, tmp_path, config, monkeypatch,
                                                                       named, nre):
    """A model input, or a computed tensor, named several times in OUTPUT_OPS (`--output x
    --output x`): each place of the output structure holds its values, the first a computed
    tensor takes itself, the others copies written behind its commands (an input: all
    copies), as v120 and d180 hold them."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NRE = nre
    graph_def, feeds, (computed,) = model_and_values(tf, {"x": [2, 3]}, lambda tf, x: [x["x"] * 2.0 - 1.0])
    path = tmp_path / "m.pb"
    path.write_bytes(graph_def.SerializeToString())
    outputs = [a for n in named for a in ("--output", n)]
    status, lines = npuc("--model", path, "--input", "x=2,3", *outputs, "--target", "d100", "-o", tmp_path / "m.c")
    assert status == 0, lines
    _, _, _, _, named_outputs = d100.read_image(str(tmp_path / "m.c"))
    got = d100.run(str(tmp_path / "m.c"), feeds)
    assert len(got) == len(named) == len(named_outputs)
    for (member, _), name in zip(named_outputs, named):
        want = feeds["x"] if name == "x" else computed
        np.testing.assert_allclose(got[member], want, rtol=1e-2, atol=1e-2, err_msg=member)  # fp16 data
