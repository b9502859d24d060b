"""Hooks called on an operator made by hand, with no inputs linked or with fields only its
shape step fills set by the caller: each raises in the compiler's words, never reading
past its links. Each call runs in an interpreter of its own, where a crash shows."""
import textwrap

import pytest

CALL = textwrap.dedent("""
    import npu_compiler.d100.ops as ops
    {setup}
    try:
        {call}
    except Exception as e:
        print(type(e).__name__ + ": " + str(e))
    else:
        print("returned")
""")


@pytest.mark.parametrize("setup, call, line", [
    ("op = ops.OpsGatherBase('n', {})", "op.gen_shape()", "AssertionError: [ERROR] n Gather input_ops error: 0 inputs, where Gather reads 2 inputs"),
    ("op = ops.OpsNCHW2NHWC('n', {})", "op.gen_shape()", "AssertionError: [ERROR] n Conv2D_1 input_ops error!"),
    ("op = ops.OpsMatMul('n', {}); op._shape = [1, 4]", "op.prepare_content()",
     "AssertionError: [ERROR] n MatMul input num of MatMul must be 2, but it's 0"),
    ("op = ops.OpsBatchMatMul('n', {}); op._shape = [-1, 4]", "op.prepare_content()",
     "AssertionError: [ERROR] n BatchMatMul input num of MatMul must be 2, but it's 0"),
])
def test_an_unlinked_hook_raises(python, setup, call, line):
    source = CALL.format(setup=setup, call=call)
    for _ in range(3):
        run = python(source)
        assert run.returncode == 0, run.stderr[-2000:]
        assert run.stdout.splitlines()[-1] == line


# Reduced from operator life cycles that ended the interpreter (SIGSEGV) or never returned:
# a caller's input count, an alias link to itself, an address type confirmed before the
# operator is linked.
SELF_READ = "b = ops.{cls}('b', {{}}); ops.OpsBase.OPS_SEQUENCE.append(b); b.insert([b], []); b._shape = {shape}\n" \
            "try:\n    b.gen_shape()\nexcept AssertionError:\n    pass"
CYCLE = "AssertionError: [BUG] the aliases of b form a cycle: b -> b"


@pytest.mark.parametrize("setup, call, line", [
    ("op = ops.OpsMul('p', {}); op._input_num = 0", "op.gen_shape()", "AssertionError: [ERROR] p Mul input_ops error!"),
    ("op = ops.OpsAdd('p', {}); op._input_num = 0", "op.gen_shape()", "AssertionError: [ERROR] p Add input_ops error!"),
    ("op = ops.OpsPad('p', {}); ops.OpsBase.OPS_SEQUENCE.append(op); op.confirm_cpu_addr_type()",
     "op._calc_common_addr(1)", "AssertionError: [ERROR] p Pad input_ops error!"),
    ("op = ops.OpsPad('p', {}); ops.OpsBase.OPS_SEQUENCE.append(op); op.confirm_cpu_addr_type()",
     "op.write_op_cmd(1)", "AssertionError: [ERROR] p Pad input_ops error!"),
    ("op = ops.OpsPow_1('p', {}); ops.OpsBase.OPS_SEQUENCE.append(op)\ntry:\n    op.gen_shape()\n"
     "except AssertionError:\n    pass\nop.confirm_cpu_addr_type(); op.fill_vacancy_data()",
     "op.write_op_cmd(1)", "AssertionError: [ERROR] p Pow_1 input_ops error!"),
    ("op = ops.OpsTensorArrayReadV3('p', {}); op._input_num = 0", "op.gen_shape()",
     "AssertionError: [ERROR] p TensorArrayReadV3 input_ops error!"),
    ("import npu_compiler.d100.ops_join as join; op = join.OpsPrelu('p', {}); ops.OpsBase.OPS_SEQUENCE.append(op)\n"
     "op.confirm_cpu_addr_type()", "op.write_op_cmd(1)",
     "AssertionError: [BUG] p Prelu has no data and slope members: init has not run"),
    (SELF_READ.format(cls="OpsNextIteration", shape=[]), "b.do_extra_func(1)", CYCLE),
    (SELF_READ.format(cls="OpsIdentity", shape=[0]), "b.do_extra_func(1)", CYCLE),
    (SELF_READ.format(cls="OpsEnter", shape=[1, 16]), "b.do_extra_func(1)", CYCLE),
    (SELF_READ.format(cls="OpsIdentity", shape=[2 ** 31, 2]), "b.extra_attr('x')", CYCLE),
    (SELF_READ.format(cls="OpsNextIteration", shape=[1, 16]) + "\nb.io_type = 'out'", "b.confirm_cpu_addr_type()",
     CYCLE),
    # a view's size follows its reference to the operator that holds the data
    ("b = ops.OpsReshape('b', {}); b._ref_op = b", "b.size", CYCLE),
    ("b = ops.OpsSqueeze('b', {}); b._ref_op = b", "b.size", CYCLE),
    ("b = ops.OpsExpandDims('b', {}); b._ref_op = b", "b.size", CYCLE),
    ("b = ops.OpsReshape('b', {}); c = ops.OpsReshape('c', {}); b._ref_op = c; c._ref_op = b", "b.size",
     "AssertionError: [BUG] the aliases of b form a cycle: b -> c -> b"),
])
def test_a_half_built_operator_raises(python, setup, call, line):
    source = CALL.format(setup=setup, call=call)
    run = python(source)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines()[-1] == line


@pytest.mark.parametrize("cls, attrs, line", [
    ("OpsStridedSlice", {}, "AssertionError: [ERROR] p StridedSlice attributes begin_mask, end_mask, ellipsis_mask, "
     "new_axis_mask and shrink_axis_mask could not be read: KeyError: 'begin_mask'"),
    ("OpsSplit", {}, "AssertionError: [ERROR] p Split has no num_split attribute"),
    ("OpsUnpack", {}, "AssertionError: [ERROR] p Unpack has no axis or num attribute"),
])
def test_an_operator_built_without_its_attributes_prints_nothing_and_its_shape_step_raises(
        ops, tf, cls, attrs, line, capsys):
    from op_builders import const, data_input, placed
    x = data_input(ops, "x", [4, 2])
    inputs = {"OpsStridedSlice": lambda: [x] + [const(ops, tf, n, [v], "int32") for n, v in (("b", 0), ("e", 4),
                                                                                             ("s", 1))],
              "OpsSplit": lambda: [const(ops, tf, "axis", 0, "int32"), x],
              "OpsUnpack": lambda: [x]}[cls]()
    capsys.readouterr()
    op = placed(ops, getattr(ops, cls), "p", *inputs, attrs=attrs)
    assert capsys.readouterr() == ("", "")
    with pytest.raises(AssertionError) as refused:
        op.gen_shape()
    assert "AssertionError: " + str(refused.value) == line
    assert capsys.readouterr() == ("", "")
