"""The differential check's "attributes" family (tools/differential_attributes.py): every
value TensorFlow's op registry enumerates for a listed type is drawn by building the type
with that value, and a bounded run gives each a verdict against TensorFlow: an equal image
on the emulator or a refusal naming the node and the attribute."""
import os
import re
import subprocess
import sys
import types

import numpy as np
import pytest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, os.path.abspath(TOOLS))
import differential  # noqa: E402
import differential_attributes  # noqa: E402

LAST_LINE = re.compile(r"^(\d+) cases: (\d+) equal, (\d+) refused, (\d+) wrong, (\d+) bug, (\d+) crashed, "
                       r"(\d+) never ended, (\d+) gaps, (\d+) left out$", re.M)


@pytest.fixture(scope="module")
def registry():
    """{target: ["Type.attr=value"]} of every listed type's enumerable values, from TensorFlow's
    op registry and CPU kernels."""
    import differential_tf_cases
    framework = differential_tf_cases.setup()
    tables = differential.kind_tables("tf")
    values = differential_tf_cases.attribute_values(framework, sorted({k for kinds in tables.values() for k in kinds}))
    return framework, tables, values


def test_every_value_of_every_target_is_dealt_to_a_case(registry):
    """The plan deals each target's values round the family's cases, an integer element type
    alone in its model (its compile is refused at the first node computing it); past as many
    cases as models the deal goes round again, and no case is left with no value to draw."""
    _, tables, values = registry
    for target in ("v120", "d100"):
        listed = {"%s.%s" % (k, v) for k in tables[target] for v in values.get(k, ())}
        assert listed and not listed & set(differential_attributes.CPU_UNRUN), target
        # (an explicit padding's entry at 0 rides on the models of its list's other entries,
        # each of which holds it: no model of its own)
        wanted = set(differential_attributes.modelled(sorted(listed)))
        riders = listed - wanted
        assert riders and all(".explicit_paddings[" in v and v.endswith("=0") for v in riders), sorted(riders)
        assert all(any(w.startswith(v.split("[")[0] + "[") and w.endswith(("=1", "=2")) for w in wanted)
                   for v in riders), target
        groups = differential_attributes.groups(sorted(wanted))
        for cases in (1, 7, 300, 3 * len(groups)):
            args = types.SimpleNamespace(registry=values, tables=tables, seed=3)
            dealt = differential.attribute_focus(args, target, list(range(cases)))
            assert all(dealt[j] for j in range(cases)), (target, cases)
            if cases <= len(groups):
                assert sorted(v for focus in dealt.values() for v in focus) == sorted(wanted), (target, cases)
            else:
                assert {v for focus in dealt.values() for v in focus} == wanted, (target, cases)
        assert all(len(g) == 1 for g in groups if any(differential_attributes.integer_value(v) for v in g))
        small = (differential_attributes.BOOL, differential_attributes.PADDED)
        assert max(len(g) for g in groups if differential_attributes.model_class(g[0]) not in small) == \
            differential_attributes.GROUP
        for kind in small:  # (each model of one class of values)
            assert max(len(g) for g in groups if differential_attributes.model_class(g[0]) == kind) == \
                differential_attributes.SMALL_GROUP, kind
            assert all(len({differential_attributes.model_class(v) for v in g}) == 1 for g in groups)


# the types whose integer values a model holds as constants (a shape) or a loop's counter
CONSTANT_INTEGERS = ("Const", "Identity", "StopGradient", "Fill", "Enter", "Exit", "Merge", "Switch")


def test_each_value_is_drawn_by_building_its_type_with_it(registry):
    """The model of one value holds that value at a node of its type (integer types with data
    of that type), for every value of every target's table, in both draws' forms."""
    import differential_tf_cases
    framework, tables, values = registry
    wanted = sorted({"%s.%s" % (k, v) for kinds in tables.values() for k in kinds for v in values.get(k, ())})
    for value in wanted:
        allowed = next(t for t in tables.values() if value.split(".")[0] in t)
        for plain in (False, True):
            graph_def, c, inputs, outputs = differential_tf_cases._graph_code(framework, "attributes", 7, focus=[value],
                                                                         allowed=allowed, plain=plain)
            held = differential_tf_cases.node_attributes(framework, graph_def)
            assert value in held, (value, plain, held)
            kind, attr = value.split("=")[0].split(".")
            # integer data, fed as such (but a constant's integers, a loop's counter, an
            # integer result of float data and the plain draws of values known while compiling)
            if not plain and differential_attributes.integer_value(value) and kind not in CONSTANT_INTEGERS and \
                    attr not in ("DstT", "out_idx"):
                assert set(c.dtypes) - {"float32"}, value


def _run_family(tmp_path, target, seed, cases, jobs):
    """The output of a run of the family on `target` (TensorFlow), which ended well."""
    done = subprocess.run([sys.executable, os.path.join(TOOLS, "differential.py"), "--path", "tf", "--target", target,
                           "--families", "attributes", "--seed", seed, "--cases", cases, "-j", jobs,
                           "--out", str(tmp_path / "out")], capture_output=True, text=True, timeout=600,
                          cwd=str(tmp_path), env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def test_a_bounded_run_gives_every_v120_value_a_verdict(tmp_path):
    """Eight cases of the family on v120: each value of each listed type is compared (equal
    on the emulator, or refused naming node and attribute), and no compile is a fault."""
    text = _run_family(tmp_path, "v120", "1", "8", "2")
    assert "v120 attribute values never compared: none" in text, text[-4000:]
    compared = re.search(r"^v120 attribute values compared: (\d+) of (\d+)$", text, re.M)
    refused = re.search(r"^v120 attribute values refused: (\d+)$", text, re.M)
    # "compared" is an equal compile; integer data is refused by design (only refused, each
    # value named with its refusal), the float values compile equal
    assert refused and compared and int(compared.group(2)) > 100, text[-4000:]
    assert 0 < int(refused.group(1)) < int(compared.group(2)), text[-4000:]
    past = re.search(r"^v120 attribute values only past their bound's reach: (.*)$", text, re.M).group(1)
    past = 0 if past == "none" else len(past.split(", "))
    unrun = re.search(r"^v120 attribute values TensorFlow refuses: (.*)$", text, re.M).group(1)
    unrun = 0 if unrun == "none" else len(unrun.split("; "))
    assert int(compared.group(1)) + int(refused.group(1)) + past + unrun == int(compared.group(2)), text[-4000:]
    assert re.search(r"^v120 attribute values only refused: \S+=int32 \(\[ERROR\] ", text, re.M), text[-4000:]
    # bool data (a bool input through each kind that moves it, a bool constant beside it)
    # compiles on v120, each output compared exactly
    only = re.search(r"^v120 attribute values only refused: (.*)$", text, re.M).group(1)
    assert "=bool (" not in only, only
    # an explicit padding's entries refused with the padding EXPLICIT at their node; one past a
    # MaxPool's window is one TensorFlow's kernels refuse, named with their reason
    assert re.search(r"(^|; )Conv2D\.explicit_paddings\[W:after\]=2 \(\[ERROR\] [^;]*EXPLICIT", only), only
    assert re.search(r"^v120 attribute values TensorFlow refuses: .*MaxPool\.explicit_paddings\[H:before\]=2 "
                     r"\(node \S+: Top padding 2 needs to be smaller than the window size 2\)", text, re.M), text[-4000:]
    figures = [int(g) for g in LAST_LINE.search(text).groups()]
    # (a case unchecked where its bounds pass its tolerance is named, and counted apart)
    figures[7] -= int(re.search(r"^gaps past their bound's reach alone: (\d+) cases$", text, re.M).group(1))
    assert figures[3:] == [0] * 6, text[-4000:]
    import json
    compiles = [c for line in open(tmp_path / "out" / "results.jsonl") for c in json.loads(line)["results"]]
    assert sum(c["class"] == "equal" for c in compiles) >= 10, text[-4000:]


def test_a_bounded_run_gives_every_d100_value_a_verdict(tmp_path):
    """The family on d100, which holds no constant of a narrow integer type and computes no
    integer or bfloat16 data: a value its first drawing reaches only through a node refused
    before it (a loop counter's constant, a sum of bfloat16 constants, a cast) is drawn again
    in a form the kind itself is refused in, or compiles in (a rank read as a shape). A narrow
    type's data reaches an Exit only through the loop's Enter: the Enter's refusal names the
    Exit with its type. A gather of batch_dims 1 and an AddN of one input are refused naming
    the attribute and its value; bool data (a comparison's, a loop's, a tensor array's) is
    compared but a conversion of run-time data to it."""
    text = _run_family(tmp_path, "d100", "148701", "120", "3")
    never = re.search(r"^d100 attribute values never compared: (.*)$", text, re.M).group(1)
    assert never == "none", never
    only = re.search(r"^d100 attribute values only refused: (.*)$", text, re.M).group(1)
    for value, node in [("Prod.T=bfloat16", "node 'Prod' (Prod)"), ("Fill.T=bfloat16", "node 'Fill' (Fill)"),
                        # (a Merge of a loop's: the Enter's refusal, which names each loop node)
                        ("Switch.T=int8", "Switch"), ("Merge.T=uint8", "(Merge|Enter of run-time data)"),
                        ("Enter.T=int8", "Enter"),
                        ("Exit.T=int8", "Enter of run-time data"), ("Exit.T=uint8", "Enter of run-time data"),
                        ("GatherV2.batch_dims=1", "its attribute batch_dims is 1"),
                        ("AddN.N=1", "its attribute N is 1"),
                        # (a conversion to bool of run-time data, refused at its node)
                        ("Cast.DstT=bool", "Cast Cast of run-time data")]:
        node = node if node.startswith("(") else re.escape(node)
        assert re.search(r"(^|; )%s \(\[ERROR\] [^;]*%s" % (re.escape(value), node), only), (value, only)
    assert "Rank.T=bfloat16" not in only  # (compared equal)
    figures = [int(g) for g in LAST_LINE.search(text).groups()]
    figures[7] -= int(re.search(r"^gaps past their bound's reach alone: (\d+) cases$", text, re.M).group(1))
    assert figures[3:] == [0] * 6, text[-4000:]


def test_int_float_and_list_attributes_are_drawn_at_their_edges(registry):
    """An int attribute at the registry's minimum and one past it (none below: TensorFlow
    builds no such node), the others at their edges; each entry of a window by the dimension
    it is of in the node's data format (each value drawn and held as every value is, above)."""
    import differential_tf_cases
    framework, tables, values = registry
    tf = framework
    assert {"num_split=1", "num_split=2"} <= set(values["Split"]) and "num_split=0" not in values["Split"]
    assert {"N=2", "N=3"} <= set(values["ConcatV2"]) and "N=1" not in values["ConcatV2"]
    assert {"strides[H]=1", "strides[H]=2", "strides[W]=2", "strides[N]=1", "strides[C]=1", "dilations[H]=2"} <= \
        set(values["Conv2D"]) and "strides[C]=2" not in values["Conv2D"], values["Conv2D"]
    assert {"epsilon=0", "epsilon=0.0001", "epsilon=1"} <= set(values["FusedBatchNormV3"])
    assert {"%s=%d" % (m, v) for m in ("begin_mask", "shrink_axis_mask") for v in (0, 1, 2)} <= \
        set(values["StridedSlice"])
    assert {"axis=-1", "axis=0", "axis=1", "N=1", "N=2"} <= set(values["Pack"])
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 2, 6, 6], name="x")
        tf.raw_ops.Conv2D(input=x, filter=np.ones([2, 2, 2, 1], np.float32), strides=[1, 1, 2, 1], padding="VALID",
                          data_format="NCHW", name="c")
    held = differential_tf_cases.attribute_nodes(tf, graph.as_graph_def())["c"]
    assert {"Conv2D.strides[N]=1", "Conv2D.strides[C]=1", "Conv2D.strides[H]=2", "Conv2D.strides[W]=1",
            "Conv2D.dilations[H]=1"} <= set(held), held
    # a refusal at the node naming the attribute is a verdict on each entry it holds
    line = "[ERROR] c Conv2D: its attribute strides is [1, 1, 2, 1], where the NPU strides the plane alike"
    nodes = {"c": held}
    refused = differential.refused_values({"class": "refused", "detail": line, "attribute_nodes": nodes})
    assert refused == {h for h in held if ".strides[" in h}, refused
    assert not differential.refused_values({"class": "refused", "detail": line.replace("c Conv2D", "c_1 Conv2D"),
                                            "attribute_nodes": nodes})
    assert not differential.refused_values({"class": "refused", "detail": line.replace("strides", "padding"),
                                            "attribute_nodes": nodes})


def test_the_torch_values_are_those_of_the_overloads_a_trace_records():
    """torch's schemas over the overloads a trace records: TorchScript's overloads on strings
    and Python numbers are no node of a traced graph (aten::split.str's separator,
    aten::Int.bool's a), and an omitted slice bound or dtype of aten::to is written by the
    trace as a number, which a traced model shows."""
    torch = pytest.importorskip("torch")
    import differential_torch_cases
    values = differential_torch_cases.attribute_values(torch, ["aten::split", "aten::Int", "aten::zeros", "aten::slice",
                                                         "aten::mean", "aten::to", "aten::sum"])
    assert values["aten::split"] == [] and values["aten::Int"] == [], values
    # a dtype over torch's element types its CPU computes with (as torch lists them, with the
    # number a trace writes each as), beside None where it is optional
    types = differential_torch_cases.scalar_types(torch)
    assert {"float16", "float32", "float64", "bfloat16", "int8", "int16", "int32", "int64", "uint8", "bool"} <= \
        set(types) and types["float32"] == 6 and not any(t.startswith(("complex", "qint", "float8")) for t in types)
    assert values["aten::zeros"] == sorted(["dtype=None"] + ["dtype=%s" % t for t in types]), values
    assert values["aten::to"] == sorted("dtype=%s" % t for t in types), values
    assert values["aten::slice"] == ["end=given", "start=given"], values
    assert {"dim=None", "dim=given", "dtype=None", "dtype=float64", "dtype=int32", "keepdim=true"} <= \
        set(values["aten::sum"])
    # (a mean of an integer type is none torch's CPU computes)
    assert "dtype=float16" in values["aten::mean"] and "dtype=int32" not in values["aten::mean"], values

    class Model(torch.nn.Module):
        def forward(self, x):
            return x[:, 1:].to(device="cpu") * 2.0 + torch.sum(x, 1, keepdim=True, dtype=torch.float64)

    traced = torch.jit.trace(Model(), torch.rand(2, 4))
    held = differential_torch_cases.node_attributes(torch, traced)
    assert {"aten::slice.start=given", "aten::slice.end=given", "aten::to.dtype=float32",
            "aten::sum.dtype=float64"} <= set(held), held
    # a refusal naming the node's kind and the element type by torch's name is a verdict on it
    line = "[ERROR] aten::to node 7 converts to torch.int32: only conversions to torch.float16 compile"
    nodes = {"aten::to": ["aten::to.dtype=int32"]}
    assert differential.refused_values({"class": "refused", "detail": line, "attribute_nodes": nodes}) == \
        {"aten::to.dtype=int32"}
    assert differential.refused_values({"class": "refused", "detail": line.replace("int32", "int64"),
                                        "attribute_nodes": nodes}) == set()


def test_torch_list_and_number_arguments_are_drawn_at_their_edges():
    """A convolution's and a pool's stride and dilation along each side of the plane at 1 and
    2, an add's and a subtraction's alpha at 0, 1 and 2.5, from the overloads' schemas; a
    traced node holds each entry; an error at the node naming the argument is a verdict on
    the entries it holds, one at another node none."""
    torch = pytest.importorskip("torch")
    import differential_torch_cases
    values = differential_torch_cases.attribute_values(torch, ["aten::_convolution", "aten::add", "aten::max_pool2d"])
    assert {"stride[0]=1", "stride[0]=2", "stride[1]=2", "dilation[1]=2"} <= set(values["aten::_convolution"])
    assert {"alpha=0", "alpha=1", "alpha=2.5"} <= set(values["aten::add"]), values["aten::add"]
    assert {"stride[1]=2", "dilation[0]=2", "ceil_mode=true"} <= set(values["aten::max_pool2d"])

    class Model(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(2, 3, 3, stride=(2, 1), dilation=(1, 2))

        def forward(self, x, y):
            return self.conv(x), torch.add(x, y, alpha=2.5)

    with torch.no_grad():
        traced = torch.jit.trace(Model(), (torch.rand(1, 2, 8, 8), torch.rand(1, 2, 8, 8)))
    nodes = differential_torch_cases.attribute_nodes(torch, traced)
    conv = next(k for k in nodes if k.startswith("aten::_convolution@"))
    assert {"aten::_convolution.stride[0]=2", "aten::_convolution.stride[1]=1", "aten::_convolution.dilation[1]=2"} \
        <= set(nodes[conv]), nodes
    assert "aten::add.alpha=2.5" in differential_torch_cases.node_attributes(torch, traced)
    number = conv.split("@")[1]
    line = "[ERROR] Conv2d operator %s: stride must be 1 | [ERROR] at node %s (aten::_convolution): forward" % (
        number, number)
    refused = differential.refused_values({"class": "refused", "refusal": line, "attribute_nodes": nodes})
    assert refused == {v for v in nodes[conv] if ".stride[" in v}, refused
    other = line.replace("node %s " % number, "node 999 ").replace("operator %s:" % number, "operator 999:")
    assert not differential.refused_values({"class": "refused", "refusal": other, "attribute_nodes": nodes})


def test_a_padding_by_name_is_drawn_and_refused_at_its_node():
    """nn.Conv2d's padding="same" and "valid" are values of the convolution's padding, drawn
    with an odd or even kernel of stride 1: the trace records them as a kind of their own,
    whose node holds the value, and the compile's refusal naming that node and the padding
    is the verdict on it; the same line at another node is none."""
    torch = pytest.importorskip("torch")
    import differential_torch_cases
    values = differential_torch_cases.attribute_values(torch, ["aten::_convolution"])
    assert {"padding=same", "padding=valid"} <= set(values["aten::_convolution"]), values
    kernels = set()
    for text in ("same", "valid"):
        for seed in range(12):
            d = differential_torch_cases.Draw(seed)
            module, shapes, forward = differential_attributes.torch_part(torch, d, "aten::_convolution.padding=" + text)
            assert module.stride == (1, 1) and module.padding == text, module
            kernels.add(module.kernel_size[0] % 2)
            with torch.no_grad():
                traced = torch.jit.trace(module, torch.rand(*shapes[0]))
            nodes = differential_torch_cases.attribute_nodes(torch, traced)
            mode = [k for k in nodes if k.startswith("aten::_convolution_mode@")]
            assert len(mode) == 1 and "aten::_convolution.padding=" + text in nodes[mode[0]], nodes
    assert kernels == {0, 1}  # odd and even kernels
    number = mode[0].split("@")[1]
    line = ('[ERROR] NPU Complier does not support type aten::_convolution_mode operator, name: %s | [ERROR] '
            'aten::_convolution_mode (1 node): forward (net.py:3) | [ERROR] aten::_convolution_mode "%s" at forward '
            '(net.py:3) is a convolution built with padding="same" or "valid": give the padding as a number' % (
                number, number))
    assert differential.refused_values({"class": "refused", "refusal": line, "attribute_nodes": nodes}) == \
        {"aten::_convolution.padding=valid"}
    other = line.replace('"%s"' % number, '"999"')
    assert not differential.refused_values({"class": "refused", "refusal": other, "attribute_nodes": nodes})


def test_a_bounded_torch_run_gives_every_value_a_verdict(tmp_path):
    """Eight cases of the family on the torch path: each argument value of each listed
    kind's traced overloads is compared, and no compile is a fault."""
    pytest.importorskip("torch")
    done = subprocess.run([sys.executable, os.path.join(TOOLS, "differential.py"), "--path", "torch",
                           "--families", "attributes", "--seed", "5", "--cases", "8", "-j", "2",
                           "--out", str(tmp_path / "out")], capture_output=True, text=True, timeout=300,
                          cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    text = done.stdout
    assert "torch attribute values never compared: none" in text, text[-4000:]
    figures = [int(g) for g in LAST_LINE.search(text).groups()]
    # (a case unchecked where its bounds pass its tolerance is named, and counted apart)
    figures[7] -= int(re.search(r"^gaps past their bound's reach alone: (\d+) cases$", text, re.M).group(1))
    assert figures[3:] == [0] * 6, text[-4000:]
    # (a case holding a refused element type is refused: its other models' compiles compare)
    import json
    compiles = [c for line in open(tmp_path / "out" / "results.jsonl") for c in json.loads(line)["results"]]
    assert sum(c["class"] == "equal" for c in compiles) >= 10, text[-4000:]


@pytest.mark.parametrize("value", ["Mul.T=int32", "Square.T=int32", "AddV2.T=int64", "Sub.T=int32", "Sum.T=int32",
                                   "AddN.T=int64", "SquaredDifference.T=int32"])
def test_integer_results_are_drawn_past_fp16s_whole_numbers_and_its_range_within_int32(registry, value):
    """Over a few seeds, the model of an integer type whose results grow (a product, a
    square, a sum) computes in TensorFlow results within fp16's whole numbers, past 2048 and
    past 65504, each within int32, as its feature says."""
    import numpy as np
    import differential_tf_cases
    framework, tables, _ = registry
    tf = framework
    reached = set()
    for seed in range(40):
        graph_def, c, inputs, outputs = differential_tf_cases._graph_code(tf, "attributes", seed, focus=[value],
                                                                     allowed=tables["v120"])
        rng = np.random.RandomState(seed)
        feeds = [np.floor(rng.uniform(s[0], s[1], shape)).astype(d) for shape, s, d in zip(c.inputs, c.spans, c.dtypes)]
        graph = tf.Graph()
        with graph.as_default():
            tf.compat.v1.import_graph_def(graph_def, name="")
            with tf.compat.v1.Session(graph=graph) as session:
                got = session.run([o + ":0" for o in outputs], {i + ":0": f for i, f in zip(inputs, feeds)})
        top = max(float(np.abs(np.asarray(g, np.float64)).max()) for g in got)
        assert all(np.issubdtype(np.asarray(g).dtype, np.integer) for g in got) and top < 2 ** 31, (seed, top)
        drawn = [int(f.split()[-1]) for f in c.features if f.startswith("integers past ")]
        assert not drawn or top > drawn[0], (seed, top, drawn)
        reached.add(drawn[0] if drawn else None)
    assert reached == set(differential_attributes.REACHES), reached


def test_a_maxpool_window_across_the_channels_is_the_cpus_depth_pooling(registry):
    """MaxPool.ksize=channels is drawn as TensorFlow's CPU pools across the channels: VALID,
    each channel window its stride, [N, H, W, C] to [N, H, W, C / k]; its node holds the value."""
    import numpy as np
    import differential_tf_cases
    framework, tables, _ = registry
    tf = framework
    for seed in range(4):
        graph_def, c, inputs, outputs = differential_tf_cases._graph_code(tf, "attributes", seed,
                                                                     focus=["MaxPool.ksize=channels"],
                                                                     allowed=tables["v120"])
        assert "MaxPool.ksize=channels" in differential_tf_cases.node_attributes(tf, graph_def)
        (pool,) = [n for n in graph_def.node if n.op == "MaxPool"]
        k = pool.attr["ksize"].list.i[3]
        assert list(pool.attr["ksize"].list.i) == list(pool.attr["strides"].list.i) == [1, 1, 1, k] and k > 1
        x = np.random.RandomState(seed).uniform(-1, 1, c.inputs[0]).astype(np.float32)
        graph = tf.Graph()
        with graph.as_default():
            tf.compat.v1.import_graph_def(graph_def, name="")
            with tf.compat.v1.Session(graph=graph) as session:
                (got,) = session.run([outputs[0] + ":0"], {inputs[0] + ":0": x})
        n, h, w, ch = x.shape
        np.testing.assert_array_equal(got, x.reshape(n, h, w, ch // k, k).max(axis=-1))


@pytest.mark.parametrize("value, target", [("FusedBatchNormV3.T=float16", "v120"), ("Relu.T=bfloat16", "v120"),
                                           ("Conv2D.T=float64", "d100"), ("TensorArrayWriteV3.T=bfloat16", "d100"),
                                           ("Placeholder.dtype=float16", "d180")])
def test_a_float_type_beside_float32_is_its_float32_model_retyped(registry, tmp_path, value, target):
    """A value of float16, float64 or bfloat16 is the kind's float32 model with every float
    tensor in that type, but those a kernel takes in float32 alone (a batch norm's U, a
    tensor array's flow); its reference is the float32 model on the type's values, which
    TensorFlow's own run of the written model in the type gives within the type's rounding."""
    import numpy as np
    import differential_tf_cases
    framework, tables, _ = registry
    tf = framework
    made = differential_tf_cases.make(tf, "attributes", 5, "v1", str(tmp_path), focus=[value],
                                      allowed=tables[target], per_tap=target == "d100")
    assert value in made["attributes"], made["attributes"]
    retype = value.split("=")[1]
    graph_def = tf.compat.v1.GraphDef()
    graph_def.ParseFromString((tmp_path / "model-written.pb").read_bytes())
    held = {n.name: {a: tf.as_dtype(v.type).name for a, v in n.attr.items() if v.type} for n in graph_def.node}
    floats = {(name, a) for name, attrs in held.items() for a, t in attrs.items() if t == "float32"}
    # what stays float32: a batch norm's U and what computes it, a tensor array's flow and
    # the loop nodes carrying it
    for name, a in floats:
        node = next(n for n in graph_def.node if n.name == name)
        assert a == "U" or node.op in ("Enter", "Exit", "Merge", "Switch", "NextIteration", "Identity",
                                       "TensorArrayV3", "Const", "Add", "AddV2", "Abs") or \
            node.op.startswith("TensorArray"), (name, node.op, a)
    assert any(t == retype for attrs in held.values() for t in attrs.values()), held
    feeds = [np.load(tmp_path / ("x%d.npy" % k)) for k in range(len(made["inputs"]))]
    want = np.load(tmp_path / "want0.npy")
    graph = tf.Graph()
    with graph.as_default():
        tf.compat.v1.import_graph_def(graph_def, name="")
        with tf.compat.v1.Session(graph=graph) as session:
            got = session.run(made["outputs"][0] + ":0", {n + ":0": f for (n, _), f in zip(made["inputs"], feeds)})
    got = np.asarray(got, np.float32)
    assert got.dtype == np.float32 and got.shape == want.shape
    # float64 computes the same numbers as float32 (the inputs, the constants narrowed alike);
    # float16 and bfloat16 round each step to 11 or 8 bits
    rtol = {"float64": 1e-5, "float16": 2e-2, "bfloat16": 8e-2}[retype]
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * float(np.abs(want).max()))
    assert not np.array_equal(want, np.zeros_like(want))
    # the inputs are the type's own numbers
    for f in feeds:
        assert np.array_equal(differential_tf_cases.narrowed(f, retype), f)


def test_narrowed_values_are_the_types_own_rounding(registry):
    """A float32 value narrowed to bfloat16 or float16 is TensorFlow's own cast to the type
    (to nearest, ties to even), float64 keeps it."""
    import numpy as np
    import differential_tf_cases
    tf = registry[0]
    x = np.concatenate([np.random.RandomState(0).uniform(-300, 300, 4000), [1 + 2 ** -8, 1 + 3 * 2 ** -9, 0.0, -2.5]])
    x = x.astype(np.float32)
    for name in ("bfloat16", "float16", "float64"):
        graph = tf.Graph()
        with graph.as_default():
            cast = tf.cast(tf.cast(tf.constant(x), getattr(tf, name)), tf.float32)
            with tf.compat.v1.Session(graph=graph) as session:
                want = session.run(cast)
        np.testing.assert_array_equal(differential_tf_cases.narrowed(x, name), want, err_msg=name)


def _dilated_numpy(kind, x, w, rates, sizes=None):
    """A VALID stride-1 convolution of NHWC `x` by HWIO `w` with the plane's `rates`, by its
    definition: Conv2D's sum over taps `rate` apart, a depthwise one's per channel, and
    Conv2DBackpropInput's adjoint of Conv2D (x the output's gradient, sizes the input's)."""
    rh, rw = rates
    kh, kw = w.shape[:2]
    if kind == "Conv2DBackpropInput":
        out = np.zeros(sizes, np.float64)
        for a in range(kh):
            for b in range(kw):
                out[:, a * rh:a * rh + x.shape[1], b * rw:b * rw + x.shape[2], :] += x @ w[a, b].T
        return out
    ho, wo = x.shape[1] - (kh - 1) * rh, x.shape[2] - (kw - 1) * rw
    taps = [(x[:, a * rh:a * rh + ho, b * rw:b * rw + wo, :], w[a, b]) for a in range(kh) for b in range(kw)]
    if kind == "Conv2D":
        return sum(t @ f for t, f in taps)
    return sum((t[..., None] * f).reshape(t.shape[:3] + (-1,)) for t, f in taps)


@pytest.mark.parametrize("kind, rates, kernel", [("DepthwiseConv2dNative", (2, 1), (2, 2)),
                                                 ("DepthwiseConv2dNative", (1, 3), (3, 2)),
                                                 ("Conv2DBackpropInput", (2, 1), (2, 3)),
                                                 ("Conv2DBackpropInput", (2, 2), (3, 3)),
                                                 ("Conv2D", (3, 2), (2, 2))])
def test_a_dilated_reference_the_cpu_refuses_is_its_undilated_twin(registry, kind, rates, kernel):
    """A convolution's dilation written into its constant filter (taps `rate` apart, zeros
    between) leaves a node of dilation 1 that computes the dilated convolution's function;
    a node of no dilation or of a run-time filter is no such twin."""
    import differential_tf_cases
    tf = registry[0]
    rng = np.random.RandomState(sum(rates) + len(kind))
    x = rng.uniform(-1, 1, [2, 9, 8, 3]).astype(np.float32)
    multiplier = 2 if kind == "DepthwiseConv2dNative" else 4
    w = rng.uniform(-1, 1, list(kernel) + [3, multiplier]).astype(np.float32)
    dilations = [1, rates[0], rates[1], 1]
    sizes = [2, 9 + (kernel[0] - 1) * rates[0], 8 + (kernel[1] - 1) * rates[1], 3]
    graph = tf.Graph()
    with graph.as_default():
        t = tf.compat.v1.placeholder(tf.float32, x.shape if kind != "Conv2DBackpropInput" else
                                     [2, 9, 8, multiplier], name="x")
        f = tf.constant(w, name="w")
        if kind == "Conv2DBackpropInput":
            tf.raw_ops.Conv2DBackpropInput(input_sizes=sizes, filter=f, out_backprop=t, strides=[1] * 4,
                                           padding="VALID", dilations=dilations, name="c")
        else:
            getattr(tf.raw_ops, kind)(input=t, filter=f, strides=[1] * 4, padding="VALID", dilations=dilations,
                                      name="c")
        tf.compat.v1.placeholder(tf.float32, w.shape, name="runtime_w")
    graph_def = graph.as_graph_def()
    twin = differential_tf_cases.undilated(tf, graph_def, "c")
    (node,) = [n for n in twin.node if n.name == "c"]
    assert list(node.attr["dilations"].list.i) == [1] * 4 and node.input[1] != "w"
    feed = x if kind != "Conv2DBackpropInput" else rng.uniform(-1, 1, [2, 9, 8, multiplier]).astype(np.float32)
    run = tf.Graph()
    with run.as_default():
        tf.graph_util.import_graph_def(twin, name="")
        with tf.compat.v1.Session(graph=run) as session:
            got = session.run("c:0", {"x:0": feed})
    want = _dilated_numpy(kind, feed.astype(np.float64), w.astype(np.float64), rates, sizes)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-5)
    # (the model's own graph keeps the dilation; nothing else is a dilated twin)
    assert [n for n in graph_def.node if n.name == "c"][0].attr["dilations"].list.i[1:3] == list(rates)
    plain = type(graph_def)()
    plain.CopyFrom(graph_def)
    held = [n for n in plain.node if n.name == "c"][0]
    held.attr["dilations"].list.i[:] = [1] * 4
    assert differential_tf_cases.undilated(tf, plain, "c") is None
    held.attr["dilations"].list.i[:] = dilations
    held.input[1] = "runtime_w"
    assert differential_tf_cases.undilated(tf, plain, "c") is None
    assert differential_tf_cases.undilated(tf, graph_def, "x") is None


@pytest.mark.parametrize("value, reason", [
    ("MaxPool.explicit_paddings[H:before]=2", "Top padding 2 needs to be smaller than the window size 2"),
    ("MaxPool.explicit_paddings[W:after]=2", "Right padding 2 needs to be smaller than the window size 2"),
])
def test_a_value_tensorflows_kernels_refuse_is_named_with_their_reason(registry, tmp_path, value, reason):
    """An explicit padding past a MaxPool's window of 2 is a value TensorFlow's kernels refuse
    to run, with no graph of the same function: the model's reference raises naming the node
    and TensorFlow's own reason, which the run records against the drawn value and prints on
    a line of its own, apart from the values never compared; a value compared elsewhere, or
    held by the node but not drawn, is not named."""
    import differential_tf_cases
    framework, tables, values = registry
    assert value.split(".", 1)[1] in values["MaxPool"]
    with pytest.raises(differential_tf_cases.FrameworkRefused) as refused:
        differential_tf_cases.make(framework, "attributes", 3, "v1", str(tmp_path), focus=[value],
                                   allowed=tables["v120"])
    record = refused.value.refused
    assert record["reason"] == reason and value in record["values"], record
    assert "MaxPool.explicit_paddings[N:before]=0" in record["values"]  # (held at the node too, not drawn)
    node = record["node"]
    recorded = differential.framework_refused(record, [value])
    assert recorded == {value: "node %s: %s" % (node, reason)}, recorded
    other = "MaxPool.explicit_paddings[N:before]=0"
    registry_values = {"MaxPool": [value.split(".", 1)[1], other.split(".", 1)[1]]}
    results = [{"target": "v120", "results": [], "framework_refused": recorded}]
    lines = differential.attribute_lines(results, {"v120": ["MaxPool"]}, registry_values)
    assert "v120 attribute values TensorFlow refuses: %s (node %s: %s)" % (value, node, reason) in lines, lines
    assert "v120 attribute values never compared: %s" % other in lines, lines
    # (a value some compile was equal on is compared, whatever a draw's reference met)
    equal = {"class": "equal", "detail": "", "attributes": [value, other]}
    lines = differential.attribute_lines([dict(results[0], results=[equal])], {"v120": ["MaxPool"]}, registry_values)
    assert "v120 attribute values TensorFlow refuses: none" in lines and \
        "v120 attribute values compared: 2 of 2" in lines, lines


@pytest.mark.parametrize("line, verdict", [
    # the padding mode refused at the node: a verdict on each explicit padding's entry it holds
    ('[ERROR] c padding mode: EXPLICIT is not supported: its attribute padding is "EXPLICIT", where the NPU '
     'computes "SAME" or "VALID" alone', True),
    ("[ERROR] c Conv2D: its attribute explicit_paddings is [0, 0, 1, 0, 0, 0, 0, 0]", True),
    ('[ERROR] c_1 padding mode: its attribute padding is "EXPLICIT"', False),  # another node
    ('[ERROR] c Conv2D: its attribute padding is "SAME"', False),  # another value of the mode
    ("[ERROR] c Conv2D: its attribute strides is [1, 2, 1, 1]", False),  # another attribute
])
def test_an_explicit_padding_is_refused_where_its_node_or_its_mode_is(registry, line, verdict):
    """Each entry of an explicit padding is drawn at 0, 1 and 2 along the plane and 0 along
    the batch and the depth, with the padding EXPLICIT; a node holds its entries by dimension
    and side where its padding is EXPLICIT alone; a refusal at the node naming the list, or
    the padding EXPLICIT that sets it, is a verdict on each entry."""
    import differential_tf_cases
    framework, tables, values = registry
    tf = framework
    for kind in ("Conv2D", "DepthwiseConv2dNative", "Conv2DBackpropInput"):
        drawn = {v for v in values[kind] if v.startswith("explicit_paddings[")}
        assert drawn == {"explicit_paddings[%s:%s]=%d" % (d, side, v) for d in "NHWC" for side in ("before", "after")
                         for v in ((0, 1, 2) if d in "HW" else (0,))}, (kind, sorted(drawn))
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 6, 6, 2], name="x")
        w = np.ones([2, 2, 2, 1], np.float32)
        tf.raw_ops.Conv2D(input=x, filter=w, strides=[1, 1, 1, 1], padding="EXPLICIT",
                          explicit_paddings=[0, 0, 1, 0, 0, 2, 0, 0], name="c")
        tf.raw_ops.Conv2D(input=x, filter=w, strides=[1, 1, 1, 1], padding="SAME", name="s")
    nodes = differential_tf_cases.attribute_nodes(tf, graph.as_graph_def())
    held = {h for h in nodes["c"] if ".explicit_paddings[" in h}
    assert held == {"Conv2D.explicit_paddings[%s]=%d" % e for e in [
        ("N:before", 0), ("N:after", 0), ("H:before", 1), ("H:after", 0), ("W:before", 0), ("W:after", 2),
        ("C:before", 0), ("C:after", 0)]}, held
    assert not any(".explicit_paddings[" in h for h in nodes["s"])  # (no entries where the padding is SAME)
    refused = differential.refused_values({"class": "refused", "detail": line, "attribute_nodes": {"c": nodes["c"]}})
    assert (held <= refused) == verdict and (not verdict or not refused & {h for h in nodes["c"] if "strides" in h}), \
        refused
