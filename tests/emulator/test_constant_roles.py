"""Every TensorFlow reader kind reading a constant in each operand role it reads, the
operand a view of a root constant of each view kind, and the same reader reading two parts of
one root in two roles, on v120, d180 and d100. Each compile is equal to TensorFlow on the
emulator with strict memory, or refused in one "[ERROR] " line; none prints "[BUG] ".

The cases come from the tables, not from lists here: the view kinds are the kinds whose row
of the compiler's factory table has a view form (OpsFactory.VIEW_FORMS); the reader
kinds are the table's other kinds whose TensorFlow operation takes a tensor of its element type
beyond its data input (TensorFlow's op registry), and their roles are those inputs' names, with
the bias of the kind's fused form where the table has one (Conv2DBiasAdd for Conv2D). A kind the
table gains is drawn here or fails `test_every_kind_of_the_tables_has_a_builder`."""
import numpy as np
import pytest

from tests.emulator.conftest import emulator, relative_error

TOLERANCE = 1e-2
X_SHAPE = [1, 4, 4, 8]
X = np.random.RandomState(3).uniform(-1, 1, X_SHAPE).astype(np.float16).astype(np.float32)
AHEAD = 8  # the values of a root ahead of (and behind) the range a cutting view reads
FUSED_BIAS = "bias"  # the role of the bias a fused form (the table's <kind>BiasAdd row) adds


def factory():
    from npu_compiler.v150.graphdef_layers import OpsFactory
    return OpsFactory


def factory_rows():
    return factory().OPS_MAP


def view_kinds():
    """{kind: view form} of the framework's kinds the table gives a view form."""
    rows = factory_rows()
    return {k: form for k, form in factory().VIEW_FORMS.items() if rows[k]["is_tf_op"]}


def registry_roles(kind):
    """The names of the inputs of TensorFlow's `kind` of a float type beyond its data input (the
    first of them); a list input (ConcatV2's values) is a role of its own, read as one of its
    entries."""
    from tensorflow.python.framework import op_def_registry
    op = op_def_registry.get(kind)
    floats = {a.name for a in op.attr if a.type == "type" and a.name in ("T", "U")} if op else set()
    tensors = [a for a in (op.input_arg if op else []) if a.type_attr in floats]
    return [a.name for a in tensors if a.number_attr] or [a.name for a in tensors[1:]]


def fused_roles(kind, rows):
    """The bias role of a kind whose fused form (a <kind>BiasAdd the compiler makes) the table has."""
    return [FUSED_BIAS for k, e in rows.items()
            if not e["is_tf_op"] and k.endswith("BiasAdd") and k != "BiasAdd" and kind.startswith(k[:-7])]


def reader_roles():
    """{reader kind: [role, ...]} from the table and TensorFlow's registry."""
    rows, views = factory_rows(), view_kinds()
    out = {}
    for kind, entry in rows.items():
        if not entry["is_tf_op"] or kind in views:
            continue
        roles = registry_roles(kind) + fused_roles(kind, rows)
        if roles:
            out[kind] = roles
    return out


def values(count, seed):
    # positive, so that any of them is a batch norm's variance or a power's exponent
    return np.random.RandomState(seed).uniform(0.5, 1.5, count).astype(np.float16).astype(np.float32)


# ---- the builders: how each kind of the tables is written -------------------------------------

def conv(tf, x, o, depthwise=False):
    y = (tf.nn.depthwise_conv2d(x, o["filter"], [1, 1, 1, 1], "VALID") if depthwise
         else tf.nn.conv2d(x, o["filter"], 1, "VALID"))
    return tf.nn.bias_add(y, o["bias"])


def batch_norm(kind):
    def read(tf, x, o):
        op = getattr(tf.raw_ops, kind)
        return op(x=x, scale=o["scale"], offset=o["offset"], mean=o["mean"], variance=o["variance"],
                  is_training=False)[0]
    return read


def binary(kind, positive=False):
    def read(tf, x, o):
        return getattr(tf.raw_ops, kind)(x=tf.abs(x) + 0.5 if positive else x, y=o["y"])
    return read


# reader kind: ({role: operand shape}, read(tf, x, operands))
ONE_PER_CHANNEL = {"y": [8]}
BN_SHAPES = {"scale": [8], "offset": [8], "mean": [8], "variance": [8]}
READERS = {
    "Conv2D": ({"filter": [1, 1, 8, 8], "bias": [8]}, conv),
    "DepthwiseConv2dNative": ({"filter": [3, 3, 8, 1], "bias": [8]}, lambda tf, x, o: conv(tf, x, o, True)),
    "MatMul": ({"b": [8, 8], "bias": [8]},
               lambda tf, x, o: tf.nn.bias_add(tf.matmul(tf.reshape(x, [16, 8]), o["b"]), o["bias"])),
    "BatchMatMulV2": ({"y": [8, 8]}, lambda tf, x, o: tf.raw_ops.BatchMatMulV2(x=tf.reshape(x, [4, 4, 8]), y=o["y"])),
    "BiasAdd": ({"bias": [8]}, lambda tf, x, o: tf.nn.bias_add(x, o["bias"])),
    "FusedBatchNorm": (BN_SHAPES, batch_norm("FusedBatchNorm")),
    "FusedBatchNormV2": (BN_SHAPES, batch_norm("FusedBatchNormV2")),
    "FusedBatchNormV3": (BN_SHAPES, batch_norm("FusedBatchNormV3")),
    "Concat": ({"values": X_SHAPE}, lambda tf, x, o: tf.raw_ops.Concat(concat_dim=3, values=[x, o["values"]])),
    "ConcatV2": ({"values": X_SHAPE}, lambda tf, x, o: tf.concat([x, o["values"]], 3)),
    "Pack": ({"values": X_SHAPE}, lambda tf, x, o: tf.stack([x, o["values"]], 0)),
    "Pow": ({"y": []}, binary("Pow", positive=True)),  # (the engines raise to a scalar exponent)
    "SquaredDifference": ({"y": X_SHAPE}, binary("SquaredDifference")),  # (of two tensors of one shape)
}
for _kind in ("Add", "AddV2", "Sub", "Mul", "Div", "RealDiv"):
    READERS[_kind] = (ONE_PER_CHANNEL, binary(_kind))


def piece(tf, root, at, count):
    """The values of `root` from `at` on, `count` of them: the root itself where it holds just
    those, else a StridedSlice of it (for a kind that cannot cut by itself)."""
    return root if at == 0 and int(root.shape[0]) == count else root[at:at + count]


# view kind: (whether it cuts a range of its root itself, view(tf, root, at, shape))
VIEWS = {
    "Identity": (False, lambda tf, r, at, s: tf.identity(tf.reshape(piece(tf, r, at, int(np.prod(s))), s))),
    "Reshape": (False, lambda tf, r, at, s: tf.reshape(tf.reshape(piece(tf, r, at, int(np.prod(s))), [1, -1]), s)),
    "Squeeze": (False, lambda tf, r, at, s: tf.squeeze(tf.reshape(piece(tf, r, at, int(np.prod(s))), [1] + s), [0])),
    "ExpandDims": (False, lambda tf, r, at, s: tf.reshape(tf.expand_dims(piece(tf, r, at, int(np.prod(s))), 0), s)),
    # a permutation that moves no data: the leading axis of one swapped with the values
    "Transpose": (False, lambda tf, r, at, s: tf.reshape(
        tf.transpose(tf.reshape(piece(tf, r, at, int(np.prod(s))), [1, -1]), [1, 0]), s)),
    "Slice": (True, lambda tf, r, at, s: tf.reshape(tf.slice(r, [at], [int(np.prod(s))]), s)),
    "StridedSlice": (True, lambda tf, r, at, s: tf.reshape(r[at:at + int(np.prod(s))], s)),
    "Split": (True, None),  # two equal parts (split_parts)
}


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
    for k, (role, shape) in enumerate(READERS[reader][0].items()):
        out[role] = given[role] if role in given else tf.constant(values(int(np.prod(shape)), 40 + k).reshape(shape))
    return out


def one_role_cases():
    for reader, roles in reader_roles().items():
        for role in roles:
            for view in view_kinds():
                yield reader, (role,), view


def two_role_cases():
    """Each reader of two roles or more, in its roles taken two by two in order."""
    for reader, roles in reader_roles().items():
        for first, second in zip(roles[::2], roles[1::2]):
            for view in view_kinds():
                yield reader, (first, second), view


def build_case(reader, roles, view):
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        shapes = [READERS[reader][0][r] for r in roles]
        counts = [int(np.prod(s)) for s in shapes]
        cuts, make = VIEWS[view]
        given = {}
        if view == "Split":
            root = tf.constant(values(2 * max(counts), 7))
            given.update(zip(roles, split_parts(tf, root, shapes)))
        else:
            margin = AHEAD if cuts else 0
            root = tf.constant(values(margin + sum(counts) + margin, 7))
            at = margin
            for role, shape, count in zip(roles, shapes, counts):
                given[role] = make(tf, root, at, shape)
                at += count
        tf.identity(READERS[reader][1](tf, x, operands(tf, reader, given)), name="out")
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
        # one line, or the type check's report of a kind the target does not compile
        assert len(lines) == 1 or lines[-1] == "[ERROR] Some op types are not supported!", err
        return None
    return out


@pytest.fixture(autouse=True)
def strict_memory(monkeypatch):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")


def test_every_kind_of_the_tables_has_a_builder():
    readers = reader_roles()
    assert set(VIEWS) == set(view_kinds())
    assert set(READERS) == set(readers)
    for kind, roles in readers.items():
        assert set(READERS[kind][0]) == set(roles), kind
    # the tables' own words: a view form for the aliases and the cutting kinds, roles of the registry
    assert view_kinds()["Reshape"] == "whole" and view_kinds()["Slice"] == "part"
    assert readers["FusedBatchNormV3"] == ["scale", "offset", "mean", "variance"]
    assert readers["Conv2D"] == ["filter", "bias"]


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


@pytest.mark.parametrize("reader", ["Mul", "Pow"])
@pytest.mark.parametrize("port", [0, 1])
def test_a_scalar_reshaped_from_a_split_part_is_read_on_the_hardware_targets(tf_graph, tmp_path, capsys,
                                                                          monkeypatch, reader, port):
    """A part of a Split of a constant, reshaped to a scalar (the target `[]`, a shape
    constant of no element), read by an element-wise reader: compiled on v120 and d180 (no
    refusal) and equal to TensorFlow."""
    monkeypatch.chdir(tmp_path)

    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        scalar = tf.reshape(tf.split(tf.constant(values(2, 7)), 2)[port], [])
        tf.identity(binary(reader, positive=True)(tf, x, {"y": scalar}), name="out")

    path, run = tf_graph(build)
    (want,) = run({"x": X}, ["out"])
    for target in ("v120", "d180"):
        image = compile_or_refusal(tmp_path, capsys, path, target)
        assert image is not None, target
        got = emulator.run(str(image), {0: X})[0]
        assert relative_error(np.asarray(got, np.float32).reshape(want.shape), want) < TOLERANCE, target
