"""Record labels of the generators, on operators of the PyTorch operator core."""
import subprocess
from types import SimpleNamespace

import pydot
import pytest

LF = "\n"


def label(gp, gen, operator):
    return getattr(gp, gen + "LabelGen")().generate_label_info(operator)


def test_frame_and_const_labels(gp, tl, op, tracker):
    relu = op("Relu", "conv_out", shape=[1, 16, 32, 32], layout="LayoutIndependent", fmt="SAME", q=5)
    assert label(gp, "Relu", relu) == ("{conv_out|Relu|shape:[1, 16, 32, 32]|LayoutIndependent\nSAME|5}",
                                       "IndianRed4")
    w0 = tl.Const("w0", [], {}, tracker)
    w0.Q = 7
    assert label(gp, "Const", w0) == ("{w0|Const||7}", "Black")
    x = tl.Placeholder("x", [], {}, tracker)
    x.Q = 0
    # before inference: empty stored shape and data format
    assert gp.PlaceholderLabelGen().generate_label_info(op=x) == ("{x|Placeholder|shape:[]|SpecForbidden\n|0}",
                                                                  "Azure4")


@pytest.mark.parametrize("gen, colour", [
    ("Relu", "IndianRed4"), ("Sigmoid", "IndianRed4"), ("Tanh", "IndianRed4"), ("Selu", "IndianRed4"),
    ("Flatten", "Burlywood4"), ("Reshape", "Sienna"), ("Placeholder", "Azure4"), ("Copy", "Azure4")])
def test_plain_generators_differ_only_in_colour(gp, op, gen, colour):
    r = op("Reshape", "alias", shape=[3, 1], q=2)
    assert label(gp, gen, r) == ("{alias|Reshape|shape:[3, 1]|LayoutRelate\nNS|2}", colour)


def operands(op):
    return op("Relu", "relu_1", shape=[1, 8, 4, 4]), op("Const", "const_2", shape=[1, 8, 4, 4])


def test_operand_rows(gp, op):
    a, b = operands(op)
    common = dict(layout="LayoutIndependent", fmt="SAME", q=4)
    cat = op("Concat", "cat_0", [a, b], {"dim": 1}, shape=[1, 16, 4, 4], input_names=["x_a", "x_b"], **common)
    assert label(gp, "Concat", cat) == (
        "{cat_0|Concat|Var x_a: [1, 8, 4, 4]\nConst x_b: [1, 8, 4, 4]\n|dim:1|shape:[1, 16, 4, 4]|"
        "LayoutIndependent\nSAME|4}", "Sienna")
    add = op("Add", "add_0", [a, b], shape=[1, 8, 4, 4], **common)
    expected = ("{add_0|Add|Var relu_1: [1, 8, 4, 4]\nConst const_2: [1, 8, 4, 4]\n|shape:[1, 8, 4, 4]|"
                "LayoutIndependent\nSAME|4}", "Black")
    assert [label(gp, g, add) for g in ("Add", "Mul", "Sub", "Div")] == [expected] * 4
    lone = op("Add", "lone", shape=[1])
    assert label(gp, "Add", lone)[0] == "{lone|Add||shape:[1]|LayoutRelate\nNS|3}"


def test_operand_shape_follows_a_reference(gp, op, tracker, RefMode):
    target = op("Relu", "target", shape=[2, 6])
    alias = op("Reshape", "alias", [target], shape=[3, 4])
    tracker.add_op(alias, target)
    alias.ref_mode = RefMode.ShapeValueRef
    add = op("Add", "sum", [alias], shape=[2, 6])
    assert "Var alias: [2, 6]\n" in label(gp, "Add", add)[0]
    assert "|shape:[3, 4]|" in label(gp, "Reshape", alias)[0]  # its own stored shape


@pytest.mark.parametrize("gen, attrs, shape, expected", [
    ("Permute", {"dims": [0, 2, 3, 1]}, [1, 32, 32, 16],
     "{n|Permute|dims:[0, 2, 3, 1]|shape:[1, 32, 32, 16]|LayoutRelate\nNS|3}"),
    ("ReduceSum", {"dim": [2, 3], "keepdim": True}, [1, 16, 1, 1],
     "{n|ReduceSum|reduce dim:[2, 3]\nkeepdim:True|shape:[1, 16, 1, 1]|LayoutRelate\nNS|3}"),
    ("Squeeze", {"dim": None}, [4], "{n|Squeeze|dim:None|shape:[4]|LayoutRelate\nNS|3}"),
    ("UnSqueeze", {"dim": 1}, [4, 1], "{n|UnSqueeze|dim:1|shape:[4, 1]|LayoutRelate\nNS|3}"),
    ("SubSplit", {"sub_index": 2}, [1, 8], "{n|SubSplit|sub_index:2|shape:[1, 8]|LayoutRelate\nNS|3}"),
    ("Split", {"output_tensor_names": ["sp_o0", "sp_o1", "extra"], "dim": 1, "split_sizes": [8, 8]},
     [[1, 8, 4, 4], [1, 8, 4, 4]],
     "{n|Split|output_tensor_info\nsp_o0: [1, 8, 4, 4]\nsp_o1: [1, 8, 4, 4]\n|dim:1\nsplit_sizes:[8, 8]|"
     "shape:[[1, 8, 4, 4], [1, 8, 4, 4]]|LayoutRelate\nNS|3}"),
    ("Split", {"dim": 0, "split_sizes": []}, [],
     "{n|Split|output_tensor_info\n|dim:0\nsplit_sizes:[]|shape:[]|LayoutRelate\nNS|3}"),
    ("FusedSlice", {"start": [0, 2.7, True, -1, 99], "end": [1, 2.0, False, 5]}, [1, 2, 3, 4],
     "{n|FusedSlice|slice: 0:1, 2:2, 1:0, -1:5|shape:[1, 2, 3, 4]|LayoutRelate\nNS|3}"),
    ("FusedSlice", {}, [], "{n|FusedSlice|slice: |shape:[]|LayoutRelate\nNS|3}"),
])
def test_attribute_rows(gp, op, gen, attrs, shape, expected):
    n = op(gen, "n", attrs=attrs, shape=shape)
    result = label(gp, gen, n)
    assert result == (expected, "RoyalBlue" if gen == "ReduceSum" else "Sienna")


CONV_ATTRS = {"strides": [1, 1], "padding": [1, 1], "dilation": [1, 1], "groups": 1}
CONV_LABEL = ("{conv1|%s|weight:[16, 3, 3, 3]\nbias:[16]|strides:[1, 1]\npadding:[1, 1]\ndilation:[1, 1]\n"
              "groups:1\n|shape:[1, 16, 56, 56]|LayoutRelate\nNS|4}")
CONVS = ["Conv2D", "Conv2DBiasAdd", "Conv2DBiasAddRelu", "DepthwiseConv2D", "DepthwiseConv2DBiasAdd",
         "DepthwiseConv2DBiasAddRelu"]


def conv_inputs(op, count):
    shapes = [[1, 3, 56, 56], [16, 3, 3, 3], [16], [1]][:count]
    return [op("Const", "in%d" % i, shape=s) for i, s in enumerate(shapes)]


@pytest.mark.parametrize("gen", CONVS)
def test_the_six_convolution_generators_draw_alike(gp, op, gen):
    conv = op(gen, "conv1", conv_inputs(op, 3), dict(CONV_ATTRS), shape=[1, 16, 56, 56], q=4)
    assert label(gp, gen, conv) == (CONV_LABEL % gen, "RoyalBlue")


@pytest.mark.parametrize("count, bias", [(2, False), (3, True), (4, False)])
def test_bias_line_only_for_exactly_three_inputs(gp, op, count, bias):
    conv = op("Conv2D", "c", conv_inputs(op, count), dict(CONV_ATTRS), shape=[1])
    linear = op("Linear", "l", conv_inputs(op, count), shape=[1])
    matmul = op("MatMul", "m", conv_inputs(op, count), shape=[1])
    assert ("bias:[16]" in label(gp, "Conv2D", conv)[0]) is bias
    assert label(gp, "Linear", linear)[0] == "{l|Linear|weight:[16, 3, 3, 3]%s|shape:[1]|LayoutRelate\nNS|3}" % (
        "\nbias:[16]" if bias else "")
    assert label(gp, "MatMul", matmul)[0] == "{m|MatMul|weight:[16, 3, 3, 3]|shape:[1]|LayoutRelate\nNS|3}"


@pytest.mark.parametrize("gen, build, error, text", [
    ("Relu", lambda op: op("Relu", "r", q=None), None, None),
    ("Conv2D", lambda op: op("Conv2D", "c", conv_inputs(op, 2), {"padding": 0, "dilation": 1, "groups": 1}),
     KeyError, "strides"),
    ("Concat", lambda op: op("Concat", "c", operands(op), {"dim": 1}, input_names=["only_one"]), IndexError, None),
    ("Concat", lambda op: op("Concat", "c", operands(op), {}, input_names=["a", "b"]), KeyError, "dim"),
    ("Relu", lambda op: SimpleNamespace(op_type="Relu", _shape=[1], layout_type=None), TypeError, "str"),
    ("FusedSlice", lambda op: op("FusedSlice", "s", attrs={"start": ["0"], "end": [1]}, shape=[1]),
     TypeError, "an integer is required"),
    ("FusedSlice", lambda op: op("FusedSlice", "s", attrs={"start": [0], "end": []}, shape=[1]), IndexError, None),
    ("Linear", lambda op: op("Linear", "l", conv_inputs(op, 1)), IndexError, None),
])
def test_generator_failures_pass_on(gp, op, gen, build, error, text):
    operator = build(op)
    if error is None:  # an operator that never received its Q
        del operator.Q
        error = AttributeError
    with pytest.raises(error) as caught:
        label(gp, gen, operator)
    if text:
        assert text in str(caught.value)


def test_operator_core_convolutions_read_their_stride(gp, op):
    conv = op("Conv2d", "c", conv_inputs(op, 3), {"stride": [2, 2], "padding": [0, 0], "dilation": [1, 1],
                                                 "groups": 1}, shape=[1, 16, 28, 28])
    text = label(gp, "Conv2DBiasAdd", conv)[0]
    assert text.startswith("{c|Conv2d|weight:[16, 3, 3, 3]\nbias:[16]|strides:[2, 2]\npadding:[0, 0]\n")


def renders_cleanly(text):
    dot = pydot.Dot()
    dot.set_node_defaults(shape="record")
    dot.add_node(pydot.Node("n", label=text))
    run = subprocess.run(["dot", "-Tplain"], input=dot.to_string(), capture_output=True, text=True)
    return run.returncode == 0 and run.stderr == ""


@pytest.mark.parametrize("name", ["a{b", "x|y}", "<port>", "back\\", "{|}<>"])
def test_values_are_escaped_so_graphviz_keeps_the_record(gp, op, name, graphviz):
    relu = op("Relu", name, shape=[1], layout="L|R", fmt="{F}")
    text = label(gp, "Relu", relu)[0]
    assert renders_cleanly(text)
    fields = text[1:-1].replace("\\\\", "").replace("\\|", "")
    assert fields.count("|") == 4  # the frame's five rows
