"""Stands in for the outside module `graphdef_rewrite`: the GraphDef rewrites the TensorFlow compile driver calls.

Each function returns the GraphDef the driver continues with, a new one: the input is
never changed, and nothing of the user's graph runs. The rewrites' logic is C++
(`graphdef_rewrite_core`, over a typed graph it reads from each node's wire form, and
writes back as a GraphDef's wire form, which this module parses into the GraphDef class
it was given). A `RewriteGraph` runs several rewrites on one reading of the graph and
writes it once: the loader runs every load-time rewrite on one. Removing training nodes
and inferring static shapes are TensorFlow's own.
"""

import copy

from npu_compiler.platform import graphdef_rewrite_core as core

from npu_compiler.platform import graphdef_support as support
from npu_compiler.platform.graphdef_support import error_line, graph_shell, ordered_nodes, write_back_contents

_CONV_TYPES = ("Conv2D", "DepthwiseConv2dNative")


# The float constants whose values a reading takes at once: batch-norm vectors and the
# like, of at most this many elements (the typed graph's reading, `core.TypedGraph`).
# Larger ones (weights) are read when a rewrite first wants them (a fold or split that
# changes them, or a constant folding computes from them), so no copy of the weights that
# no rewrite changes is made.
_FOLDED_ELEMENTS = core.READ_FLOAT_ELEMENTS


def _graph_of(graph_def, typed, light=False):
    """A new GraphDef, of `graph_def`'s class, parsed from the bytes the typed graph `typed`
    read from it is written as (`core.TypedGraph.write`): a node the typed graph keeps is
    that node's bytes under its new name and inputs with the attributes the rewrites changed
    written over, a new node is written from the typed graph. A `light` GraphDef, for shape
    inference, has each weight (a float constant of more than 256 elements) as a
    Placeholder of its type and shape, so no weight is copied."""
    return type(graph_def).FromString(typed.write(light))


def _change(node, data, dropped):
    """Changes `node` where it stands by the bytes `data`: with `dropped` (keys), those
    attributes go and its inputs are cleared first (what changed is merged); with None,
    all of it but its type and value goes first (a new Const around that value)."""
    if dropped is None:
        for field, _ in node.ListFields():
            if field.name != "attr":
                node.ClearField(field.name)
        dropped = [key for key in node.attr if key not in ("dtype", "value")]
    else:
        del node.input[:]
    for key in dropped:
        del node.attr[key]
    node.MergeFromString(data)


def _complete(node, shape, value_from):
    """Gives a node of the result the type and value of `value_from` (a node of the
    source), and its value the shape `shape` (TensorShapeProto bytes), where given."""
    if value_from is not None:
        for key in ("dtype", "value"):
            if key in value_from.attr:
                node.attr[key].CopyFrom(value_from.attr[key])
    if shape is not None:
        node.attr["value"].tensor.tensor_shape.ParseFromString(shape)


def _graph_in_place(graph_def, plan):
    """`graph_def` made, where it stands, the GraphDef of the typed graph read from it, by
    `plan` (`core.TypedGraph.write_in_place`, whose nodes are written one at a time as
    they are taken): each node of the result is a node of `graph_def` as it stands (its
    index), a new node parsed from its bytes, or (index, bytes, shape bytes or None,
    dropped keys or None, value source): a node of `graph_def` changed where it stands
    (see _change), or for the index -1 a new node that takes its type and value from the
    node of the value source. No weight is serialized or parsed again; the nodes the
    result does not hold go, and without the plan's `shell` so do the GraphDef's other
    fields."""
    nodes = graph_def.node
    read = list(nodes)  # the nodes as they stand, held so that each keeps its host object
    written = []
    for entry in plan:
        if isinstance(entry, int):
            written.append(read[entry])
            continue
        if isinstance(entry, bytes):
            node = nodes.add()
            node.MergeFromString(entry)
            written.append(node)
            continue
        index, data, shape, dropped, value_from = entry
        if index < 0:
            node = nodes.add()
            node.MergeFromString(data)
        else:
            node = read[index]
            _change(node, data, dropped)
        _complete(node, shape, read[value_from] if value_from >= 0 else None)
        written.append(node)
    position = {id(node): k for k, node in enumerate(written)}
    nodes.sort(key=lambda node: position.get(id(node), len(written)))
    del nodes[len(written):]
    if not plan.shell:
        for field, _ in graph_def.ListFields():
            if field.name != "node":
                graph_def.ClearField(field.name)
    return graph_def


def _graph_copy(graph_def, plan):
    """A new GraphDef of `graph_def`'s class made by `plan` (`core.TypedGraph.write_over_copy`,
    see _graph_in_place) from copies of the nodes of `graph_def` it keeps: no weight is
    serialized or parsed, and the result holds none the typed graph dropped."""
    out = graph_shell(graph_def) if plan.shell else type(graph_def)()
    nodes = graph_def.node
    for entry in plan:
        node = out.node.add()
        if isinstance(entry, int):
            node.CopyFrom(nodes[entry])
            continue
        if isinstance(entry, bytes):
            node.MergeFromString(entry)
            continue
        index, data, shape, dropped, value_from = entry
        if index < 0:
            node.MergeFromString(data)
        else:
            node.CopyFrom(nodes[index])
            _change(node, data, dropped)
        _complete(node, shape, nodes[value_from] if value_from >= 0 else None)
    return out


class RewriteGraph:
    """A GraphDef read once into the typed graph the rewrites' logic works on: each
    rewrite method changes that graph, and `graph_def` writes the result as a new
    GraphDef. The GraphDef it was read from is not changed. With `while_loops`, the cycles
    of TensorFlow's while loops (each through a NextIteration) stand; any other cycle is
    refused."""

    def __init__(self, graph_def, values_needed=_FOLDED_ELEMENTS, while_loops=False):
        self._source = graph_def
        self._typed = core.TypedGraph(graph_def, int(values_needed), while_loops)

    def load_transforms(self, inputs, outputs):
        """The transforms a frozen graph takes first when it is loaded: the graph-transform
        tool's "strip_unused_nodes" and "fold_constants" (graph_transforms.TransformGraph),
        TensorFlow's training-node removal, then both transforms again."""
        self._typed.load_transforms(list(inputs), list(outputs))

    def strip_unused_nodes(self, inputs, outputs):
        """Keeps the nodes `outputs` need and the named inputs."""
        self._typed.strip_unused_nodes(list(inputs), list(outputs))

    def remove_training_nodes(self, protected_nodes):
        """TensorFlow's training-node removal (graph_util.remove_training_nodes), to the
        effect of its result, which holds the nodes and no other field of the graph."""
        self._typed.remove_training_nodes(list(protected_nodes))

    def fold_constants(self, inputs, outputs):
        """The graph-transform tool's "fold_constants" (see graph_transforms): the typed
        graph's constant arithmetic evaluates what it computes, TensorFlow the rest in
        one session per round, from a graph of the round's nodes and their inputs as
        Consts."""
        self._typed.fold_constants(list(inputs), list(outputs))

    def fold_constant_arithmetic(self):
        """Folds the nodes the typed graph's constant arithmetic computes from constants alone
        (a Keras normalization's Maximum, a Cast of a Const) into Consts, TensorFlow running
        nothing and nothing stripped: what the type check may see before any session runs.
        Whether anything folded."""
        return self._typed.fold_arithmetic_only()

    def weight_max_min_size(self):
        """(smallest, largest) weight of the convolutions and matrix multiplies in fp16 bytes."""
        return self._typed.weight_min_max_bytes()

    def matmul_to_conv2d(self):
        """Rewrites the float MatMuls of a one-row input by constant weights as 1x1
        convolutions where the typed graph's own static shapes give the input's (every
        shape it follows from known); a MatMul whose shape is unknown stays."""
        self._typed.matmul_to_conv2d()

    def dilate_space_to_batch(self):
        """Each SpaceToBatchND -> convolution -> BatchToSpaceND chain that computes what one
        convolution dilated by its block computes with "SAME" or "VALID" padding becomes
        that convolution, under the BatchToSpaceND's name."""
        self._typed.dilate_space_to_batch()

    def explicit_depthwise_padding(self, input_ops):
        """Each "SAME" depthwise convolution becomes a Pad of TensorFlow's SAME zeros
        followed by the convolution with "VALID" padding. Where the zeros depend on the
        input's height and width (a stride above 1), those are the typed graph's own static
        shapes with the configured inputs (`input_ops`: name -> shape); a convolution whose
        input shape is unknown stays as it is."""
        self._typed.explicit_depthwise_padding(input_ops)

    def fold_batch_norms(self, exclude_ops=None, mul_into_depthwise=True):
        self._typed.fold_batch_norms(list(exclude_ops or []), mul_into_depthwise)

    def split_conv2d(self, max_cache_size):
        self._typed.split_weights(list(_CONV_TYPES), max_cache_size)

    def split_matmul(self, max_cache_size):
        self._typed.split_weights(["MatMul"], max_cache_size)

    def split_selu(self):
        self._typed.split_selu()

    def graph_def(self):
        """The result as a new GraphDef of the source's class, of copies of the source's nodes
        it keeps, changed as take_graph_def changes them where they stand (a weight the
        result keeps is copied once and never serialized); the source is not changed."""
        if isinstance(self._source, core.GraphRecords):
            return self._typed.records_over_copy()
        return _graph_copy(self._source, self._typed.write_over_copy())

    def take_graph_def(self):
        """The result written over the GraphDef read, which is returned: the nodes the
        result keeps are changed where they stand, so no weight is copied. For an owner of
        that GraphDef (the loader, which parsed it); the RewriteGraph is done with."""
        typed, self._typed = self._typed, None
        graph_def, self._source = self._source, None
        if isinstance(graph_def, core.GraphRecords):
            return typed.records_in_place()
        return _graph_in_place(graph_def, typed.write_in_place())

    def _shape_graph(self):
        """The graph as it stands, its weights as Placeholders: what shape inference reads."""
        return _graph_of(self._source, self._typed, light=True)


def _rewritten(graph_def, rewrite, values_needed=_FOLDED_ELEMENTS):
    """The GraphDef of one rewrite, `rewrite(RewriteGraph)`, of `graph_def`."""
    graph = RewriteGraph(graph_def, values_needed)
    rewrite(graph)
    return graph.graph_def()


def load_transforms(graph_def, inputs, outputs):
    """The transforms a frozen graph takes first when it is loaded, on one reading of it,
    written once: the graph-transform tool's "strip_unused_nodes" and "fold_constants"
    (graph_transforms.TransformGraph), TensorFlow's training-node removal, then both
    transforms again. Returns the new GraphDef; `graph_def` is not changed."""
    graph = RewriteGraph(graph_def)
    graph.load_transforms(inputs, outputs)
    return graph.graph_def()


def remove_training_nodes(graph_def, protected_nodes=None):
    """Drops the nodes that only matter for training (Identity and CheckNumerics chains),
    keeping the protected ones (the outputs). A cyclic graph is refused before TensorFlow
    sees it (its rewrite would never end on one). The result is of `graph_def`'s classes."""
    from npu_compiler.lean_import import tensorflow_for
    tf = tensorflow_for("remove_training_nodes")
    if isinstance(graph_def, core.GraphRecords):  # the compiler's own: TensorFlow's rewrite takes messages
        from npu_compiler.platform.graphdef_proto import own_graph_def
        return support.graph_records(remove_training_nodes(own_graph_def(graph_def), protected_nodes))
    ordered_nodes(graph_def, "remove_training_nodes")
    # TensorFlow's rewrite reads names, inputs and colocation only, and copies every node
    # it keeps several times over: it gets the graph without the constants' values, which
    # go back into its result once.
    from tensorflow.core.framework.graph_pb2 import GraphDef
    data, dropped = core.without_const_values(graph_def)
    light = GraphDef.FromString(data)
    values = {name: graph_def.node[k] for name, k in dropped}
    # TensorFlow's rewrite follows inputs by name; "x:0" names the same tensor as "x"
    # and would be left pointing at a removed node.
    for node in light.node:
        for k, name in enumerate(node.input):
            ref = core.input_reference(name)
            if ref is not None and not ref[2] and ref[1] == 0 and ref[0] != name:
                node.input[k] = ref[0]
    try:  # the function is marked deprecated; its notice is no use to a compile
        from tensorflow.python.util import deprecation
        quiet = deprecation.silence()
    except ImportError:
        import contextlib
        quiet = contextlib.nullcontext()
    # TensorFlow asks `name in protected_nodes` of every node: a set keeps that constant
    # time where a list of the outputs would make the rewrite quadratic in their number.
    with quiet:
        try:
            result = tf.graph_util.remove_training_nodes(light, protected_nodes=set(protected_nodes or []))
        except (ValueError, TypeError, KeyError, IndexError) as e:
            raise AssertionError(error_line("remove_training_nodes", e)) from None
    if not isinstance(result, type(graph_def)):
        result = type(graph_def).FromString(result.SerializeToString())
    for node in result.node:
        if node.name in values and node.op == "Const":
            node.attr["value"].CopyFrom(values[node.name].attr["value"])
    return result


def matmul_to_conv2d(graph_def):
    """Rewrites each float matrix multiply of a one-row input [1, K] by constant weights
    as Reshape to [1, 1, 1, K] -> 1x1 Conv2D -> Reshape to [1, M]; the last Reshape takes
    the multiply's name so its readers keep their input. Others stay as they are. The
    input shapes are static ones (see RewriteGraph.matmul_to_conv2d)."""
    if not any(node.op == "MatMul" for node in graph_def.node):
        return copy.deepcopy(graph_def)
    return _rewritten(graph_def, lambda graph: graph.matmul_to_conv2d())


def get_weight_max_min_size(graph_def, input_ops):
    """The smallest and the largest weight of the graph's convolutions and matrix
    multiplies, in bytes of fp16 elements; (0, 0) when the graph has none."""
    return RewriteGraph(graph_def, values_needed=False).weight_max_min_size()


def conv2d_use_cache(weight_min_size, weight_max_size, max_cache_size):
    """Whether the weights go through the weight cache: the graph has weights, a cache
    is configured, and the smallest weight fits it (larger ones are split to fit)."""
    return core.use_weight_cache(weight_min_size, weight_max_size, max_cache_size)


def fold_batch_norms(graph_def, exclude_ops=None):
    """Folds the batch norms behind convolutions with constant filters into the filters
    and bias adds, in two forms:

    - a FusedBatchNorm (any version, channels last) behind a Conv2D or depthwise
      convolution: the filter's output channels are scaled by
      scale / sqrt(variance + epsilon), and a BiasAdd, which takes the batch norm's name
      so its readers keep their input, adds offset - mean * that factor;
    - a Mul by a constant scalar or per-channel vector behind a Conv2D, depthwise
      convolution or MatMul (how a frozen Keras model carries a batch norm): the
      constant scales the weights' output channels and the convolution takes the Mul's
      name; an Add / AddV2 of such a constant that alone reads it becomes a BiasAdd of
      that constant as a vector, named as the Add.

    Nodes named in `exclude_ops`, and those that cannot be folded (training mode,
    channels first, a statistic read by another node, a non-constant parameter, a
    convolution read elsewhere, a constant broadcast along another axis than the
    channels), stay as they are. Folded values go into new constants, so a weight other
    nodes read keeps its values. The input GraphDef is not changed; nothing of the graph
    runs."""
    return _rewritten(graph_def, lambda graph: graph.fold_batch_norms(exclude_ops))


def split_conv2d_biasadd_relu(graph_def, input_ops, output_ops, max_cache_size, split_cmd):
    """Convolution + bias-add + ReLU groups whose weights exceed the weight cache are split
    by `split_conv2d` at the convolution (the bias add and ReLU then read the joined
    result); this rewrite returns a copy of the graph."""
    return copy.deepcopy(graph_def)


def split_conv2d_biasadd(graph_def, input_ops, output_ops, max_cache_size, split_cmd):
    """Convolution + bias-add pairs whose weights exceed the weight cache are split by
    `split_conv2d` at the convolution; this rewrite returns a copy of the graph."""
    return copy.deepcopy(graph_def)


def split_conv2d(graph_def, input_ops, output_ops, max_cache_size, split_cmd):
    """Splits each float convolution (channels last) whose constant filter exceeds the
    weight cache into convolutions whose filters fit, joined by a ConcatV2 on the channel
    axis that takes the convolution's name (so a bias add or ReLU after it reads the
    joined result unchanged): a Conv2D along its output channels, a depthwise
    convolution by groups of input channels, each part reading its channels of the
    input through a Slice. A convolution of which not even one channel fits stays."""
    return _rewritten(graph_def, lambda graph: graph.split_conv2d(max_cache_size))


def split_matmul(graph_def, input_ops, output_ops, max_cache_size, split_cmd):
    """Splits float matrix multiplies whose constant weights exceed the weight cache
    along their output columns (the weights' columns, or their rows under
    transpose_b; transpose_a leaves the output columns where they are), joined by a
    ConcatV2 on axis 1. The parts of a transpose_b multiply hold their weights [K, m]
    and multiply without transposing."""
    return _rewritten(graph_def, lambda graph: graph.split_matmul(max_cache_size))


def split_selu(graph_def, input_ops):
    """Splits each float Selu into its positive branch and its negative branch, the
    chain the SELU fold gathers: scale * Relu(x) minus Mul(-1) -> Relu -> Mul(-1) ->
    ExpTemp -> Sub(1) -> Mul(-scale * alpha), the Sub named as the Selu. Selu nodes of
    other element types stay as they are."""
    return _rewritten(graph_def, lambda graph: graph.split_selu(), values_needed=False)
