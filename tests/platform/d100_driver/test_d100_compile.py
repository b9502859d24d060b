"""`npuc --target d100` end to end: frozen graphs built with TensorFlow compiled by the
first-generation driver, the image's sections decoded, refusals as one "[ERROR] " line."""
import os
import shutil
import sys
import subprocess

import numpy as np
import pytest

from npu_compiler.platform import native_image


def select_model(tf):
    """x -> Reshape -> Select(c, ., Fill(Shape(.), 0.5))"""
    x = tf.placeholder(tf.float32, [2, 6], name="x")
    r = tf.reshape(x, [1, 12], name="r")
    fill = tf.fill(tf.raw_ops.Shape(input=r, name="shape"), 0.5, name="fill")
    tf.where(tf.constant([True], name="c"), r, fill, name="out")


@pytest.fixture
def model(write_graph, tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    return write_graph(tmp_path / "select.pb", select_model)


def sections(directory):
    read = lambda name: (directory / name).read_bytes()
    return (native_image.decode_commands(read("cmd.bin")), native_image.decode_records(read("ops.bin")),
            native_image.decode_data(read("weight.bin")))


@pytest.mark.parametrize("nre", [True, False])
def test_select_model_to_c_source(npuc, tmp_path, model, config, nre):
    config.NRE = nre
    status, lines = npuc("--model", model, "--input", "x=2,6", "--output", "out", "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    assert lines[-1].startswith("[INFO] wrote %s: " % (tmp_path / "m.c")) and ", 1 operators," in lines[-1]
    if shutil.which("cc"):
        subprocess.run(["cc", "-c", str(tmp_path / "m.c"), "-o", str(tmp_path / "m.o")], check=True)
    commands, records, data = sections(tmp_path)
    kinds = [c["kind"] for c in commands]
    assert kinds == (["FIRMWARE", "MCU"] if nre else ["MCU"])
    if nre:
        assert commands[0]["fields"]["fw_id"] == 0
    select = commands[-1]
    assert select["fields"]["op_type_id"] == 103 and select["next"] == -1
    by_type = {r["op_type_id"]: r for r in records}
    assert [r["op_id"] for r in records] == list(range(len(records)))
    for record in records:
        assert -1 not in record["inputs"] and len(record["inputs"]) == record["input_ops_num"]
    select_record = by_type[103]
    assert select_record["cmd_addr"] == select["offset"] and select_record["shape"] == [1, 12]
    assert select_record["inputs"] == [records[i]["offset"] for i in select_record["input_ops_id"]]
    # the Fill, folded while compiling, travels as data at its own output address
    fill = by_type[29]
    blocks = {d["offset"]: d["values"] for d in data}
    np.testing.assert_array_equal(blocks[fill["output_addr"]], np.full(12, 0x3800, np.uint16))


def two_selects(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    c = tf.constant([True], name="c")
    first = tf.where(c, x, tf.fill([1, 4], 0.25, name="quarter"), name="first")
    tf.where(c, first, x, name="out")


def test_commands_form_one_chain(npuc, tmp_path, write_graph, config):
    config.NRE = False
    path = write_graph(tmp_path / "two.pb", two_selects)
    status, lines = npuc("--model", path, "--input", "x=1,4", "--output", "out", "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    commands, records, _ = sections(tmp_path)
    assert [c["fields"]["op_type_id"] for c in commands] == [103, 103]
    assert commands[0]["next"] == commands[1]["offset"] and commands[1]["next"] == -1
    second = [r for r in records if r["op_type_id"] == 103][1]
    first = [r for r in records if r["op_type_id"] == 103][0]
    assert first["offset"] in second["inputs"]


def test_raw_image_and_a_second_compile_in_one_process(npuc, tmp_path, model, read_header):
    args = ("--model", model, "--input", "x=2,6", "--output", "out", "--target", "d100", "-o")
    first = npuc(*args, "a.bin")
    second = npuc(*args, "b.bin")
    assert first[0] == second[0] == 0, first[1] + second[1]
    assert (tmp_path / "a.bin").read_bytes() == (tmp_path / "b.bin").read_bytes()
    h, data = read_header(tmp_path / "a.bin")
    assert h["total_bin_size"] == len(data) and h["cmd_size"] > 0 and h["ops_size"] > 0


# What the host keeps of a compile once its driver goes: nothing, the parcel (whose lists
# name the model's operators), or the last operator of the list.
KEPT = {"nothing": lambda driver, parcel: None, "parcel": lambda driver, parcel: parcel,
        "an operator": lambda driver, parcel: driver._ops[-1]}


@pytest.mark.parametrize("kept", sorted(KEPT))
def test_a_driver_let_go_takes_its_operators_with_it(tmp_path, model, config, collector_off, kept):
    """The operators link to one another, each link holding its target: a driver let go frees
    its compile's operators by their reference counts, not at a later cycle collection (which
    in a process that compiles again comes during the next compile), unless the host still
    reaches one, whose graph then stays whole."""
    import weakref
    from npu_compiler.platform.d100_driver import CompileDriver, operation_types
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [2, 6]}, ["out"]
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), os.path.basename(model)
    driver = CompileDriver()
    driver.process_ops(graph=load_frozen_graph(str(model), config, factory=operation_types(), target="d100"))
    parcel = driver.pack_into_parcel()
    ops = driver._ops
    assert len(ops) > 2
    links = {op.name: [i.name for i in op.input_ops] for op in ops}
    gone = [weakref.ref(op) for op in ops]
    held = KEPT[kept](driver, parcel)
    del parcel, ops
    driver.close()
    del driver
    alive = [r() for r in gone if r() is not None]
    if kept == "nothing":
        assert alive == []
    else:
        assert len(alive) == len(gone)
        assert {op.name: [i.name for i in op.input_ops] for op in alive} == links


@pytest.mark.parametrize("build, message", [
    (lambda tf: tf.math.cumsum(tf.placeholder(tf.float32, [1, 4], name="x"), name="out"),
     "[ERROR] Cumsum is not supported!"),
])
def test_unsupported_type(npuc, tmp_path, write_graph, build, message):
    path = write_graph(tmp_path / "m.pb", build)
    status, lines = npuc("--model", path, "--input", "x=1,4", "--output", "out", "--target", "d100", "-o", "m.bin")
    assert status == 1 and message in lines and lines[-1].startswith("[ERROR] ")
    assert not (tmp_path / "m.bin").exists()


def matmul_depthwise_selu(tf):
    """A SAME depthwise convolution, a one-row MatMul and a Selu: the types the first
    generation's own operators take as written."""
    x = tf.placeholder(tf.float32, [1, 6, 6, 2], name="x")
    w = tf.constant(np.linspace(-1.0, 1.0, 18, dtype=np.float32).reshape(3, 3, 2, 1), name="dw_w")
    d = tf.nn.depthwise_conv2d(x, w, [1, 1, 1, 1], "SAME", name="dw")
    flat = tf.reshape(d, [1, 72], name="flat")
    m = tf.matmul(flat, tf.constant(np.ones((72, 4), np.float32), name="fc_w"), name="fc")
    tf.nn.selu(m, name="out")


def node_types(graph_def):
    return sorted({node.op for node in graph_def.node})


@pytest.mark.parametrize("target", ["d100", "v120"])
def test_the_first_generation_loads_matmul_depthwise_and_selu_as_written(tmp_path, write_graph, config, target):
    from tensorflow.core.framework import graph_pb2
    from npu_compiler.d100.ops import OpsFactory
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    path = write_graph(tmp_path / "m.pb", matmul_depthwise_selu)
    written = graph_pb2.GraphDef.FromString(path.read_bytes())
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [1, 6, 6, 2]}, ["out"]
    loaded = load_frozen_graph(str(path), config, factory=OpsFactory if target == "d100" else None, target=target)
    names = {node.name for node in loaded.graph_def.node}
    if target == "d100":
        assert node_types(loaded.graph_def) == node_types(written)
        assert {"dw", "fc", "out"} <= names <= {node.name for node in written.node}  # nothing added
    else:  # the later generations' rewrites: a 1x1 convolution, an explicit pad, the Selu in parts
        assert "MatMul" not in node_types(loaded.graph_def) and "Selu" not in node_types(loaded.graph_def)
        assert "Pad" in node_types(loaded.graph_def)


def two_unknown_types_around_a_relu(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.math.cumprod(tf.nn.relu(tf.math.cumsum(x)), name="out")


def test_every_type_not_built_is_refused_in_one_pass(npuc, tmp_path, write_graph):
    path = write_graph(tmp_path / "m.pb", two_unknown_types_around_a_relu)
    status, lines = npuc("--model", path, "--input", "x=1,4", "--output", "out", "--target", "d100", "-o", "m.bin")
    refused = sorted(line for line in lines if line.endswith(" is not supported!"))
    assert status == 1 and lines[-1] == "[ERROR] Some op types are not supported!"
    assert refused == ["[ERROR] Cumprod is not supported!", "[ERROR] Cumsum is not supported!"]
    assert not (tmp_path / "m.bin").exists()


def ranked_softmax(rank):
    """x [1, 4, 4, 8] padded with leading ones to `rank` dimensions, then a Softmax."""
    return lambda tf: tf.nn.softmax(tf.placeholder(tf.float32, [1] * (rank - 4) + [1, 4, 4, 8], name="x"), name="out")


def deep_flatten_matmul(tf):
    x = tf.placeholder(tf.float32, [1] * 100 + [1, 4, 4, 8], name="x")
    tf.matmul(tf.reshape(x, [1, 128]), tf.ones([128, 16]), name="out")


def deep_mean(tf):
    tf.reduce_mean(tf.placeholder(tf.float32, [1] * 100 + [1, 4, 4, 8], name="x"), axis=[102, 103], name="out")


def reshaped_to_rank_17(tf):
    r = tf.reshape(tf.placeholder(tf.float32, [1, 4, 4, 8], name="x"), [1] * 13 + [1, 4, 4, 8], name="deep")
    tf.nn.softmax(r, name="out")


@pytest.mark.parametrize("build, line", [
    (ranked_softmax(4), None),
    (ranked_softmax(16), None),
    (ranked_softmax(17), "[ERROR] x Placeholder output has 17 dimensions: the d100 takes at most 16"),
    (deep_flatten_matmul, "[ERROR] x Placeholder output has 104 dimensions: the d100 takes at most 16"),
    (deep_mean, "[ERROR] x Placeholder output has 104 dimensions: the d100 takes at most 16"),
    (reshaped_to_rank_17, "[ERROR] deep Reshape output has 17 dimensions: the d100 takes at most 16"),
], ids=["rank 4", "rank 16", "rank 17", "flatten of rank 104", "mean of rank 104", "reshape to rank 17"])
@pytest.mark.parametrize("form", ["raw", "c_code"])
def test_a_rank_past_the_records_is_refused_in_the_shape_step(npuc, tmp_path, write_graph, build, line, form):
    path = write_graph(tmp_path / "m.pb", build)
    status, lines = npuc("--model", path, "--output", "out", "--target", "d100", "--format", form, "-o", "m.bin")
    if line is None:
        assert status == 0, lines[-3:]
        assert (tmp_path / "m.bin").stat().st_size > 0
    else:
        assert (status, lines[-1]) == (1, line)
        assert [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))] == [line]
        assert not (tmp_path / "m.bin").exists()


def test_the_bundled_example_passes_the_type_check(npuc, tmp_path):
    """Its classifier, a BatchMatMulV2 as TensorFlow 2 writes a matmul, is read as a
    BatchMatMul; the compile then refuses its channel-last depthwise convolution by name,
    the reason `--example --target d100` is refused at once."""
    from npu_compiler.cli import EXAMPLE_MODEL
    status, lines = npuc("--model", EXAMPLE_MODEL, "--input", "input=1,16,16,3", "--output", "output", "--target",
                         "d100", "-o", "m.bin")
    assert not [line for line in lines if line.endswith(" is not supported!")]
    assert status == 1 and lines[-1] == ("[ERROR] depthwise DepthwiseConv2dNative data format must be NCHW"
                                   ": its attribute data_format is \"NHWC\", where the NPU computes \"NCHW\" alone"), lines
    assert not (tmp_path / "m.bin").exists()


def batch_norm(tf, x, name):
    ones, zeros = np.ones(3, np.float32), np.zeros(3, np.float32)
    return tf.compat.v1.nn.fused_batch_norm(x, tf.constant(ones * 2), tf.constant(zeros + 1), tf.constant(zeros),
                                            tf.constant(ones), is_training=False, name=name)[0]


def batch_norm_behind_depthwise(tf):
    x = tf.placeholder(tf.float32, [1, 4, 4, 3], name="x")
    d = tf.nn.depthwise_conv2d(x, tf.constant(np.ones((3, 3, 3, 1), np.float32)), [1, 1, 1, 1], "VALID", name="dw")
    batch_norm(tf, d, "out")


def batch_norm_alone(tf):
    batch_norm(tf, tf.placeholder(tf.float32, [1, 4, 4, 3], name="x"), "out")


@pytest.mark.parametrize("build, fuse_bn, folded", [
    (batch_norm_behind_depthwise, False, False),
    (batch_norm_behind_depthwise, True, True),
    (batch_norm_alone, True, False),
])
def test_batch_norms_fold_only_when_asked(npuc, tmp_path, write_graph, config, build, fuse_bn, folded):
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    path = write_graph(tmp_path / "m.pb", build)
    config.FUSE_BN = fuse_bn
    status, lines = npuc("--model", path, "--input", "x=1,4,4,3", "--output", "out", "--target", "d100", "-o", "m.bin")
    # a folded batch norm is a Mul and an Add, which compile; the channel-last depthwise
    # convolution is refused then
    assert status == 1
    assert ("[ERROR] FusedBatchNormV3 is not supported!" in lines) is not folded
    assert lines[-1] == ("[ERROR] Some op types are not supported!" if not folded or build is batch_norm_alone else
                         "[ERROR] dw DepthwiseConv2dNative data format must be NCHW: its attribute data_format is \"NHWC\", where the NPU computes \"NCHW\" alone")
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [1, 4, 4, 3]}, ["out"]
    loaded = load_frozen_graph(str(path), config, target="d100")  # every TensorFlow type passes the load's check
    assert ("FusedBatchNormV3" in node_types(loaded.graph_def)) is not folded


def test_missing_model_and_element_size(npuc, tmp_path, model, config):
    status, lines = npuc("--model", tmp_path / "none.pb", "--target", "d100", "-o", "m.bin")
    assert status == 1 and len([l for l in lines if l.startswith("[ERROR] ")]) == 1
    config.FLOAT_SIZE = 4
    status, lines = npuc("--model", model, "--input", "x=2,6", "--output", "out", "--target", "d100", "-o", "m.bin")
    assert status == 1 and [l for l in lines if l.startswith("[ERROR] ")] == [lines[-1]]
    assert lines[-1] == ("[ERROR] the d100 target compiles with Config.FLOAT_SIZE 2 and Config.CTYPES_FLOAT "
                         "ctypes.c_uint16, not FLOAT_SIZE 4 with CTYPES_FLOAT ctypes.c_uint16")
    assert not (tmp_path / "m.bin").exists()


def test_sixteen_bit_element_type_is_required(tmp_path, model, config):
    import ctypes
    from npu_compiler.platform.d100_driver import CompileDriver
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "select.pb"
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [2, 6]}, ["out"]
    config.CTYPES_FLOAT = ctypes.c_float
    with pytest.raises(AssertionError, match=r"^\[ERROR\] the d100 target compiles with Config.FLOAT_SIZE 2 and "
                       r"Config.CTYPES_FLOAT ctypes.c_uint16, not FLOAT_SIZE 2 with CTYPES_FLOAT ctypes.c_float$"):
        CompileDriver().process_ops()


@pytest.mark.parametrize("listed, line", [
    (["x"], "[ERROR] x is listed in FP32_IN_OPS, but the NPU has no conversion from fp32 to its fp16 data"),
    (["other"], "[ERROR] FP32_IN_OPS names no input of the graph: \"other\"; the graph's inputs (Placeholders) are "
                "\"x\""),
    ([], None)])
def test_an_input_listed_in_fp32_in_ops_is_refused(npuc, tmp_path, model, config, listed, line):
    """The first generation's image reads its inputs as fp16 and has no command that converts
    a 32-bit float input: an input FP32_IN_OPS lists is refused, as d180 refuses it, where
    the C form declared the input float over an image that read fp16. A name that is no
    input is refused as a name of no node, listing the inputs."""
    config.FP32_IN_OPS = listed
    status, lines = npuc("--model", model, "--input", "x=2,6", "--output", "out", "--target", "d100", "--format",
                         "c_code", "-o", "m.c")
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    if line:
        assert status == 1 and errors == [line], lines
        assert not (tmp_path / "m.c").exists()
    else:
        assert status == 0 and not errors, lines
        assert "float x[" not in (tmp_path / "m.c").read_text()


def test_a_named_output_the_compile_cannot_write_is_refused(npuc, tmp_path, write_graph, config):
    """Under FUSE_BN a filter Const named as an output beside the convolution it feeds was
    folded into that convolution's weights: no operator held it, and the image listed the
    convolution's output alone. The fold now keeps a constant the model names, and the
    first generation, which writes no value known while compiling as an output, refuses it
    naming it; without it named the model compiles."""
    def build(tf):
        x = tf.placeholder(tf.float32, [1, 4, 4, 8], name="x")
        w = tf.constant(np.linspace(-1, 1, 64, dtype=np.float32).reshape(1, 1, 8, 8), name="w")
        c = tf.nn.conv2d(x, w, [1, 1, 1, 1], "VALID", data_format="NHWC")
        ones, zeros = np.ones(8, np.float32), np.zeros(8, np.float32)
        tf.identity(tf.compat.v1.nn.fused_batch_norm(c, ones * 2, zeros + 1, zeros, ones, is_training=False)[0],
                    name="o1")
    path = write_graph(tmp_path / "m.pb", build)
    config.FUSE_BN = True
    status, lines = npuc("--model", path, "--input", "x=1,4,4,8", "--output", "o1", "--output", "w", "--target",
                         "d100", "--format", "c_code", "-o", "m.c")
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    assert status == 1 and errors == ["[ERROR] w Prepared OP should not be output OP"], lines
    assert not (tmp_path / "m.c").exists()
    status, lines = npuc("--model", path, "--input", "x=1,4,4,8", "--output", "o1", "--target", "d100", "--format",
                         "c_code", "-o", "m.c")
    assert status == 0, lines


def two_inputs(file_order):
    def build(tf):
        x = {name: tf.placeholder(tf.float32, [1, 4], name=name) for name in file_order}
        tf.where(tf.constant([True], name="c"), x["a"], x["b"], name="out")
    return build


@pytest.mark.parametrize("file_order", [["a", "b"], ["b", "a"]])
@pytest.mark.parametrize("configured", [["a", "b"], ["b", "a"]])
def test_the_parcel_lists_the_inputs_in_file_order(tmp_path, write_graph, config, file_order, configured):
    """The input records follow the order the inputs' nodes stand in the file, whatever the
    order of INPUT_OPS; each is the input's Placeholder."""
    from npu_compiler.platform.d100_driver import CompileDriver
    write_graph(tmp_path / "two.pb", two_inputs(file_order))
    config.CONFIG_DIR, config.MODEL_FILE, config.NRE = str(tmp_path), "two.pb", False
    config.INPUT_OPS, config.OUTPUT_OPS = {name: [1, 4] for name in configured}, ["out"]
    driver = CompileDriver()
    driver.process_ops()
    parcel = driver.pack_into_parcel()
    assert [op.name for op in parcel.input_ops] == file_order
    placeholders = {op.name: op for op in driver._ops if op.type == "Placeholder"}
    assert sorted(placeholders) == ["a", "b"]
    assert all(op is placeholders[op.name] for op in parcel.input_ops)
    driver.close()


def three_readers(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    c = tf.constant([True], name="c")
    for name in ("s0", "s1", "s2"):
        tf.where(c, x, x, name=name)


@pytest.mark.parametrize("outputs", [["s2", "s0"], ["s1", "s2", "s0"], ["s0"]])
def test_the_parcel_lists_the_outputs_in_the_order_given(tmp_path, write_graph, config, outputs):
    """The output records follow OUTPUT_OPS, whatever the operator order; every operator
    record names the operators its operator reads, by number and by record."""
    from npu_compiler.platform.d100_driver import CompileDriver
    write_graph(tmp_path / "three.pb", three_readers)
    config.CONFIG_DIR, config.MODEL_FILE, config.NRE = str(tmp_path), "three.pb", False
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [1, 4]}, outputs
    driver = CompileDriver()
    driver.process_ops()
    parcel = driver.pack_into_parcel()
    assert [op.name for op in parcel.output_ops] == outputs and [op.name for op in parcel.input_ops] == ["x"]
    assert all(op.shape == [1, 4] for op in parcel.output_ops)
    records = native_image.decode_records(parcel.head["mcu_content"])
    by_id = {op.op_id: op for op in driver._ops}
    assert sorted(r["op_id"] for r in records) == sorted(by_id)
    for r in records:
        op = by_id[r["op_id"]]
        assert r["input_ops_id"] == [i.op_id for i in op.input_ops]
        assert r["inputs"] == [next(q["offset"] for q in records if q["op_id"] == i) for i in r["input_ops_id"]]
    driver.close()


def test_two_compiles_alive_at_once_stay_apart(tmp_path, write_graph, config):
    """Each compile keeps its own operator list, order and area ends: a second compile
    started before the first is packed leaves the first one's parcel as a lone compile gives it."""
    from npu_compiler.d100 import ops
    from npu_compiler.platform.d100_driver import CompileDriver
    write_graph(tmp_path / "two.pb", two_inputs(["a", "b"]))
    write_graph(tmp_path / "wide.pb", weighted_select)

    def compile(model, inputs):
        config.CONFIG_DIR, config.MODEL_FILE, config.NRE = str(tmp_path), model, False
        config.INPUT_OPS, config.OUTPUT_OPS = inputs, ["out"]
        driver = CompileDriver()
        driver.process_ops()
        return driver

    keys = ("cmd_content", "mcu_content", "weight_content", "data_content_len", "data_in_len", "data_out_len")
    lone = compile("two.pb", {"a": [1, 4], "b": [1, 4]})
    alone = {k: lone.pack_into_parcel().head[k] for k in keys}
    lone.close()
    first = compile("two.pb", {"a": [1, 4], "b": [1, 4]})
    listed = [op.name for op in first._ops]
    second = compile("wide.pb", {"x": [1, 6]})
    assert [op.name for op in ops.OpsBase.OPS_SEQUENCE] == [op.name for op in second._ops]  # the latest compile's
    assert [op.name for op in first._ops] == listed
    assert {k: first.pack_into_parcel().head[k] for k in keys} == alone
    assert second.pack_into_parcel().head["data_in_len"] == 6 * 2
    first.close()
    second.close()


def weight(tf):
    return tf.constant(np.linspace(-2.0, 3.0, 6, dtype=np.float32).reshape(1, 6), name="w")


def weighted_select(tf):
    x = tf.placeholder(tf.float32, [1, 6], name="x")
    tf.where(tf.constant([False], name="c"), x, weight(tf), name="out")


def weight_read_early_and_late(tf):
    """w read by the first Select and again by the last, others written between."""
    x = tf.placeholder(tf.float32, [1, 6], name="x")
    w = weight(tf)
    y = tf.where(tf.constant([False], name="c0"), x, w, name="s0")
    y = tf.where(tf.constant([True], name="c1"), y, tf.constant(np.ones([1, 6], np.float32), name="ones"), name="s1")
    tf.where(tf.constant([False], name="c2"), y, w, name="out")


def weight_through_views(tf):
    """w read through Reshapes (to shapes the compile finds, so the load keeps them), one of
    them read only by the last Select."""
    x = tf.placeholder(tf.float32, [1, 6], name="x")
    w = weight(tf)
    flat = tf.reshape(w, tf.raw_ops.Shape(input=tf.reshape(x, [6])), name="flat")
    y = tf.where(tf.constant([False], name="c0"), x, tf.reshape(flat, tf.raw_ops.Shape(input=x), name="back"), name="s0")
    late = tf.reshape(flat, tf.raw_ops.Shape(input=x), name="late")
    tf.where(tf.constant([False], name="c1"), y, late, name="out")


@pytest.mark.parametrize("build", [weighted_select, weight_read_early_and_late, weight_through_views])
def test_a_compile_that_takes_the_graph_over(tmp_path, write_graph, config, monkeypatch, build):
    """keep_graph=False (npuc's way): the host's loaded graph is left without its GraphDef, the
    driver holds one without the constants' contents, and each operator's value goes once
    the operators that read it (themselves or through views) are written; the parcel is the
    one a compile that keeps everything makes."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")  # both parcels packed at one time
    from npu_compiler.d100.ops import OpsFactory
    from npu_compiler.platform.d100_driver import CompileDriver
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    path = write_graph(tmp_path / "w.pb", build)
    config.NRE = False
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [1, 6]}, ["out"]
    parcels = {}
    for keep in (True, False):
        graph = load_frozen_graph(str(path), config, factory=OpsFactory, target="d100")
        driver = CompileDriver()
        driver.process_ops(graph=graph, keep_graph=keep)
        head = driver.pack_into_parcel().head
        parcels[keep] = {k: v for k, v in head.items() if isinstance(v, (bytes, int, str))}
        w = next(op for op in driver._ops if op.name == "w")
        if keep:
            assert graph.graph_def is not None and w.value.tolist() == np.linspace(-2.0, 3.0, 6, dtype=np.float32).tolist()
        else:
            assert graph.graph_def is None and w.value is None and w._hard_value is None
            # every operator's value and hardware form went, not the weight's alone
            assert [op.name for op in driver._ops if op._value is not None or op._hard_value is not None] == []
            assert w._attrs["value"].tensor.tensor_content == b"" and w._attrs["value"].tensor.tensor_shape.dim[1].size == 6
            with pytest.raises(ValueError, match="took its graph_def"):
                CompileDriver().process_ops(graph=graph, keep_graph=False)
        driver.close()
    assert parcels[True] == parcels[False]
    # the weight's codes, formed only for the write, are in the image's data
    codes = np.linspace(-2.0, 3.0, 6, dtype=np.float32).astype(np.float16).view(np.uint16).tolist()
    assert codes in [list(d["values"]) for d in native_image.decode_data(parcels[True]["weight_content"])]


def large_weighted_select(tf):
    """A weight large enough for the content store (more than 1 KiB), read twice."""
    x = tf.placeholder(tf.float32, [1, 1024], name="x")
    w = tf.constant(np.linspace(-2.0, 3.0, 1024, dtype=np.float32).reshape(1, 1024), name="w")
    y = tf.where(tf.constant([False], name="c0"), x, w, name="s0")
    tf.where(tf.constant([True], name="c1"), y, w, name="out")


def test_a_compile_on_views_of_the_held_contents(tmp_path, write_graph, config, monkeypatch):
    """npuc's way: the load holds the large contents in the content store, the operators take
    views of them (no copy), the graph's release lets the store's references go; the parcel
    is the one a compile of the plain parse makes."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")
    from npu_compiler.d100.ops import OpsFactory
    from npu_compiler.platform import graphdef_rewrite_core as core
    from npu_compiler.platform.d100_driver import CompileDriver
    from npu_compiler.v120.graphdef_driver import load_frozen_graph
    path = write_graph(tmp_path / "w.pb", large_weighted_select)
    config.NRE = False
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [1, 1024]}, ["out"]
    before = core.held_contents()
    parcels = {}
    for hold in (False, True):
        graph = load_frozen_graph(str(path), config, factory=OpsFactory, hold_contents=hold, target="d100")
        if hold:  # the weight, its 4 KiB held apart from the parse
            assert core.held_contents() == (before[0] + 1, before[1] + 4096)
        driver = CompileDriver()
        driver.process_ops(graph=graph, keep_graph=False)
        head = driver.pack_into_parcel().head
        parcels[hold] = {k: v for k, v in head.items() if isinstance(v, (bytes, int, str))}
        driver.close()
        assert core.held_contents() == before
    assert parcels[True] == parcels[False]
    codes = np.linspace(-2.0, 3.0, 1024, dtype=np.float32).astype(np.float16).view(np.uint16).tolist()
    assert codes in [list(d["values"]) for d in native_image.decode_data(parcels[True]["weight_content"])]


def select_out(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.where(tf.constant([True], name="c"), x, x, name="out")


def expanding_select(ops, expansion):
    """A Select that asks for an expansion; `expansion(op)` gives what its zt_expand_ops
    does and whether its remove_unused_ops takes it out."""
    class Late(ops.OpsSelect):
        """Made by an expansion before the shapes it reads are known: its first shape
        request answers False."""
        def gen_shape(self):
            self.asked = getattr(self, "asked", 0) + 1
            return self.asked > 1 and ops.OpsSelect.gen_shape(self)

    def place(op, name, anchor, position, reads):
        made = Late(name, {})
        made.gen_op_id(anchor, position)
        made.insert([op.input_ops[0], reads, reads], [])
        made.set_exe_info()
        made.gen_shape()
        return made

    class Expanding(ops.OpsSelect):
        def __init__(self, name, attrs):
            ops.OpsSelect.__init__(self, name, attrs)
            self._need_expand = True
            self.removed = False

        def zt_expand_ops(self):
            self.removed = expansion(self, place)

        def remove_unused_ops(self):
            if not self.removed:
                return []
            ops.OpsBase.OPS_SEQUENCE.remove(self)
            for producer in self.input_ops:
                while self in producer.output_ops:
                    producer.output_ops.remove(self)
            return [self]
    return Expanding


def follow(op, place):  # a Select behind the output, reading it; one behind that
    second = place(op, "out/second", op, "AFTER", op)
    place(op, "out/third", second, "AFTER", second)
    return False


def replace(op, place):  # a Select in the output's place, reading what it read
    place(op, "out/copy", op, "BEFORE", op.input_ops[1])
    return True


def beside(op, place):  # a Select after the output that does not read it
    place(op, "out/beside", op, "AFTER", op.input_ops[1])
    return False


def vanish(op, place):
    return True


@pytest.fixture
def select_model_with(tmp_path, write_graph, config, monkeypatch):
    """Sets Config to compile `select_out` with its Select built as the class `make(ops)` gives."""
    from npu_compiler.d100 import graph_builder, ops
    write_graph(tmp_path / "m.pb", select_out)
    config.CONFIG_DIR, config.MODEL_FILE, config.NRE = str(tmp_path), "m.pb", False
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [1, 4]}, ["out"]

    def use(make):
        cls = make(ops)
        monkeypatch.setattr(graph_builder, "OpsFactory", type("Factory", (), {"get_op_by_type": staticmethod(
            lambda t: cls if t == "Select" else ops.OpsFactory.get_op_by_type(t))}), raising=False)
    return use


@pytest.fixture
def expanding_model(select_model_with):
    return lambda expansion: select_model_with(lambda ops: expanding_select(ops, expansion))


def test_the_driver_runs_the_steps_a_host_class_overrides(select_model_with):
    """The driver runs every step through the operators' hooks, which reach a host class's
    own methods."""
    from npu_compiler.platform.d100_driver import CompileDriver
    steps = []

    def recording(ops):
        class Recording(ops.OpsSelect):
            # each named as its hook: the host's own call of the base method is no override
            def gen_shape(self):
                steps.append("gen_shape")
                return ops.OpsSelect.gen_shape(self)

            def set_exe_info(self):
                steps.append("set_exe_info")
                return ops.OpsSelect.set_exe_info(self)

            def prepare_content(self):
                steps.append("prepare_content")
                return ops.OpsSelect.prepare_content(self)

            def confirm_cpu_addr_type(self):
                steps.append("confirm_cpu_addr_type")
                return ops.OpsSelect.confirm_cpu_addr_type(self)

            def remove_unused_ops(self):
                steps.append("remove_unused_ops")
                return ops.OpsSelect.remove_unused_ops(self)

            def analyze_cmd_level(self):
                steps.append("analyze_cmd_level")
                return ops.OpsSelect.analyze_cmd_level(self)

            def write_op_cmd(self, need_append):
                steps.append("write_op_cmd")
                return ops.OpsSelect.write_op_cmd(self, need_append)

            def write_op_info(self):
                steps.append("write_op_info")
                return ops.OpsSelect.write_op_info(self)

            def fill_vacancy_data(self, need_fill=False):
                steps.append("fill_vacancy_data")
                return ops.OpsSelect.fill_vacancy_data(self, need_fill)
        return Recording
    select_model_with(recording)
    driver = CompileDriver()
    driver.process_ops()
    assert steps == ["gen_shape", "set_exe_info", "prepare_content", "confirm_cpu_addr_type", "remove_unused_ops",
                     "analyze_cmd_level", "write_op_cmd", "write_op_info", "fill_vacancy_data"]
    driver.close()


@pytest.mark.parametrize("expansion, written, output, copied", [
    (follow, ["out", "out/second", "out/third"], "out/third", False),
    (replace, ["out/copy"], "out/copy", True),
    (beside, ["out", "out/beside"], "out", False),
])
def test_operators_an_expansion_places(expanding_model, expansion, written, output, copied):
    """What an expansion places joins the list, gets its shape once what it reads has one,
    and takes the output's mark over when it follows the output or replaces it; the parcel
    names the operator that carries the mark. An operator that takes the mark over once the
    areas are chosen writes its tensor in the common area, and a copy of it into the output
    area right behind its own command."""
    from npu_compiler.platform.d100_driver import CompileDriver
    expanding_model(expansion)
    driver = CompileDriver()
    driver.process_ops()
    parcel = driver.pack_into_parcel()
    selects = [op for op in driver._ops if op.type == "Select"]
    assert [op.name for op in sorted(selects, key=lambda op: op.op_id)] == written
    assert all(op.shape == [1, 4] for op in selects)
    assert [op.name for op in driver._ops if op.io_type == "out"] == [output]
    assert [op.name for op in parcel.output_ops] == [output]
    commands = native_image.decode_commands(parcel.head["cmd_content"])
    if copied:
        commands, copy = commands[:-1], commands[-1]
        carrier = parcel.output_ops[0].addr_para
        assert copy["kind"] == "VECTOR_COPY" and copy["next"] == -1
        assert copy["fields"]["source"] == {"addr_type": carrier.cpu_type, "offset": carrier.cpu_offs, "length": 4}
        assert copy["fields"]["destination"] == {"addr_type": 4, "offset": 0, "length": 4}
        # the copy runs right behind the operator's own command, which leads nowhere
        assert copy["offset"] == commands[-1]["offset"] + 4 * commands[-1]["words"]
        assert [c["next"] for c in commands] == [-1]
    else:
        assert [c["next"] for c in commands] == [c["offset"] for c in commands[1:]] + [-1]
    assert [c["fields"]["op_type_id"] for c in commands] == [103] * len(written)
    driver.close()


def test_an_output_taken_out_with_nothing_in_its_place(expanding_model):
    from npu_compiler.platform.d100_driver import CompileDriver
    expanding_model(vanish)
    with pytest.raises(AssertionError, match=r"^\[BUG\] the model output out is taken out and no operator replaces it$"):
        CompileDriver().process_ops()


class CountedFlag(int):
    """A flag setting that counts how often the compile tests it."""
    tests = 0

    def __bool__(self):
        type(self).tests += 1
        return int(self) != 0


class CountedWhole:
    """A whole-number setting that counts how often the compile converts it."""

    def __init__(self, value):
        self.value, self.reads = value, 0

    def __index__(self):
        self.reads += 1
        return self.value


def strided_chain(length):
    """x -> (strided slice -> Select) * length"""
    def build(tf):
        y = tf.placeholder(tf.float32, [1, 2 ** (length + 2)], name="x")
        c = tf.constant([True], name="c")
        for i in range(length):
            y = tf.strided_slice(y, [0, 0], [1, 2 ** (length + 2 - i)], [1, 2], name="s%d" % i)
            y = tf.where(c, y, y, name="out" if i == length - 1 else "w%d" % i)
    return build


def compiled_sections(tmp_path, write_graph, config, length):
    from npu_compiler.platform.d100_driver import CompileDriver
    write_graph(tmp_path / "chain.pb", strided_chain(length))
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "chain.pb"
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [1, 2 ** (length + 2)]}, ["out"]
    driver = CompileDriver()
    driver.process_ops()
    head = driver.pack_into_parcel().head
    return head["cmd_content"], head["mcu_content"], head["weight_content"]


@pytest.mark.parametrize("space_optimization", [0, 1])
def test_the_operators_decide_by_the_settings_read_at_the_compile_entry(tmp_path, write_graph, config,
                                                                        monkeypatch, space_optimization):
    """The slices' form (SPACE_OPTIMIZATION) and every operator's placement
    (LEGACY_SPACE_METHOD) follow the settings the compile read at its entry: the reads do
    not grow with the number of operators, and the image is the one the plain settings give."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    reads = {}
    for length in (1, 5):
        config.SPACE_OPTIMIZATION, config.LEGACY_SPACE_METHOD = space_optimization, False
        plain = compiled_sections(tmp_path, write_graph, config, length)
        monkeypatch.setattr(CountedFlag, "tests", 0)
        whole = CountedWhole(space_optimization)
        config.SPACE_OPTIMIZATION, config.LEGACY_SPACE_METHOD = whole, CountedFlag(0)
        assert compiled_sections(tmp_path, write_graph, config, length) == plain
        reads[length] = (whole.reads, CountedFlag.tests)
    assert reads[1] == reads[5] and min(reads[1]) >= 1, reads


def test_the_native_record_and_the_groups_keep_the_settings_of_the_compile_entry(select_model_with, config):
    """Config changed while a compile runs (here by an operator's shape step): the native
    configuration record and a group's heading made inside the compile follow the settings
    the compile read at its entry; outside a compile they read Config as it stands."""
    from npu_compiler.d100 import native_cmdlib as nc
    from npu_compiler.d100.group import Group
    from npu_compiler.platform.d100_driver import CompileDriver
    seen = []

    def make(ops):
        class Changing(ops.OpsSelect):
            def gen_shape(self):
                config.QUANT_BLOCK_SIZE, config.NPU_UNIT, config.NRE = 32, "NPU16", True
                record = nc.get_cmd_para()
                seen.append((record.quant_block_size, record.unit_size.col, str(Group()).splitlines()[1]))
                return ops.OpsSelect.gen_shape(self)
        return Changing
    select_model_with(make)  # NRE False
    config.QUANT_BLOCK_SIZE, config.NPU_UNIT = 64, "NPU64"
    CompileDriver().process_ops()
    assert seen and set(seen) == {(64, 64, "FLOAT16: False")}
    record = nc.get_cmd_para()
    assert (record.quant_block_size, record.unit_size.col, str(Group()).splitlines()[1]) == (32, 16, "FLOAT16: True")


def test_the_groups_take_the_process_numbers_and_print_as_host_groups_do(tmp_path, write_graph, config, capsys):
    """The compile plans its groups in C++: numbered in the process's count of groups
    (`Group.INDEX`) as the host's own groups are, each operator's `group_id` its group's, and
    under VERBOSE the kept groups printed as a host `Group` prints: its heading, then each
    operator's own text."""
    from npu_compiler.d100.group import Group
    from npu_compiler.platform.d100_driver import CompileDriver
    write_graph(tmp_path / "two.pb", two_selects)
    config.CONFIG_DIR, config.MODEL_FILE, config.NRE, config.VERBOSE = str(tmp_path), "two.pb", False, True
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [1, 4]}, ["out"]
    before = Group().index
    driver = CompileDriver()
    driver.process_ops()
    ops = {op.name: op for op in driver._ops}
    # x opens a group; c and quarter one each; the first Select merges quarter's into a
    # group that out continues
    assert [ops[n].group_id - before for n in ("x", "c", "quarter", "first", "out")] == [1, 2, 3, 3, 3]
    assert Group().index == before + 4
    printed = capsys.readouterr().out
    # every group but x's repeats its predecessor's NPU offset (0): only x's is kept
    assert printed.count("Group index: ") == 1
    assert "Group index: %d, extended: False, device: cpu\nFLOAT16: False\n%s" % (before + 1, ops["x"]) in printed
    driver.close()


def one_tensor_named_twice(tf):
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.identity(x * 2.0, name="o0")
    negated = tf.negative(x, name="neg")
    tf.identity(negated, name="o1")
    tf.identity(negated, name="o2")


@pytest.mark.parametrize("outputs", [["o0", "o1", "o2"], ["o0", "o1"], ["o2", "o0", "o1"]])
def test_one_tensor_named_as_two_outputs_fills_both(npuc, tmp_path, write_graph, outputs):
    """Two Identity outputs of one tensor: the output area holds the tensor once where it is
    written and a copy of it at the other output's place, so both members of the output
    structure hold its value, beside the other output's."""
    sys.path.insert(0, os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")))
    from emulator import d100
    path = write_graph(tmp_path / "m.pb", one_tensor_named_twice)
    flags = [f for name in outputs for f in ("--output", name)]
    status, lines = npuc("--model", path, "--input", "x=1,4", *flags, "--target", "d100", "-o", "m.c")
    assert status == 0, lines
    x = np.array([[0.5, -1.25, 2.0, 0.0]], np.float32)
    got = d100.run(str(tmp_path / "m.c"), {"x": x})
    want = {"o0": x * 2.0, "o1": -x, "o2": -x}
    assert list(got) == outputs
    for name in outputs:
        np.testing.assert_array_equal(got[name], want[name])


def select_of_two_shapes(tf, edit):
    """y = Select(s < 0, x * 2, x), x [1, 8] and s its sum, as TensorFlow builds it, then
    edited by `edit` (nodes by name) into a graph whose Select reads operands of two ranks,
    one of them computed, which the load's check of declared shapes cannot see."""
    graph = tf.Graph()
    with graph.as_default():
        x = tf.placeholder(tf.float32, [1, 8], name="x")
        s = tf.reduce_sum(x, name="Sum")
        c = tf.less(tf.reshape(s, [1]), 0.0, name="Less")
        tf.where(c, tf.multiply(x, tf.constant(2.0, shape=[1, 1], name="Mul/y"), name="Mul"), x, name="y")
    graph_def = graph.as_graph_def()
    edit(tf, {n.name: n for n in graph_def.node})
    return graph_def


def rank_5_factor(tf, nodes):
    # the product's constant of rank 5 makes the operand [1, 1, 1, 1, 8]
    nodes["Mul/y"].attr["value"].tensor.CopyFrom(tf.make_tensor_proto(np.full([1, 1, 1, 1, 1], 2.0, np.float32)))


def scalar_operand(tf, nodes):
    nodes["y"].input[2] = "Sum"


@pytest.mark.parametrize("edit, shapes", [
    (rank_5_factor, "Mul of shape [1, 1, 1, 1, 8] and x of shape [1, 8] differ in rank"),
    (scalar_operand, "Mul of shape [1, 8] and Sum of shape [] differ in rank"),
])
def test_a_select_of_operands_of_two_ranks_is_refused_naming_both_shapes(npuc, tmp_path, tf, edit, shapes):
    graph_def = select_of_two_shapes(tf, edit)
    # TensorFlow's import refuses the graph too
    with tf.Graph().as_default(), pytest.raises(ValueError, match="Shapes must be equal rank"):
        tf.import_graph_def(graph_def, name="")
    (tmp_path / "m.pb").write_bytes(graph_def.SerializeToString())
    status, lines = npuc("--model", tmp_path / "m.pb", "--input", "x=1,8", "--output", "y", "--target", "d100",
                         "-o", "m.bin")
    assert status == 1
    assert [l for l in lines if l.startswith("[")] == [
        "[ERROR] y Select: its operands " + shapes + ", where Select takes two operands of one shape"]
    assert not (tmp_path / "m.bin").exists()


def test_image_files_the_file_size_limit_stops_are_refused_naming_the_directory_and_the_cause(tmp_path, write_graph):
    """The first generation's library writes its image files in the temporary directory
    before the output: a file-size limit that stops that write (the machine's resource, the
    user's to mend) is one "[ERROR] " line naming the directory and the system's cause, and
    the old output stays."""
    import resource

    def build(tf):
        x = tf.placeholder(tf.float32, [1, 256], name="x")
        tf.identity(tf.matmul(x, tf.constant(np.ones((256, 1024), np.float32))), name="y")
    model = write_graph(tmp_path / "big.pb", build)
    (tmp_path / "o.bin").write_bytes(b"OLD")

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))
    done = subprocess.run([sys.executable, "-m", "npu_compiler", "--model", str(model), "--target", "d100", "--input",
                           "x=1,256", "--output", "y", "--quiet", "-o", str(tmp_path / "o.bin")],
                          capture_output=True, text=True, timeout=300, cwd=str(tmp_path), preexec_fn=limited,
                          env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert done.returncode == 1, done.stderr
    shown = [line for line in (done.stdout + done.stderr).splitlines() if line.startswith("[")]
    assert len(shown) == 1 and shown[0].startswith("[ERROR] cannot write the image's files in " + str(tmp_path)), shown
    assert shown[0].split(": ", 1)[1].startswith("File too large"), shown
    assert (tmp_path / "o.bin").read_bytes() == b"OLD"
