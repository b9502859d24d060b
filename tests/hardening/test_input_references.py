"""Input references of every form a graph may hold, held to what TensorFlow's own import
makes of the same graph: where it reads a form, the compile reads the tensor it names (the
image is that of the graph spelling the reference as TensorFlow names that tensor); where
it refuses one, or ends on it, the compile refuses it in one line. Both graph builders,
handed the graph directly (no load before them to respell a reference), read each form as
TensorFlow's import does, or refuse it as naming no node."""
import json
import os
import re
import subprocess
import sys

import pytest

# x and b/c of shape [1, 4]; s the Split of x in two; y the Relu of the reference (a data
# reference), or of s:1 with the reference a control input of the axis s reads.
FORMS = ["x", "x:0", "x:00", "s:1", "s:01", "s:0000000000000000000000000000000001", "s:4294967297", "s:4294967296",
         "b/c", "b/c:0", "^x",
         "s:2", "s:10000000001", "s:2147483647", "x:-1", "x:+1", "x: 1", "x:1 ", " x", "x:", "x::0", ":1", "x:1:2",
         "s:0x1", "s:1_0", "s:\uff11", "s:18446744073709551617", "^x:0", "^", "^^x", "",
         "s:2147483648", "s:4294967295"]

# What TensorFlow's import makes of each graph file in argv, each in a process forked from
# this one: the tensor y reads (or "^" and the control input), or "refuses", or "ends".
TENSORFLOW_READS = r"""
import json, os, sys
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
import tensorflow as tf
from tensorflow.core.framework import graph_pb2
for path in sys.argv[1:]:
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
        try:
            with tf.Graph().as_default() as graph:
                tf.graph_util.import_graph_def(graph_pb2.GraphDef.FromString(open(path, "rb").read()), name="")
                axis = graph.get_operation_by_name("axis")
                read = ("^" + axis.control_inputs[0].name if axis.control_inputs
                        else graph.get_operation_by_name("y").inputs[0].name)
        except ValueError:
            read = "refuses"
        os.write(w, read.encode())
        os._exit(0)
    os.close(w)
    _, status = os.waitpid(pid, 0)
    out = os.read(r, 4096).decode()
    print(json.dumps(out if status == 0 else "ends"))
"""


def graph_reading(form):
    from tensorflow.core.framework import graph_pb2, types_pb2
    g = graph_pb2.GraphDef()

    def node(name, op, inputs=()):
        n = g.node.add()
        n.name, n.op = name, op
        n.input.extend(inputs)
        return n
    for name in ("x", "b/c"):
        p = node(name, "Placeholder")
        p.attr["dtype"].type = types_pb2.DT_FLOAT
        for d in (1, 4):
            p.attr["shape"].shape.dim.add().size = d
    control = form.startswith("^")
    axis = node("axis", "Const", [form] if control else [])
    axis.attr["dtype"].type = types_pb2.DT_INT32
    axis.attr["value"].tensor.dtype = types_pb2.DT_INT32
    axis.attr["value"].tensor.int_val.append(1)
    s = node("s", "Split", ["axis", "x"])
    s.attr["T"].type = types_pb2.DT_FLOAT
    s.attr["num_split"].i = 2
    node("y", "Relu", ["s:1"] if control else [form]).attr["T"].type = types_pb2.DT_FLOAT
    return g.SerializeToString()


@pytest.fixture(scope="module")
def tensorflow_reads(tmp_path_factory):
    """{form: what TensorFlow's import makes of the graph reading it}."""
    folder = tmp_path_factory.mktemp("forms")
    paths = []
    for k, form in enumerate(FORMS):
        paths.append(str(folder / ("%d.pb" % k)))
        with open(paths[-1], "wb") as f:
            f.write(graph_reading(form))
    done = subprocess.run([sys.executable, "-c", TENSORFLOW_READS] + paths, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    reads = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(reads) == len(FORMS)
    return dict(zip(FORMS, reads))


@pytest.fixture
def compile_reading(npuc, tmp_path, monkeypatch):
    """Compiles the graph reading `form` for `target`: (status, error lines, image bytes).
    The images are stamped with one fixed time, so that two compiles a second apart compare."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    def run(form, target):
        (tmp_path / "g.pb").write_bytes(graph_reading(form))
        if os.path.exists(tmp_path / "o.bin"):
            os.remove(tmp_path / "o.bin")
        status, lines = npuc("--model", "g.pb", "--output", "y", "--target", target, "-o", "o.bin")
        errors = [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]
        image = (tmp_path / "o.bin").read_bytes() if status == 0 else None
        return status, errors, image
    return run


@pytest.mark.parametrize("target", ["v120", "d100"])
def test_an_input_reference_is_read_as_tensorflows_import_reads_it(tensorflow_reads, compile_reading, target):
    verdicts, spelled = set(), {}
    for form in FORMS:
        read = tensorflow_reads[form]
        status, errors, image = compile_reading(form, target)
        if read in ("refuses", "ends"):
            verdicts.add("refused")
            assert status == 1 and len(errors) == 1 and errors[0].startswith("[ERROR] node "), (form, errors)
            continue
        verdicts.add("read")
        # the graph reading the tensor by TensorFlow's name of it ("s:1", "x:0", "^x")
        if read not in spelled:
            spelled[read] = compile_reading(read, target)
        want_status, want_errors, want = spelled[read]
        assert (status, errors) == (0, []) and want_status == 0, (form, errors, want_errors)
        assert image == want, form
    assert verdicts == {"read", "refused"}


# Forms TensorFlow refuses for a port beyond the node's outputs: the load checks ports, a
# builder handed the graph directly links what the reference names.
PORT_BEYOND = {"s:2", "s:10000000001", "s:2147483647"}


def linked_read(ops, control):
    """What the built graph's y reads (or "^" and the control input of axis), spelled as
    TensorFlow names that tensor: a port operator "s:1" is the tensor s:1, any other
    operator n the tensor n:0."""
    by_name = {op.name: op for op in ops}
    if control:
        return "^" + by_name["axis"].input_ops[0].name
    read = by_name["y"].input_ops[0].name
    return read if ":" in read else read + ":0"


def build_d100(gd):
    import npu_compiler.d100.graph_builder as builder
    return builder.VXOpsGraph(list(gd.node), ["y", "axis"]).ops


def build_v120(gd):
    import npu_compiler.v120.graphdef_builder as builder
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    return builder.VXOpsGraph(list(gd.node), ["y", "axis"], ReferenceTracker()).ops


@pytest.mark.parametrize("build", [build_d100, build_v120])
def test_a_builder_handed_the_graph_directly_reads_each_reference_as_tensorflow(tensorflow_reads, build):
    from tensorflow.core.framework import graph_pb2
    verdicts = set()
    for form in FORMS:
        if form in PORT_BEYOND:
            continue
        read = tensorflow_reads[form]
        gd = graph_pb2.GraphDef.FromString(graph_reading(form))
        if read in ("refuses", "ends"):
            verdicts.add("refused")
            with pytest.raises(Exception, match=r"^\[ERROR\] input \"?%s\"? of (y|axis) names no node of the graph$"
                               % re.escape(form)):
                build(gd)
            continue
        verdicts.add("read")
        assert linked_read(build(gd), form.startswith("^")) == read, form
    assert verdicts == {"read", "refused"}
