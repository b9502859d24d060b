"""Every TensorFlow reader kind reading a constant in each operand role it reads, the
operand a view of a root constant of each view kind, and the same reader reading two parts of
one root in two roles, on v120, d180 and d100. Each compile is equal to TensorFlow on the
emulator with strict memory, or refused in one "[ERROR] " line; none prints "[BUG] ".

The cases come from the tables, not from lists here: the view kinds are the kinds whose row
of a factory table, v120/d180's or d100's, has a view form (OpsFactory.VIEW_FORMS of each) and
whose TensorFlow operation passes a tensor of its input's type on (TensorFlow's op registry: an
Assert or a write into a tensor array passes none); the reader kinds are the v120/d180 table's
other kinds whose TensorFlow operation takes a tensor of its element type beyond its data input,
and their roles are those inputs' names, with the bias of the kind's fused form where the table
has one (Conv2DBiasAdd for Conv2D). Every case is compiled for every target, each equal or
refused. A kind the tables gain is drawn here or fails `test_every_kind_of_the_tables_has_a_builder`."""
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


def d100_factory():
    from npu_compiler.d100.ops import OpsFactory
    return OpsFactory


def factory_rows():
    return factory().OPS_MAP


def table_views(table):
    """{kind: view form} of the framework's kinds a factory table gives a view form."""
    return {k: form for k, form in table.VIEW_FORMS.items() if table.OPS_MAP[k]["is_tf_op"]}


def passes_data(kind):
    """Whether TensorFlow's `kind` passes a tensor of its input's type on: its first output is
    of the type attribute of its first typed input."""
    from tensorflow.python.framework import op_def_registry
    op = op_def_registry.get(kind)
    typed = [a.type_attr for a in op.input_arg if a.type_attr]
    return bool(op.output_arg and typed) and op.output_arg[0].type_attr == typed[0]


def view_kinds():
    """{kind: view form} of the kinds either table gives a view form that pass data on (the
    v120/d180 table's form where both have one)."""
    views = dict(table_views(d100_factory()), **table_views(factory()))
    return {k: form for k, form in views.items() if passes_data(k)}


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


def loop_carried(tf, t):
    """`t` carried through a TensorFlow while loop of one step, as the loop's variable: it
    passes the loop's Enter, Merge, Switch, Identity and NextIteration, and leaves by its Exit."""
    from tensorflow.python.ops import control_flow_util
    v2 = control_flow_util.ENABLE_CONTROL_FLOW_V2
    control_flow_util.ENABLE_CONTROL_FLOW_V2 = False  # the frozen graph's own loop nodes
    try:
        return tf.while_loop(lambda i, v: i < 1, lambda i, v: (i + 1, v), [tf.constant(0), t])[1]
    finally:
        control_flow_util.ENABLE_CONTROL_FLOW_V2 = v2


def through(view):
    """A view of a whole piece of the root: `view(tf, piece)` in the operand's shape."""
    return False, lambda tf, r, at, s: view(tf, tf.reshape(piece(tf, r, at, int(np.prod(s))), s))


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
    "Unpack": (True, None),  # two rows (split_parts)
    "StopGradient": through(lambda tf, t: tf.stop_gradient(t)),
    "Print": through(lambda tf, t: tf.raw_ops.Print(input=t, data=[])),
    "Exit": through(loop_carried),
}
# Kinds whose view another kind's builder makes: a loop's variable passes them all on its way
# to the Exit (`test_every_kind_of_the_tables_has_a_builder` finds each in that graph).
PASSED_ON_THE_WAY = {"Enter": "Exit", "Switch": "Exit", "NextIteration": "Exit"}


def split_parts(tf, root, shapes, unpack=False):
    """A Split of `root` into two equal parts (an Unpack of it as two rows), each operand read
    from the start of one: the part as it is where it holds as many values, else a
    StridedSlice of it."""
    half = int(root.shape[0]) // 2
    parts = tf.unstack(tf.reshape(root, [2, half])) if unpack else tf.split(root, 2)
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


def drawn_views():
    """The view kinds a case is built for: each kind of the tables once, but those another
    kind's builder passes on the way."""
    return [v for v in view_kinds() if v not in PASSED_ON_THE_WAY]


def one_role_cases():
    for reader, roles in reader_roles().items():
        for role in roles:
            for view in drawn_views():
                yield reader, (role,), view


def two_role_cases():
    """Each reader of two roles or more, in its roles taken two by two in order."""
    for reader, roles in reader_roles().items():
        for first, second in zip(roles[::2], roles[1::2]):
            for view in drawn_views():
                yield reader, (first, second), view


def build_case(reader, roles, view):
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X_SHAPE, name="x")
        shapes = [READERS[reader][0][r] for r in roles]
        counts = [int(np.prod(s)) for s in shapes]
        cuts, make = VIEWS[view]
        given = {}
        if view in ("Split", "Unpack"):
            root = tf.constant(values(2 * max(counts), 7))
            given.update(zip(roles, split_parts(tf, root, shapes, unpack=view == "Unpack")))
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


def test_every_kind_of_the_tables_has_a_builder(tf_graph):
    readers = reader_roles()
    assert set(VIEWS) | set(PASSED_ON_THE_WAY) == set(view_kinds())
    assert set(READERS) == set(readers)
    for kind, roles in readers.items():
        assert set(READERS[kind][0]) == set(roles), kind
    # the tables' own words: a view form for the aliases and the cutting kinds, roles of the registry
    assert view_kinds()["Reshape"] == "whole" and view_kinds()["Slice"] == "part"
    d100_views = table_views(d100_factory())
    assert d100_views["Enter"] == "skip" and d100_views["Unpack"] == "part" and "Transpose" not in d100_views
    assert not passes_data("Assert") and not passes_data("TensorArrayWriteV3")
    # a kind another builder passes on the way lies on the way in that builder's graph
    for kind, builder in PASSED_ON_THE_WAY.items():
        kinds = set()

        def build(tf):
            tf.identity(VIEWS[builder][1](tf, tf.constant(values(8, 7)), 0, [8]), name="out")
            kinds.update(op.type for op in tf.get_default_graph().get_operations())
        tf_graph(build)
        assert {kind, builder} <= kinds, kind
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
