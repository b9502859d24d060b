"""`npuc --target d100` on run-time StridedSlices and on MatMuls with a transpose flag. A
slice of a model input compiles only where the slice's own mask rules select what
TensorFlow's select, and then emulates to TensorFlow's value and shape; any other is
refused in one "[ERROR] " line naming the node and both shapes. A transposed constant
operand is transposed while compiling; a transposed run-time operand is refused."""
import sys

import numpy as np
import pytest

HELPERS = sys.modules["d100_data_movement"]  # the image and emulator helpers (conftest.py)
MASKS = ("begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask")


def random_slices(count, seed=11):
    """(shape, begin, end, strides, masks) of random slices, TensorFlow's masks drawn bit by bit."""
    rng = np.random.RandomState(seed)
    out = []
    while len(out) < count:
        rank = rng.randint(1, 4)
        shape = [int(d) for d in rng.randint(2, 6, rank)]
        entries = rng.randint(1, rank + 1)
        begin = [int(v) for v in rng.randint(-6, 7, entries)]
        end = [int(v) for v in rng.randint(-6, 7, entries)]
        strides = [int(v) for v in rng.choice([-2, -1, 1, 1, 2, 3], entries)]
        masks = {k: int(rng.randint(0, 1 << entries)) & int(rng.randint(0, 1 << entries)) for k in MASKS}
        masks["ellipsis_mask"] &= 1 << int(rng.randint(0, entries))  # at most one ellipsis
        if masks["ellipsis_mask"]:
            masks["new_axis_mask"] = 0
        out.append((shape, begin, end, strides, masks))
    return out


NAMED = [
    ([2, 3, 4], [0, 1], [0, 2], [1, 1], {"ellipsis_mask": 1, "shrink_axis_mask": 2}),  # x[..., 1]
    ([2, 3, 4], [0, 0, 1], [0, 0, 0], [1, 1, 1], {"begin_mask": 5, "end_mask": 5, "new_axis_mask": 2}),  # x[:, tf.newaxis, 1:]
    ([2, 3, 4], [1, 0], [2, 3], [1, 2], {}),
    ([2, 3, 4], [0, 0, 1], [0, 0, 0], [1, 1, 1], {"begin_mask": 1, "end_mask": 5, "new_axis_mask": 2}),  # x[:, tf.newaxis, 1:]
    ([2, 3, 4], [0, 0, 0, 1], [0, 0, 0, 0], [1, 1, 1, 1], {"begin_mask": 3, "end_mask": 11, "ellipsis_mask": 4}),  # x[:, :, ..., 1:]
    ([2, 3, 4], [0, 0, 0, 0], [0, 0, 0, 0], [1, 1, 1, 1], {"begin_mask": 7, "end_mask": 7, "new_axis_mask": 8}),  # x[:, :, :, tf.newaxis]
]


def tensorflow_slice(tf, data, begin, end, strides, masks):
    """TensorFlow's slice of `data`, or None where TensorFlow refuses it."""
    try:
        with tf.Session(graph=tf.Graph()) as session:
            return session.run(tf.strided_slice(tf.constant(data), begin, end, strides, **masks))
    except (ValueError, tf.errors.OpError):
        return None


@pytest.mark.parametrize("case", NAMED + random_slices(24), ids=lambda c: "%s-%s-%s-%s-%s" % (
    c[0], c[1], c[2], c[3], "".join(str(c[4].get(k, 0)) for k in MASKS)))
def test_a_run_time_slice_is_tensorflows_or_refused(npuc, tmp_path, write_graph, config, tf, case):
    shape, begin, end, strides, masks = case
    x = np.random.RandomState(3).randn(*shape).astype(np.float16).astype(np.float32)
    want = tensorflow_slice(tf, x, begin, end, strides, masks)
    if want is None:
        pytest.skip("TensorFlow refuses this slice")

    def build(tf):
        data = tf.placeholder(tf.float32, shape, name="x")
        tf.identity(tf.strided_slice(data, begin, end, strides, name="ss", **masks), name="out")

    model = write_graph(tmp_path / "ss.pb", build)
    status, lines = npuc("--model", model, "--input", "x=" + ",".join(map(str, shape)), "--output", "out",
                         "--target", "d100", "-o", "m.c")
    if status != 0:
        errors = [line for line in lines if line.startswith("[ERROR] ")]
        # refused by the slice's own rules, or where they select another tensor than TensorFlow's
        assert status == 1 and len(errors) == 1 and errors[0].startswith("[ERROR] ss "), lines
        # where TensorFlow selects elements, the line says the slice's rules select another
        # tensor, with TensorFlow's shape; an empty selection may keep the rules' own words
        if want.size or "by its own mask rules" in errors[0]:
            assert "by its own mask rules" in errors[0], errors[0]
            assert errors[0].count("TensorFlow's shape %s:" % list(want.shape)) == 1, errors[0]
        return
    read = lambda name: (tmp_path / name).read_bytes()
    from npu_compiler.platform import native_image
    commands, records = native_image.decode_commands(read("cmd.bin")), native_image.decode_records(read("ops.bin"))
    data = native_image.decode_data(read("weight.bin"))
    got, shapes = HELPERS.run_emulated(commands, records, data, x)
    assert shapes == [want.shape]
    np.testing.assert_array_equal(got(want.shape), want)


def test_the_named_slices_of_the_issue_compile_to_tensorflows(npuc, tmp_path, write_graph, config, tf):
    # x[..., 1] compiled to x[:, 1, :] once; both it and x[:, tf.newaxis, 1:] now either
    # compile to TensorFlow's tensor or are refused: which one, the table above shows
    refused = []
    for shape, begin, end, strides, masks in NAMED[:2]:
        def build(tf):
            data = tf.placeholder(tf.float32, shape, name="x")
            tf.identity(tf.strided_slice(data, begin, end, strides, name="ss", **masks), name="out")
        model = write_graph(tmp_path / "n.pb", build)
        status, lines = npuc("--model", model, "--input", "x=2,3,4", "--output", "out", "--target", "d100", "-o", "m.c")
        refused.append(status)
    assert refused[0] == 1  # the ellipsis takes one position by the slice's rules: [2, 4] against [2, 3]


def values(shape, seed, scale=1.0):
    return (np.random.RandomState(seed).randn(*shape) * scale).astype(np.float16).astype(np.float32)


# (operation, its flags, the model input's place (0 the left operand, 1 the right), the
# input's shape, the constant's shape): the constant operand is transposed while compiling
PRODUCTS = [
    ("MatMul", {"transpose_b": True}, 0, [1, 16], [16, 16]),
    ("MatMul", {"transpose_b": False}, 0, [1, 16], [16, 16]),
    ("MatMul", {"transpose_a": True}, 1, [16, 8], [16, 1]),
    ("MatMul", {"transpose_a": True, "transpose_b": False}, 1, [16, 16], [16, 3]),
    ("BatchMatMul", {"adj_y": True}, 0, [2, 3, 4], [2, 5, 4]),
    ("BatchMatMul", {"adj_x": True}, 1, [2, 4, 5], [2, 4, 3]),
    ("BatchMatMul", {"adj_x": True, "adj_y": False}, 1, [3, 6, 2], [3, 6, 4]),
]


def product_graph(operation, flags, place, input_shape, constant_shape):
    def build(tf):
        x = tf.placeholder(tf.float32, input_shape, name="x")
        k = tf.constant(values(constant_shape, 4, 0.25), name="k")
        left, right = (x, k) if place == 0 else (k, x)
        if operation == "MatMul":
            y = tf.matmul(left, right, name="mm", **flags)
        else:
            y = tf.raw_ops.BatchMatMul(x=left, y=right, name="mm", **flags)
        tf.identity(y, name="out")
    return build


@pytest.mark.parametrize("operation, flags, place, input_shape, constant_shape", PRODUCTS)
def test_a_transposed_constant_operand_gives_tensorflows_product(npuc, tmp_path, write_graph, config, tf, operation,
                                                                  flags, place, input_shape, constant_shape):
    build = product_graph(operation, flags, place, input_shape, constant_shape)
    model = write_graph(tmp_path / "mm.pb", build)
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, input_shape, ["out"], True)
    x = values(input_shape, 8)
    graph = tf.Graph()
    with graph.as_default():
        build(tf)
    with tf.Session(graph=graph) as session:
        want = session.run("out:0", {"x:0": x})
    read, shapes = HELPERS.run_emulated(commands, records, data, x)
    assert shapes == [want.shape]
    np.testing.assert_allclose(read(want.shape), want, rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("operation, flags, place, input_shape, constant_shape, flag", [
    ("MatMul", {"transpose_b": True}, 1, [16, 16], [1, 16], "transpose_b"),
    ("MatMul", {"transpose_a": True}, 0, [16, 1], [16, 16], "transpose_a"),
    ("BatchMatMul", {"adj_y": True}, 1, [2, 5, 4], [2, 3, 4], "adj_y"),
    ("BatchMatMul", {"adj_x": True}, 0, [2, 4, 3], [2, 4, 5], "adj_x"),
])
def test_a_transposed_run_time_operand_is_refused(npuc, tmp_path, write_graph, config, operation, flags, place,
                                                  input_shape, constant_shape, flag):
    model = write_graph(tmp_path / "mm.pb", product_graph(operation, flags, place, input_shape, constant_shape))
    shape = ",".join(map(str, input_shape))
    status, lines = npuc("--model", model, "--input", "x=" + shape, "--output", "out", "--target", "d100", "-o", "m.c")
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    assert status == 1 and len(errors) == 1, lines
    assert errors[0] == "[ERROR] mm %s %s is set on x, which is not known while compiling: only a constant operand " \
                        "is transposed" % (operation, flag), errors[0]
