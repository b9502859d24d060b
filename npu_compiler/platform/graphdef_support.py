"""The GraphDef helpers the load's rewrites (`graphdef_rewrite`), the graph-transform tool's
stand-in (`graph_transforms`) and the driver share: the graph's shell and order, TensorFlow's
error texts as one "[ERROR] " line naming the node, the contents held apart, and tensor
records packed and decoded without TensorFlow. It imports neither of those modules, which
both import it.
"""

import re

import numpy as np

from npu_compiler.platform import graphdef_rewrite_core as _rewrite_core

def graph_shell(graph_def):
    """A new GraphDef holding everything of `graph_def` but its nodes."""
    if isinstance(graph_def, _rewrite_core.GraphRecords):
        return graph_def.shell()
    out = type(graph_def)()
    for field, value in graph_def.ListFields():
        if field.name == "node":
            continue
        if field.message_type is not None:
            getattr(out, field.name).CopyFrom(value)
        else:
            setattr(out, field.name, value)
    return out


def graph_records(graph_def):
    """`graph_def` as the compiler's own graph: itself when it is one, else (a GraphDef of
    protobuf's classes, as a host hands one over) read from its bytes."""
    if isinstance(graph_def, _rewrite_core.GraphRecords):
        return graph_def
    return _rewrite_core.GraphRecords.FromString(graph_def.SerializeToString(deterministic=True))


def _links(graph_def):
    """(names, inputs) of the graph's nodes in order: what the typed graph's walks read."""
    nodes = graph_def.node
    return [node.name for node in nodes], [list(node.input) for node in nodes]


def ordered_nodes(graph_def, what):
    """The graph's nodes with every node after the nodes it reads (data and control
    links); a cycle is refused with one "[ERROR] " line naming its nodes, since nothing
    on a cycle can be evaluated or rewritten (the typed graph's order, `node_order`, which
    walks on an explicit stack, so that the length of a chain is no limit)."""
    names, inputs = _links(graph_def)
    nodes = graph_def.node
    return [nodes[k] for k in _rewrite_core.node_order(names, inputs, what)]


def error_line(what, error):
    """TensorFlow's error text as one "[ERROR] " line naming the node it concerns."""
    text = str(getattr(error, "message", None) or error)
    match = re.search(r"\{\{node ([^}]+)\}\}", text) or re.search(r"[Nn]ode '([^']+)'", text)
    first = text.strip().splitlines()[0] if text.strip() else type(error).__name__
    # "... for '{{node mm}} = MatMul[T=DT_FLOAT, ...](x, w)' with input shapes: ...": the node
    # is named in front, its definition is TensorFlow's notation.
    first = re.sub(r"\s*for '\{\{node [^}]+\}\}[^']*'", "", first)
    first = re.sub(r"\s*\{\{node [^}]+\}\}", "", first)
    first = re.split(r"\s*(?:; NodeDef:| from Op<|\. \(Check whether)", first)[0].strip()
    first = re.sub(r"^(?:[Nn]ode '[^']+':\s*)", "", first)
    where = "node '%s'" % match.group(1) if match else "the graph"
    return "[ERROR] %s: %s cannot be done: %s" % (where, what, first[:300])


# ---- Contents held apart ----------------------------------------------------------------
# The compile reads a model with its large tensor contents held in the process's content
# store (graphdef_driver.read_graph_def(hold_contents=True)); such a GraphDef holds a handle
# in each one's place. Every reader of a content goes through tensor_content, and a graph
# that leaves the compiler's hands (TensorFlow, the host) gets its contents written back.

def tensor_content(tensor):
    """A tensor's content: the store's entry (a read-only uint8 array, no copy; a new
    reading of a content left in the model file) when the tensor holds a handle, else its
    own bytes."""
    content = tensor.tensor_content
    held = _rewrite_core.content_view(content) if len(content) == _HANDLE_BYTES else None
    return content if held is None else held


def make_ndarray(tensor):
    """The array of a tensor record, as tf.make_ndarray gives it, its content read from the
    store when held there: the numeric and boolean types decoded here (tensor_array), any
    other (strings, complex numbers, quantized and bfloat16 types) by TensorFlow."""
    content = tensor.tensor_content
    held = _rewrite_core.content_view(content) if len(content) == _HANDLE_BYTES else None
    if tensor.dtype in _NUMPY_OF:
        return tensor_array(tensor, held)
    from npu_compiler.lean_import import tensorflow_for
    from tensorflow.core.framework.tensor_pb2 import TensorProto
    tf = tensorflow_for("decoding a tensor of data type %d" % tensor.dtype)
    whole = TensorProto.FromString(tensor.SerializeToString())
    if held is not None:
        whole.tensor_content = held.tobytes()
    return tf.make_ndarray(whole)


# ---- Tensor records without TensorFlow ---------------------------------------------------
# TensorFlow's data-type numbers -> (numpy type, the typed list its values take).
_NUMPY_OF = {1: (np.float32, "float_val"), 2: (np.float64, "double_val"), 3: (np.int32, "int_val"),
             4: (np.uint8, "int_val"), 5: (np.int16, "int_val"), 6: (np.int8, "int_val"),
             9: (np.int64, "int64_val"), 10: (np.bool_, "bool_val"), 17: (np.uint16, "int_val"),
             19: (np.float16, "half_val"), 22: (np.uint32, "uint32_val"), 23: (np.uint64, "uint64_val")}
_TYPE_OF = {np.dtype(numpy): dtype for dtype, (numpy, _) in _NUMPY_OF.items()}


def data_type_of(dtype):
    """TensorFlow's data-type number of a numpy type; a type without one here is TensorFlow's
    to name."""
    dtype = np.dtype(dtype)
    if dtype in _TYPE_OF:
        return _TYPE_OF[dtype]
    from npu_compiler.lean_import import tensorflow_for
    return tensorflow_for("the data type of %s" % dtype).as_dtype(dtype).as_datatype_enum


def tensor_array(tensor, content=None):
    """A new array of a tensor record of a numeric or boolean type, as tf.make_ndarray
    decodes it: its packed content (`content`, else the record's own), else its typed
    list, the last value repeated up to the element count, zeros for an empty list
    (decoded in C++ from the record's bytes, `tensor_array` of the rewrite module)."""
    if content is not None and not len(content):
        content = None
    return _rewrite_core.tensor_array(tensor.SerializeToString(), content)


def tensor_record(values):
    """The TensorProto bytes of the numpy array `values`, as tf.make_tensor_proto packs it:
    content for more than one element of a packed type, else the typed list (packed in C++,
    `pack_tensor` of the rewrite module); another type (strings, complex numbers) is
    TensorFlow's to pack."""
    values = np.asarray(values)
    packed = _rewrite_core.pack_tensor(values)
    if packed is None:
        from npu_compiler.lean_import import tensorflow_for
        tf = tensorflow_for("packing a constant of type %s" % values.dtype)
        packed = tf.make_tensor_proto(values).SerializeToString()
    return packed


def tensor_proto(values, cls):
    """A new tensor record (of the message class `cls`) holding the numpy array `values`,
    as tf.make_tensor_proto packs it (see tensor_record)."""
    return cls.FromString(tensor_record(values))


def _held_tensors(graph_def):
    """(tensor, handle) of each tensor of the graph's nodes whose content the store holds."""
    for node in graph_def.node:
        for key in node.attr:
            value = node.attr[key]
            if value.WhichOneof("value") != "tensor":
                continue
            content = value.tensor.tensor_content
            if len(content) == _HANDLE_BYTES and _rewrite_core.holds_content(content):
                yield value.tensor, content


def content_handles(graph_def):
    """The handles of the contents the graph's tensors take from the store."""
    return {handle for _, handle in _held_tensors(graph_def)}


def write_back_contents(graph_def, release=False):
    """Writes every content the store holds for `graph_def` back into its tensors, so that
    the graph stands on its own (for TensorFlow, the host, a file); with `release`, the
    store lets each go once written (the graph is then its one holder). Returns the graph."""
    if isinstance(graph_def, _rewrite_core.GraphRecords):
        graph_def.write_back_contents(release)
        return graph_def
    for tensor, handle in list(_held_tensors(graph_def)):
        tensor.tensor_content = _rewrite_core.content_view(handle).tobytes()
        if release:
            _rewrite_core.drop_content(handle)
    return graph_def


def drop_contents(handles):
    """Lets the store's references to the contents `handles` name go."""
    for handle in handles:
        _rewrite_core.drop_content(handle)


_HANDLE_BYTES = _rewrite_core.CONTENT_HANDLE_BYTES
