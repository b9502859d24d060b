"""Every TensorFlow reader kind reading a constant in each operand role it reads, the
operand a view of a root constant of each view kind (a whole view: Identity, Reshape,
ExpandDims and Squeeze; a part: Slice, StridedSlice, a part of a Split), and the same reader reading two
parts of one root in two roles (a filter and its bias, a batch norm's scale and offset, its
mean and variance), on v120, d180 and d100. Each compile is equal to TensorFlow on the
emulator with strict memory, or refused in one "[ERROR] " line; none prints "[BUG] "."""
import numpy as np
import pytest

from tests.emulator.conftest import emulator, relative_error

TOLERANCE = 1e-2
X_SHAPE = [1, 4, 4, 8]
X = np.random.RandomState(3).uniform(-1, 1, X_SHAPE).astype(np.float16).astype(np.float32)

# reader kind: {role: operand shape}; each reader's other operands are constants of their own
READERS = {
    "Conv2D": {"filter": [1, 1, 8, 8], "bias": [8]},
    "DepthwiseConv2dNative": {"filter": [3, 3, 8, 1], "bias": [8]},
    "MatMul": {"weight": [8, 8], "bias": [8]},
    "FusedBatchNormV3": {"scale": [8], "offset": [8], "mean": [8], "variance": [8]},
    "Mul": {"operand": [8]},
    "AddV2": {"operand": [8]},
}
# the same reader reading two parts of one root, one in each role
TWO_ROLES = [("Conv2D", "filter", "bias"), ("DepthwiseConv2dNative", "filter", "bias"), ("MatMul", "weight", "bias"),
             ("FusedBatchNormV3", "scale", "offset"), ("FusedBatchNormV3", "mean", "variance")]
WHOLE_VIEWS = ["Identity", "Reshape", "ExpandDims"]
PART_VIEWS = ["Slice", "StridedSlice", "Split"]
AHEAD = 8  # the values of a root ahead of the part a part view reads


def values(count, seed):
    # positive, so that any of them is a batch norm's variance
    return np.random.RandomState(seed).uniform(0.5, 1.5, count).astype(np.float16).astype(np.float32)


def whole_view(tf, view, root, shape):
    """`root` (flat, as many values as `shape` holds) seen as `shape` through `view`."""
    if view == "Identity":
        return tf.identity(tf.reshape(root, shape))
    if view == "Reshape":
        return tf.reshape(tf.reshape(root, [-1, 2]), shape)
    return tf.squeeze(tf.expand_dims(tf.reshape(root, shape), 0), [0])


def part_view(tf, view, root, at, shape):
    """The values of `root` from `at` on, as many as `shape` holds, seen as `shape`."""
    count = int(np.prod(shape))
    if view == "Slice":
        return tf.reshape(tf.slice(root, [at], [count]), shape)
    return tf.reshape(root[at:at + count], shape)


def split_parts(tf, root, shapes):
    """A Split of `root` into two equal parts, each operand read from the start of one: the
    first part as it is where it holds as many values, else a StridedSlice of it."""
    half = int(root.shape[0]) // 2
    parts = tf.split(root, 2)
    views = []
    for part, shape in zip(parts[2 - len(shapes):], shapes):
        count = int(np.prod(shape))
        views.append(tf.reshape(part if count == half else part[:count], shape))
    return views


def operands(tf, reader, given):
    """The reader's operands: those `given` (role: tensor), the others constants of their own."""
    out = {}
    for k, (role, shape) in enumerate(READERS[reader].items()):
        out[role] = given[role] if role in given else tf.constant(values(int(np.prod(shape)), 40 + k).reshape(shape))
    return out


def read(tf, reader, x, o):
    if reader == "Conv2D":
        return tf.nn.bias_add(tf.nn.conv2d(x, o["filter"], 1, "VALID"), o["bias"])
    if reader == "DepthwiseConv2dNative":
        return tf.nn.bias_add(tf.nn.depthwise_conv2d(x, o["filter"], [1, 1, 1, 1], "VALID"), o["bias"])
    if reader == "MatMul":
        return tf.nn.bias_add(tf.matmul(tf.reshape(x, [16, 8]), o["weight"]), o["bias"])
    if reader == "FusedBatchNormV3":
        return tf.compat.v1.nn.fused_batch_norm(x, o["scale"], o["offset"], o["mean"], o["variance"],
                                                is_training=False)[0]
    if reader == "Mul":
        return x * o["operand"]
    return x + o["operand"]


def one_role_cases():
    for reader, roles in READERS.items():
        for role in roles:
            for view in WHOLE_VIEWS + PART_VIEWS:
                yield reader, (role,), view


def two_role_cases():
    for reader, first, second in TWO_ROLES:
        for view in PART_VIEWS:
            yield reader, (first, second), view


def build_case(reader, roles, view):
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        shapes = [READERS[reader][r] for r in roles]
        counts = [int(np.prod(s)) for s in shapes]
        given = {}
        if view in WHOLE_VIEWS:
            root = tf.constant(values(counts[0], 7))
            given[roles[0]] = whole_view(tf, view, root, shapes[0])
        elif view == "Split":
            root = tf.constant(values(2 * max(counts), 7))
            given.update(zip(roles, split_parts(tf, root, shapes)))
        else:
            root = tf.constant(values(AHEAD + sum(counts) + AHEAD, 7))
            at = AHEAD
            for role, shape, count in zip(roles, shapes, counts):
                given[role] = part_view(tf, view, root, at, shape)
                at += count
        tf.identity(read(tf, reader, x, operands(tf, reader, given)), name="out")
    return build


def compile_or_refusal(tmp_path, capsys, path, target):
    """The image (the C form on d100), or None where the compile refused in one line."""
    from npu_compiler.cli import main
    out = tmp_path / target / ("model.c" if target == "d100" else "model.bin")
    out.parent.mkdir()
    argv = ["--model", str(path), "--target", target, "-o", str(out), "--input", "x=" + ",".join(map(str, X_SHAPE)),
            "--output", "out"]
    status = main(argv + (["--format", "c_code"] if target == "d100" else []))
    err = capsys.readouterr().err
    assert "[BUG]" not in err, err
    if status != 0:
        lines = [l for l in err.splitlines() if l.startswith("[ERROR] ")]
        assert lines, err
        return None
    return out


@pytest.fixture(autouse=True)
def strict_memory(monkeypatch):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")


@pytest.mark.parametrize("case", list(one_role_cases()) + list(two_role_cases()),
                         ids=lambda c: f"{c[0]} {'+'.join(c[1])} {c[2]}")
def test_a_constant_read_in_each_role_through_each_view_kind(tf_graph, tmp_path, capsys, monkeypatch, case):
    monkeypatch.chdir(tmp_path)
    path, run = tf_graph(build_case(*case))
    (want,) = run({"x": X}, ["out"])
    for target in ("v120", "d180", "d100"):
        image = compile_or_refusal(tmp_path, capsys, path, target)
        if image is None:
            continue
        if target == "d100":
            import emulator.d100 as emulator_d100
            got = emulator_d100.run(image, {"x": X})["out"]
        else:
            got = emulator.run(str(image), {0: X})[0]
        assert relative_error(np.asarray(got, np.float32).reshape(want.shape), want) < TOLERANCE, target
