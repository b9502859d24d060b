"""The load-time rewrites on frozen Keras models, next to TensorFlow's own view of the
same graphs."""
import pytest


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


@pytest.mark.parametrize("model", ["mobilenet_v1", "mobilenet_v2", "keras_mix", "raw_ops", "keras_dilated"])
def test_load_transforms_match_the_steps_one_at_a_time(frozen, model):
    """One reading of the graph through strip, constant folding, TensorFlow's training-node
    removal and both transforms again gives, byte for byte, what the graph-transform
    tool and TensorFlow's removal give taken one at a time."""
    from tensorflow.core.framework import graph_pb2

    from npu_compiler.platform.graph_transforms import TransformGraph
    from npu_compiler.platform.graphdef_rewrite import load_transforms, remove_training_nodes
    path, info = frozen(model)
    gd = graph_pb2.GraphDef()
    with open(path, "rb") as f:
        gd.ParseFromString(f.read())
    inputs, outputs, transforms = [info["input"]], info["outputs"], ["strip_unused_nodes", "fold_constants"]
    stepwise = TransformGraph(gd, inputs, outputs, transforms)
    stepwise = TransformGraph(remove_training_nodes(stepwise, outputs), inputs, outputs, transforms)
    ours = load_transforms(gd, inputs, outputs)
    assert ours.SerializeToString(deterministic=True) == stepwise.SerializeToString(deterministic=True)
