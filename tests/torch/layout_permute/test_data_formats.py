"""The data-format manager: the decisions, the rules by operator type and the recorded permutes."""
import pytest


@pytest.fixture
def lp(tl):
    import npu_compiler.v120.layout_permute as layout_permute
    return layout_permute


@pytest.fixture
def manager(lp):
    manager = lp.OpsDataFormatManager
    manager.all_permute_packages.clear()
    yield manager
    manager.all_permute_packages.clear()


@pytest.fixture
def source(make):
    """A producer held in a given data format."""
    def build(name, data_format, layout_type="LayoutIndependent"):
        return make("Relu", name, data_format=data_format, layout_type=layout_type)
    return build


@pytest.mark.parametrize("layout_type, input_format, expected", [
    ("LayoutRelate", "SAME", (True, "NS")), ("LayoutRelate", "NS", (False, "NS")),
    ("LayoutIndependent", "SAME", (False, "SAME")), ("LayoutIndependent", "NS", (False, "NS")),
    ("Forbidden", "SAME", (False, "SAME")), ("Forbidden", "NS", (True, "SAME")),
])
def test_decision_table(lp, make, source, layout_type, input_format, expected):
    op = make("Relu", "op", [source("in", input_format, "Forbidden")], layout_type=layout_type)
    assert lp.whether_input_need_permute(op, op.input_ops[0]) == expected


@pytest.mark.parametrize("layout_type, input_format, message", [
    ("SpecForbidden", "NS", "[ERROR] The 'SpecForbidden' operator Relu should use its dedicated inference function."),
    ("", "", "[ERROR] The layout type of Relu operator is wrong!"),
    ("layoutrelate", "NS", "[ERROR] The layout type of Relu operator is wrong!"),
    ("LayoutRelate", "", "[ERROR] The input data format of operator in is wrong!"),
    ("Forbidden", "ns", "[ERROR] The input data format of operator in is wrong!"),
])
def test_decision_errors(lp, make, source, layout_type, input_format, message):
    op = make("Relu", "op", [source("in", input_format)], layout_type=layout_type)
    with pytest.raises(ValueError) as e:
        lp.whether_input_need_permute(op, op.input_ops[0])
    assert str(e.value) == message


def test_sources_and_pass_through(manager, make, source):
    graph_in = make("Placeholder", "x", attrs={"transpose_dim": []})
    const = make("Const", "w")
    plain_in = make("Placeholder", "y", attrs={"transpose_dim": None})
    for op, expected in ((graph_in, "NS"), (const, "SAME"), (plain_in, "SAME")):
        assert manager.get_permute_insert_info(op, {}) == {} and op.data_format == expected
    relu = make("Relu", "relu", [graph_in])
    reshape = make("Reshape", "reshape", [relu])
    assert manager.get_permute_insert_info(relu, None) == {"x": {"whether_insert": False, "permute_op_name": ""}}
    assert manager.get_permute_insert_info(reshape, {}) == \
        {"relu": {"whether_insert": True, "permute_op_name": "relu_out_permute"}}
    assert (relu.data_format, reshape.data_format) == ("NS", "SAME")
    assert manager.all_permute_packages == [{"input_op_name": "relu", "permute_op_name": "relu_out_permute"}]


def test_concat_votes_and_permutes_the_odd_input(manager, make, source):
    a, b, c = source("a", "NS"), source("b", "NS"), source("c", "SAME")
    concat = make("Concat", "cat", [a, b, c])
    outputs = {n: {"value": None, "shape": [1, 2, 3, 4]} for n in ("a", "b", "c")}
    info = manager.get_permute_insert_info(concat, outputs)
    assert concat.data_format == "NS"
    assert info == {"a": {"whether_insert": False, "permute_op_name": ""},
                    "b": {"whether_insert": False, "permute_op_name": ""},
                    "c": {"whether_insert": True, "permute_op_name": "c_out_permute"}}
    assert manager.grouping_permute_ops() == {"c": ["c_out_permute"]}


def test_a_join_of_flat_inputs_is_held_as_the_model_holds_it(manager, make, source):
    """Inputs of one or two dimensions have no channels-last form: the NS votes do not make
    the join NS (whose shape step takes three or four dimensions), and the NS inputs take the
    permute to the model's layout."""
    a, b, c = source("a", "NS"), source("b", "NS"), source("c", "SAME")
    concat = make("Concat", "cat", [a, b, c])
    outputs = {n: {"value": None, "shape": [1, 2]} for n in ("a", "b", "c")}
    info = manager.get_permute_insert_info(concat, outputs)
    assert concat.data_format == "SAME"
    assert [info[n]["whether_insert"] for n in ("a", "b", "c")] == [True, True, False]


@pytest.mark.parametrize("consumers, expected", [
    ([], "NS"), (["LayoutRelate", "Forbidden"], "NS"), (["Forbidden", "Forbidden", "LayoutRelate"], "SAME"),
    (["LayoutIndependent"] * 3, "NS"),
])
def test_arithmetic_tie_goes_to_ns(tl, manager, make, source, tracker, consumers, expected):
    small, large = source("s", "SAME"), source("l", "NS")
    add = tl.Add("add", ["s", "l"], {}, "ElementWise", False, {"large_op_index": 1, "small_op_index": 0}, tracker)
    add.input_ops = [small, large]
    add.output_ops = [make("Relu", f"c{i}", layout_type=layout) for i, layout in enumerate(consumers)]
    outputs = {"s": {"value": None, "shape": [8, 4, 4]}, "l": {"value": None, "shape": [1, 8, 4, 4]}}
    info = manager.get_permute_insert_info(add, outputs)
    assert add.data_format == expected
    assert [info[n]["whether_insert"] for n in ("s", "l")] == [expected == "NS", expected == "SAME"]


@pytest.mark.parametrize("small_known, large_known, permuted, data_format", [
    (True, False, "s", "NS"), (False, True, "l", "SAME"),
])
def test_arithmetic_permutes_the_known_operand(tl, lp, make, source, tracker, small_known, large_known, permuted,
                                               data_format):
    small, large = source("s", "SAME"), source("l", "NS")
    mul = tl.Mul("mul", ["s", "l"], {}, "ElementWise", False, {"large_op_index": 1, "small_op_index": 0}, tracker)
    mul.input_ops = [small, large]
    mul.output_ops = [make("Relu", "reshape", layout_type="Forbidden")] * 3
    outputs = {"s": {"value": [1.0] if small_known else None, "shape": [1, 8]},
               "l": {"value": [1.0] if large_known else None, "shape": [1, 8]}}
    need, fmt = lp.arith_permute_insert(mul, outputs, "Mul")
    assert (need, fmt) == ([permuted == "s", permuted == "l"], data_format)


def test_arithmetic_refusals(tl, lp, make, source, tracker):
    add = tl.Sub("sub", ["a", "b"], {}, "ElementWise", False, {"large_op_index": 0, "small_op_index": 1}, tracker)
    add.input_ops = [source("a", "NS"), source("b", "SAME")]
    outputs = {"a": {"value": None, "shape": [1, 8, 4, 4]}, "b": {"value": None, "shape": [1, 8, 1, 1]}}
    with pytest.raises(AssertionError, match=r"^\[ERROR\] Data format adjustment rules: the shapes of in0 and in1 "
                                             r"for the operator Sub must be the same!$"):
        lp.arith_permute_insert(add, outputs, "Sub")
    add.output_ops = [make("Relu", "odd", layout_type="")]
    with pytest.raises(ValueError, match=r"^\[ERROR\] The layout type of operator sub is wrong!$"):
        lp.arith_permute_insert(add, outputs, "Sub")


def test_grouping_keeps_duplicates(manager, make, source):
    p = source("p", "NS")
    first, second = make("Reshape", "r1", [p]), make("Flatten", "r2", [p])
    for op in (first, second):
        manager.get_permute_insert_info(op, {})
    groups = manager.grouping_permute_ops()
    assert groups == {"p": ["p_out_permute", "p_out_permute"]} and groups == manager.grouping_permute_ops()
    assert manager.pack_permute_info({}) == {}


@pytest.mark.parametrize("op_type", ["TempSlice", "TempBatchNorm", "Unknown"])
def test_unsupported_types_are_refused(tl, manager, tracker, op_type, source):
    op = tl.Operation(op_type, "n", ["a"], {}, tracker)
    op.input_ops = [source("a", "NS")]
    op.layout_type = "LayoutIndependent"
    with pytest.raises(ValueError, match=rf"^\[ERROR\] Data format manager does not support {op_type} operator!$"):
        manager.get_permute_insert_info(op, {})
    assert op.data_format == "" and manager.all_permute_packages == []


@pytest.mark.parametrize("op_type, rule", [
    ("Conv2d", "Conv2dBiasAddInputsPermuteInsert"), ("Conv1d", "Conv2dBiasAddInputsPermuteInsert"),
    ("TransposedConv2d", "Conv2dBiasAddInputsPermuteInsert"),
    ("DepthwiseConv2d", "DepthwiseConv2dBiasAddInputsPermuteInsert"),
    ("DepthwiseConv1d", "DepthwiseConv2dBiasAddInputsPermuteInsert"),
    ("MatMulBiasAdd", "Conv2dBiasAddInputsPermuteInsert"), ("Div", "AddInputsPermuteInsert"),
    ("Fp16ToFp32", "CopyInputsPermuteInsert"), ("MaxPool2d", "FirstInputPermuteInsert"),
    ("PRelu", "FirstInputPermuteInsert"), ("Gru", "FirstInputPermuteInsert"),
])
def test_aliases_reach_their_rules(tl, lp, manager, make, source, tracker, op_type, rule):
    assert manager.ops_inputs_permute_insert_alias_map[op_type] is getattr(lp, rule)
    assert op_type not in manager.ops_inputs_permute_insert_map
    data, weight, bias = source("d", "SAME"), make("Const", "w", data_format="SAME"), make("Const", "b",
                                                                                           data_format="SAME")
    if op_type == "Div":
        op = tl.Div("o", ["d", "w"], {}, "ElementWise", False, {"large_op_index": 0, "small_op_index": 1}, tracker)
        inputs = [data, weight]
    else:
        op = tl.Operation(op_type, "o", ["d", "w", "b"], {}, tracker)
        inputs = [data] if rule == "CopyInputsPermuteInsert" else [data, weight, bias]
        op.layout_type = {"Fp16ToFp32": "SpecForbidden", "Gru": "Forbidden", "PRelu": "LayoutIndependent",
                          "MatMulBiasAdd": "Forbidden"}.get(op_type, "LayoutRelate")
    op.input_ops = inputs
    outputs = {"d": {"value": None, "shape": [1, 4]}, "w": {"value": [1.0], "shape": [1, 4]}}
    info = manager.get_permute_insert_info(op, outputs)
    decided = {"LayoutRelate": (True, "NS"), "Forbidden": (False, "SAME"),
               "LayoutIndependent": (False, "SAME"), "SpecForbidden": (False, "SAME")}[op.layout_type]
    if op_type == "Div":
        decided = (False, "SAME")  # both operands SAME: nothing to permute
    assert (info["d"]["whether_insert"], op.data_format) == decided
    assert all(not info[i.name]["whether_insert"] for i in inputs[1:])  # weights, slopes, constants


def test_linear_positions_follow_its_bias(tl, manager, source, tracker):
    for has_bias, count in ((True, 3), (False, 2)):
        inputs = [source(f"i{k}", "NS") for k in range(3)]
        linear = tl.Linear("fc", [i.name for i in inputs], {}, tracker, has_bias)
        linear.input_ops = inputs
        if has_bias:
            info = manager.get_permute_insert_info(linear, {})
            assert [info[i.name]["whether_insert"] for i in inputs] == [True, False, False]
        else:
            with pytest.raises(IndexError):
                manager.get_permute_insert_info(linear, {})
            assert linear.data_format == "SAME"


@pytest.mark.parametrize("layout_type, data_format, expected", [
    ("LayoutRelate", "", True), ("LayoutRelate", "SAME", True), ("Forbidden", "NS", False),
    ("LayoutIndependent", "NS", True), ("LayoutIndependent", "SAME", False), ("SpecForbidden", "NS", True),
])
def test_copy_rule(manager, make, source, layout_type, data_format, expected):
    copy = make("Copy", "copy", [source("in", data_format, layout_type)])
    info = manager.get_permute_insert_info(copy, {})
    assert (info["in"]["whether_insert"], copy.data_format) == (expected, "SAME")


@pytest.mark.parametrize("layout_type, data_format, message", [
    ("LayoutIndependent", "", "The data format of operator in is wrong!"),
    ("", "NS", "The layout type of operator in is wrong!"),
])
def test_copy_rule_errors(manager, make, source, layout_type, data_format, message):
    copy = make("Copy", "copy", [source("in", data_format, layout_type)])
    with pytest.raises(ValueError) as e:
        manager.get_permute_insert_info(copy, {})
    assert str(e.value) == message and copy.data_format == ""


def test_an_input_at_two_positions_keeps_its_permute(tl, manager, source, tracker):
    """A matrix product of a tensor with itself: the first position's permute is not lost."""
    x = source("x", "NS")
    matmul = tl.MatMul("mm", ["x", "x"], {}, tracker)
    matmul.input_ops = [x, x]
    info = manager.get_permute_insert_info(matmul, {})
    assert info == {"x": {"whether_insert": True, "permute_op_name": "x_out_permute"}}
    assert manager.grouping_permute_ops() == {"x": ["x_out_permute"]}


def test_an_input_without_format_is_refused_by_arithmetic_and_concat(tl, manager, make, source, tracker):
    outputs = {"a": {"value": None, "shape": [1, 8]}, "b": {"value": None, "shape": [1, 8]}}
    add = tl.Add("add", ["a", "b"], {}, "ElementWise", False, {"large_op_index": 0, "small_op_index": 1}, tracker)
    add.input_ops = [source("a", "NS"), source("b", "")]
    concat = make("Concat", "cat", [source("a", ""), source("b", "SAME")])
    for op, unset in ((add, "b"), (concat, "a")):
        with pytest.raises(ValueError, match=rf"^\[ERROR\] The input data format of operator {unset} is wrong!$"):
            manager.get_permute_insert_info(op, outputs)
        assert op.data_format == ""
    assert manager.all_permute_packages == []


def test_rule_base(lp, make, source):
    w = source("w", "NS")
    op = make("Relu", "op", [source("x", "NS"), w])
    rule = lp.OpsInputPermuteInsert(op)
    assert rule.op_instance is op and rule.inputs_permute_info == {}
    assert rule.pack_input_permute_info(False, 7) == {"whether_insert": False, "permute_op_name": ""}
    assert rule.pack_input_permute_info(True, 1) == {"whether_insert": True, "permute_op_name": "w_out_permute"}
    with pytest.raises(NotImplementedError):
        rule.gen_permute_insert_info({})
    with pytest.raises(IndexError):
        rule.pack_input_permute_info(True, 2)
