"""Stands in for the outside module `graphdef_rewrite`: the GraphDef rewrites the TensorFlow compile driver calls.

Each function returns the GraphDef the driver continues with, a new one: the input is
never changed, and nothing of the user's graph runs. The rewrites' logic is C++
(`graphdef_rewrite_core`, over node records); this module reads the GraphDef into those
records and writes the records that come back as a GraphDef. A `RewriteGraph` runs
several rewrites on one reading of the graph and writes it once. Removing training
nodes and inferring static shapes are TensorFlow's own.
"""

import copy

from npu_compiler.platform import graphdef_rewrite_core as core
from npu_compiler.platform.graph_transforms import error_line, graph_shell, ordered_nodes

_CONV_TYPES = ("Conv2D", "DepthwiseConv2dNative")


# The attributes the rewrites' logic and its shape inference read, by the kind of value
# they hold ("l": a list of integers).
_READ_ATTRS = {"T": "t", "dtype": "t", "transpose_a": "b", "transpose_b": "b", "data_format": "s",
               "is_training": "b", "epsilon": "f", "padding": "s", "keep_dims": "b", "strides": "l",
               "dilations": "l", "ksize": "l", "squeeze_dims": "l"}
_ATTR_FIELDS = {"t": "type", "b": "b", "i": "i", "f": "f", "s": "s"}
# Integer constants of at most this many elements (shapes, axes, paddings) are read with
# their values, which shape inference reads.
_SHAPE_VALUE_ELEMENTS = 64
_DT_INT = (3, 9)  # DT_INT32, DT_INT64


def _attr(node, name, kind):
    value = node.attr[name]
    return (kind, list(value.list.i) if kind == "l" else getattr(value, _ATTR_FIELDS[kind]))


def _colocated(node):
    """The names a node's "_class" attribute colocates it with, "loc:@" taken off, as
    TensorFlow's training-node removal reads them."""
    names = []
    for name in node.attr["_class"].list.s:
        try:
            name = name.decode("utf-8")
        except UnicodeDecodeError as e:
            raise AssertionError(error_line("remove_training_nodes", e)) from None
        names.append(name[5:] if name.startswith("loc:@") else name)
    return "c", names


def _records(graph_def, values_needed=True):
    """The node records the rewrites' logic takes: (name, op, device, inputs, attributes
    it reads, a Const's tensor shape, a float Const's values as float32 when the rewrite
    reads values (`values_needed`: True, or the largest element count read) or a small
    integer Const's values as int64, index). A Placeholder's
    declared shape is its attribute "shape" (-1 for an unknown size), absent for an
    unknown rank."""
    import numpy as np
    records = []
    for index, node in enumerate(graph_def.node):
        attrs = {name: _attr(node, name, _READ_ATTRS[name]) for name in node.attr if name in _READ_ATTRS}
        shape = values = None
        if node.op == "Const" and "value" in node.attr:
            tensor = node.attr["value"].tensor
            shape = [int(dim.size) for dim in tensor.tensor_shape.dim]
            if values_needed and tensor.dtype == 1 and (values_needed is True or (
                    all(d >= 0 for d in shape) and int(np.prod(shape, dtype=np.int64)) <= values_needed)):  # DT_FLOAT
                values = _float_values(node, tensor, shape)
            elif tensor.dtype in _DT_INT and all(d >= 0 for d in shape) and \
                    int(np.prod(shape, dtype=np.int64)) <= _SHAPE_VALUE_ELEMENTS:
                values = np.asarray(_const_array(node), np.int64).reshape(-1)
        elif node.op == "Placeholder" and "shape" in node.attr and not node.attr["shape"].shape.unknown_rank:
            attrs["shape"] = ("l", [int(dim.size) for dim in node.attr["shape"].shape.dim])
        if "_class" in node.attr:
            attrs["_class"] = _colocated(node)
        records.append((node.name, node.op, node.device, list(node.input), attrs, shape, values, index))
    return records


def _graph_of(graph_def, records, host_values=(), shell=True):
    """The GraphDef of `records`: a record with an index is a copy of that node of
    `graph_def` under the record's name and inputs, with the attributes the record
    lists written over; any other is a new node, whose value is its own, that of the
    node of `graph_def` its value source indexes, or the one `host_values` holds under
    its key. The GraphDef's other fields are `graph_def`'s, or none without `shell`."""
    import tensorflow as tf
    out = graph_shell(graph_def) if shell else type(graph_def)()
    for name, op, device, inputs, attrs, _, values, index, value_source, host_value in records:
        node = out.node.add()
        if index >= 0:
            node.CopyFrom(graph_def.node[index])
            node.name = name
            del node.input[:]
        else:
            node.name, node.op, node.device = name, op, device
        if value_source >= 0:
            source = graph_def.node[value_source]
            node.attr["dtype"].CopyFrom(source.attr["dtype"])
            node.attr["value"].CopyFrom(source.attr["value"])
            attrs = {}
        for key, (kind, value) in attrs.items():
            node.attr[key].Clear()
            if kind == "l":
                node.attr[key].list.i.extend(value)
            else:
                setattr(node.attr[key], _ATTR_FIELDS[kind], value)
        if host_value >= 0:
            values = host_values[host_value]
        if index < 0 and values is not None:
            node.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(values))
        node.input.extend(inputs)
    return out


class RewriteGraph:
    """A GraphDef read once into the typed graph the rewrites' logic works on: each
    rewrite method changes that graph, and `graph_def` writes the result as a new
    GraphDef. The GraphDef it was read from is not changed."""

    def __init__(self, graph_def, values_needed=True):
        self._source = graph_def
        self._typed = core.TypedGraph(_records(graph_def, values_needed))
        self._host_values = []  # values TensorFlow computed that are not float32
        self._shell = True      # whether the GraphDef written keeps the source's other fields

    def strip_unused_nodes(self, inputs, outputs):
        """Keeps the nodes `outputs` need and the named inputs."""
        self._typed.strip_unused_nodes(list(inputs), list(outputs))

    def remove_training_nodes(self, protected_nodes):
        """TensorFlow's training-node removal (graph_util.remove_training_nodes), to the
        effect of its result, which holds the nodes and no other field of the graph."""
        self._typed.remove_training_nodes(list(protected_nodes))
        self._shell = False

    def fold_constants(self, inputs, outputs):
        """The graph-transform tool's "fold_constants" (see graph_transforms): the typed
        graph's constant arithmetic evaluates what it computes, TensorFlow the rest in
        one session per round, from a graph of the round's nodes and their inputs as
        Consts."""
        import numpy as np
        import tensorflow as tf
        from npu_compiler.platform.graph_transforms import evaluate_nodes

        typed = self._typed
        if not typed.fold_begin(list(inputs)):
            return
        while True:
            asked = typed.fold_round()
            if asked is None:
                break
            records, names = asked
            part = _graph_of(self._source, records, self._host_values, self._shell)
            sized, results = evaluate_nodes(part, set(names), sorted)
            for name, value in results.items():
                value = np.asarray(value)
                if value.dtype == np.float32:
                    typed.fold_take_float(name, np.ascontiguousarray(value))
                else:
                    self._host_values.append(value)
                    typed.fold_take_host(name, tf.as_dtype(value.dtype).as_datatype_enum, list(value.shape),
                                         len(self._host_values) - 1)
            typed.fold_end_round(sorted(sized))
        typed.fold_finish(list(outputs))

    def weight_max_min_size(self):
        """(smallest, largest) weight of the convolutions and matrix multiplies in fp16 bytes."""
        return self._typed.weight_min_max_bytes()

    def matmul_to_conv2d(self):
        """Rewrites the float MatMuls of a one-row input by constant weights as 1x1
        convolutions. The input shapes are the typed graph's own where every shape they
        follow from is known, else TensorFlow's static ones (the graph is imported, never
        run)."""
        unsized = self._typed.unsized_matmul_inputs()
        self._typed.matmul_to_conv2d(_static_shapes(self._source, unsized) if unsized else {})

    def fold_batch_norms(self, exclude_ops=None):
        self._typed.fold_batch_norms(list(exclude_ops or []))

    def split_conv2d(self, max_cache_size):
        self._typed.split_weights(list(_CONV_TYPES), max_cache_size)

    def split_matmul(self, max_cache_size):
        self._typed.split_weights(["MatMul"], max_cache_size)

    def split_selu(self):
        self._typed.split_selu()

    def graph_def(self):
        return _graph_of(self._source, self._typed.records(), self._host_values, self._shell)


def _rewritten(graph_def, rewrite, values_needed=True):
    """The GraphDef of one rewrite, `rewrite(RewriteGraph)`, of `graph_def`."""
    graph = RewriteGraph(graph_def, values_needed)
    rewrite(graph)
    return graph.graph_def()


def _const_array(node):
    import tensorflow as tf
    return tf.make_ndarray(node.attr["value"].tensor)


def _float_values(node, tensor, shape):
    """A float Const's values as a flat float32 array. A tensor that holds its elements as
    content of the full size is read as it stands (TensorFlow writes it little-endian);
    any other form goes through TensorFlow's own reader."""
    import sys

    import numpy as np
    content = tensor.tensor_content
    if content and sys.byteorder == "little" and all(d >= 0 for d in shape) and \
            len(content) == 4 * int(np.prod(shape, dtype=np.int64)):
        return np.frombuffer(content, np.float32)
    return np.ascontiguousarray(_const_array(node), np.float32).reshape(-1)


# The float constants whose values the load-time folding reads: batch-norm vectors and
# the like. The folding leaves arithmetic over larger ones (weights) to TensorFlow, whose
# result the C++ arithmetic gives bit for bit anyway, so no copy of the weights is made.
_FOLDED_ELEMENTS = 1 << 16


def load_transforms(graph_def, inputs, outputs):
    """The transforms a frozen graph takes first when it is loaded, on one reading of it,
    written once: the graph-transform tool's "strip_unused_nodes" and "fold_constants"
    (graph_transforms.TransformGraph), TensorFlow's training-node removal, then both
    transforms again. Returns the new GraphDef; `graph_def` is not changed."""
    graph = RewriteGraph(graph_def, values_needed=_FOLDED_ELEMENTS)
    for transforms in range(2):
        graph.strip_unused_nodes(inputs, outputs)
        graph.fold_constants(inputs, outputs)
        if not transforms:
            graph.remove_training_nodes(outputs)
    return graph.graph_def()


def remove_training_nodes(graph_def, protected_nodes=None):
    """Drops the nodes that only matter for training (Identity and CheckNumerics chains),
    keeping the protected ones (the outputs). A cyclic graph is refused before TensorFlow
    sees it (its rewrite would never end on one)."""
    import tensorflow as tf
    ordered_nodes(graph_def, "remove_training_nodes")
    # TensorFlow's rewrite reads names, inputs and colocation only, and copies every node
    # it keeps several times over: it gets the graph without the constants' values, which
    # go back into its result once.
    light, values = _without_const_values(graph_def)
    # TensorFlow's rewrite follows inputs by name; "x:0" names the same tensor as "x"
    # and would be left pointing at a removed node.
    for node in light.node:
        for k, name in enumerate(node.input):
            if name.endswith(":0") and not name.startswith("^"):
                node.input[k] = name[:-2]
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
            result = tf.compat.v1.graph_util.remove_training_nodes(light, protected_nodes=set(protected_nodes or []))
        except (ValueError, TypeError, KeyError, IndexError) as e:
            raise AssertionError(error_line("remove_training_nodes", e)) from None
    for node in result.node:
        if node.name in values and node.op == "Const":
            node.attr["value"].CopyFrom(values[node.name].attr["value"])
    return result


def _repeated(field):
    # protobuf 6 and later name it is_repeated; older ones give the label only
    if hasattr(field, "is_repeated"):
        return field.is_repeated
    return field.label == field.LABEL_REPEATED


def _without_const_values(graph_def):
    """(a copy of `graph_def` whose Consts lack their "value", {name: the Const of
    `graph_def` whose value was left out})."""
    out = graph_shell(graph_def)
    values = {}
    for node in graph_def.node:
        copied = out.node.add()
        if node.op != "Const" or "value" not in node.attr:
            copied.CopyFrom(node)
            continue
        values[node.name] = node
        for field, value in node.ListFields():
            if field.name == "attr":
                for key in value:
                    if key != "value":
                        copied.attr[key].CopyFrom(value[key])
            elif _repeated(field):
                getattr(copied, field.name).extend(value)
            elif field.message_type is not None:
                getattr(copied, field.name).CopyFrom(value)
            else:
                setattr(copied, field.name, value)
    return out, values


def _static_shapes(graph_def, names):
    """The static shapes TensorFlow infers for the tensors `names` ("node" or "node:k"),
    as lists with None for unknown sizes, or None for an unknown rank; the graph is only
    imported, never run."""
    import tensorflow as tf
    graph = tf.Graph()
    try:
        with graph.as_default():
            tf.graph_util.import_graph_def(_weights_as_placeholders(graph_def), name="")
    except (ValueError, TypeError, KeyError, tf.errors.OpError) as e:
        raise AssertionError(error_line("shape inference", e)) from None
    shapes = {}
    for name in names:
        shape = graph.get_tensor_by_name(name if ":" in name else name + ":0").shape
        shapes[name] = None if shape.rank is None else shape.as_list()
    return shapes


# Float constants of more elements than this are weights, which no shape computation reads.
_SHAPE_ONLY_ELEMENTS = 256
_FLOAT_BYTES = {1: 4, 19: 2}  # DT_FLOAT, DT_HALF


def _weights_as_placeholders(graph_def):
    """`graph_def` with each well-formed float Const of more than _SHAPE_ONLY_ELEMENTS
    elements (held as content of its full size) written as a Placeholder of its type and
    shape: shape inference gives the same shapes without TensorFlow holding a copy of
    every weight."""
    import numpy as np
    out = graph_shell(graph_def)
    for node in graph_def.node:
        tensor = node.attr["value"].tensor if node.op == "Const" and "value" in node.attr else None
        dims = [int(d.size) for d in tensor.tensor_shape.dim] if tensor is not None else []
        count = int(np.prod(dims, dtype=np.int64)) if dims and all(d >= 0 for d in dims) else 0
        if tensor is None or tensor.dtype not in _FLOAT_BYTES or count <= _SHAPE_ONLY_ELEMENTS or \
                len(tensor.tensor_content) != count * _FLOAT_BYTES[tensor.dtype] or \
                "dtype" not in node.attr or node.attr["dtype"].type != tensor.dtype:
            out.node.add().CopyFrom(node)
            continue
        placeholder = out.node.add()
        placeholder.name, placeholder.op, placeholder.device = node.name, "Placeholder", node.device
        placeholder.input.extend(node.input)
        placeholder.attr["dtype"].type = tensor.dtype
        placeholder.attr["shape"].shape.CopyFrom(tensor.tensor_shape)
    return out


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
