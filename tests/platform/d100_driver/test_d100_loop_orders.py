"""`npuc --target d100` on loops and conditionals as TensorFlow 2's freeze and `tf.compat.v1`
write them, whatever the order of the GraphDef's node list: TensorFlow imports and runs every
order to its own values, and so does the image on the emulator. The loops (two in sequence, a
loop with a conditional inside, nests two and three deep, two side by side) run under ten
seeded shuffles of their node list and its reverse; the conditionals (nests two and three
deep, in the true branch, the false one and both, two outputs of one conditional, a loop in
each branch, a conditional inside a loop inside a conditional) run with every pair of
outcomes, the branch not taken passed over as a whole, and nests and conditionals in
sequence in node orders that put a constant of no branch among a branch's operators. Frames
TensorFlow refuses and an output inside a loop are refused in one line. One model file gives
one image, byte for byte, whatever the process compiled before it."""
import os
import subprocess
import sys

import numpy as np
import pytest
from npu_compiler.platform import native_image

FREEZE = """
import sys
import numpy as np
import tensorflow as tf
style, names = sys.argv[1], sys.argv[2:]
if style == "v1":
    tf.compat.v1.disable_eager_execution()
    tf.compat.v1.disable_control_flow_v2()

def below_zero(x, k):  # the sum of column k of x is below zero
    return tf.reduce_sum(x * np.eye(4, dtype=np.float32)[k]) < 0.0

def loop(v, n, a, b):
    return tf.while_loop(lambda i, w: i < n, lambda i, w: (i + 1, w * a + b), [0, v])[1]

def nest(depth):  # each level counts to its own bound around the level inside
    def level(v, k):
        if k == depth:
            return v * 0.5 + 0.25
        bound = 3 if k == 0 else 2
        return tf.while_loop(lambda i, w: i < bound, lambda i, w: (i + 1, level(w, k + 1) + 1.0), [0, v])[1]
    return lambda x: level(x, 0)

def loop_with_cond(x, k):  # the branch a round takes follows the value the loop carries
    body = lambda i, w: (i + 1, tf.cond(below_zero(w, k), lambda: w * 2.0 + 1.0, lambda: w * 0.5 - 0.25))
    return tf.while_loop(lambda i, w: i < 3, body, [0, x])[1]

MODELS = {
    "chained": lambda x: loop(loop(x, 3, .5, 1.), 2, .25, .5),
    "loop_cond": lambda x: loop_with_cond(x, 0),
    "nest2": nest(2),
    "nest3": nest(3),
    "side_by_side": lambda x: loop(x, 3, .5, 1.) + loop(x * 2.0, 2, .25, .5),
    "nest_then_loop": lambda x: loop(nest(2)(x), 2, .25, .5),
    "plain_cond": lambda x: tf.cond(below_zero(x, 0), lambda: x * 2.0 + 1.0, lambda: x * 3.0 - 1.0),
    "cond_nest2": lambda x: tf.cond(below_zero(x, 0), lambda: tf.cond(
        below_zero(x, 1), lambda: x * 2.0 + 1.0, lambda: x * 3.0 - 1.0), lambda: x * 5.0),
    "cond_nest3": lambda x: tf.cond(below_zero(x, 0), lambda: tf.cond(below_zero(x, 1), lambda: tf.cond(
        below_zero(x, 2), lambda: x * 2.0 + 1.0, lambda: x * 3.0 - 1.0), lambda: x * 0.5 + 2.0), lambda: x * 5.0),
    # conditionals with operators of the top level behind them, whose constants a node
    # order may put among a branch's operators
    "cond_in_else": lambda x: tf.cond(below_zero(x, 0), lambda: x * 5.0, lambda: tf.cond(
        below_zero(x, 1), lambda: x * 2.0 + 1.0, lambda: x * 3.0 - 1.0)) * 1.5 + 0.25,
    "cond_in_both": lambda x: tf.cond(below_zero(x, 0), lambda: tf.cond(
        below_zero(x, 1), lambda: x * 2.0 + 1.0, lambda: x * 3.0 - 1.0), lambda: tf.cond(
        below_zero(x, 2), lambda: x * 0.5 + 2.0, lambda: x * 5.0 - 0.5)) * 1.5 + 0.25,
    "conds_in_sequence": lambda x: tf.cond(below_zero(x, 1), lambda: x * 0.5 + 2.0, lambda: x * 3.0 - 1.0) * 0.75
    + tf.cond(below_zero(x, 0), lambda: x * 2.0 + 1.0, lambda: x * 5.0 - 0.5) * 1.5 + 0.25,
    # two outputs of one conditional, each branch computing them apart
    "two_outputs": lambda x: (lambda a, b: a + b * 2.0)(*tf.cond(
        below_zero(x, 0), lambda: (x * 2.0 + 1.0, x * 0.5 - 0.25), lambda: (x * 3.0 - 1.0, x * 1.5 + 2.0))),
    "two_outputs_nest": lambda x: (lambda a, b: a - b)(*tf.cond(
        below_zero(x, 0), lambda: (x * 2.0 + 1.0, x * 0.5),
        lambda: tf.cond(below_zero(x, 1), lambda: (x * 3.0, x + 1.0), lambda: (x - 2.0, x * 4.0)))),
    "cond_loops": lambda x: tf.cond(below_zero(x, 0), lambda: loop(x, 3, .5, 1.), lambda: loop(x, 2, .25, .5) * 2.0),
    "cond_loop_cond": lambda x: tf.cond(below_zero(x, 0), lambda: loop_with_cond(x, 1), lambda: x * 5.0),
}
# every sign pattern of the first three columns, each pair of outcomes of every nest
xs = np.stack([np.abs(np.random.RandomState(k).randn(1, 4)) * np.array([[1 - 2 * (k >> b & 1) for b in range(3)] + [1]])
               for k in range(8)]).astype(np.float16).astype(np.float32)
def freeze(which):
    if style == "v1":
        g = tf.Graph()
        with g.as_default():
            x = tf.compat.v1.placeholder(tf.float32, [1, 4], name="x")
            tf.identity(MODELS[which](x), name="Identity")
            with tf.compat.v1.Session() as session:
                want = np.stack([session.run("Identity:0", {"x:0": v}) for v in xs])
        return g.as_graph_def(), want
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
    f = tf.function(lambda x: tf.identity(MODELS[which](x), name="out"))
    frozen = convert_variables_to_constants_v2(f.get_concrete_function(tf.TensorSpec([1, 4], tf.float32, name="x")))
    return frozen.graph.as_graph_def(), np.stack([f(v).numpy() for v in xs])
for which in names:
    graph_def, want = freeze(which)
    open(which + ".pb", "wb").write(graph_def.SerializeToString())
    np.savez(which + ".npz", want=want, xs=xs)
"""

LOOPS = ["chained", "loop_cond", "nest2", "nest3", "side_by_side"]
CONDS = ["cond_nest2", "cond_nest3", "cond_in_else", "cond_in_both", "two_outputs", "cond_loops",
         "cond_loop_cond"]
MADE = {"tf2": LOOPS + CONDS + ["nest_then_loop", "plain_cond", "conds_in_sequence", "two_outputs_nest"],
        "v1": CONDS + ["plain_cond", "chained", "loop_cond", "conds_in_sequence", "two_outputs_nest"]}
ORDERS = ["reversed"] + list(range(10))  # the reverse and ten seeded shuffles of the node list
SETTINGS = [(True, True), (True, False), (False, True), (False, False)]  # NRE, ACT_FUNC_USE_NPU
SETTING_IDS = ["NRE-npu_act", "NRE-mcu_act", "MPW-npu_act", "MPW-mcu_act"]
COMMON, INPUTS, OUTPUTS = 1, 3, 4  # the address types


def freeze(tmp_path, style):
    """{name: (GraphDef, the eight inputs, TensorFlow's output for each)} of the models of
    `style` (v1: graph code under control flow v1; tf2: a tf.function frozen the TensorFlow 2
    way), frozen in one interpreter of their own. TensorFlow 2's freeze of a loop lists the
    same nodes in another order each run, with a count of unread `unused_control_flow_input`
    placeholders of its own, so one run's model files (and their images) are not another's."""
    from tensorflow.core.framework import graph_pb2
    names = MADE[style]
    done = subprocess.run([sys.executable, "-c", FREEZE, style, *names], capture_output=True, text=True, timeout=600,
                          cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    models = {}
    for name in names:
        saved = np.load(tmp_path / (name + ".npz"))
        models[name] = graph_pb2.GraphDef.FromString((tmp_path / (name + ".pb")).read_bytes()), saved["xs"], saved["want"]
    return models


@pytest.fixture(scope="module")
def frozen(made_once):
    """The model "<style>-<name>": freeze's answer, each style's models frozen once for the
    module's tests."""
    of_style = made_once(freeze)
    return lambda key: of_style(key.split("-")[0])[key.split("-")[1]]


def reordered(graph_def, order):
    """A copy of `graph_def` with its node list as written (None), reversed, or shuffled by
    np.random.RandomState(order)."""
    from tensorflow.core.framework import graph_pb2
    nodes = list(graph_def.node)
    if order == "reversed":
        nodes.reverse()
    elif order is not None:
        np.random.RandomState(order).shuffle(nodes)
    out = graph_pb2.GraphDef()
    out.CopyFrom(graph_def)
    del out.node[:]
    out.node.extend(nodes)
    return out


def compile_image(npuc, tmp_path, graph_def, nre, on_npu, output="Identity"):
    """The d100 image of `graph_def` under the settings: its commands, records and data."""
    from npu_compiler.d100.config import Config
    Config.NRE, Config.ACT_FUNC_USE_NPU = nre, on_npu
    (tmp_path / "m.pb").write_bytes(graph_def.SerializeToString())
    status, lines = npuc("--model", "m.pb", "--input", "x=1,4", "--output", output, "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    read = lambda name: (tmp_path / name).read_bytes()
    return (native_image.decode_commands(read("cmd.bin")), native_image.decode_records(read("ops.bin")),
            native_image.decode_data(read("weight.bin")))


def run_image(Emulator, image, x):
    """The output the image computes for input `x` on the emulator, from its first command
    (an image that never ends stops the emulator with a RuntimeError)."""
    from npu_compiler.d100.ops import OptypeTable
    commands, records, data = image
    type_of = {v: k for k, v in OptypeTable.OPS_MAP.items()}
    emulator = Emulator({t: 1 << 14 for t in (COMMON, INPUTS, OUTPUTS)})
    emulator.attach_records(records, type_of)
    emulator.load_data(data)
    (placeholder,) = [r for r in records if type_of[r["op_type_id"]] == "Placeholder"]
    emulator.load(INPUTS, placeholder["output_addr"], x)
    emulator.run_from(commands, commands[0]["offset"])
    # the model's output lies in the output area, where a loop's value read behind it may lie too
    (addr,) = {r["output_addr"] for r in records if type_of[r["op_type_id"]] == "Identity" and r["addr_type"] == OUTPUTS}
    return emulator.read(OUTPUTS, addr, x.size).reshape(x.shape)


def check_runs(Emulator, image, xs, want, count=None):
    for x, expected in list(zip(xs, want))[:count]:
        np.testing.assert_allclose(run_image(Emulator, image, x), expected, rtol=2e-2, atol=2e-2)  # fp16 data


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("model", LOOPS)
def test_loops_run_to_tensorflows_values_in_every_node_order(npuc, Emulator, tmp_path, frozen, config, monkeypatch,
                                                             model, order):
    # a loop laid out from the file's order ran alone for ever, ran too few rounds, or ran a
    # branch of the conditional inside it that the round did not take
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    graph_def, xs, want = frozen("tf2-" + model)
    image = compile_image(npuc, tmp_path, reordered(graph_def, order), nre=True, on_npu=False)
    check_runs(Emulator, image, xs, want, count=2)


# the other settings, each under the file's order, its reverse and one shuffle (every order
# runs under NRE with the MCU's activations above)
OTHER_SETTINGS = [pytest.param(setting, order, id="%s-%s" % (name, order))
                  for setting, name in zip(SETTINGS, SETTING_IDS) if setting != (True, False)
                  for order in [None, "reversed", 3]] + [pytest.param((True, False), None, id="NRE-mcu_act-None")]


@pytest.mark.parametrize("setting, order", OTHER_SETTINGS)
@pytest.mark.parametrize("model", LOOPS)
def test_loops_run_to_tensorflows_values_under_every_setting(npuc, Emulator, tmp_path, frozen, config, monkeypatch,
                                                             model, setting, order):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    graph_def, xs, want = frozen("tf2-" + model)
    image = compile_image(npuc, tmp_path, reordered(graph_def, order), *setting)
    check_runs(Emulator, image, xs, want, count=2)


@pytest.mark.parametrize("setting", SETTINGS, ids=SETTING_IDS)
@pytest.mark.parametrize("style", ["v1", "tf2"])
@pytest.mark.parametrize("model", CONDS)
def test_conditionals_holding_conditionals_and_loops_pass_over_the_branch_not_taken(
        npuc, Emulator, tmp_path, frozen, config, monkeypatch, model, style, setting):
    # every pair of outcomes from one image: the branch not taken, with the conditionals and
    # loops inside it, is passed over as a whole
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    graph_def, xs, want = frozen(style + "-" + model)
    check_runs(Emulator, compile_image(npuc, tmp_path, graph_def, *setting), xs, want)


@pytest.mark.parametrize("order", ["reversed", 5])
@pytest.mark.parametrize("model", ["cond_loops", "cond_loop_cond"])
def test_loops_inside_conditionals_run_to_tensorflows_values_in_other_orders(npuc, Emulator, tmp_path, frozen,
                                                                           config, monkeypatch, model, order):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    graph_def, xs, want = frozen("tf2-" + model)
    check_runs(Emulator, compile_image(npuc, tmp_path, reordered(graph_def, order), True, False), xs, want)


# each form of control flow in both styles, under the file's order, its reverse and shuffles:
# the conditionals' outcomes all taken (the eight inputs), every order to TensorFlow's values
FORMS = ["plain_cond", "cond_nest2", "two_outputs", "two_outputs_nest", "chained", "loop_cond", "cond_loops",
         "cond_loop_cond"]
STYLED = [pytest.param(style, model, id="%s-%s" % (style, model))
          for style in ("v1", "tf2") for model in FORMS if model in MADE[style]]


@pytest.mark.parametrize("order", [None, "reversed", 0, 7], ids=["written", "reversed", "shuffled0", "shuffled7"])
@pytest.mark.parametrize("style, model", STYLED)
def test_conditionals_and_loops_of_both_styles_run_to_tensorflows_values_in_every_order(
        npuc, Emulator, tmp_path, frozen, config, monkeypatch, style, model, order):
    # a branch laid out from the file's order: a Switch that jumped to a port standing behind
    # the model's output (zeros), an Exit made before its loop's Enters ("[BUG] "); the two
    # outputs of one conditional, whose branches each Merge marked apart, in every order: the
    # run went on from one branch's operators for one output into the other's for the other
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    graph_def, xs, want = frozen(style + "-" + model)
    check_runs(Emulator, compile_image(npuc, tmp_path, reordered(graph_def, order), True, False), xs, want)


# conditionals nested in an else branch, in both branches and in sequence, operators of the
# top level behind them: the orders of TensorFlow 2's graph that put a constant of the top
# level among a branch's operators (these seeds' shuffles did: the run went on from the
# constant into the branch not taken), the reverse, and shuffles of the v1 graph
BEHIND = {"cond_in_else": [26, 30], "cond_in_both": [18, 48], "conds_in_sequence": [47, 50]}
BEHIND_ORDERS = [pytest.param(style, model, order, id="%s-%s-%s" % (style, model, order))
                 for model, seeds in BEHIND.items()
                 for style, orders in (("tf2", ["reversed"] + seeds), ("v1", ["reversed", 0, 7]))
                 for order in orders]


@pytest.mark.parametrize("style, model, order", BEHIND_ORDERS)
def test_nested_and_sequenced_conditionals_run_to_tensorflows_values_in_other_orders(
        npuc, Emulator, tmp_path, frozen, config, monkeypatch, style, model, order):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    graph_def, xs, want = frozen(style + "-" + model)
    check_runs(Emulator, compile_image(npuc, tmp_path, reordered(graph_def, order), True, False), xs, want)


def refusal(npuc, tmp_path, graph_def, output="Identity"):
    (tmp_path / "bad.pb").write_bytes(graph_def.SerializeToString())
    status, lines = npuc("--model", "bad.pb", "--input", "x=1,4", "--output", output, "--target", "d100", "-o",
                         "m.c")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1, lines
    assert "m.c" not in os.listdir(tmp_path)
    return errors[0]


def test_two_frames_of_one_name_with_different_parents_are_refused_by_name(npuc, tmp_path, frozen, tensorflow_verdict):
    # the second top-level loop's Enters renamed into the frame of the loop nested in the first
    graph_def = reordered(frozen("tf2-nest_then_loop")[0], None)
    frames = {n.attr["frame_name"].s.decode() for n in graph_def.node if n.op == "Enter"}
    (inner,) = [f for f in frames if "/body/" in f]
    (second,) = [f for f in frames if f.startswith("while_1")]
    renamed = [n for n in graph_def.node if n.op == "Enter" and n.attr["frame_name"].s.decode() == second]
    for n in renamed:
        n.attr["frame_name"].s = inner.encode()
    line = refusal(npuc, tmp_path, graph_def)
    op_of = {n.name: n.op for n in graph_def.node}
    (data,) = [n.name for n in renamed if op_of[n.input[0].split(":")[0]] != "Const"]  # not the count's start
    assert line.startswith("[ERROR] %s Enter enters frame %s from the top level, but " % (data, inner)), line
    assert line.endswith(": a frame has one parent"), line
    assert "Invalid loop structure: Mismatched parent frames" in tensorflow_verdict(tmp_path / "bad.pb")


def body_add(nodes):
    return next(n for n in nodes if n.op == "AddV2" and "/body/" in n.name)


@pytest.mark.parametrize("pick", [
    lambda nodes: next(n for n in nodes if n.op == "Merge"),
    body_add,
    lambda nodes: next(n for n in nodes if n.op == "LoopCond"),
    lambda nodes: next(n for n in nodes if n.op == "NextIteration"),
    lambda nodes: next(n for n in nodes if n.op == "Switch"),
], ids=["Merge", "add", "LoopCond", "NextIteration", "Switch"])
def test_an_output_inside_a_loop_frame_is_refused_naming_the_node_and_its_frame(npuc, tmp_path, frozen, pick):
    graph_def, _, _ = frozen("tf2-chained")
    node = pick(list(graph_def.node))
    (frame,) = {n.attr["frame_name"].s.decode() for n in graph_def.node
                if n.op == "Enter" and n.name.split("/")[0] == node.name.split("/")[0]}
    line = refusal(npuc, tmp_path, graph_def, output=node.name)
    assert line == "[ERROR] %s %s lies inside the loop frame %s: a model output is read outside every loop, " \
                   "behind the loop's Exit" % (node.name, node.op, frame)


@pytest.mark.parametrize("prefix, shown", [(b"\xe9", r"\xe9"), (b"a\nb", r"a\x0ab")], ids=["not UTF-8", "newline"])
def test_a_frame_named_by_any_bytes_is_shown_escaped_on_the_refusals_one_line(npuc, tmp_path, frozen, prefix, shown):
    """A frame name is any bytes an Enter holds: the refusal shows them escaped, not as text
    the host cannot decode."""
    graph_def = reordered(frozen("tf2-chained")[0], None)  # a copy: the module's tests share the frozen one
    node = body_add(list(graph_def.node))
    enters = [n for n in graph_def.node if n.op == "Enter" and n.name.split("/")[0] == node.name.split("/")[0]]
    frame = enters[0].attr["frame_name"].s
    for n in enters:
        n.attr["frame_name"].s = prefix + frame
    line = refusal(npuc, tmp_path, graph_def, output=node.name)
    assert line == "[ERROR] %s %s lies inside the loop frame %s%s: a model output is read outside every loop, " \
                   "behind the loop's Exit" % (node.name, node.op, shown, frame.decode())


# a host compiles many models in one process: the operator counter stands wherever the
# earlier compiles left it (here after another model under other settings, then far on), and
# one model file still gives one image, each output file byte for byte
@pytest.mark.parametrize("model, order, between", [
    ("tf2-side_by_side", 3, "tf2-nest3"),
    ("tf2-nest3", "reversed", "v1-cond_loops"),
    ("tf2-cond_nest2", None, "tf2-loop_cond"),
    ("v1-cond_loop_cond", 7, "tf2-chained"),
])
def test_one_model_file_gives_one_image_whatever_the_process_compiled_before(npuc, tmp_path, frozen, config,
                                                                            monkeypatch, model, order, between):
    from npu_compiler.d100.ops import OpsBase
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    fixed, other = tmp_path / "fixed.pb", tmp_path / "other.pb"
    fixed.write_bytes(reordered(frozen(model)[0], order).SerializeToString())
    other.write_bytes(frozen(between)[0].SerializeToString())

    def image(directory, source, nre=True, on_npu=False):
        directory.mkdir()
        config.NRE, config.ACT_FUNC_USE_NPU = nre, on_npu
        status, lines = npuc("--model", source, "--input", "x=1,4", "--output", "Identity", "--target", "d100",
                             "-o", "m.c", cwd=directory)
        assert status == 0, lines
        return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}

    first = image(tmp_path / "first", fixed)
    image(tmp_path / "between", other, nre=False, on_npu=True)
    OpsBase.UID += 100003  # the counter only counts on
    again = image(tmp_path / "again", fixed)
    assert list(first) == ["cmd.bin", "m.c", "m.h", "ops.bin", "weight.bin"]
    assert [name for name in first if first[name] != again[name]] == []
