"""Stands in for TensorFlow's graph-transform tool (`TransformGraph`), which TensorFlow 2 wheels lack.

Two transforms are provided, with the effect of the tool's own:
- "strip_unused_nodes": keep only what the outputs need, plus the named inputs;
- "fold_constants": evaluate every node whose inputs are all known at compile time and
  put a Const node with its value in its place.

Only pure arithmetic and shape operation types are evaluated (see _FOLDABLE), and only
when every input, control inputs included, is itself evaluated: a graph may hold file or
system operations, and nothing of the user's graph runs before every operation type has
passed the compiler's own check. Nothing is evaluated whose output would not fit an NPU
address space, and TensorFlow's own errors end as one "[ERROR] " line naming the node.

The element-wise float32 arithmetic that C++ gives bit for bit as TensorFlow's kernels do
(`graphdef_rewrite_core.evaluate_constant`: the additions, products and quotients of a
Keras batch norm) is evaluated there; TensorFlow evaluates the rest, in one session per
round of the nodes that wait for it.
"""

import copy
import re
import sys

import numpy as np

from npu_compiler.platform import graphdef_rewrite_core as _rewrite_core

# The largest tensor the NPU can hold: one address space (offsets stay below 0x10000000).
# The compile driver refuses larger declared tensors when it loads a graph; folding
# refuses to compute one.
MAX_TENSOR_BYTES = 0x10000000
NPU_ELEMENT_BYTES = 2  # fp16

# The pure operation types folding evaluates, as the C++ folding has them.
_FOLDABLE = _rewrite_core.FOLDABLE_TYPES


def node_name(input_name):
    """The node an input refers to: without a leading "^" and without a ":port"."""
    name = input_name[1:] if input_name.startswith("^") else input_name
    return name.split(":")[0]


def graph_shell(graph_def):
    """A new GraphDef holding everything of `graph_def` but its nodes."""
    out = type(graph_def)()
    for field, value in graph_def.ListFields():
        if field.name == "node":
            continue
        if field.message_type is not None:
            getattr(out, field.name).CopyFrom(value)
        else:
            setattr(out, field.name, value)
    return out


def _strip_unused_nodes(graph_def, inputs, outputs):
    """The nodes the outputs need (walking inputs and control inputs), plus the named
    inputs, in their original order."""
    names = {node.name for node in graph_def.node}
    return _subgraph(graph_def, _reachable(graph_def, outputs) | {name for name in inputs if name in names})


def _reachable(graph_def, roots):
    """The names of `roots` in the graph and of every node they read, data and control
    links."""
    return _reached({node.name: node for node in graph_def.node}, roots, lambda node: node.input)


def _reached(by_name, roots, links):
    """The names of `roots` in `by_name` and of every node reached from them through
    `links(node)`, the inputs a node reads."""
    keep = set()
    pending = [name for name in roots if name in by_name]
    while pending:
        name = pending.pop()
        if name in keep:
            continue
        keep.add(name)
        pending.extend(node_name(i) for i in links(by_name[name]) if node_name(i) in by_name)
    return keep


def needed_by(graph_def, outputs):
    """The names of `outputs` and of every node they need (data and control links)."""
    return _reachable(graph_def, outputs)


def _subgraph(graph_def, keep):
    """A new GraphDef of the nodes named in `keep`, in their original order."""
    out = graph_shell(graph_def)
    out.node.extend(node for node in graph_def.node if node.name in keep)
    return out


def ordered_nodes(graph_def, what):
    """The graph's nodes with every node after the nodes it reads (data and control
    links); a cycle is refused with one "[ERROR] " line naming its nodes, since nothing
    on a cycle can be evaluated or rewritten. Walks on an explicit stack, so that the
    length of a chain is no limit."""
    by_name = {node.name: node for node in graph_def.node}
    state = {}
    order = []
    for root in graph_def.node:
        if root.name in state:
            continue
        state[root.name] = "open"
        stack = [(root, iter(root.input))]
        while stack:
            node, links = stack[-1]
            source = next((by_name[node_name(i)] for i in links if node_name(i) in by_name), None)
            if source is None:
                state[node.name] = "done"
                order.append(node)
                stack.pop()
            elif state.get(source.name) == "open":
                names = [entry.name for entry, _ in stack]
                cycle = names[names.index(source.name):] + [source.name]
                raise AssertionError("[ERROR] %s: the graph has a cycle: %s" % (
                    what, ", ".join("'%s' reads '%s'" % pair for pair in zip(cycle, cycle[1:]))))
            elif source.name not in state:
                state[source.name] = "open"
                stack.append((source, iter(source.input)))
    return order


def _constant_nodes(order, inputs):
    """Names of the nodes whose value is known at compile time and that may be evaluated:
    a Const, or a pure operation (_FOLDABLE) with data inputs, whose every input, control
    inputs included, is itself such a node; the graph's inputs never are. `order` is the
    graph's nodes, each after the nodes it reads."""
    known = set()
    for node in order:
        pure = node.op == "Const" or (node.op in _FOLDABLE and any(not i.startswith("^") for i in node.input))
        if pure and node.name not in inputs and all(node_name(i) in known for i in node.input):
            known.add(node.name)
    return {node.name for node in order if node.name in known and node.op != "Const"}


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


def _check_size(node, shape, size):
    if size > MAX_TENSOR_BYTES:
        raise AssertionError("[ERROR] node '%s' (%s) gives a tensor of shape %s: %d bytes, more than the %d bytes of an "
                             "NPU address space" % (node.name, node.op, shape, size, MAX_TENSOR_BYTES))


def _bytes(shape, dtype):
    """Bytes of a tensor of a fully known shape: its elements at the larger of their
    size in TensorFlow and on the NPU."""
    return shape.num_elements() * max(dtype.size, NPU_ELEMENT_BYTES)


def _checked_sizes(graph, graph_def, foldable):
    """The foldable nodes whose outputs have a shape TensorFlow infers without running
    anything; a node whose output would not fit an NPU address space is refused before
    it is evaluated. Nodes of unknown output size, and what reads them, are not folded."""
    sized = set()
    for node in ordered_nodes(graph_def, "constant folding"):
        if node.name not in foldable:
            continue
        if not all(node_name(i) in sized for i in node.input if node_name(i) in foldable):
            continue
        outputs = graph.get_operation_by_name(node.name).outputs
        if not all(t.shape.is_fully_defined() for t in outputs):
            continue
        for t in outputs:
            _check_size(node, t.shape.as_list(), _bytes(t.shape, t.dtype))
        sized.add(node.name)
    return sized


def _const_sources(by_name, foldable):
    """{name: the Const it passes on unchanged, or None} of every foldable node: a Const
    is its own source, an Identity (or chain of them) that of its input. An Identity
    whose element type is missing or not the Const's is left to TensorFlow, which checks
    it. Each node's source is found once, so a long chain costs its length."""
    sources = {}
    for name in foldable:
        chain, on_chain = [], set()
        node = by_name[name]
        source = None
        while node.name not in sources:
            if node.op == "Const":
                source = node if "dtype" in node.attr else None
                break
            data = [i for i in node.input if not i.startswith("^")]
            if node.op != "Identity" or node.name not in foldable or node.name in on_chain or len(data) != 1 \
                    or node_name(data[0]) not in by_name or data[0].split(":")[1:] not in ([], ["0"]):
                break
            chain.append(node)
            on_chain.add(node.name)
            node = by_name[node_name(data[0])]
        else:
            source = sources[node.name]
        sources[node.name] = source
        for link in reversed(chain):
            if source is not None and not ("T" in link.attr and link.attr["T"].type == source.attr["dtype"].type):
                source = None
            sources[link.name] = source
    return {name: sources[name] for name in foldable}


def _check_alias_size(node, const):
    import tensorflow as tf

    shape = tf.TensorShape(const.attr["value"].tensor.tensor_shape)
    _check_size(node, shape.as_list(), _bytes(shape, tf.as_dtype(const.attr["dtype"].type)))


def evaluate_nodes(graph_def, foldable, wanted):
    """(sized, values): the foldable nodes whose output sizes are known and fit, and the
    values of those of them `wanted` keeps, computed by TensorFlow from only the part of
    the graph they read."""
    import tensorflow as tf
    from tensorflow.core.protobuf import rewriter_config_pb2

    part = write_back_contents(_subgraph(graph_def, _reachable(graph_def, foldable)))
    graph = tf.Graph()
    try:
        with graph.as_default():
            tf.compat.v1.import_graph_def(part, name="")
    except (ValueError, TypeError, KeyError, tf.errors.OpError) as e:
        raise AssertionError(error_line("loading the graph for constant folding", e)) from None
    sized = _checked_sizes(graph, part, foldable)
    names = wanted(sized)
    if not names:
        return sized, {}
    # The values are wanted as the kernels compute them, once: TensorFlow's own graph
    # optimisers would only rewrite the graph before this single run (four times its cost).
    options = tf.compat.v1.GraphOptions(rewrite_options=rewriter_config_pb2.RewriterConfig(disable_meta_optimizer=True))
    try:
        with tf.compat.v1.Session(graph=graph, config=tf.compat.v1.ConfigProto(graph_options=options)) as session:
            values = session.run([name + ":0" for name in names])
    except (ValueError, TypeError, tf.errors.OpError) as e:
        raise AssertionError(error_line("constant folding", e)) from None
    return sized, dict(zip(names, values))


class _Values:
    """The values known while folding, by node name: the Consts the evaluated nodes read,
    the aliases of Consts, and what is evaluated (`computed`)."""

    def __init__(self, by_name, aliases):
        self.by_name = by_name
        self.aliases = aliases
        self.computed = {}
        self._decoded = {}

    def has(self, name):
        return name in self.computed or name in self.aliases or self.by_name[name].op == "Const"

    def const_node(self, name):
        """The Const whose value `name` gives, or None for a computed node."""
        if name in self.computed:
            return None
        return self.aliases[name] if name in self.aliases else self.by_name[name]

    def float_value(self, name):
        """The value of `name` as a float32 array, or None when it holds another type."""
        value = self.computed.get(name)
        if value is None:
            if name not in self._decoded:
                const = self.const_node(name)
                self._decoded[name] = float_const_values(const) if const.attr["dtype"].type == _DT_FLOAT else None
            value = self._decoded[name]
        return value if value is not None and value.dtype == np.float32 else None


_DT_FLOAT = 1


def float_const_values(node):
    """A float32 Const's value as an array. Content of the full size is read as it stands
    (TensorFlow writes it little-endian), without a copy when the content store holds it;
    any other form through TensorFlow's reader."""
    tensor = node.attr["value"].tensor
    shape = [int(d.size) for d in tensor.tensor_shape.dim]
    content = tensor_content(tensor)
    if len(content) and sys.byteorder == "little" and all(d >= 0 for d in shape) and \
            len(content) == 4 * int(np.prod(shape, dtype=np.int64)):
        return np.frombuffer(content, np.float32).reshape(shape)
    return make_ndarray(tensor)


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
    """tf.make_ndarray of a tensor, its content read from the store when held there."""
    import tensorflow as tf
    content = tensor.tensor_content
    held = _rewrite_core.content_view(content) if len(content) == _HANDLE_BYTES else None
    if held is not None:
        whole = type(tensor)()
        whole.CopyFrom(tensor)
        whole.tensor_content = held.tobytes()
        tensor = whole
    return tf.make_ndarray(tensor)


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


def _data_inputs(node):
    return [i for i in node.input if not i.startswith("^")]


def _evaluated_here(node, values):
    """The value of `node` as C++ computes it, or None when C++ does not evaluate it."""
    data = _data_inputs(node)
    if _rewrite_core.constant_arity(node.op) != len(data) or "T" not in node.attr or node.attr["T"].type != _DT_FLOAT or \
            any(i.split(":")[1:] not in ([], ["0"]) for i in data) or \
            not all(values.has(node_name(i)) for i in node.input):
        return None
    operands = [values.float_value(node_name(i)) for i in data]
    if any(v is None for v in operands):
        return None
    shape = _rewrite_core.constant_result_shape(node.op, [v.shape for v in operands])
    if shape is None:
        return None
    _check_size(node, shape, int(np.prod(shape, dtype=np.int64)) * 4)
    return _rewrite_core.evaluate_constant(node.op, operands)


def _round_graph(graph_def, nodes, values):
    """A GraphDef of `nodes` and, as Consts, every node they read."""
    import tensorflow as tf

    part = graph_shell(graph_def)
    read = {node_name(i) for node in nodes for i in node.input}
    for name in sorted(read):
        const = values.const_node(name)
        if const is not None and const.name == name:
            part.node.add().CopyFrom(const)
            continue
        node = part.node.add()
        node.name, node.op = name, "Const"
        if const is not None:
            node.attr["dtype"].CopyFrom(const.attr["dtype"])
            node.attr["value"].CopyFrom(const.attr["value"])
        else:
            value = np.asarray(values.computed[name])
            node.attr["dtype"].type = tf.as_dtype(value.dtype).as_datatype_enum
            node.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(value))
    part.node.extend(nodes)
    return part


def _evaluate_all(graph_def, order, computed, values):
    """The nodes of `computed` evaluated, their values in `values.computed`: C++ evaluates
    what it can in graph order; the nodes left whose inputs are all known go to TensorFlow
    in one session; then C++ again, until nothing is left. A node TensorFlow cannot size,
    and everything that reads it, stays unevaluated."""
    pending = [node for node in order if node.name in computed]
    evaluated = set()
    while pending:
        waiting = []
        for node in pending:
            value = _evaluated_here(node, values)
            if value is None:
                waiting.append(node)
            else:
                values.computed[node.name] = value
                evaluated.add(node.name)
        ready = [node for node in waiting if all(values.has(node_name(i)) for i in node.input)]
        if not ready:
            break
        names = {node.name for node in ready}
        sized, results = evaluate_nodes(_round_graph(graph_def, ready, values), names, sorted)
        values.computed.update(results)
        evaluated |= sized
        # What TensorFlow could not size stays as it is, and so does everything reading it.
        dropped = names - sized
        pending = []
        for node in waiting:
            if node.name in names:
                continue
            if any(node_name(i) in dropped for i in node.input):
                dropped.add(node.name)
            else:
                pending.append(node)
    return evaluated


def _fold_constants(graph_def, inputs, outputs):
    import tensorflow as tf

    order = ordered_nodes(graph_def, "constant folding")
    foldable = _constant_nodes(order, set(inputs))
    if not foldable:
        return graph_def
    by_name = {node.name: node for node in graph_def.node}
    # An Identity of a Const (how frozen variables read their values) becomes a copy of
    # that Const without being evaluated; only real arithmetic goes to TensorFlow.
    aliases = {}
    for name, const in _const_sources(by_name, foldable).items():
        if const is not None:
            _check_alias_size(by_name[name], const)
            aliases[name] = const
    consumers = {}
    for node in graph_def.node:
        for i in node.input:
            consumers.setdefault(node_name(i), []).append(node.name)

    def frontier(known):
        # The known nodes that something else reads (or that are outputs); the rest of a
        # folded subgraph is left unused and stripped afterwards.
        return [node.name for node in graph_def.node if node.name in known and
                (node.name in outputs or any(c not in known for c in consumers.get(node.name, [])))]

    values = _Values(by_name, aliases)
    computed = _evaluate_all(graph_def, order, foldable - set(aliases), values)
    folded = set(frontier(computed | set(aliases)))
    if not folded:
        return graph_def
    # Only what the outputs still need is written (a folded node reads nothing), so the
    # result is stripped as it is made and the graph is copied once.
    keep = _reached(by_name, outputs, lambda node: () if node.name in folded else node.input)
    keep |= {name for name in inputs if name in by_name}
    out = graph_shell(graph_def)
    for node in graph_def.node:
        if node.name not in keep:
            continue
        if node.name not in folded:
            out.node.add().CopyFrom(node)
            continue
        const = out.node.add()
        const.name = node.name
        const.op = "Const"
        if node.device:
            const.device = node.device
        if node.name in aliases:
            const.attr["dtype"].CopyFrom(aliases[node.name].attr["dtype"])
            const.attr["value"].CopyFrom(aliases[node.name].attr["value"])
            continue
        value = np.asarray(values.computed[node.name])
        const.attr["dtype"].type = tf.as_dtype(value.dtype).as_datatype_enum
        const.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(value))
    return out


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
