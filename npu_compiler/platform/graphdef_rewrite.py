"""Stands in for the outside module `graphdef_rewrite`: the GraphDef rewrites the TensorFlow compile driver calls.

Each function returns the GraphDef the driver continues with, a new one: the input is
never changed, and nothing of the user's graph runs. The rewrites' logic is C++
(`graphdef_rewrite_core`, over node records, which it reads from each node's wire
form); this module writes the records that come back as a GraphDef. A `RewriteGraph` runs
several rewrites on one reading of the graph and writes it once: the loader runs every
load-time rewrite on one. Removing training nodes and inferring static shapes are
TensorFlow's own.
"""

import copy

from npu_compiler.platform import graphdef_rewrite_core as core
import numpy as np

from npu_compiler.platform.graph_transforms import (content_handles, data_type_of, drop_contents, error_line,
                                                    graph_shell, ordered_nodes, tensor_proto, write_back_contents)

_CONV_TYPES = ("Conv2D", "DepthwiseConv2dNative")


# The float constants whose values a reading takes at once: batch-norm vectors and the
# like, of at most this many elements (the typed graph's reading, `core.TypedGraph`).
# Larger ones (weights) are read when a rewrite first wants them (a fold or split that
# changes them); the constant folding leaves arithmetic over them to TensorFlow, whose
# result the C++ arithmetic gives bit for bit anyway, so no copy of the weights is made.
_FOLDED_ELEMENTS = core.READ_FLOAT_ELEMENTS
_ATTR_FIELDS = {"t": "type", "b": "b", "i": "i", "f": "f", "s": "s"}
_DT_INT = (3, 9)  # DT_INT32, DT_INT64


def _graph_of(graph_def, records, host_values=(), shell=True, light=False):
    """The GraphDef of `records`: a record with an index is a copy of that node of
    `graph_def` under the record's name and inputs, with the attributes the record
    lists written over, the ones it takes from other nodes of `graph_def` copied (or
    dropped where those nodes have none); any other is a new node, whose value is its
    own, that of the node of `graph_def` its value source indexes, or the one
    `host_values` holds under its key (a record's shape, where it gives one, is written
    over the value's). The GraphDef's other fields are `graph_def`'s, or none without
    `shell`. A `light` GraphDef, for shape inference, has each weight (a float constant
    of more than _SHAPE_ONLY_ELEMENTS elements) as a Placeholder of its type and shape,
    so no weight is copied."""
    out = graph_shell(graph_def) if shell else type(graph_def)()
    for record in records:
        if not (light and _write_as_placeholder(out, graph_def, record)):
            _write_node(out.node.add(), graph_def, record, host_values)
    return out


def _graph_in_place(graph_def, records, host_values=(), shell=True):
    """`graph_def` made the GraphDef of `records` (see _graph_of) where it stands: a node
    a record keeps, and the node whose value a new Const takes when no record keeps it,
    is changed in its place, so its value is not copied; the other records are written
    as new nodes, before any node is changed, each let go of once written (`records`
    is the caller's to give up); the nodes no record holds go. A graph whose contents
    the content store holds gets its new large float contents held there too, and the
    store lets go of those its nodes no longer take."""
    held_before = content_handles(graph_def)
    hold = bool(held_before)
    nodes = graph_def.node
    read = list(nodes)  # the nodes as they stand, held so that each keeps its host object
    claims = {}         # a node of graph_def -> the record changing it in place
    for k, record in enumerate(records):
        if record[7] >= 0 and record[8] < 0:
            claims.setdefault(record[7], k)
    for k, record in enumerate(records):
        if record[7] < 0 and record[8] >= 0:
            claims.setdefault(record[8], k)
    in_place = {k: index for index, k in claims.items()}
    written = [None] * len(records)
    taken = {}  # the attributes records changed in place take from other nodes, as read
    for k, record in enumerate(records):
        if k in in_place:
            taken[k] = {key: _attr_copy(nodes[source], key) for key, source in record[10].items()}
        else:
            written[k] = nodes.add()
            _write_node(written[k], graph_def, record, host_values, hold=hold)
            records[k] = None  # a new value goes once written
    for k, index in in_place.items():
        written[k] = read[index]
        _write_node(written[k], graph_def, records[k], host_values, in_place=True, taken=taken[k], hold=hold)
    position = {id(node): k for k, node in enumerate(written)}
    nodes.sort(key=lambda node: position.get(id(node), len(written)))
    del nodes[len(written):]
    if not shell:
        for field, _ in graph_def.ListFields():
            if field.name != "node":
                graph_def.ClearField(field.name)
    if hold:
        drop_contents(held_before - content_handles(graph_def))
    return graph_def


def _attr_copy(node, key):
    """A copy of the attribute `key` of `node`, or None when the node has none."""
    if key not in node.attr:
        return None
    value = type(node.attr[key])()
    value.CopyFrom(node.attr[key])
    return value


def _write_node(node, graph_def, record, host_values, in_place=False, taken=None, hold=False):
    """Writes `record` into `node`: a new node, or (`in_place`) the node of `graph_def`
    the record keeps or, for a new Const, the one whose value it takes, changed where it
    stands; `taken` holds the attributes it takes from other nodes as they were read.
    With `hold`, a new float32 value of more than HELD_CONTENT_BYTES goes into the content
    store and the tensor takes its handle."""
    name, op, device, inputs, attrs, reshaped, values, index, value_source, host_value, attrs_from = record
    if in_place and index < 0:
        # a new Const is its name, type, device, "dtype" and value
        for field, _ in node.ListFields():
            if field.name != "attr":
                node.ClearField(field.name)
        for key in [key for key in node.attr if key not in ("dtype", "value")]:
            del node.attr[key]
        node.attr.get_or_create("dtype")
        node.attr.get_or_create("value")
        node.name, node.op, node.device = name, op, device
        attrs = {}
    elif index >= 0:
        if not in_place:
            node.CopyFrom(graph_def.node[index])
        node.name = name
        del node.input[:]
    else:
        node.name, node.op, node.device = name, op, device
    if value_source >= 0 and not in_place:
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
    if taken is None:
        taken = {key: graph_def.node[source].attr[key] if source >= 0 and key in graph_def.node[source].attr else None
                 for key, source in attrs_from.items()}
    for key, value in taken.items():
        if value is None:
            node.attr.pop(key, None)
        else:
            node.attr[key].CopyFrom(value)
    if host_value >= 0:
        values = host_values[host_value]
    if index < 0 and values is not None:
        if hold and isinstance(values, np.ndarray) and values.dtype == np.float32 and \
                values.nbytes > core.HELD_CONTENT_BYTES:
            _held_tensor(node.attr["value"].tensor, values)
        else:
            node.attr["value"].tensor.CopyFrom(_tensor_proto(type(node.attr["value"].tensor), values))
    if reshaped is not None:
        dims = node.attr["value"].tensor.tensor_shape.dim
        del dims[:]
        for size in reshaped:
            dims.add().size = size
    node.input.extend(inputs)


def _held_tensor(tensor, values):
    """Makes `tensor` the float32 array `values` as TensorFlow packs it, its content held
    in the content store."""
    tensor.Clear()
    tensor.dtype = 1  # DT_FLOAT
    for size in values.shape:
        tensor.tensor_shape.dim.add().size = size
    tensor.tensor_content = core.hold_content(np.ascontiguousarray(values, "<f4"))


def _tensor_proto(cls, values):
    """A new constant's tensor (of the message class `cls`): packed from an array, or
    element by element from (dtype, shape, [integers])."""
    if not isinstance(values, tuple):
        return tensor_proto(values, cls)
    dtype, shape, elements = values
    tensor = cls()
    tensor.dtype = dtype
    for size in shape:
        tensor.tensor_shape.dim.add().size = size
    # int64 values have a field of their own; int_val holds the 32-bit and smaller types
    (tensor.int64_val if dtype == 9 else tensor.int_val).extend(elements)
    return tensor


class RewriteGraph:
    """A GraphDef read once into the typed graph the rewrites' logic works on: each
    rewrite method changes that graph, and `graph_def` writes the result as a new
    GraphDef. The GraphDef it was read from is not changed. With `while_loops`, the cycles
    of TensorFlow's while loops (each through a NextIteration) stand; any other cycle is
    refused."""

    def __init__(self, graph_def, values_needed=_FOLDED_ELEMENTS, while_loops=False):
        self._source = graph_def
        self._typed = core.TypedGraph(graph_def, int(values_needed), while_loops)
        self._host_values = []  # values TensorFlow computed that are not float32
        self._shell = True      # whether the GraphDef written keeps the source's other fields

    def load_transforms(self, inputs, outputs):
        """The transforms a frozen graph takes first when it is loaded: the graph-transform
        tool's "strip_unused_nodes" and "fold_constants" (graph_transforms.TransformGraph),
        TensorFlow's training-node removal, then both transforms again."""
        for transforms in range(2):
            self.strip_unused_nodes(inputs, outputs)
            self.fold_constants(inputs, outputs)
            if not transforms:
                self.remove_training_nodes(outputs)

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
                    dtype = data_type_of(value.dtype)
                    # small integer values, as a constant holding them is read
                    ints = value.reshape(-1).astype(np.int64).tolist() if dtype in _DT_INT and \
                        value.size <= core.SHAPE_VALUE_ELEMENTS else []
                    typed.fold_take_host(name, dtype, list(value.shape), len(self._host_values) - 1, ints)
            typed.fold_end_round(sorted(sized))
        typed.fold_finish(list(outputs))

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
        convolutions. The input shapes are the typed graph's own where every shape they
        follow from is known, else TensorFlow's static ones (the graph as it stands is
        imported, never run)."""
        unsized = self._typed.unsized_matmul_inputs()
        self._typed.matmul_to_conv2d(_static_shapes(self._shape_graph(), unsized) if unsized else {})

    def dilate_space_to_batch(self):
        """Each SpaceToBatchND -> convolution -> BatchToSpaceND chain that computes what one
        convolution dilated by its block computes with "SAME" or "VALID" padding becomes
        that convolution, under the BatchToSpaceND's name."""
        self._typed.dilate_space_to_batch()

    def explicit_depthwise_padding(self, input_ops):
        """Each "SAME" depthwise convolution becomes a Pad of TensorFlow's SAME zeros
        followed by the convolution with "VALID" padding. Where the zeros depend on the
        input's height and width (a stride above 1), those are TensorFlow's static shapes
        of the graph as it stands with the configured inputs (`input_ops`: name -> shape)
        of those shapes; the graph is imported, never run."""
        needed = self._typed.depthwise_extents_needed()
        shapes = _static_shapes(self._shape_graph(), needed, "shape inference for the SAME depthwise padding",
                                input_ops) if needed else {}
        self._typed.explicit_depthwise_padding(shapes)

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

    def take_graph_def(self):
        """The result written over the GraphDef read, which is returned: the nodes the
        result keeps are changed where they stand, so no weight is copied. For an owner of
        that GraphDef (the loader, which parsed it); the RewriteGraph is done with."""
        records = self._typed.records()
        self._typed = None  # its values not read yet would read the GraphDef as it was
        graph_def, self._source = self._source, None
        return _graph_in_place(graph_def, records, self._host_values, self._shell)

    def _shape_graph(self):
        """The graph as it stands, its weights as Placeholders: what shape inference reads."""
        return _graph_of(self._source, self._typed.records(), self._host_values, self._shell, light=True)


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
    from npu_compiler.platform.graphdef_proto import tensorflow_graph_def
    tf = tensorflow_for("remove_training_nodes")
    ordered_nodes(graph_def, "remove_training_nodes")
    # TensorFlow's rewrite reads names, inputs and colocation only, and copies every node
    # it keeps several times over: it gets the graph without the constants' values, which
    # go back into its result once.
    light, values = _without_const_values(graph_def)
    light = tensorflow_graph_def(light)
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
            result = tf.graph_util.remove_training_nodes(light, protected_nodes=set(protected_nodes or []))
        except (ValueError, TypeError, KeyError, IndexError) as e:
            raise AssertionError(error_line("remove_training_nodes", e)) from None
    if not isinstance(result, type(graph_def)):
        result = type(graph_def).FromString(result.SerializeToString())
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


def _static_shapes(graph_def, names, what="shape inference", input_ops=None):
    """The static shapes TensorFlow infers for the tensors `names` ("node" or "node:k"),
    as lists with None for unknown sizes, or None for an unknown rank; the graph is only
    imported, never run. With `input_ops` (name -> shape), each of those inputs that is a
    Placeholder is read as a placeholder of that shape. TensorFlow's refusal is one
    "[ERROR] " line naming `what`."""
    import operator

    from npu_compiler.lean_import import tensorflow_for
    from npu_compiler.platform.graphdef_proto import tensorflow_graph_def
    tf = tensorflow_for(what)
    graph = tf.Graph()
    stand_ins = {}
    # The stand-ins live beside the imported graph, which then takes a scope of its own
    # so that none of its names meets theirs.
    scope = "graph" if input_ops else ""
    try:
        with graph.as_default():
            placeholders = {n.name: n for n in graph_def.node if n.op == "Placeholder" and "dtype" in n.attr}
            for name, shape in (input_ops or {}).items():
                try:
                    shape = [operator.index(d) for d in shape]
                except TypeError:
                    continue  # not a shape: the placeholder step reports it
                if name in placeholders:
                    stand_ins[name + ":0"] = tf.placeholder(
                        tf.dtypes.as_dtype(placeholders[name].attr["dtype"].type), shape)
            tf.graph_util.import_graph_def(tensorflow_graph_def(write_back_contents(graph_def)), input_map=stand_ins,
                                           name=scope)
    except (ValueError, TypeError, KeyError, tf.errors.OpError) as e:
        raise AssertionError(error_line(what, e)) from None
    shapes = {}
    for name in names:
        tensor = name if ":" in name else name + ":0"
        shape = (stand_ins[tensor] if tensor in stand_ins else
                 graph.get_tensor_by_name(scope + "/" + tensor if scope else tensor)).shape
        shapes[name] = None if shape.rank is None else shape.as_list()
    return shapes


# Float constants of more elements than this are weights, which no shape computation reads.
_SHAPE_ONLY_ELEMENTS = 256
_FLOAT_BYTES = {1: 4, 19: 2}  # DT_FLOAT, DT_HALF


def _weight_tensor(node):
    """The tensor of a well-formed float Const of more than _SHAPE_ONLY_ELEMENTS elements
    held as content of its full size, or None for any other node."""
    import numpy as np
    if node.op != "Const" or "value" not in node.attr:
        return None
    tensor = node.attr["value"].tensor
    dims = [int(d.size) for d in tensor.tensor_shape.dim]
    count = int(np.prod(dims, dtype=np.int64)) if dims and all(d >= 0 for d in dims) else 0
    if tensor.dtype not in _FLOAT_BYTES or count <= _SHAPE_ONLY_ELEMENTS or \
            core.content_size(tensor.tensor_content) != count * _FLOAT_BYTES[tensor.dtype] or \
            "dtype" not in node.attr or node.attr["dtype"].type != tensor.dtype:
        return None
    return tensor


def _write_as_placeholder(out, graph_def, record):
    """Writes a weight into `out` as a Placeholder of its type and shape, for shape
    inference, which gives the same shapes without TensorFlow holding a copy of every
    weight; whether the record was one (a copy of a weight of `graph_def`, a new Const
    taking one's value, or a new float32 Const of more than _SHAPE_ONLY_ELEMENTS
    elements)."""
    import numpy as np
    name, _, device, inputs, _, reshaped, values, index, value_source, _, _ = record
    source = value_source if value_source >= 0 else index
    tensor = _weight_tensor(graph_def.node[source]) if source >= 0 else None
    if tensor is not None:
        dtype, shape = tensor.dtype, reshaped or [int(d.size) for d in tensor.tensor_shape.dim]
    elif index < 0 and isinstance(values, np.ndarray) and values.dtype == np.float32 and \
            values.size > _SHAPE_ONLY_ELEMENTS:
        dtype, shape = 1, list(values.shape)
    else:
        return False
    placeholder = out.node.add()
    placeholder.name, placeholder.op, placeholder.device = name, "Placeholder", device
    placeholder.input.extend(inputs)
    placeholder.attr["dtype"].type = dtype
    for size in shape:
        placeholder.attr["shape"].shape.dim.add().size = size
    return True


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
