"""Operators of the d180 fold list built from TensorFlow graphs: linked by the graph
builder, constants decoded, every other operator's shape taken from TensorFlow."""
import pytest


@pytest.fixture(scope="session")
def of():
    import npu_compiler.d180.op_folds as module
    return module


@pytest.fixture
def graph_ops(tf, tracker):
    """`run(build, outputs)`: (operator list, graph) for the graph that `build(tf)` makes."""
    from npu_compiler.v120.graphdef_builder import VXOpsGraph

    def run(build, outputs):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        ops = VXOpsGraph(list(graph.as_graph_def().node), outputs, tracker).ops
        for op in ops:
            shape = graph.get_tensor_by_name(op.name + ":0").shape.as_list()
            if op.type == "Const":
                op.gen_shape()
                op.prepare_content()
            elif op.type == "Placeholder":
                op.gen_shape(shape)
            else:
                op._shape = shape
        return ops, graph
    return run


@pytest.fixture(scope="session")
def gl():
    import npu_compiler.v150.graphdef_layers as module
    return module
