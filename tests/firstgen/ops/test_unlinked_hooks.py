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
    ("op = ops.OpsGatherBase('n', {})", "op.gen_shape()", "AssertionError: [ERROR] n Gather input_ops error!"),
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
