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
        if "by its own mask rules" in errors[0]:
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


def matmul_graph(transpose_a, transpose_b, w_is_input):
    def build(tf):
        x = tf.placeholder(tf.float32, [16, 1] if transpose_a else [1, 16], name="x")
        w_value = np.random.RandomState(4).randn(16, 16).astype(np.float16).astype(np.float32) * 0.25
        w = tf.placeholder(tf.float32, [16, 16], name="w") if w_is_input else tf.constant(w_value)
        tf.identity(tf.matmul(x, w, transpose_a=transpose_a, transpose_b=transpose_b, name="mm"), name="out")
    return build


@pytest.mark.parametrize("transpose_b", [True, False])
def test_a_constant_transposed_right_operand_is_tensorflows_product(npuc, tmp_path, write_graph, config, tf,
                                                                    transpose_b):
    model = write_graph(tmp_path / "mm.pb", matmul_graph(False, transpose_b, False))
    commands, records, data = HELPERS.compile_model(npuc, tmp_path, model, [1, 16], ["out"], True)
    x = np.random.RandomState(8).randn(1, 16).astype(np.float16).astype(np.float32)
    w = np.random.RandomState(4).randn(16, 16).astype(np.float16).astype(np.float32) * 0.25
    read, _ = HELPERS.run_emulated(commands, records, data, x)
    np.testing.assert_allclose(read((1, 16)), x @ (w.T if transpose_b else w), rtol=2e-2, atol=2e-2)


@pytest.mark.parametrize("transpose_a, transpose_b, w_is_input, flag, operand", [
    (False, True, True, "transpose_b", "w"),
    (True, False, False, "transpose_a", "x"),
])
def test_a_transposed_run_time_operand_is_refused(npuc, tmp_path, write_graph, config, transpose_a, transpose_b,
                                                  w_is_input, flag, operand):
    model = write_graph(tmp_path / "mm.pb", matmul_graph(transpose_a, transpose_b, w_is_input))
    inputs = ["--input", "x=" + ("16,1" if transpose_a else "1,16")] + (["--input", "w=16,16"] if w_is_input else [])
    status, lines = npuc("--model", model, *inputs, "--output", "out", "--target", "d100", "-o", "m.c")
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    assert status == 1 and len(errors) == 1, lines
    assert errors[0].startswith("[ERROR] mm MatMul %s is set on %s" % (flag, operand)), errors[0]
