"""Stands in for TensorFlow's graph-transform tool (`TransformGraph`), which TensorFlow 2 wheels lack.

Two transforms are provided, with the effect of the tool's own:
- "strip_unused_nodes": keep only what the outputs need, plus the named inputs;
- "fold_constants": evaluate every node whose inputs are all known at compile time and
  put a Const node with its value in its place.

Only pure arithmetic and shape operation types are evaluated (see _FOLDABLE): a graph
may hold file or system operations, and nothing of the user's graph runs before every
operation type has passed the compiler's own check.
"""

import copy

import numpy as np

_FOLDABLE = frozenset([
    "Identity", "Add", "AddV2", "Sub", "Mul", "RealDiv", "Div", "FloorDiv", "FloorMod", "Neg",
    "Reciprocal", "Square", "Sqrt", "Rsqrt", "Exp", "Log", "Abs", "Maximum", "Minimum", "Pow",
    "SquaredDifference", "Relu", "Relu6", "Sigmoid", "Tanh", "Cast", "Reshape", "Shape", "Size",
    "Rank", "ExpandDims", "Squeeze", "Transpose", "Pack", "ConcatV2", "Concat", "Fill",
    "Range", "StridedSlice", "Slice", "Tile", "Sum", "Mean", "Prod", "Max", "Min", "MatMul",
    "BiasAdd", "ZerosLike", "OnesLike", "Select", "SelectV2", "Less", "LessEqual", "Greater",
    "GreaterEqual", "Equal", "NotEqual", "LogicalAnd", "LogicalOr", "LogicalNot", "Floor",
    "Ceil", "Round", "BroadcastTo", "GatherV2", "Gather",
])


def _node_name(input_name):
    """The node an input refers to: without a leading "^" and without a ":port"."""
    name = input_name[1:] if input_name.startswith("^") else input_name
    return name.split(":")[0]


def _strip_unused_nodes(graph_def, inputs, outputs):
    """The nodes the outputs need (walking inputs and control inputs), plus the named
    inputs, in their original order."""
    by_name = {node.name: node for node in graph_def.node}
    keep = set()
    pending = [name for name in outputs if name in by_name]
    while pending:
        name = pending.pop()
        if name in keep:
            continue
        keep.add(name)
        pending.extend(_node_name(i) for i in by_name[name].input if _node_name(i) in by_name)
    keep.update(name for name in inputs if name in by_name)
    out = type(graph_def)()
    out.versions.CopyFrom(graph_def.versions)
    out.library.CopyFrom(graph_def.library)
    out.node.extend(copy.deepcopy(node) for node in graph_def.node if node.name in keep)
    return out


def _constant_nodes(graph_def, inputs):
    """Names of the nodes whose value is known at compile time and that may be evaluated."""
    by_name = {node.name: node for node in graph_def.node}
    known = {}

    def is_known(name, visiting=()):
        if name in known:
            return known[name]
        node = by_name.get(name)
        if node is None or name in inputs or name in visiting:
            known[name] = False
            return False
        if node.op == "Const":
            result = True
        elif node.op in _FOLDABLE and node.input:
            result = all(is_known(_node_name(i), visiting + (name,)) for i in node.input)
        else:
            result = False
        known[name] = result
        return result

    for node in graph_def.node:
        is_known(node.name)
    return {name for name, value in known.items() if value and by_name[name].op != "Const"}


def _fold_constants(graph_def, inputs, outputs):
    import tensorflow as tf

    foldable = _constant_nodes(graph_def, set(inputs))
    if not foldable:
        return graph_def
    # Evaluate the foldable nodes that something else reads (or that are outputs); the rest
    # of a folded subgraph is left unused and stripped afterwards.
    consumers = {}
    for node in graph_def.node:
        for i in node.input:
            consumers.setdefault(_node_name(i), []).append(node.name)
    frontier = [node.name for node in graph_def.node if node.name in foldable and
                (node.name in outputs or any(c not in foldable for c in consumers.get(node.name, [])))]
    if not frontier:
        return graph_def
    graph = tf.Graph()
    with graph.as_default():
        tf.compat.v1.import_graph_def(graph_def, name="")
    with tf.compat.v1.Session(graph=graph) as session:
        values = session.run([name + ":0" for name in frontier])
    folded = dict(zip(frontier, values))
    out = type(graph_def)()
    out.versions.CopyFrom(graph_def.versions)
    out.library.CopyFrom(graph_def.library)
    for node in graph_def.node:
        if node.name in folded:
            value = np.asarray(folded[node.name])
            const = out.node.add()
            const.name = node.name
            const.op = "Const"
            if node.device:
                const.device = node.device
            const.attr["dtype"].type = tf.as_dtype(value.dtype).as_datatype_enum
            const.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(value))
        else:
            out.node.add().CopyFrom(node)
    return _strip_unused_nodes(out, inputs, outputs)


_TRANSFORMS = {
    "strip_unused_nodes": _strip_unused_nodes,
    "fold_constants": _fold_constants,
}


def TransformGraph(graph_def, inputs, outputs, transforms):
    """Applies the named transforms, in order, to a copy of `graph_def` and returns it."""
    inputs = list(inputs)
    outputs = list(outputs)
    result = graph_def
    for transform in transforms:
        name = transform.split("(")[0].strip()
        if name not in _TRANSFORMS:
            raise ValueError("[ERROR] graph transform %s is not available" % name)
        result = _TRANSFORMS[name](result, inputs, outputs)
    if result is graph_def:
        result = copy.deepcopy(graph_def)
    return result
