import shutil

import pytest

WEIGHTED = ("Conv2d", "DepthwiseConv2d", "TransposedConv2d", "Conv1d", "DepthwiseConv1d", "Linear")
ARITHMETIC = ("Add", "Mul", "Sub", "Div")


@pytest.fixture(scope="session")
def gp():
    from npu_compiler.v122 import graph_plotter
    return graph_plotter


@pytest.fixture
def op(tl, tracker):
    """An operator of the operator core, linked to `inputs`, with the fields every label reads.

    `kind` is a class of the core, or else an operator type built as a plain `Operation`."""
    def build(kind, name, inputs=(), attrs=None, shape=(), layout="LayoutRelate", fmt="NS", q=3, **fields):
        names, attrs = [i.name for i in inputs], {} if attrs is None else attrs
        if kind in WEIGHTED:
            operator = getattr(tl, kind)(name, names, attrs, tracker, len(inputs) == 3)
        elif kind in ARITHMETIC:
            operator = getattr(tl, kind)(name, names, attrs, "ElementWise", False,
                                         {"large_op_index": 0, "small_op_index": 1}, tracker)
        elif hasattr(tl, kind):
            operator = getattr(tl, kind)(name, names, attrs, tracker)
        else:
            operator = tl.Operation(kind, name, names, attrs, tracker)
        operator.input_ops = list(inputs)
        for i in inputs:
            i.output_ops = i.output_ops + [operator]
        operator._shape, operator.layout_type, operator.data_format, operator.Q = list(shape), layout, fmt, q
        for key, value in fields.items():
            setattr(operator, key, value)
        return operator
    return build


@pytest.fixture
def graphviz():
    """Graphviz's `dot`, which lays the drawing out and writes its PDF: a test that needs it
    is skipped, with the reason, where it is not installed."""
    if shutil.which("dot") is None:
        pytest.skip("Graphviz's dot is not installed (the plotter's drawings are laid out and written by it)")
