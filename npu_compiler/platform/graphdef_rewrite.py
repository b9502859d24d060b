"""Stands in for the outside module `graphdef_rewrite`: the GraphDef rewrites the TensorFlow compile driver calls.

Each function returns the GraphDef the driver continues with, a new one: the input is
never changed, and nothing of the user's graph runs (constants are read and rewritten
with numpy).
"""

import copy

from npu_compiler.platform.graph_transforms import error_line, node_name, ordered_nodes

_F16_BYTES = 2
_CONV_TYPES = ("Conv2D", "DepthwiseConv2dNative")
_WEIGHT_TYPES = _CONV_TYPES + ("MatMul",)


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


def _static_shapes(graph_def, names):
    """The static shapes TensorFlow infers for the tensors `names` ("node" or "node:k"),
    as lists with None for unknown sizes, or None for an unknown rank; the graph is only
    imported, never run."""
    import tensorflow as tf
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(graph_def, name="")
    shapes = {}
    for name in names:
        shape = graph.get_tensor_by_name(name if ":" in name else name + ":0").shape
        shapes[name] = None if shape.rank is None else shape.as_list()
    return shapes


def _int_const(name, values, device=""):
    import numpy as np
    import tensorflow as tf
    node = tf.compat.v1.NodeDef(name=name, op="Const", device=device)
    node.attr["dtype"].type = tf.int32.as_datatype_enum
    node.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(np.asarray(values, np.int32)))
    return node


def matmul_to_conv2d(graph_def):
    """Rewrites each float matrix multiply of a one-row input [1, K] by constant weights
    as Reshape to [1, 1, 1, K] -> 1x1 Conv2D -> Reshape to [1, M]; the last Reshape takes
    the multiply's name so its readers keep their input. Others stay as they are."""
    import numpy as np
    import tensorflow as tf
    graph_def = copy.deepcopy(graph_def)
    pairs = [(node, weight) for node, weight in _weight_nodes(graph_def)
             if node.op == "MatMul" and not node.attr["transpose_a"].b and node.attr["T"].type == 1
             and not node.input[0].startswith("^")]
    if not pairs:
        return graph_def
    shapes = _static_shapes(graph_def, [node.input[0] for node, _ in pairs])
    readers = _consumers(graph_def)
    taken = {node.name for node in graph_def.node}
    replaced, maybe_dead = {}, set()
    for node, weight in pairs:
        w = _const_array(weight)
        if node.attr["transpose_b"].b:
            w = w.T
        if w.ndim != 2 or shapes[node.input[0]] != [1, w.shape[0]]:
            continue
        k, m = w.shape
        name = lambda suffix: _unique_name(taken, node.name + "/" + suffix)
        shape_in = _int_const(name("shape_in"), [1, 1, 1, k], node.device)
        reshape_in = tf.compat.v1.NodeDef(name=name("reshape_in"), op="Reshape", device=node.device)
        reshape_in.input.extend([node.input[0], shape_in.name])
        filt = _const_node(name("filter"), w.reshape(1, 1, k, m), weight.device)
        conv = tf.compat.v1.NodeDef(name=name("conv"), op="Conv2D", device=node.device)
        conv.input.extend([reshape_in.name, filt.name] + [i for i in node.input if i.startswith("^")])
        conv.attr["T"].type = tf.float32.as_datatype_enum
        conv.attr["strides"].list.i.extend([1, 1, 1, 1])
        conv.attr["padding"].s = b"VALID"
        conv.attr["data_format"].s = b"NHWC"
        shape_out = _int_const(name("shape_out"), [1, m], node.device)
        reshape_out = tf.compat.v1.NodeDef(name=node.name, op="Reshape", device=node.device)
        reshape_out.input.extend([conv.name, shape_out.name])
        for reshape in (reshape_in, reshape_out):
            reshape.attr["T"].type = tf.float32.as_datatype_enum
            reshape.attr["Tshape"].type = tf.int32.as_datatype_enum
        replaced[node.name] = [shape_in, reshape_in, filt, conv, shape_out, reshape_out]
        maybe_dead.add(weight.name)
    if not replaced:
        return graph_def
    nodes = []
    for node in graph_def.node:
        nodes.extend(replaced.get(node.name, [node]))
    del graph_def.node[:]
    graph_def.node.extend(nodes)
    readers = _consumers(graph_def)
    dead = {name for name in maybe_dead if not readers.get(name) and not readers.get("^" + name)}
    kept = [copy.deepcopy(node) for node in graph_def.node if node.name not in dead]
    del graph_def.node[:]
    graph_def.node.extend(kept)
    return graph_def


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


_BATCH_NORM_TYPES = ("FusedBatchNorm", "FusedBatchNormV2", "FusedBatchNormV3")


def _consumers(graph_def):
    """Tensor name ("node" or "node:k", control inputs "^node") -> names of the nodes
    reading it."""
    readers = {}
    for node in graph_def.node:
        for name in node.input:
            if name.endswith(":0") and not name.startswith("^"):
                name = name[:-2]
            readers.setdefault(name, []).append(node.name)
    return readers


def _const_array(node):
    import tensorflow as tf
    return tf.make_ndarray(node.attr["value"].tensor)


def _const_node(name, array, device=""):
    import tensorflow as tf
    node = tf.compat.v1.NodeDef(name=name, op="Const", device=device)
    node.attr["dtype"].type = tf.float32.as_datatype_enum
    node.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(array.astype("float32")))
    return node


def _unique_name(taken, name):
    candidate, k = name, 1
    while candidate in taken:
        candidate, k = "%s_%d" % (name, k), k + 1
    taken.add(candidate)
    return candidate


def _foldable_batch_norm(bn, by_name, readers):
    """(producer, filter Const, [scale, offset, mean, variance] Consts) of a batch norm
    whose data is the only use of a float convolution with a constant filter; None when
    the batch norm cannot be folded (training mode, channels first, a statistic read by
    another node, a non-constant parameter, a producer read elsewhere)."""
    import numpy as np
    if bn.attr["is_training"].b or bn.attr["data_format"].s not in (b"", b"NHWC") or len(bn.input) < 5:
        return None
    if any(readers.get("%s:%d" % (bn.name, k)) for k in range(1, 6)):
        return None
    data = bn.input[0]
    if data.startswith("^") or (":" in data and not data.endswith(":0")):
        return None
    producer = by_name.get(node_name(data))
    if producer is None or producer.op not in _CONV_TYPES or len(producer.input) < 2:
        return None
    if producer.attr["data_format"].s not in (b"", b"NHWC") or producer.attr["T"].type != 1:  # DT_FLOAT
        return None
    if set(readers.get(producer.name, [])) != {bn.name} or readers.get("^" + producer.name):
        return None
    weight = by_name.get(node_name(producer.input[1]))
    params = [by_name.get(node_name(name)) for name in bn.input[1:5]]
    if weight is None or weight.op != "Const" or any(p is None or p.op != "Const" for p in params):
        return None
    channels = _const_array(weight).shape[-1] * (_const_array(weight).shape[-2] if producer.op != "Conv2D" else 1)
    if any(np.size(_const_array(p)) != channels for p in params):
        return None
    return producer, weight, params


def fold_batch_norms(graph_def, exclude_ops=None):
    """Folds each batch norm that follows a convolution (Conv2D or depthwise) with a
    constant filter into that filter and a bias add: the filter's output channels are
    scaled by scale / sqrt(variance + epsilon), and the bias add, which takes the batch
    norm's name so its readers keep their input, adds offset - mean * that factor.
    Batch norms named in `exclude_ops`, and those that cannot be folded, stay as they are.
    The input GraphDef is not changed; nothing of the graph runs."""
    import numpy as np
    import tensorflow as tf
    exclude = set(exclude_ops or [])
    graph_def = copy.deepcopy(graph_def)
    by_name = {node.name: node for node in graph_def.node}
    readers = _consumers(graph_def)
    taken = set(by_name)
    maybe_dead = set()
    placed_before = {}  # node name -> new constants placed just before it
    for index, bn in enumerate(list(graph_def.node)):
        if bn.op not in _BATCH_NORM_TYPES or bn.name in exclude:
            continue
        found = _foldable_batch_norm(bn, by_name, readers)
        if found is None:
            continue
        producer, weight, params = found
        scale, offset, mean, variance = (_const_array(p).astype(np.float64).reshape(-1) for p in params)
        epsilon = bn.attr["epsilon"].f if "epsilon" in bn.attr else 1e-4
        factor = scale / np.sqrt(variance + epsilon)
        filt = _const_array(weight).astype(np.float64)
        filt = filt * factor.reshape(filt.shape[-2:] if producer.op != "Conv2D" else filt.shape[-1:])
        folded = _const_node(_unique_name(taken, producer.name + "/folded_filter"), filt, weight.device)
        bias = _const_node(_unique_name(taken, bn.name + "/folded_bias"), offset - mean * factor, bn.device)
        maybe_dead.update(node_name(name) for name in [producer.input[1]] + list(bn.input[1:5]))
        producer.input[1] = folded.name
        add = tf.compat.v1.NodeDef(name=bn.name, op="BiasAdd", device=bn.device)
        add.input.extend([bn.input[0], bias.name] + [name for name in bn.input if name.startswith("^")])
        add.attr["T"].type = tf.float32.as_datatype_enum
        add.attr["data_format"].s = b"NHWC"
        graph_def.node[index].CopyFrom(add)
        by_name[bn.name] = graph_def.node[index]
        placed_before[producer.name] = [folded, bias]
    if not placed_before:
        return graph_def
    # Constants that only the folded nodes read leave the graph; the new ones go just
    # before the convolution reading them, so the node order stays producers first.
    readers = _consumers(graph_def)
    dead = {name for name in maybe_dead
            if by_name[name].op == "Const" and not readers.get(name) and not readers.get("^" + name)}
    nodes = []
    for node in graph_def.node:
        nodes.extend(placed_before.get(node.name, []))
        if node.name not in dead:
            nodes.append(node)
    nodes = [copy.deepcopy(node) for node in nodes]
    del graph_def.node[:]
    graph_def.node.extend(nodes)
    return graph_def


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
    joined result unchanged). A Conv2D is split along its output channels; a depthwise
    convolution along its input channels (each group of input channels gives the group
    of output channels channel x multiplier), each part reading its channels of the
    input through a Slice."""
    return _split_output_channels(graph_def, _CONV_TYPES, max_cache_size)


def _split_axis(node, weight_rank):
    """The weight axis a split of `node` cuts, or None for a node it leaves alone."""
    if node.op == "MatMul":
        return 0 if node.attr["transpose_b"].b else 1
    return weight_rank - 2 if node.op == "DepthwiseConv2dNative" else weight_rank - 1


def _split_output_channels(graph_def, op_types, max_cache_size):
    """Splits each float node of `op_types` (convolutions channels last, MatMul) whose
    constant weights exceed `max_cache_size` along the weight axis that holds its output
    channels (`_split_axis`) into parts whose weights fit, joined by a ConcatV2 on the
    output's last axis. A node of which not even one channel fits stays as it is."""
    import numpy as np
    import tensorflow as tf
    graph_def = copy.deepcopy(graph_def)
    if not max_cache_size:
        return graph_def
    taken = {node.name for node in graph_def.node}
    replaced, maybe_dead = {}, set()
    for node, weight in _weight_nodes(graph_def):
        # (Reading a missing attr would add it to the node: look first.)
        if node.op not in op_types or node.attr["T"].type != 1 or (
                "data_format" in node.attr and node.attr["data_format"].s not in (b"", b"NHWC")):
            continue
        w = _const_array(weight)
        axis = _split_axis(node, w.ndim)
        channels = w.shape[axis] if w.ndim else 0
        per_channel = _const_bytes(weight) // max(channels, 1)
        if _const_bytes(weight) <= max_cache_size or per_channel > max_cache_size or per_channel == 0:
            continue
        step = max_cache_size // per_channel
        parts = []
        for start in range(0, channels, step):
            count = min(step, channels - start)
            filt = _const_node(_unique_name(taken, "%s/filter_%d" % (node.name, start)),
                               np.take(w, range(start, start + count), axis=axis), weight.device)
            part = copy.deepcopy(node)
            part.name = _unique_name(taken, "%s/part_%d" % (node.name, start))
            part.input[1] = filt.name
            if node.op == "DepthwiseConv2dNative":
                begin = _int_const(_unique_name(taken, "%s/begin_%d" % (node.name, start)), [0, 0, 0, start],
                                   node.device)
                size = _int_const(_unique_name(taken, "%s/size_%d" % (node.name, start)), [-1, -1, -1, count],
                                  node.device)
                data = tf.compat.v1.NodeDef(name=_unique_name(taken, "%s/input_%d" % (node.name, start)), op="Slice",
                                            device=node.device)
                data.input.extend([node.input[0], begin.name, size.name])
                data.attr["T"].type = tf.float32.as_datatype_enum
                data.attr["Index"].type = tf.int32.as_datatype_enum
                part.input[0] = data.name
                parts += [begin, size, data]
            parts += [filt, part]
        axis_node = _int_const(_unique_name(taken, node.name + "/axis"), 1 if node.op == "MatMul" else 3, node.device)
        concat = tf.compat.v1.NodeDef(name=node.name, op="ConcatV2", device=node.device)
        joined = [p.name for p in parts if p.op == node.op]
        concat.input.extend(joined + [axis_node.name])
        concat.attr["T"].type = tf.float32.as_datatype_enum
        concat.attr["N"].i = len(joined)
        concat.attr["Tidx"].type = tf.int32.as_datatype_enum
        replaced[node.name] = parts + [axis_node, concat]
        maybe_dead.add(weight.name)
    if not replaced:
        return graph_def
    nodes = []
    for node in graph_def.node:
        nodes.extend(replaced.get(node.name, [node]))
    readers = {}
    for node in nodes:
        for name in node.input:
            readers[node_name(name)] = True
    kept = [copy.deepcopy(node) for node in nodes if node.name not in maybe_dead or node.name in readers]
    del graph_def.node[:]
    graph_def.node.extend(kept)
    return graph_def


def split_matmul(graph_def, input_ops, output_ops, max_cache_size, split_cmd):
    """Splits float matrix multiplies whose constant weights exceed the weight cache
    along their output columns (the weights' columns, or their rows under
    transpose_b; transpose_a leaves the output columns where they are), joined by a
    ConcatV2 on axis 1."""
    return _split_output_channels(graph_def, ("MatMul",), max_cache_size)


# SELU's constants as TensorFlow uses them, in single precision as the graph holds them.
_SELU_SCALE = 1.0507009873554805
_SELU_NEG_SCALE_ALPHA = -1.0507009873554805 * 1.6732632423543772


def _scalar_const(name, value, device=""):
    import numpy as np
    return _const_node(name, np.float32(value), device)


def _selu_chain(node, taken):
    """The nodes that compute the float Selu `node` as its positive part minus its
    negative part: scale * relu(x) - (-scale * alpha) * (exp(-relu(-x)) - 1). The
    negative part is the chain the SELU fold gathers into one operator:
    Mul(-1) -> Relu -> Mul(-1) -> ExpTemp -> Sub(1) -> Mul(-scale * alpha), each step
    reading the previous one as input 0 and its constant as input 1. The last node, a Sub,
    takes the Selu's name so its readers keep their input."""
    import tensorflow as tf
    x = node.input[0]
    controls = [name for name in node.input if name.startswith("^")]
    made = []

    def add(op, suffix, inputs, value=None):
        name = _unique_name(taken, "%s/%s" % (node.name, suffix))
        if value is not None:
            made.append(_scalar_const(name, value, node.device))
            return name
        new = tf.compat.v1.NodeDef(name=name, op=op, device=node.device)
        new.input.extend(inputs)
        new.attr["T"].type = tf.float32.as_datatype_enum
        made.append(new)
        return name

    positive = add("Relu", "positive_relu", [x] + controls)
    positive = add("Mul", "positive", [positive, add("Const", "scale", None, _SELU_SCALE)])
    step = add("Mul", "negate", [x, add("Const", "negate_one", None, -1.0)] + controls)
    step = add("Relu", "negative_relu", [step])
    step = add("Mul", "negate_back", [step, add("Const", "negate_back_one", None, -1.0)])
    step = add("ExpTemp", "exp", [step])
    step = add("Sub", "exp_minus_one", [step, add("Const", "one", None, 1.0)])
    step = add("Mul", "negative", [step, add("Const", "neg_scale_alpha", None, _SELU_NEG_SCALE_ALPHA)])
    result = tf.compat.v1.NodeDef(name=node.name, op="Sub", device=node.device)
    result.input.extend([positive, step])
    result.attr["T"].type = tf.float32.as_datatype_enum
    return made + [result]


def split_selu(graph_def, input_ops):
    """Splits each float Selu into its positive branch and its negative branch (see
    `_selu_chain`); the chain's exponential is an "ExpTemp" node, the type the SELU fold
    matches. Selu nodes of other element types stay as they are."""
    graph_def = copy.deepcopy(graph_def)
    selus = [node for node in graph_def.node
             if node.op == "Selu" and node.attr["T"].type == 1 and node.input and not node.input[0].startswith("^")]
    if not selus:
        return graph_def
    taken = {node.name for node in graph_def.node}
    replaced = {node.name: _selu_chain(node, taken) for node in selus}
    nodes = []
    for node in graph_def.node:
        nodes.extend(copy.deepcopy(n) for n in replaced.get(node.name, [node]))
    del graph_def.node[:]
    graph_def.node.extend(nodes)
    return graph_def
