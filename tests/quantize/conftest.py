import pytest


@pytest.fixture
def graph_def(tf):
    """Builds the graph that `build(tf)` makes; returns its GraphDef."""
    def make(build):
        graph = tf.Graph()
        with graph.as_default():
            build(tf)
        return graph.as_graph_def()
    return make


CONVOLUTIONS = ("Conv2D", "Conv2DBiasAdd", "DepthwiseConv2dNative", "DepthwiseConv2dBiasAdd")
FIELDS = {"shape": "_shape", "value": "_value"}  # the members that hold them as given


def model_op(name, uid, type, inputs=(), **fields):
    """A TensorFlow operator of the model (a convolution's own class for a convolution
    type, else the operator base with that type), holding what the calibrations read."""
    import npu_compiler.v150.graphdef_layers as gl
    from npu_compiler.v120.reference_tracker import ReferenceTracker
    from tensorflow.core.framework.attr_value_pb2 import AttrValue
    if type in CONVOLUTIONS:
        attrs = {"padding": AttrValue(s=b"VALID"), "data_format": AttrValue(s=b"NHWC"),
                 "strides": AttrValue(list=AttrValue.ListValue(i=[1, 1, 1, 1]))}
        o = getattr(gl, "Ops" + type)(name, attrs, ReferenceTracker())
    else:
        o = gl.OpsBase(name, {}, ReferenceTracker())
    o._uid, o._type = uid, type
    o.input_ops = list(inputs)
    for field, v in fields.items():
        setattr(o, FIELDS.get(field, field), v)
    return o
