"""Stands in for the outside module `graphdef_rewrite`: the GraphDef rewrites the TensorFlow compile driver calls.

Each function returns the GraphDef the driver continues with. A rewrite that needs
operator families the compiler does not build yet (convolutions, matrix multiplies,
batch norms, SELU) returns the graph unchanged and prints one "[WARN] " line naming the
skipped rewrite, and only when the graph holds something that rewrite would change.
"""

import copy

from npu_compiler.platform.graph_transforms import error_line, node_name, ordered_nodes

_F16_BYTES = 2
_CONV_TYPES = ("Conv2D", "DepthwiseConv2dNative")
_WEIGHT_TYPES = _CONV_TYPES + ("MatMul",)


def _warn_skipped(rewrite, what):
    print("[WARN] graphdef_rewrite: %s skipped (%s)" % (rewrite, what))


def _const_bytes(node):
    """Bytes of a Const node's tensor when held in fp16."""
    count = 1
    for dim in node.attr["value"].tensor.tensor_shape.dim:
        count *= max(int(dim.size), 0)
    return count * _F16_BYTES


def _weight_nodes(graph_def):
    """(consumer, weight Const) pairs: the constant second input of every convolution
    and matrix multiply."""
    by_name = {node.name: node for node in graph_def.node}
    pairs = []
    for node in graph_def.node:
        if node.op in _WEIGHT_TYPES and len(node.input) > 1:
            weight = by_name.get(node_name(node.input[1]))
            if weight is not None and weight.op == "Const":
                pairs.append((node, weight))
    return pairs


def remove_training_nodes(graph_def, protected_nodes=None):
    """Drops the nodes that only matter for training (Identity and CheckNumerics chains),
    keeping the protected ones (the outputs). A cyclic graph is refused before TensorFlow
    sees it (its rewrite would never end on one)."""
    import tensorflow as tf
    ordered_nodes(graph_def, "remove_training_nodes")
    # TensorFlow's rewrite follows inputs by name; "x:0" names the same tensor as "x"
    # and would be left pointing at a removed node.
    graph_def = copy.deepcopy(graph_def)
    for node in graph_def.node:
        for k, name in enumerate(node.input):
            if name.endswith(":0") and not name.startswith("^"):
                node.input[k] = name[:-2]
    try:  # the function is marked deprecated; its notice is no use to a compile
        from tensorflow.python.util import deprecation
        quiet = deprecation.silence()
    except ImportError:
        import contextlib
        quiet = contextlib.nullcontext()
    with quiet:
        try:
            return tf.compat.v1.graph_util.remove_training_nodes(graph_def, protected_nodes=list(protected_nodes or []))
        except (ValueError, TypeError, KeyError, IndexError) as e:
            raise AssertionError(error_line("remove_training_nodes", e)) from None


def matmul_to_conv2d(graph_def):
    """Rewrites matrix multiplies with constant weights as 1x1 convolutions."""
    names = [node.name for node, _ in _weight_nodes(graph_def) if node.op == "MatMul"]
    if names:
        _warn_skipped("matmul_to_conv2d", "MatMul with constant weights: %s" % ", ".join(names))
    return copy.deepcopy(graph_def)


def get_weight_max_min_size(graph_def, input_ops):
    """The smallest and the largest weight of the graph's convolutions and matrix
    multiplies, in bytes of fp16 elements; (0, 0) when the graph has none."""
    sizes = [_const_bytes(weight) for _, weight in _weight_nodes(graph_def)]
    if not sizes:
        return 0, 0
    return min(sizes), max(sizes)


def conv2d_use_cache(weight_min_size, weight_max_size, max_cache_size):
    """Whether the weights go through the weight cache: the graph has weights, a cache
    is configured, and the smallest weight fits it (larger ones are split to fit)."""
    return bool(max_cache_size) and weight_max_size > 0 and weight_min_size <= max_cache_size


def fold_batch_norms(graph_def, exclude_ops=None):
    """Folds batch norms into the weights of the convolutions before them."""
    exclude = set(exclude_ops or [])
    names = [node.name for node in graph_def.node
             if node.op.startswith("FusedBatchNorm") and node.name not in exclude]
    if names:
        _warn_skipped("fold_batch_norms", "batch norms: %s" % ", ".join(names))
    return copy.deepcopy(graph_def)


def _split(rewrite, graph_def, op_types, max_cache_size):
    names = [node.name for node, weight in _weight_nodes(graph_def)
             if node.op in op_types and max_cache_size and _const_bytes(weight) > max_cache_size]
    if names:
        _warn_skipped(rewrite, "weights larger than the weight cache: %s" % ", ".join(names))
    return copy.deepcopy(graph_def)


def split_conv2d_biasadd_relu(graph_def, input_ops, output_ops, max_cache_size, split_cmd):
    """Splits convolution + bias-add + ReLU groups whose weights exceed the weight cache."""
    return _split("split_conv2d_biasadd_relu", graph_def, _CONV_TYPES, max_cache_size)


def split_conv2d_biasadd(graph_def, input_ops, output_ops, max_cache_size, split_cmd):
    """Splits convolution + bias-add pairs whose weights exceed the weight cache."""
    return _split("split_conv2d_biasadd", graph_def, _CONV_TYPES, max_cache_size)


def split_conv2d(graph_def, input_ops, output_ops, max_cache_size, split_cmd):
    """Splits plain convolutions whose weights exceed the weight cache."""
    return _split("split_conv2d", graph_def, _CONV_TYPES, max_cache_size)


def split_matmul(graph_def, input_ops, output_ops, max_cache_size, split_cmd):
    """Splits matrix multiplies whose weights exceed the weight cache."""
    return _split("split_matmul", graph_def, ("MatMul",), max_cache_size)


def split_selu(graph_def, input_ops):
    """Splits SELU into its positive and negative branches."""
    names = [node.name for node in graph_def.node if node.op == "Selu"]
    if names:
        _warn_skipped("split_selu", "Selu nodes: %s" % ", ".join(names))
    return copy.deepcopy(graph_def)
