"""Small builders of first-generation operators for the family tests: constants, graph
inputs, operators placed in the order and linked to their inputs, and TensorFlow's own
results to compare with."""
import numpy as np


def evaluated(tf, build):
    """TensorFlow's own result of `build()`, in a graph of its own (eager or not)."""
    with tf.Graph().as_default() as graph:
        tensor = build()
        with tf.compat.v1.Session(graph=graph) as session:
            return list(session.run(tensor))


def const(ops, tf, name, values, dtype="float32", shape=None):
    tensor = tf.make_tensor_proto(np.array(values, dtype=dtype), shape=shape)
    op = ops.OpsConst(name, {"value": tensor})
    op.gen_op_id()
    assert op.gen_shape()
    op.prepare_content()
    return op


def placed(ops, cls, name, *inputs, attrs=None):
    op = cls(name, attrs if attrs is not None else {})
    op.gen_op_id()
    for i in inputs:
        op.input_ops.append(i)
        i.output_ops.append(op)
    return op


def settle(op):
    assert op.gen_shape()
    op.prepare_content()
    return op


def data_input(ops, name, shape, data=None):
    op = ops.OpsPlaceholder(name, {})
    op.gen_op_id()
    assert op.gen_shape(shape, data)
    op.prepare_content()
    return op


def tf_value(tf, build):
    """TensorFlow's own result of `build()` (a tensor or a list of them), as arrays, in a
    graph and session of their own whatever mode other tests left the process in."""
    with tf.Graph().as_default() as graph:
        tensors = build()
        with tf.compat.v1.Session(graph=graph) as session:
            return session.run(tensors)
