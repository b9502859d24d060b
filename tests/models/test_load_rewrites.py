"""The load-time rewrites on frozen Keras models, next to TensorFlow's own view of the
same graphs."""
import numpy as np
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


def _parsed(path):
    from tensorflow.core.framework import graph_pb2
    return graph_pb2.GraphDef.FromString(path.read_bytes())


def _loader_rewrites(graph, info):
    """The rewrites the second-generation loader runs, on a RewriteGraph."""
    graph.load_transforms([info["input"]], info["outputs"])
    graph.dilate_space_to_batch()
    graph.explicit_depthwise_padding({info["input"]: info["shape"]})
    graph.matmul_to_conv2d()
    graph.fold_batch_norms()
    graph.split_conv2d(64 * 1024)
    graph.split_matmul(64 * 1024)
    graph.split_selu()


@pytest.mark.parametrize("model", ["mobilenet_v2", "keras_dilated"])
def test_the_graph_written_back_is_the_one_read_where_no_rewrite_changes_it(frozen, model):
    """Read by TensorFlow's classes, a frozen Keras model written back without a rewrite is
    the file's graph byte for byte; its light form has each weight as a Placeholder of the
    weight's type and shape and every other node as it was."""
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    path, _ = frozen(model)
    source = _parsed(path)
    graph = RewriteGraph(source)
    assert graph.graph_def().SerializeToString(deterministic=True) == source.SerializeToString(deterministic=True)
    light = graph._shape_graph()
    assert len(light.node) == len(source.node)
    placeholders = 0
    for ours, theirs in zip(light.node, source.node):
        if ours.op == "Placeholder" and theirs.op == "Const":
            tensor = theirs.attr["value"].tensor
            assert tensor.dtype == ours.attr["dtype"].type == 1
            assert [d.size for d in ours.attr["shape"].shape.dim] == [d.size for d in tensor.tensor_shape.dim]
            assert np.prod([d.size for d in tensor.tensor_shape.dim]) > 256
            placeholders += 1
        else:
            assert ours.SerializeToString(deterministic=True) == theirs.SerializeToString(deterministic=True)
    assert placeholders > 0


@pytest.mark.parametrize("model", ["mobilenet_v2", "keras_dilated", "keras_mix", "unet"])
def test_rewritten_in_place_with_held_contents_is_the_rewritten_copy(frozen, model):
    """Every load-time rewrite of a Keras model, written over the GraphDef the compile reads
    (its contents held in the content store), is the graph the same rewrites write as a
    new GraphDef of TensorFlow's parse once the contents are written back; the store holds
    the new large contents, and lets go of those the graph no longer takes."""
    from npu_compiler.platform import graphdef_rewrite_core as core
    from npu_compiler.platform.graph_transforms import content_handles, write_back_contents
    from npu_compiler.platform.graphdef_proto import tensorflow_graph_def
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    path, info = frozen(model)
    copied = RewriteGraph(_parsed(path))
    _loader_rewrites(copied, info)
    expected = copied.graph_def()

    from npu_compiler.v120 import graphdef_driver
    held, _ = graphdef_driver.read_graph_def(str(path), hold_contents=True)
    taken_before = content_handles(held)
    entries_before, _ = core.held_contents()
    in_place = RewriteGraph(held)
    _loader_rewrites(in_place, info)
    result = in_place.take_graph_def()
    assert result is held
    taken = content_handles(result)
    if model == "mobilenet_v2":
        assert taken - taken_before, "the batch-norm folds' new filters are held"
    entries, _ = core.held_contents()
    assert entries == entries_before - len(taken_before - taken) + len(taken - taken_before)
    assert tensorflow_graph_def(write_back_contents(result, release=True)).SerializeToString(deterministic=True) == \
        expected.SerializeToString(deterministic=True)


@pytest.mark.parametrize("model, first_generation", [
    ("mobilenet_v2", False), ("keras_dilated", False), ("keras_dense_bn", False), ("keras_mix", True),
    ("keras_dense_bn", True)])
def test_the_drivers_one_call_is_the_rewrites_taken_step_by_step(frozen, model, first_generation):
    """The load's rewrites in the one call the TensorFlow driver makes write the records
    that the RewriteGraph steps write taken one at a time, and survey the weights as the
    steps do (the first generation: the transforms and the batch-norm fold alone, no Mul
    into a depthwise convolution)."""
    from npu_compiler.platform import graphdef_rewrite_core as core
    from npu_compiler.platform.graphdef_rewrite import RewriteGraph
    from npu_compiler.platform.graphdef_support import graph_records
    path, info = frozen(model)
    inputs, outputs, shapes, cache = [info["input"]], info["outputs"], {info["input"]: info["shape"]}, 64 * 1024
    steps = RewriteGraph(graph_records(_parsed(path)), while_loops=first_generation)
    steps.load_transforms(inputs, outputs)
    if first_generation:
        steps.fold_batch_norms(mul_into_depthwise=False)
        survey = None
    else:
        steps.dilate_space_to_batch()
        steps.explicit_depthwise_padding(shapes)
        steps.matmul_to_conv2d()
        low, high = steps.weight_max_min_size()
        survey = (low, high, core.use_weight_cache(low, high, cache))
        steps.fold_batch_norms()
        steps.split_conv2d(cache)
        steps.split_matmul(cache)
        steps.split_selu()
    expected = steps.graph_def()
    records, surveyed = core.load_rewrites(graph_records(_parsed(path)), inputs, outputs, shapes,
                                           first_generation=first_generation, fuse_bn=True, exclude_fuse_bn=None,
                                           compress=False, max_cache_size=cache)
    assert surveyed == survey
    assert records.SerializeToString(deterministic=True) == expected.SerializeToString(deterministic=True)


def test_the_drivers_one_call_refuses_a_dilated_depthwise_convolution_by_its_own_name(frozen):
    """v120 and d180 compute no dilated depthwise convolution: the one call refuses the
    space-to-batch chain's depthwise node by its name, which the dilation step would give to
    the chain's BatchToSpaceND."""
    from npu_compiler.platform import graphdef_rewrite_core as core
    from npu_compiler.platform.graphdef_support import graph_records
    path, info = frozen("keras_dilated_depthwise")
    depthwise = next(n.name for n in _parsed(path).node if n.op == "DepthwiseConv2dNative")
    with pytest.raises(AssertionError) as refused:
        core.load_rewrites(graph_records(_parsed(path)), [info["input"]], info["outputs"],
                           {info["input"]: info["shape"]}, first_generation=False, fuse_bn=True, exclude_fuse_bn=None,
                           compress=False, max_cache_size=64 * 1024)
    assert str(refused.value) == "[ERROR] %s DepthwiseConv2d dilation is not supported" % depthwise

