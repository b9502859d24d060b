"""The load-time rewrites on frozen Keras models, next to TensorFlow's own view of the
same graphs."""

def test_static_shapes_of_mobilenet_v2(static_shapes, frozen):
    """Every shape the typed graph gives for a frozen Keras MobileNetV2 is TensorFlow's,
    the multiply's input included, so its rewrite needs no import into TensorFlow."""
    from tensorflow.core.framework import graph_pb2
    path, _ = frozen("mobilenet_v2")
    gd = graph_pb2.GraphDef()
    with open(path, "rb") as f:
        gd.ParseFromString(f.read())
    ours, theirs = static_shapes.typed(gd), static_shapes.tensorflow(gd)
    matmul = next(n for n in gd.node if n.op == "MatMul")
    assert matmul.input[0] in ours and matmul.name in ours
    assert len(ours) > 0.9 * len(gd.node)
    assert ours == {n: theirs[n] for n in ours}
