"""`npuc --target d100` end to end on TensorFlow's control flow as `tf.compat.v1` graph
code writes it (control flow v1), with predicates known only at run time: a counter loop
(`tf.while_loop`), a conditional (`tf.cond` on `tf.less`, both branches) and a GRU whose
`tf.while_loop` reads its steps from a `TensorArray` (TensorArrayV3, ScatterV3, ReadV3).
Each image runs on the emulator, its MCU steps of the branches, the loop wait points and
the TensorArray accesses included, against TensorFlow's values. The records show the
Switch behind its loop wait point, its two port offsets and the wait's exit offset patched
in, and the Merge's record naming its copies. Keras's GRU without `unroll` writes
TensorList operations, which are refused. Each node of the conditional, the loops, the fusion
forms and the forms of every merged-operator pattern (PReLU, the dilated convolutions, the
moments) named as an output in turn is written as TensorFlow computes it, on strict memory, or
refused in one line."""
import os
import subprocess
import sys

import numpy as np
import pytest

from npu_compiler.platform import native_image

sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
from emulator import d100  # noqa: E402  (a d100 image run as a runtime fills and reads its structures)

BUILD = """
import sys
import numpy as np
import tensorflow as tf
tf.compat.v1.disable_eager_execution()
tf.compat.v1.disable_control_flow_v2()
which, out = sys.argv[1], sys.argv[2]
rng = np.random.RandomState(0)
g = tf.Graph()
with g.as_default():
    # (the merged-operator forms' own shapes: PReLU's channel-first planes, convolutions' images)
    shape = {"prelu": [2, 3, 4, 5], "atrous": [1, 8, 8, 2], "dilated_1d": [1, 16, 2]}.get(which, [1, 4])
    x = tf.compat.v1.placeholder(tf.float32, shape, name="x")
    feeds = {"x": rng.randn(*shape).astype(np.float16).astype(np.float32)}
    if which == "loop":
        _, y = tf.while_loop(lambda i, v: tf.less(i, 3), lambda i, v: (i + 1, v * 0.5 + 1.0), [tf.constant(0), x])
    elif which == "ta_stack":  # rows of x unstacked, each written back as row * 2 + 1, stacked
        xs = tf.compat.v1.placeholder(tf.float32, [3, 1, 4], name="xs")
        feeds = {"xs": rng.randn(3, 1, 4).astype(np.float16).astype(np.float32)}
        rows = tf.TensorArray(tf.float32, size=3).unstack(xs)
        def body(t, o):
            return t + 1, o.write(t, rows.read(t) * 2.0 + 1.0)
        _, o = tf.while_loop(lambda t, o: tf.less(t, 3), body, [tf.constant(0), tf.TensorArray(tf.float32, size=3)])
        y = o.stack()
    elif which == "ta_switch":  # each row read through an Identity and Switches on constant predicates
        xs = tf.compat.v1.placeholder(tf.float32, [3, 1, 4], name="xs")
        feeds = {"xs": rng.randn(3, 1, 4).astype(np.float16).astype(np.float32)}
        rows = tf.TensorArray(tf.float32, size=3).unstack(xs)
        def body(t, o):
            row = rows.read(t)
            kept = tf.raw_ops.Switch(data=tf.identity(row), pred=tf.constant(False)).output_false
            taken = tf.raw_ops.Switch(data=row, pred=tf.constant(True)).output_true
            return t + 1, o.write(t, kept * 2.0 + taken)
        _, o = tf.while_loop(lambda t, o: tf.less(t, 3), body, [tf.constant(0), tf.TensorArray(tf.float32, size=3)])
        y = o.stack()
    elif which == "log_of_softmax":  # the fused softmax-and-log operators in the pair's place
        y = tf.math.log(tf.nn.softmax(x * 2.0))
    elif which == "log_softmax":
        y = tf.nn.log_softmax(x * 2.0)
    elif which == "moments":  # the merged moments operator in the three nodes' place
        mean, variance = tf.nn.moments(x, axes=[1], keepdims=True)
        y = (x - mean) * tf.math.rsqrt(variance + 1e-3)
    elif which == "prelu":  # a scope of elementary nodes, the slope on the channels moved last
        alpha = rng.uniform(0.05, 0.5, (3,)).astype(np.float32)
        with tf.name_scope("prelu"):
            t = tf.transpose(-tf.nn.relu(-x), [0, 2, 3, 1]) * tf.constant(alpha, name="alpha")
            y = tf.nn.relu(x) + tf.transpose(t, [0, 3, 1, 2])
    elif which == "atrous":  # the batch reshuffles around the convolution
        y = tf.nn.atrous_conv2d(x, tf.constant(rng.uniform(-0.5, 0.5, (3, 3, 2, 4)).astype(np.float32)), 2, "SAME")
    elif which == "dilated_1d":  # the expansions and the squeeze inside the reshuffles
        w = tf.constant(rng.uniform(-0.5, 0.5, (3, 2, 4)).astype(np.float32))
        y = tf.nn.convolution(x, w, padding="SAME", dilations=[2])
    elif which == "moments_v1":  # tf.nn.moments as TensorFlow 1 wrote it: the sufficient statistics
        with tf.name_scope("moments"):
            counts, m_ss, v_ss, shift = tf.compat.v1.nn.sufficient_statistics(
                x, [1], shift=tf.stop_gradient(tf.reduce_mean(x, [1], keepdims=True)), keep_dims=True)
            mean, variance = tf.compat.v1.nn.normalize_moments(counts, m_ss, v_ss, tf.reshape(shift, tf.shape(m_ss)))
        y = (x - mean) * tf.math.rsqrt(variance + 1e-3)
    elif which == "written_softmax":  # the load's softmax with its row maximum taken out
        e = tf.exp(x * 4.0 - 40.0)
        y = e / tf.reduce_sum(e, -1, keepdims=True)
    elif which in ("cond_true", "cond_false"):
        feeds["x"] = np.abs(feeds["x"]) * (-1 if which == "cond_true" else 1)
        y = tf.cond(tf.less(tf.reduce_sum(x), 0.0), lambda: x * 2.0, lambda: x + 1.0)
    else:  # a GRU over three steps of xs, its state starting at x
        steps = 3
        xs = tf.compat.v1.placeholder(tf.float32, [steps, 1, 4], name="xs")
        feeds["xs"] = rng.randn(steps, 1, 4).astype(np.float16).astype(np.float32)
        inputs = tf.TensorArray(tf.float32, size=steps).unstack(xs)
        gates = tf.constant((rng.randn(8, 8) * 0.3).astype(np.float32))
        candidate = tf.constant((rng.randn(8, 4) * 0.3).astype(np.float32))
        def body(t, h):
            xt = inputs.read(t)
            z, r = tf.split(tf.sigmoid(tf.matmul(tf.concat([xt, h], 1), gates)), 2, 1)
            c = tf.tanh(tf.matmul(tf.concat([xt, r * h], 1), candidate))
            return t + 1, z * h + (1.0 - z) * c
        _, y = tf.while_loop(lambda t, h: tf.less(t, steps), body, [tf.constant(0), x])
    tf.identity(y, name="out")
    with tf.compat.v1.Session() as session:
        want = session.run("out:0", {k + ":0": v for k, v in feeds.items()})
open(out + ".pb", "wb").write(g.as_graph_def().SerializeToString())
np.savez(out + ".npz", want=want, **feeds)
"""

# a counter loop in a tf.function, frozen the TensorFlow 2 way: the loop's nodes are named
# while/enter/_N, while/exit/_N, and the Enters' frame_name names the frame
TF2_LOOP = """
import sys
import numpy as np
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
out = sys.argv[2]
@tf.function
def f(x):
    _, y = tf.while_loop(lambda i, v: tf.less(i, 3), lambda i, v: (i + 1, v * 0.5 + 1.0), [tf.constant(0), x])
    return tf.identity(y, name="out")
frozen = convert_variables_to_constants_v2(f.get_concrete_function(tf.TensorSpec([1, 4], tf.float32, name="x")))
x = np.random.RandomState(0).randn(1, 4).astype(np.float16).astype(np.float32)
open(out + ".pb", "wb").write(frozen.graph.as_graph_def().SerializeToString())
np.savez(out + ".npz", want=f(x).numpy(), x=x)
"""

# loops nested in a tf.function, frozen the TensorFlow 2 way: an inner loop's frame is named
# after the outer body's path ("while/body/_1/while/while"), its Enters read nodes of the
# outer frame; `depth` loops deep, each level counting to its own bound
TF2_NEST = """
import sys
import numpy as np
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
depth, out = int(sys.argv[1][len("tf2_nest"):]), sys.argv[2]
def nest(v, level):
    if level == depth:
        return v * 0.5 + 0.25
    bound = 3 if level == 0 else 2
    return tf.while_loop(lambda i, w: i < bound, lambda i, w: (i + 1, nest(w, level + 1) + 1.0), [0, v])[1]
@tf.function
def f(x):
    return tf.identity(nest(x, 0), name="out")
frozen = convert_variables_to_constants_v2(f.get_concrete_function(tf.TensorSpec([1, 4], tf.float32, name="x")))
x = np.random.RandomState(0).randn(1, 4).astype(np.float16).astype(np.float32)
open(out + ".pb", "wb").write(frozen.graph.as_graph_def().SerializeToString())
np.savez(out + ".npz", want=f(x).numpy(), x=x)
"""

KERAS_GRU = """
import sys
import keras
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
x = keras.Input(shape=(3, 4), batch_size=1, name="x")
model = keras.Model(x, keras.layers.GRU(4)(x))
signature = tf.TensorSpec([1, 3, 4], tf.float32, name="x")
frozen = convert_variables_to_constants_v2(tf.function(lambda t: model(t)).get_concrete_function(signature))
open(sys.argv[1], "wb").write(frozen.graph.as_graph_def().SerializeToString())
"""

COMMON, INPUTS, OUTPUTS = 1, 3, 4  # the address types


def build(tmp_path, which):
    """The graph `which` under tmp_path, TensorFlow's output and the inputs it was fed."""
    out = str(tmp_path / which)
    script = TF2_LOOP if which == "tf2_loop" else TF2_NEST if which.startswith("tf2_nest") else BUILD
    done = subprocess.run([sys.executable, "-c", script, which, out],
                          capture_output=True, text=True, timeout=300, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    saved = np.load(out + ".npz")
    return tmp_path / (which + ".pb"), saved["want"], {k: saved[k] for k in saved.files if k != "want"}


@pytest.fixture(scope="module")
def built(made_once):
    """build's answer for a graph, each graph built once for the module's tests (under NRE
    and MPW alike)."""
    return made_once(build)


def compile_and_run(npuc, Emulator, tmp_path, built, which, nre):
    """The image of `which` compiled under NRE or MPW, its records by type name, and the
    emulator's output beside TensorFlow's."""
    from npu_compiler.d100.config import Config
    from npu_compiler.d100.ops import OptypeTable
    model, want, feeds = built(which)
    Config.NRE = nre
    inputs = [a for name, value in feeds.items() for a in ("--input", name + "=" + ",".join(map(str, value.shape)))]
    output = "Identity" if which.startswith("tf2_") else "out"
    status, lines = npuc("--model", model, *inputs, "--output", output, "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    read = lambda name: (tmp_path / name).read_bytes()
    commands = native_image.decode_commands(read("cmd.bin"))
    records = native_image.decode_records(read("ops.bin"))
    type_of = {v: k for k, v in OptypeTable.OPS_MAP.items()}
    emulator = Emulator({t: 1 << 14 for t in (COMMON, INPUTS, OUTPUTS)})
    emulator.attach_records(records, type_of)
    emulator.load_data(native_image.decode_data(read("weight.bin")))
    for r in records:
        if type_of[r["op_type_id"]] == "Placeholder":
            (value,) = [v for v in feeds.values() if list(v.shape) == r["shape"]]
            emulator.load(INPUTS, r["output_addr"], value)
    emulator.run_from(commands, commands[0]["offset"])
    # the image reads only what it loaded or wrote: a loop that carries a TensorArray's
    # handle or flow copies the storage they stand for before any write
    assert emulator.unwritten_reads == []
    by_type = {}
    for r in records:
        by_type.setdefault(type_of[r["op_type_id"]], []).append(r)
    (out,) = [r for r in by_type["Identity"] if r["addr_type"] == OUTPUTS]  # the output, where a runtime reads it
    got = emulator.read(OUTPUTS, out["output_addr"], want.size).reshape(want.shape)
    return commands, by_type, got, want


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("which", ["loop", "cond_true", "cond_false", "gru", "ta_stack", "ta_switch", "tf2_loop"])
def test_run_time_branches_and_loops_run_as_tensorflow_computes_them(npuc, Emulator, tmp_path, built, config,
                                                                     monkeypatch, which, nre):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    commands, by_type, got, want = compile_and_run(npuc, Emulator, tmp_path, built, which, nre)
    np.testing.assert_allclose(got, want, rtol=2e-2, atol=2e-2)  # fp16 data
    at = {c["offset"]: c for c in commands}
    records = [r for rs in by_type.values() for r in rs]
    # the Switches on constant predicates are decided while compiling: no branch offsets
    decided = [switch for switch in by_type["Switch"] if not switch["attr"]]
    assert len(decided) == (2 if which == "ta_switch" else 0)
    for switch in by_type["Switch"]:
        if switch in decided:
            continue
        ports = switch["attr"]
        assert len(ports) == 2 and all(p in at for p in ports)  # both branches' commands
        assert sorted(ports) == sorted(r["cmd_addr"] for r in by_type["Switch_1"] if r["cmd_addr"] in ports)
        # the wait point stands right before the Switch and is its third input
        (wait,) = [r for r in records if r["op_id"] == switch["op_id"] - 1]
        assert wait in by_type["LoopWait"] and switch["input_ops_id"][2] == wait["op_id"]
        assert wait["attr"] == [switch["cmd_addr"]] and at[wait["cmd_addr"]]["next"] == wait["cmd_addr"]
    copies = {r["op_id"] for r in by_type["Merge_1"]}
    assert by_type["Merge"] and all(set(m["input_ops_id"]) <= copies and m["input_ops_num"] == 2
                                    for m in by_type["Merge"])
    if which == "gru":  # three rows scattered, one read a step with its value copy
        assert [r["attr"] for r in by_type["TensorArrayScatterV3_1"]] == [[0], [1], [2]]
        assert len(by_type["TensorArrayReadV3"]) == 1 and len(by_type["ValueCopy"]) == 1
        (array,) = by_type["TensorArrayV3"]
        assert array["attr"] == [1, 4]


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("which", ["tf2_nest2", "tf2_nest3"])
def test_loops_nested_the_tensorflow_2_way_run_each_inner_loop_inside_its_parents_body(
        npuc, Emulator, tmp_path, built, config, monkeypatch, which, nre, on_npu):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    config.ACT_FUNC_USE_NPU = on_npu
    # the value goes through each level's count of rounds: a loop laid out outside its
    # parent's body runs too few or never ends (the emulator stops it)
    _, _, got, want = compile_and_run(npuc, Emulator, tmp_path, built, which, nre)
    np.testing.assert_allclose(got, want, rtol=2e-2, atol=2e-2)  # fp16 data


def enter_of_x_in_another_frame(g, nodes):
    nodes["enter"].attr["frame_name"].s = b"other"
    return nodes["enter"], "Enter enters frame other, but the Merge %s that reads it is switched on the LoopCond " \
        "%s of frame while" % (nodes["merge"].name, nodes["condition"].name)


def next_iteration_of_x(g, nodes):
    nodes["next"].input[0] = "x"
    return nodes["next"], "NextIteration reads x, which lies outside its loop's frame while (in the top level)"


def merge_of_x_too(g, nodes):
    # a loop's Merge of two inputs beside its NextIteration: TensorFlow's import counts one
    nodes["merge"].input.insert(2, "x")
    nodes["merge"].attr["N"].i = 3
    merge = nodes["merge"]
    return merge, "[ERROR] node '%s' (Merge) reads '%s' (Enter), '%s' (NextIteration) and 'x' (Placeholder), where a " \
        "while loop's Merge reads its control inputs and one input more beside its NextIterations (its Enter)" % (
            merge.name, merge.input[0], merge.input[1])


def inner_switch_on_the_outer_condition(g, nodes):
    # the inner loop's Switch of the count its condition reads (the others go unread at load)
    inner = next(n for n in g.node if n.op == "LoopCond" and n.name != nodes["condition"].name)
    counted = {i for n in g.node if "/cond/" in n.name for i in n.input}
    switch = next(n for n in g.node if n.op == "Switch" and n.input[1] == inner.name and n.input[0] in counted)
    switch.input[1] = nodes["condition"].name
    return switch, "Switch switches on the LoopCond %s of frame while, but its data %s lies in frame " \
        "while/body/_1/while/while" % (nodes["condition"].name, switch.input[0])


@pytest.mark.parametrize("which, change, tensorflow", [
    ("tf2_nest1", enter_of_x_in_another_frame, "InvalidArgumentError"),
    ("tf2_nest1", next_iteration_of_x, "InvalidArgumentError"),
    ("tf2_nest1", merge_of_x_too, "aborted"),
    ("tf2_nest2", inner_switch_on_the_outer_condition, None),  # TensorFlow's run never ends
])
def test_loop_nodes_of_frames_that_do_not_meet_are_refused_by_name(npuc, tmp_path, tensorflow_verdict, which, change,
                                                                   tensorflow):
    """Frames TensorFlow refuses to run: the Enter, NextIteration, Merge or Switch whose
    frame is not its loop's, in one line."""
    from tensorflow.core.framework import graph_pb2
    model, _, _ = build(tmp_path, which)
    g = graph_pb2.GraphDef.FromString(model.read_bytes())
    by_name = {n.name: n for n in g.node}
    enter = next(n for n in g.node if n.op == "Enter" and n.input[0] == "x")
    merge = next(n for n in g.node if n.op == "Merge" and n.input[0] == enter.name)
    switch = next(n for n in g.node if n.op == "Switch" and n.input[0] == merge.name)
    nodes = {"enter": enter, "merge": merge, "next": by_name[merge.input[1]], "condition": by_name[switch.input[1]]}
    node, refusal = change(g, nodes)
    (tmp_path / "bad.pb").write_bytes(g.SerializeToString())
    status, lines = npuc("--model", "bad.pb", "--input", "x=1,4", "--output", "Identity", "--target", "d100", "-o",
                         "m.c")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    line = refusal if refusal.startswith("[ERROR] ") else "[ERROR] %s %s" % (node.name, refusal)
    assert status == 1 and errors == [line], lines
    assert "m.c" not in os.listdir(tmp_path)
    if tensorflow:
        assert tensorflow_verdict(tmp_path / "bad.pb").split()[0] == tensorflow


def test_keras_gru_without_unroll_is_refused_by_its_tensor_list_operations(npuc, tmp_path):
    path = tmp_path / "gru.pb"
    done = subprocess.run([sys.executable, "-c", KERAS_GRU, str(path)], capture_output=True, text=True, timeout=300,
                          cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    status, lines = npuc("--model", path, "--input", "x=1,3,4", "--output", "Identity", "--target", "d100", "-o",
                         "m.c")
    assert status == 1
    refused = [line for line in lines if line.endswith(" is not supported!")]
    assert sorted(refused) == ["[ERROR] %s is not supported!" % t for t in (
        "TensorListFromTensor", "TensorListGetItem", "TensorListReserve", "TensorListSetItem", "TensorListStack")]
    assert lines[-1] == "[ERROR] Some op types are not supported!"
    assert sorted(os.listdir(tmp_path)) == ["gru.pb"]


def exit_without_loop(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.identity(tf.raw_ops.Exit(data=x, name="ex"), name="out")


def next_iteration_before_an_add(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.identity(tf.add(tf.raw_ops.NextIteration(data=x, name="ni"), 1.0, name="add"), name="out")


def next_iteration_before_a_convolution(tf):
    x = tf.placeholder(tf.float32, [1, 4, 4, 1], name="x")
    w = tf.constant(np.ones([3, 3, 1, 2], np.float32))
    tf.identity(tf.nn.conv2d(tf.raw_ops.NextIteration(data=x, name="ni"), w, 1, "SAME", name="conv"), name="out")


def merge_of_an_iteration_without_enter(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    merged = tf.raw_ops.Merge(inputs=[x, tf.raw_ops.NextIteration(data=x * 2.0, name="ni")], name="mg")
    tf.identity(merged.output, name="out")


def switch_on_a_loop_condition_outside_a_loop(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    condition = tf.raw_ops.LoopCond(input=tf.less(tf.reduce_sum(x), 0.0), name="lc")
    tf.identity(tf.raw_ops.Switch(data=x, pred=condition, name="sw").output_true, name="out")


@pytest.mark.parametrize("build, shape, refusal", [
    (exit_without_loop, "1,4", "[ERROR] ex Exit does not leave a loop"),
    (next_iteration_before_an_add, "1,4", "[ERROR] ni NextIteration is read by add (AddV2), not by a loop's Merge"),
    (next_iteration_before_a_convolution, "1,4,4,1",
     "[ERROR] ni NextIteration is read by conv (Conv2D), not by a loop's Merge"),
    (merge_of_an_iteration_without_enter, "1,4", "[ERROR] mg Merge reads a NextIteration but no Enter"),
    (switch_on_a_loop_condition_outside_a_loop, "1,4", "[ERROR] sw Switch switches on the LoopCond lc but its data "
                                                       "is no loop's Merge"),
])
def test_loop_nodes_outside_a_well_formed_frame_are_refused_by_name(npuc, tmp_path, write_graph, build, shape,
                                                                   refusal):
    model = write_graph(tmp_path / "bad.pb", build)
    status, lines = npuc("--model", model, "--input", "x=" + shape, "--output", "out", "--target", "d100", "-o", "m.c")
    errors = [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]
    assert status == 1 and len(errors) == 1 and errors[0].startswith(refusal), lines
    assert "m.c" not in os.listdir(tmp_path)


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
def test_a_conditionals_switch_named_as_the_output_is_refused_naming_its_merge(npuc, tmp_path, built, config, nre):
    """Each Switch of a conditional (the data's and the predicate's own) named as the output
    is refused in one line naming the conditional's Merge; named instead, the Merge gives
    TensorFlow's value."""
    from tensorflow.core.framework import graph_pb2
    model, want, feeds = built("cond_true")
    config.NRE = nre
    g = graph_pb2.GraphDef.FromString(model.read_bytes())
    switches = [n.name for n in g.node if n.op == "Switch"]
    (merge,) = [n.name for n in g.node if n.op == "Merge"]
    assert len(switches) >= 2
    for switch in switches:
        status, lines = npuc("--model", model, "--input", "x=1,4", "--output", switch, "--target", "d100", "-o", "m.c")
        assert status == 1
        assert [line for line in lines if line.startswith("[")] == [
            "[ERROR] %s Switch cannot be a model output: it hands its input to the branch its predicate takes and "
            "holds no value of its own; name the conditional's output instead: %s" % (switch, merge)]
        assert "m.c" not in os.listdir(tmp_path)
    status, lines = npuc("--model", model, "--input", "x=1,4", "--output", merge, "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    got = d100.run(str(tmp_path / "m.c"), feeds)
    np.testing.assert_allclose(got[next(iter(got))], want, rtol=2e-2, atol=2e-2)  # fp16 data


@pytest.mark.parametrize("on_npu", [True, False], ids=["npu_act", "mcu_act"])
@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
def test_a_read_whose_flow_is_computed_is_refused_naming_the_read_and_the_flow(npuc, tmp_path, built, config, nre,
                                                                               on_npu):
    """A Relu between the TensorArray's flow and the read's flow input (TensorFlow imports
    and runs it: a flow is a float scalar) is no flow the image can follow: one line names
    the read and the Relu."""
    from tensorflow.core.framework import graph_pb2
    model, _, feeds = built("gru")
    config.NRE, config.ACT_FUNC_USE_NPU = nre, on_npu
    g = graph_pb2.GraphDef.FromString(model.read_bytes())
    (read,) = [n for n in g.node if n.op == "TensorArrayReadV3"]
    relu = g.node.add(name="ins_Relu", op="Relu", input=[read.input[2]])
    relu.attr["T"].type = 1  # float
    read.input[2] = "ins_Relu"
    (tmp_path / "bad.pb").write_bytes(g.SerializeToString())
    inputs = [a for name, value in feeds.items() for a in ("--input", name + "=" + ",".join(map(str, value.shape)))]
    status, lines = npuc("--model", "bad.pb", *inputs, "--output", "out", "--target", "d100", "-o", "m.c")
    (array,) = [n.name for n in g.node if n.op == "TensorArrayV3"]
    assert status == 1
    assert [line for line in lines if line.startswith("[")] == [
        "[ERROR] %s TensorArrayReadV3 reads its flow from ins_Relu (Relu), which is no flow of the TensorArray %s: "
        "a read takes the flow that the TensorArray or its writes give, passed on unchanged" % (read.name, array)]
    assert "m.c" not in os.listdir(tmp_path)


def flow_named_as_output(g):
    # `y` reads the scatter's flow (TensorFlow runs it: a float scalar)
    (scatter,) = [n for n in g.node if n.op == "TensorArrayScatterV3"]
    y = g.node.add(name="y", op="Identity", input=[scatter.name])
    y.attr["T"].type = 1  # float
    return "[ERROR] y Identity is the flow of the TensorArray access %s (TensorArrayScatterV3), a token that orders " \
        "the array's reads and writes and holds no data the NPU computes: name a value the model computes as the " \
        "output instead" % scatter.name


def body_reads_an_outer_constant(g):
    # the body's 1.0 - z reads the candidate weights [8, 4] outside the loop without an Enter
    # (TensorFlow: "inputs from different frames"): the state it carries becomes [8, 4]
    from tensorflow.python.framework import tensor_util
    (sub,) = [n for n in g.node if n.op == "Sub" and n.name.startswith("while/")]
    (weights,) = [n.name for n in g.node if n.op == "Const" and
                  tensor_util.MakeNdarray(n.attr["value"].tensor).shape == (8, 4)]
    sub.input[0] = weights
    merge = next(n for n in g.node if n.op == "Merge" and n.input[0].startswith("while/Enter") and
                 next(e for e in g.node if e.name == n.input[0]).input[0] == "x")
    return "[ERROR] %s NextIteration carries a value of shape [8, 4] into the next round, where its loop's Merge %s " \
        "holds [1, 4], the shape of the value entering the loop: a loop's value keeps its shape from round to " \
        "round" % (merge.input[1], merge.name)


@pytest.mark.parametrize("nre", [True, False], ids=["NRE", "MPW"])
@pytest.mark.parametrize("change", [flow_named_as_output, body_reads_an_outer_constant])
def test_a_loop_whose_output_or_state_the_npu_cannot_hold_is_refused_in_one_line(npuc, tmp_path, built, config, nre,
                                                                                 change):
    """The TensorArray GRU with its output reading the scatter's flow, or its body reading an
    outer constant directly (found by the fuzz run as "[BUG] tessel_vector_copy" and "[BUG]
    tessel_sub failed with status -1"): one "[ERROR] " line naming the node."""
    from tensorflow.core.framework import graph_pb2
    model, _, feeds = built("gru")
    config.NRE = nre
    g = graph_pb2.GraphDef.FromString(model.read_bytes())
    refusal = change(g)
    (tmp_path / "bad.pb").write_bytes(g.SerializeToString())
    inputs = [a for name, value in feeds.items() for a in ("--input", name + "=" + ",".join(map(str, value.shape)))]
    output = "y" if change is flow_named_as_output else "out"
    status, lines = npuc("--model", "bad.pb", *inputs, "--output", output, "--target", "d100", "-o", "m.c")
    assert status == 1
    assert [line for line in lines if line.startswith(("[ERROR]", "[BUG]"))] == [refusal], lines
    assert "m.c" not in os.listdir(tmp_path)



def tensorflow_value(tf, model, node, feeds):
    """TensorFlow's value of `node`'s output on `feeds`, or None where it has none (a node of
    the branch or round not run: "Retval does not have value")."""
    from tensorflow.core.framework import graph_pb2
    graph = tf.Graph()
    with graph.as_default():
        tf.import_graph_def(graph_pb2.GraphDef.FromString(model.read_bytes()), name="")
        try:
            with tf.compat.v1.Session(graph=graph) as session:
                return session.run(node + ":0", {k + ":0": v for k, v in feeds.items()})
        except (tf.errors.OpError, ValueError, TypeError):
            return None


def named_outputs_hold(npuc, tmp_path, tf, model, feeds, beside, by_name=False):
    """(compiled, refused): each node but the Placeholders and Consts named as an output in
    turn (after `beside`, an output named with it), on inputs that take each branch: where
    TensorFlow has a value on every input the image gives it (strict memory: an unwritten
    output is a fault), else the compile refuses the node in one "[ERROR] " line (`by_name`:
    that begins with the node's name), never a "[BUG] " one."""
    from tensorflow.core.framework import graph_pb2
    runs = [feeds, {k: -v for k, v in feeds.items()}]  # the conditional's two branches
    nodes = [n.name for n in graph_pb2.GraphDef.FromString(model.read_bytes()).node
             if n.op not in ("Placeholder", "Const") and n.name not in beside]
    inputs = [a for name, value in feeds.items() for a in ("--input", name + "=" + ",".join(map(str, value.shape)))]
    compiled = refused = 0
    for node in nodes:
        outputs = beside + [node]
        wants = [[tensorflow_value(tf, model, name, run) for name in outputs] for run in runs]
        status, lines = npuc("--model", model, *inputs, *[a for name in outputs for a in ("--output", name)],
                             "--target", "d100", "-o", "m.c")
        shown = [line for line in lines if line.startswith("[ERROR]") or line.startswith("[BUG]")]
        if status != 0:
            assert len(shown) == 1 and shown[0].startswith("[ERROR] " + (node + " " if by_name else "")), (outputs, lines)
            refused += 1
            continue
        assert all(w is not None for ws in wants for w in ws), "%s has no value on a path, yet compiled" % outputs
        for run, want in zip(runs, wants):
            got = list(d100.run(str(tmp_path / "m.c"), run).values())
            assert len(got) == len(outputs)
            for name, g, w in zip(outputs, got, want):
                if w.dtype.kind == "f":  # (a predicate or a counter is no fp16 output)
                    np.testing.assert_allclose(g.reshape(w.shape), w, rtol=2e-2, atol=2e-2, err_msg=name)
        compiled += 1
    return compiled, refused


@pytest.mark.parametrize("which", ["cond_true", "loop", "tf2_loop"])
def test_every_node_named_as_the_output_is_written_on_every_path_or_refused_in_one_line(npuc, tmp_path, tf, built,
                                                                                        config, monkeypatch, which):
    """The conditional's and the loops' nodes: some are refused (a branch's, a loop body's)."""
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    model, _, feeds = built(which)
    compiled, refused = named_outputs_hold(npuc, tmp_path, tf, model, feeds, [])
    assert compiled and refused, (compiled, refused)


# the forms of each merged-operator pattern of the table a compile applies, by the class of
# the operator it makes
MERGE_FORMS = {"OpsMoments": ["moments_v1"], "OpsPrelu": ["prelu"], "OpsDilatedConv2D": ["atrous", "dilated_1d"]}
# the nodes the merged operator takes the place of, none of them left in an image of `out` alone
MERGED_AWAY = {"OpsMoments": "SquaredDifference", "OpsPrelu": "Neg", "OpsDilatedConv2D": "SpaceToBatchND"}


def test_each_pattern_of_the_merge_table_has_its_forms_here():
    from npu_compiler.d100 import ops_join
    assert sorted(ops_join.merge_pattern_classes()) == sorted(MERGE_FORMS)


# (the log-softmax forms are fused under NRE alone: under MPW they are refused whole)
@pytest.mark.parametrize("which, nre", [("log_of_softmax", True), ("log_softmax", True), ("moments", True),
                                        ("moments", False), ("written_softmax", True), ("written_softmax", False)] +
                         [(form, nre) for forms in MERGE_FORMS.values() for form in forms for nre in (True, False)])
def test_every_node_a_fusion_consumes_named_as_an_output_is_written_or_refused_in_one_line(
        npuc, tmp_path, tf, built, config, monkeypatch, which, nre):
    """The fusion forms, each node named as an output beside the model's own output: a node
    the fused operator takes the place of is written as TensorFlow computes it, or the
    compile refuses it in one line."""
    from npu_compiler.d100.ops import OptypeTable
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")
    config.NRE = nre
    model, _, feeds = built(which)
    (merged,) = [cls for cls, forms in MERGE_FORMS.items() if which in forms] or [None]
    if merged:  # the pattern merges the form when its output alone is named
        inputs = [a for name, value in feeds.items() for a in ("--input", name + "=" + ",".join(map(str, value.shape)))]
        status, lines = npuc("--model", model, *inputs, "--output", "out", "--target", "d100", "-o", "m.c")
        assert status == 0, lines
        type_of = {v: k for k, v in OptypeTable.OPS_MAP.items()}
        kinds = {type_of[r["op_type_id"]] for r in native_image.decode_records((tmp_path / "ops.bin").read_bytes())}
        assert MERGED_AWAY[merged] not in kinds, kinds
    # a merged idiom's member refused is named, with the idiom it lies in
    compiled, refused = named_outputs_hold(npuc, tmp_path, tf, model, feeds, ["out"], by_name=bool(merged))
    print(which, "NRE" if nre else "MPW", "compiled", compiled, "refused", refused)
    assert compiled, (compiled, refused)
