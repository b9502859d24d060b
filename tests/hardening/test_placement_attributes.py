"""A node's device and its colocation attribute "_class", which no compile step reads but
TensorFlow's import checks: held, form by form, to what that import makes of the same graph.
Where it takes the graph the compile gives the image of the graph without them; where it
refuses it, the compile refuses it in one line naming the node."""
import json
import subprocess
import sys

import pytest

DEVICES = ["", "/device:CPU:0", "/cpu:0", "CPU:0", "cpu", "/CPU:0", "tpu:1", "/custom:0", "/epu:0", "/device:FOO:0",
           "/job:a/replica:0/task:0/device:CPU:0", "/job:", "/job:a b", "job:a", "/job:a/", "//", "/task:1/task:2",
           "/cpu:*", "/device:CPU:*", "/cpu:-1", "/cpu:01", "/cpu: 1", "/device:CPU:+1", "/cpu:1_0",
           "/cpu:99999999999999999999", "/device::0", "/:0",
           "junk text", "@@", "/foo:bar", "foo:0", "a/b", "/xla_cpu:0", "/job:a:b", "/device:CPU:1:2",
           "/job:a/task:x", "/replica:x", "/device:CPU:x", "/cpu:1.5", "/gpu:", "/device:CPU:", "/cpu:1__0",
           "/cpu:_1", "/cpu:0/gpu:0", "/device:CPU:0/device:GPU:0", "/cpu:0/cpu:0"]

# "_class" values, as AttrValue keyword arguments (a list given as {"list": {...}}).
CLASSES = {
    "unset": {}, "empty list": {"list": {}}, "colocated": {"list": {"s": [b"loc:@x"]}},
    "itself": {"list": {"s": [b"loc:@y"]}}, "plain string": {"list": {"s": [b"foo"]}},
    "strings and an int": {"list": {"s": [b"loc:@x"], "i": [1]}},
    "unknown node": {"list": {"s": [b"loc:@nothere"]}}, "not UTF-8": {"list": {"s": [b"loc:@\xff"]}},
    "int": {"i": 1}, "bool": {"b": True}, "type": {"type": 1}, "one string": {"s": b"loc:@x"}, "float": {"f": 1.0},
    "list of ints": {"list": {"i": [1]}}, "list of types": {"list": {"type": [1]}},
}


def graph(device="", colocation=None):
    from tensorflow.core.framework import attr_value_pb2, graph_pb2, types_pb2
    g = graph_pb2.GraphDef()
    x = g.node.add(name="x", op="Placeholder")
    x.attr["dtype"].type = types_pb2.DT_FLOAT
    for d in (1, 4):
        x.attr["shape"].shape.dim.add().size = d
    y = g.node.add(name="y", op="Relu", input=["x"], device=device)
    y.attr["T"].type = types_pb2.DT_FLOAT
    if colocation is not None:
        fields = dict(colocation)
        if "list" in fields:
            fields["list"] = attr_value_pb2.AttrValue.ListValue(**fields["list"])
        y.attr["_class"].CopyFrom(attr_value_pb2.AttrValue(**fields))
    return g.SerializeToString()


# For each graph file of argv, whether TensorFlow's import takes it.
TENSORFLOW_TAKES = r"""
import json, os, sys
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
import tensorflow as tf
from tensorflow.core.framework import graph_pb2
for path in sys.argv[1:]:
    try:
        with tf.Graph().as_default():
            tf.graph_util.import_graph_def(graph_pb2.GraphDef.FromString(open(path, "rb").read()), name="")
        print(json.dumps(True))
    except Exception:
        print(json.dumps(False))
"""

CASES = [("device", d) for d in DEVICES] + [("_class", c) for c in CLASSES]


def case_graph(kind, form):
    return graph(device=form) if kind == "device" else graph(colocation=CLASSES[form])


@pytest.fixture(scope="module")
def tensorflow_takes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("placements")
    paths = []
    for k, (kind, form) in enumerate(CASES):
        paths.append(str(folder / ("%d.pb" % k)))
        with open(paths[-1], "wb") as f:
            f.write(case_graph(kind, form))
    done = subprocess.run([sys.executable, "-c", TENSORFLOW_TAKES] + paths, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    takes = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(takes) == len(CASES)
    return dict(zip(CASES, takes))


@pytest.mark.parametrize("target", ["v120", "d100"])
def test_a_placement_is_refused_exactly_where_tensorflows_import_refuses_it(tensorflow_takes, npuc, tmp_path,
                                                                             monkeypatch, target):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")

    def compile_graph(data):
        (tmp_path / "g.pb").write_bytes(data)
        (tmp_path / "o.bin").unlink(missing_ok=True)
        status, lines = npuc("--model", "g.pb", "--output", "y", "--target", target, "-o", "o.bin")
        errors = [l for l in lines if l.startswith(("[ERROR]", "[BUG]"))]
        return status, errors, (tmp_path / "o.bin").read_bytes() if status == 0 else None

    plain = compile_graph(graph())
    assert plain[:2] == (0, [])
    verdicts = set()
    for kind, form in CASES:
        status, errors, image = compile_graph(case_graph(kind, form))
        if tensorflow_takes[(kind, form)]:
            verdicts.add("taken")
            assert (status, errors) == (0, []) and image == plain[2], (kind, form, errors)
        else:
            verdicts.add("refused")
            assert status == 1 and len(errors) == 1, (kind, form, errors)
            assert errors[0].startswith("[ERROR] node 'y' (Relu): its "), errors
    assert verdicts == {"taken", "refused"}


def test_the_refusals_say_what_is_wrong(npuc, tmp_path):
    cases = [
        (graph(device="junk text"), "[ERROR] node 'y' (Relu): its device 'junk text' holds the part 'junk text', "
         "which no device name has (TensorFlow's import reads a device as "
         "\"/job:<name>/replica:<n>/task:<n>/device:<type>:<n>\")"),
        # a part holding a line break and a quote: escaped as the device is, the line one line
        (graph(device="/job:a/bad\npart'x"), "[ERROR] node 'y' (Relu): its device '/job:a/bad\\x0apart\\x27x' holds "
         "the part 'bad\\x0apart\\x27x', which no device name has (TensorFlow's import reads a device as "
         "\"/job:<name>/replica:<n>/task:<n>/device:<type>:<n>\")"),
        (graph(device="/job:a/task:1\n2"), "[ERROR] node 'y' (Relu): its device '/job:a/task:1\\x0a2' gives task "
         "'1\\x0a2', not a number (TensorFlow's import reads a device as "
         "\"/job:<name>/replica:<n>/task:<n>/device:<type>:<n>\")"),
        (graph(colocation=CLASSES["int"]), "[ERROR] node 'y' (Relu): its colocation attribute '_class' holds an "
         "integer, where TensorFlow's import takes a list of strings (\"loc:@<node>\")"),
        (graph(colocation=CLASSES["unknown node"]), "[ERROR] node 'y' (Relu): its colocation attribute '_class' "
         "names 'nothere', which is no node of the graph"),
    ]
    for data, line in cases:
        (tmp_path / "g.pb").write_bytes(data)
        status, lines = npuc("--model", "g.pb", "--output", "y", "-o", "o.bin")
        assert (status, [l for l in lines if l.startswith("[")][-1:]) == (1, [line])
