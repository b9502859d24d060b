"""The TensorFlow cases of tools/differential.py: each family's model (the drawers' families
of differential_tf beside the sharing and attributes families built on them) written as a
frozen graph in each node order, with its inputs, TensorFlow's outputs, the reference rounded
at every step and each element's bound; and what TensorFlow's registry defines of the kinds
the tables list (their attribute values, the kinds that read a constant). Above the drawers
and the families that use them, below the runner: it imports downward only. This module
imports TensorFlow: it runs in the framework's process, never beside the compiler."""
import numpy as np

import differential_attributes
import differential_sharing
import differential_tf as dt
from differential_tf import (DEFAULT_TOLERANCE, IMPLICIT_KINDS, KIND_DRAWERS, ORDERS, TOLERANCE,  # noqa: F401
                             UNWRITABLE_KINDS, Context, _spanned, fp16)

# every family of the path: the drawers' own and those built on them
FAMILIES = dict(dt.BUILDERS, sharing=differential_sharing.tf_sharing, attributes=differential_attributes.family)

# the families written as graph code alone: their output names and the order of their inputs
# are the model's interface, which a freeze renames
GRAPH_CODE_ONLY = ("interface", "sharing")
# TensorFlow 2 writes a TensorArray as TensorList operations, which no table holds

# the types a family writes in every model: it is drawn only on a target whose table holds
# them all (the others are drawn as they fit, from the table)
FAMILY_TYPES = {
    "eltwise": [], "conv": ["Conv2D"], "depthwise": ["DepthwiseConv2dNative"], "deconv": ["Conv2DBackpropInput"],
    "pool": [], "matmul": ["MatMul"], "slice": ["StridedSlice"], "moves": [], "softmax": ["Softmax"],
    "reduce": [], "batchnorm": ["Conv2D"], "control": ["Switch", "Merge", "Enter", "Exit", "LoopCond"],
    "tensorarray": ["TensorArrayV3", "TensorArrayScatterV3", "TensorArrayReadV3", "TensorArrayWriteV3"],
    "kinds": [], "interface": [], "stack": ["Conv2D"], "fits": [], "sharing": [], "attributes": [],
}


# ---- writing a model ------------------------------------------------------------------------

def _graph_code(tf, family, seed, reference=False, focus=None, allowed=None, plain=False, shrink=0):
    """The model as TensorFlow 1 graph code: (graph_def, context, input names, output names).
    A model of a float type other than float32 (the context's retype) is drawn in float32 and
    retyped (retyped), but the reference's twin; the context keeps the float32 graph
    (c.float_graph) and the constants retyped (c.retyped_constants)."""
    graph = tf.Graph()
    with graph.as_default():
        c = Context(tf, seed, "v1", reference=reference, focus=focus, allowed=allowed, plain=plain, shrink=shrink)
        ys = FAMILIES[family](c)
        outputs, made = [], {}
        for k, (y, name) in enumerate(zip(ys, c.output_names or [None] * len(ys))):
            if name == "":  # the tensor's own node: a model input, a Switch
                outputs.append(y.op.name)
                continue
            name = name or "out%d" % k
            if name not in made:
                made[name] = tf.identity(y, name=name)
            outputs.append(made[name].op.name)
    graph_def = graph.as_graph_def()
    if getattr(c, "retype", None) and not reference:
        c.float_graph = graph_def
        graph_def, c.retyped_constants = retyped(tf, graph_def, c.retype)
    return graph_def, c, ["x%d" % k for k in range(len(c.inputs))], outputs


def _freeze(tf, family, seed, focus=None, allowed=None, plain=False, shrink=0):
    """The model as a TensorFlow 2 freeze of a tf.function over variables."""
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
    planned = Context(tf, seed, "tf2", focus=focus, allowed=allowed, plain=plain, shrink=shrink)  # a first pass draws the weights
    # and the input shapes
    with tf.Graph().as_default():
        FAMILIES[family](planned)
    variables = [tf.Variable(w) for w in planned.weights]
    signature = [tf.TensorSpec(s, tf.float32, name="x%d" % k) for k, s in enumerate(planned.inputs)]
    contexts = []

    def model(*arguments):
        c = Context(tf, seed, "tf2", arguments, variables, focus=focus, allowed=allowed, plain=plain, shrink=shrink)
        contexts.append(c)
        return FAMILIES[family](c)

    frozen = convert_variables_to_constants_v2(tf.function(model).get_concrete_function(*signature))
    graph_def = frozen.graph.as_graph_def()
    inputs = [t.name.split(":")[0] for t in frozen.inputs]
    outputs = [t.name.split(":")[0] for t in frozen.outputs]
    return graph_def, contexts[0], inputs, outputs


def _reordered(graph_def, order, rng):
    nodes = list(graph_def.node)
    if order == "reversed":
        nodes.reverse()
    elif order == "shuffled":
        nodes = [nodes[k] for k in rng.permutation(len(nodes))]
    copy = type(graph_def)()
    copy.CopyFrom(graph_def)
    del copy.node[:]
    copy.node.extend(nodes)
    return copy


def _past_fp16(session, graph, feed):
    """The first value the model computes on the way past fp16's range, as "node reaches V",
    or None: the NPU holds it as an infinity where TensorFlow's float32 keeps it finite, and
    what follows differs for no fault of the compiler."""
    import tensorflow as tf
    tensors = [op.outputs[0] for op in graph.get_operations()
               if op.type not in ("Placeholder", "Const") and op.outputs and op.outputs[0].dtype == tf.float32]
    for tensor, value in zip(tensors, session.run(tensors, feed)):
        finite = np.abs(np.asarray(value)[np.isfinite(value)])
        if finite.size and finite.max() > 65504:
            return "%s reaches %g" % (tensor.op.name, float(finite.max()))
    return None


# Draws of a model's inputs, each over half the spans of the one before, until every value
# the model computes lies within fp16's range (a function over its whole domain, then
# squared or doubled, passes it).
RANGE_TRIES = 12


def _shrunk(span, times):
    """`span` halved `times` times (a grid's or its steps' spans as they are)."""
    if len(span) != 2 or not times:
        return span
    return (span[0] * 0.5 ** times, span[1] * 0.5 ** times)


def _feeds_in_range(session, graph, names, read, shapes, spans, rng, check, dtypes=None, retype=None):
    """(feeds, TensorFlow's outputs): the inputs drawn over their spans, or over spans halved
    until every value computed on the way lies within fp16's range (with `check`); an input
    of an integer type (`dtypes`) takes the whole numbers below its values, a float input of
    a model retyped to `retype` that type's values (narrowed)."""
    dtypes = dtypes or ["float32"] * len(shapes)
    for times in range(RANGE_TRIES):
        feeds = [narrowed(fp16(_spanned(rng, shape, _shrunk(span, times))), retype) if dtype == "float32" else
                 np.floor(_spanned(rng, shape, span)).astype(dtype)
                 for shape, span, dtype in zip(shapes, spans, dtypes)]
        feed = {name + ":0": value for name, value in zip(names, feeds)}
        past = _past_fp16(session, graph, feed) if check else None
        if past is None:
            return feeds, session.run([name + ":0" for name in read], feed)
    raise ValueError("%s, past fp16's range, on inputs over 1/%d of their spans" % (past, 2 ** (RANGE_TRIES - 1)))


class FrameworkRefused(ValueError):
    """A model TensorFlow's CPU kernels refuse to run at a node, for which no graph of the
    same function they run is written (undilated): `refused` is {"node": its name,
    "values": the attribute values it holds (attribute_nodes), "reason": TensorFlow's own
    line}, which the runner records against the values instead of leaving them unnamed."""

    def __init__(self, node, values, reason):
        super().__init__("TensorFlow's CPU kernels refuse node %s: %s" % (node, reason))
        self.refused = {"node": node, "values": values, "reason": reason}


# The lines of a TensorFlow run's error that say where, not why.
_WHERE = ("Graph execution error:", "Detected at node", "File ", "Node: ", "[[")


def framework_reason(message):
    """TensorFlow's reason in the message of an error it raised running a node: its first
    line that is not the node's place (the traceback, "Node: ...", "[[{{node ...}}]]")."""
    lines = [line.strip() for line in message.splitlines()]
    return next((line for line in lines if line and not line.startswith(_WHERE)), lines[0] if lines else "")


def refused_at_node(tf, graph_def, e):
    """FrameworkRefused of the error `e` TensorFlow raised running `graph_def`, at the node it
    names, or None where it names none."""
    name = e.node_def.name if getattr(e, "node_def", None) is not None else None
    if not name:
        return None
    return FrameworkRefused(name, attribute_nodes(tf, graph_def).get(name, []), framework_reason(e.message))


def _reference_run(tf, reference, seed, names, read, c, check, retype):
    """(the inputs' generator past the draw, the reference graph TensorFlow's CPU kernels ran,
    the inputs, TensorFlow's outputs): the reference run on inputs drawn from `seed`; where
    a CPU kernel of this process refuses a node's dilation (TensorFlow's kernels without
    oneDNN take none for some kinds), that node computes the same function undilated on its
    filter with the dilation written in (undilated) and the run is drawn again alike; a
    refusal no such graph stands in for raises FrameworkRefused, naming the node."""
    for _ in range(len(reference.node) + 1):
        rng = np.random.RandomState(seed ^ 0x5EED)
        graph = tf.Graph()
        with graph.as_default():
            tf.graph_util.import_graph_def(reference, name="")
            with tf.compat.v1.Session(graph=graph) as session:
                try:
                    feeds, wants = _feeds_in_range(session, graph, names, read, c.inputs, c.spans, rng, check,
                                                   c.dtypes, retype)
                    return rng, reference, feeds, wants
                except (tf.errors.UnimplementedError, tf.errors.InvalidArgumentError) as e:
                    again = undilated(tf, reference, e.node_def.name) if e.node_def is not None else None
                    if again is None:
                        refused = refused_at_node(tf, reference, e)
                        if refused is None:
                            raise
                        raise refused from e
                    reference = again
    raise AssertionError("a reference graph rewritten past its node count")


def undilated(tf, graph_def, name):
    """`graph_def` with node `name` (a convolution of a spatial dilation above 1 and a constant
    filter, of any kind and data format) of dilation 1 on a constant of its filter with the
    dilation written in: each tap `rate` apart, zeros between, which computes the same
    function (a transposed convolution, the same function's gradient); None where the node
    is no such convolution."""
    from tensorflow.python.framework import op_def_registry
    nodes = {n.name: n for n in graph_def.node}
    node = nodes.get(name)
    op = op_def_registry.get(node.op) if node is not None else None
    formats = [a.default_value for a in op.attr if a.name == "data_format"] if op is not None else []
    if not formats or "dilations" not in node.attr or "filter" not in [a.name for a in op.input_arg]:
        return None
    rates = list(node.attr["dilations"].list.i)
    layout = (node.attr["data_format"] if "data_format" in node.attr else formats[0]).s.decode()
    spatial = [r for r, d in zip(rates, layout) if d not in "NC"]
    k = [a.name for a in op.input_arg].index("filter")
    source = nodes.get(node.input[k]) if k < len(node.input) else None
    if len(rates) != len(layout) or max(spatial, default=1) <= 1 or \
            any(r != 1 for r, d in zip(rates, layout) if d in "NC") or source is None or source.op != "Const":
        return None
    weight = tf.make_ndarray(source.attr["value"].tensor)
    if weight.ndim != len(spatial) + 2:
        return None
    spread = np.zeros([(n - 1) * r + 1 for n, r in zip(weight.shape, spatial)] + list(weight.shape[len(spatial):]),
                      weight.dtype)
    spread[tuple(slice(None, None, r) for r in spatial)] = weight
    out = type(graph_def)()
    out.CopyFrom(graph_def)
    taken = {n.name for n in out.node}
    spread_name = next(n for n in ("%s/undilated_filter%s" % (name, j or "") for j in range(len(taken) + 1))
                       if n not in taken)
    held = out.node.add()
    held.name, held.op, held.device = spread_name, "Const", source.device
    held.attr["dtype"].type = source.attr["dtype"].type
    held.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(spread, dtype=source.attr["dtype"].type))
    for n in out.node:
        if n.name == name:
            n.input[k] = spread_name
            n.attr["dilations"].list.i[:] = [1] * len(rates)
    return out


def make(tf, family, seed, style, directory, focus=None, allowed=None, fits=None, plain=False, per_tap=True,
         shrink=0):
    """Writes the model of `family` drawn from `seed` in `style` ("v1" or "tf2") under
    `directory` (model-<order>.pb for each order, the inputs x<k>.npy, TensorFlow's
    outputs want<k>.npy, the reference rounded at every step round<k>.npy and each
    element's bound of the arithmetic, bound[-<variant>]<k>.npy, `fits` giving the first
    generation's fitted series by variant, `per_tap` whether its target stores a sum's
    partial sums tap by tap); returns the case's description. `focus` names
    the operation types the model is to hold, `allowed` those its target compiles, `shrink`
    the steps its values are shrunk by (Context.shrunk)."""
    import os
    if family in GRAPH_CODE_ONLY or family in ("tensorarray", "attributes") or \
            any(k.startswith("TensorArray") for k in focus or ()):
        style = "v1"
    import time
    seconds, last = {}, [time.perf_counter()]

    def lap(name):  # the seconds of each phase, for the run's profile
        now = time.perf_counter()
        seconds[name] = seconds.get(name, 0.0) + now - last[0]
        last[0] = now
    graph_def, c, input_names, output_names = (_graph_code if style == "v1" else _freeze)(
        tf, family, seed, focus=focus, allowed=allowed, plain=plain, shrink=shrink)
    lap("build" if style == "v1" else "build and freeze")
    reference, names, read = getattr(c, "float_graph", graph_def), input_names, output_names
    if {"nchw", "dilations"} & c.features:  # TensorFlow's CPU kernels run the twin of these ops
        reference, _, names, read = _graph_code(tf, family, seed, reference=True, focus=focus, allowed=allowed,
                                                plain=plain, shrink=shrink)
    retype = getattr(c, "retype", None)
    if retype:  # the model written in the type, its reference the float32 one on the type's values
        reference = narrowed_constants(tf, reference, c.retyped_constants, retype)
    # (a flow's value of a branch or turn not taken has none to read; an overflow drawn on
    # purpose is held as the NPU holds it: an infinity)
    flow = {"Enter", "Switch", "TensorArrayV3", "Assert"} & {n.op for n in reference.node}
    check = not flow and "overflow" not in c.features
    rng, reference, feeds, wants = _reference_run(tf, reference, seed, names, read, c, check, retype)
    feed = {name + ":0": value for name, value in zip(names, feeds)}
    if retype:  # (a model TensorFlow's CPU kernels run in the type, where they run its layout)
        _run_retyped(tf, graph_def, feeds, input_names, output_names, run=not {"nchw", "dilations"} & c.features)
    lap("reference")
    from differential_reference import tf_bounds, tf_rounded_outputs
    rounded = tf_rounded_outputs(tf, reference, feed, read)  # the reference: every step rounded as the NPU does
    lap("rounded reference")
    kinds_held = {n.op for n in reference.node}
    held_fits = {v: t for v, t in (fits or {}).items() if kinds_held & set(t["kinds"])}
    tolerance = TOLERANCE.get(family, DEFAULT_TOLERANCE)
    tolerance = tuple(tolerance.get("d100", tolerance["default"])) if isinstance(tolerance, dict) else tolerance
    for part, values in tf_bounds(tf, reference, feed, read, rounded, held_fits, tolerance, per_tap).items():
        for k, value in enumerate(values):
            np.save(os.path.join(directory, "bound%s%d.npy" % ("-" + part.replace("/", "-") if part else "", k)),
                    value)
    lap("bounds")
    input_order = {}
    for order in ORDERS:
        reordered = _reordered(graph_def, order, rng)
        with open(os.path.join(directory, "model-%s.pb" % order), "wb") as f:
            f.write(reordered.SerializeToString())
        # the compiled image takes its inputs in the order the file holds them
        input_order[order] = [n.name for n in reordered.node if n.op == "Placeholder" and n.name in input_names]
    given = c.input_order or list(range(len(feeds)))  # the order npuc is given the inputs in
    for k, i in enumerate(given):
        np.save(os.path.join(directory, "x%d.npy" % k), feeds[i])
    for k, value in enumerate(wants):  # (integers and bools as TensorFlow gives them: exact, compare says)
        value = np.asarray(value)
        np.save(os.path.join(directory, "want%d.npy" % k),
                value if np.issubdtype(value.dtype, np.integer) or value.dtype == np.bool_ else value.astype(np.float32))
    for k, value in enumerate(rounded):
        np.save(os.path.join(directory, "round%d.npy" % k), value)
    if "Abs" in kinds_held and any(max(abs(float(v)) for v in span[:2]) > 256 for span in c.spans):
        c.features.add("abs_past_256")  # (an Abs of values past 256)
    names = {"batchnorm": [n.name for n in graph_def.node if n.op.startswith("FusedBatchNorm")],
             "weights": sorted({i.split(":")[0] for n in graph_def.node if n.op in ("MatMul", "BatchMatMulV2")
                                for i in n.input[1:2]} & {n.name for n in graph_def.node if n.op == "Const"})}
    sizes = _sizes(graph_def, getattr(c, "users_nodes", ()))
    made = {"inputs": [[input_names[i], c.inputs[i]] for i in given], "outputs": output_names,
            "features": sorted(c.features), "tolerance": TOLERANCE.get(family, DEFAULT_TOLERANCE),
            # (the attributes family's models in the order written alone: it is after the values)
            "variants": list(ORDERS[:1] if family == "attributes" else ORDERS), "style": style, "input_order": input_order,
            "kinds": sorted({n.op for n in graph_def.node}), "focus": list(focus or []), "names": names,
            "attributes": node_attributes(tf, graph_def), "attribute_nodes": attribute_nodes(tf, graph_def),
            "sizes": dict(sizes, layers=max(sizes["layers"], getattr(c, "layers", 0)))}
    if getattr(c, "sharing", None):  # the readers of the shared constant, as the written graph holds them
        made["sharing"] = differential_sharing.tf_described(c.sharing, graph_def, output_names)
    lap("write")
    made["seconds"] = {k: round(v, 4) for k, v in seconds.items()}
    return made


def _sizes(graph_def, beside=()):
    """The largest plane, channels, kernel and stride of the model's convolutions and pools
    (products count their widths as channels) and the largest plane and channels its other
    computing parts compute (_feature_map_sizes), and its compute layers in a chain: those of
    the parts under test, not of the nodes `beside` them (a user's feature map drawn beside
    the parts, dt._users_part)."""
    from tensorflow.python.framework import tensor_util  # noqa: F401 (shapes are in the attributes)
    import tensorflow as tf
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(graph_def, name="")
    sizes = {"plane": 0, "channels": 0, "kernel": 0, "stride": 0, "layers": 0}
    depth = {}
    for op in graph.get_operations():
        layer = op.type in COMPUTE_LAYERS and op.name not in beside
        depth[op.name] = max([depth.get(t.op.name, 0) for t in op.inputs] or [0]) + int(layer)
        if not layer:
            if op.name not in beside and op.type not in PASSIVE_KINDS:
                _feature_map_sizes(op, sizes)
            continue
        try:
            shape = op.inputs[0].shape.as_list()
            if op.type == "Conv2DBackpropInput":
                shape = op.inputs[2].shape.as_list()
            nchw = op.get_attr("data_format") in (b"NCHW", "NCHW") if "data_format" in op.node_def.attr else False
            if len(shape) == 4:
                plane = max(shape[2:]) if nchw else max(shape[1:3])
                sizes["plane"] = max(sizes["plane"], plane)
                sizes["channels"] = max(sizes["channels"], shape[1] if nchw else shape[3])
            elif shape:
                sizes["channels"] = max(sizes["channels"], shape[-1])
            if op.type in ("Conv2D", "DepthwiseConv2dNative", "Conv2DBackpropInput"):
                w = op.inputs[1].shape.as_list()
                sizes["kernel"] = max(sizes["kernel"], w[0], w[1])
                sizes["channels"] = max(sizes["channels"], w[3] if op.type == "Conv2D" else w[2])
            if "strides" in op.node_def.attr:
                sizes["stride"] = max(sizes["stride"], max(op.get_attr("strides")))
            if "ksize" in op.node_def.attr:
                sizes["kernel"] = max(sizes["kernel"], max(op.get_attr("ksize")))
        except (TypeError, ValueError):
            continue
    sizes["layers"] = max(depth.values() or [0])
    return {k: int(v or 0) for k, v in sizes.items()}


# The kinds that compute nothing of a part's data: their shapes are no part's sizes.
PASSIVE_KINDS = ("Placeholder", "Const", "Identity", "NoOp", "Shape", "Size", "Rank")


def _feature_map_sizes(op, sizes):
    """The plane and channels of what a part other than a compute layer (an element-wise
    function, a move, a comparison) computes: its 4-D float outputs' (NHWC, or NCHW where its
    data format says so; a vector's length, a flattened map's, is no channels)."""
    nchw = "data_format" in op.node_def.attr and op.get_attr("data_format") in (b"NCHW", "NCHW")
    for tensor in op.outputs:
        try:
            shape = tensor.shape.as_list()
        except ValueError:  # (a shape of no known rank)
            continue
        if len(shape) != 4 or None in shape or not tensor.dtype.is_floating:
            continue
        sizes["plane"] = max(sizes["plane"], max(shape[2:]) if nchw else max(shape[1:3]))
        sizes["channels"] = max(sizes["channels"], shape[1] if nchw else shape[3])


COMPUTE_LAYERS = ("Conv2D", "DepthwiseConv2dNative", "Conv2DBackpropInput", "MatMul", "BatchMatMulV2", "BatchMatMul",
                  "MaxPool", "AvgPool", "FusedBatchNorm", "FusedBatchNormV3")


def reader_kinds(tf, kinds):
    """The kinds among `kinds` that read a constant's values (differential_sharing)."""
    return differential_sharing.tf_reader_kinds(tf, kinds)


def setup():
    """TensorFlow, imported once for the framework's process: graph code builds control
    flow v1 (a tf.function still traces control flow v2, which the freeze lowers)."""
    import os
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import tensorflow as tf
    tf.compat.v1.disable_control_flow_v2()
    tf.get_logger().setLevel("ERROR")
    return tf


# ---- a float model in another float type ---------------------------------------------------

def narrowed(values, retype):
    """Float32 `values` rounded to the nearest values of the float type `retype` (to nearest
    even; float64 holds them all), as float32: numbers the type and fp16 hold alike (a
    bfloat16's 8 bits within fp16's range)."""
    values = np.asarray(values, np.float32)
    if retype == "float16":
        return fp16(values)
    if retype == "bfloat16":
        bits = values.view(np.uint32).astype(np.uint64)
        bits = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) << 16
        return bits.astype(np.uint32).view(np.float32)
    return values


def _arg_types(args, node):
    """[(how, name, k)] of each tensor of `args` (an op's input or output arguments) of
    `node`, in order: ("attr", its type attribute, None), ("list", its type list attribute,
    its place in the list) or ("fixed", its type, None); a list of N counted out."""
    out = []
    for arg in args:
        count = 1
        if arg.number_attr:
            count = node.attr[arg.number_attr].i
        elif arg.type_list_attr:
            count = len(node.attr[arg.type_list_attr].list.type)
        for k in range(count):
            if arg.type_list_attr:
                out.append(("list", arg.type_list_attr, k))
            else:
                out.append(("attr", arg.type_attr, None) if arg.type_attr else ("fixed", arg.type, None))
    return out


def _type_of(node, how, name, k):
    if how == "fixed":
        return name
    return node.attr[name].type if how == "attr" else node.attr[name].list.type[k]


def _takes(tf, op, attr, dtype):
    """Whether `op`'s type attribute `attr` may be `dtype`: its registry allows it and a CPU
    kernel of the op is registered for it (where one names the attribute)."""
    from tensorflow.python.framework import kernels
    if attr.allowed_values.list.type and dtype not in attr.allowed_values.list.type:
        return False
    if op.name not in _CPU_KERNELS:
        _CPU_KERNELS[op.name] = [k for k in kernels.get_registered_kernels_for_op(op.name).kernel
                                 if k.device_type == "CPU"]
    limits = [c for k in _CPU_KERNELS[op.name] for c in k.constraint if c.name == attr.name]
    return not limits or any(dtype in c.allowed_values.list.type for c in limits)


_CPU_KERNELS = {}  # {op: its CPU kernels}, as TensorFlow registers them


def retyped(tf, graph_def, retype):
    """(graph_def with its float32 tensors in the type `retype`, the names of the constants
    retyped): each node's float32 type attributes where its registry and a CPU kernel allow
    the type (_takes), but
    a node one of whose float32 tensors meets a tensor that stays float32 (a batch norm's
    scale and variance, its U; a tensor array's flow) stays float32 whole, as far as that
    reaches; a retyped constant's values narrowed. A model whose types still do not meet
    is no model of the type: TensorFlow refuses to import it."""
    from tensorflow.python.framework import op_def_registry
    new, old = tf.as_dtype(retype).as_datatype_enum, tf.float32.as_datatype_enum
    ops = {n.name: op_def_registry.get(n.op) for n in graph_def.node}
    nodes = {n.name: n for n in graph_def.node if ops[n.name] is not None}
    kept = set()  # the nodes that stay float32 whole
    while True:
        out = type(graph_def)()
        out.CopyFrom(graph_def)
        for node in out.node:
            op = ops[node.name]
            if op is None or node.name in kept:
                continue
            for a in op.attr:
                if a.name not in node.attr or not _takes(tf, op, a, new):
                    continue
                value = node.attr[a.name]
                if a.type == "type" and value.type == old:
                    value.type = new
                elif a.type == "list(type)":
                    value.list.type[:] = [new if t == old else t for t in value.list.type]
        written = {n.name: n for n in out.node}
        more = set()
        for node in out.node:
            if node.name not in nodes:
                continue
            inputs = [i for i in node.input if not i.startswith("^")]
            for source, how in zip(inputs, _arg_types(ops[node.name].input_arg, node)):
                name, _, index = source.partition(":")
                if name not in nodes:
                    continue
                produced = _arg_types(ops[name].output_arg, written[name])[int(index or 0)]
                given, taken = _type_of(written[name], *produced), _type_of(node, *how)
                if {given, taken} == {old, new}:  # (the side that was retyped stays float32)
                    more.add(name if given == new else node.name)
        if not more - kept:
            break
        kept |= more
    changed = set()
    for node in out.node:
        if node.op == "Const" and node.attr["dtype"].type == new:
            values = narrowed(tf.make_ndarray(node.attr["value"].tensor).astype(np.float32), retype)
            node.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(values, dtype=tf.as_dtype(retype)))
            changed.add(node.name)
    return out, changed


def narrowed_constants(tf, graph_def, names, retype):
    """graph_def with the float32 constants `names` holding their values narrowed to `retype`."""
    out = type(graph_def)()
    out.CopyFrom(graph_def)
    for node in out.node:
        if node.op == "Const" and node.name in names and node.attr["dtype"].type == tf.float32.as_datatype_enum:
            node.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(
                narrowed(tf.make_ndarray(node.attr["value"].tensor), retype), dtype=tf.float32))
    return out


def _run_retyped(tf, graph_def, feeds, input_names, output_names, run=True):
    """Imports the retyped model and, with `run`, runs it once on TensorFlow's CPU: one
    whose types do not meet, or that no CPU kernel runs in the type, raises (the framework's
    refusal, drawn again: FrameworkRefused where it names the node). (A channels-first model,
    whose reference is a twin, is not run.)"""
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(graph_def, name="")
        if not run:
            return
        with tf.compat.v1.Session(graph=graph) as session:
            try:
                session.run([name + ":0" for name in output_names],
                            {name + ":0": value for name, value in zip(input_names, feeds)})
            except (tf.errors.UnimplementedError, tf.errors.InvalidArgumentError) as e:
                refused = refused_at_node(tf, graph_def, e)
                if refused is None:
                    raise
                raise refused from e


# ---- the attribute values of TensorFlow's op registry -------------------------------------

# The element types an attribute of type "type" is drawn in where a CPU kernel of the node's
# type takes them: the float types (float16, float64 and bfloat16 models drawn in float32 and
# retyped, which the NPU computes as fp16), the integer ones, which TensorFlow computes with
# its own semantics, and bool (differential_attributes._boolean).
DRAWN_TYPES = ("float32", "int32", "int64", "float16", "float64", "bfloat16", "int8", "int16", "uint8", "bool")
# Attributes that cannot change a result on the NPU (a GPU's choice, TensorFlow's bookkeeping).
RESULTLESS_ATTRIBUTES = {"use_cudnn_on_gpu", "_output_shapes", "_class", "Tidx", "Tshape", "Tpaddings",
                         "Tmultiples", "Tindices", "Tparams", "Taxis", "Tperm", "index_type", "out_type",
                         "Tblock_shape", "Tcrops", "Index", "Tshift", "Tlen", "Tcond", "Tpaddings", "Tsplit",
                         "Tdim", "Treal", "T_idx", "idx_type", "Targmax", "grad_a", "grad_b", "grad_x", "grad_y"}


def _attr_text(tf, attr_value, kind):
    if kind == "type":
        return tf.dtypes.as_dtype(attr_value.type).name
    if kind == "bool":
        return "true" if attr_value.b else "false"
    return attr_value.s.decode("utf-8", "replace")


def attribute_values(tf, kinds):
    """{type: ["attr=value", ...]} of each of `kinds` its op registry defines: every value of
    each attribute whose values the registry enumerates (a type attribute's types of
    DRAWN_TYPES a CPU kernel of the type is registered for, a bool's two, a string's listed
    ones), but those that cannot change a result (RESULTLESS_ATTRIBUTES) and those TensorFlow's
    CPU does not run (differential_attributes.CPU_UNRUN), and the windows across a dimension
    a list attribute's CPU kernel takes that no registry enumerates (differential_attributes.WINDOWS)."""
    from tensorflow.python.framework import kernels, op_def_registry
    out = {}
    for kind in kinds:
        op = op_def_registry.get(kind)
        if op is None:
            continue
        cpu = [k for k in kernels.get_registered_kernels_for_op(kind).kernel if k.device_type == "CPU"]
        values = []
        for attr in op.attr:
            if attr.name in RESULTLESS_ATTRIBUTES:
                continue
            if attr.type == "type":
                allowed = [tf.dtypes.as_dtype(t).name for t in attr.allowed_values.list.type] or list(DRAWN_TYPES)
                kernel_types = set()
                for k in cpu:
                    found = [c for c in k.constraint if c.name == attr.name]
                    kernel_types |= {tf.dtypes.as_dtype(t).name for c in found for t in c.allowed_values.list.type} \
                        if found else set(allowed)
                values += ["%s=%s" % (attr.name, t) for t in DRAWN_TYPES if t in allowed and t in kernel_types]
            elif attr.type == "bool":
                values += ["%s=false" % attr.name, "%s=true" % attr.name]
            elif attr.type == "string" and attr.allowed_values.list.s:
                values += ["%s=%s" % (attr.name, s.decode()) for s in attr.allowed_values.list.s]
        values += ["%s=%s" % (attr, value) for attr, value in differential_attributes.WINDOWS.get(kind, ())]
        values += differential_attributes.edge_values(kind, op)
        out[kind] = [v for v in values if "%s.%s" % (kind, v) not in differential_attributes.CPU_UNRUN]
    return out


def node_attributes(tf, graph_def):
    """["Type.attr=value"] of the enumerable attributes (attribute_values) the nodes of
    `graph_def` hold, each at its default where a node leaves it out."""
    return sorted({v for values in attribute_nodes(tf, graph_def).values() for v in values})


def attribute_nodes(tf, graph_def):
    """{node name: ["Type.attr=value"]} of the enumerable attributes each node of `graph_def`
    holds (node_attributes by node): what a refusal naming the node refuses."""
    from tensorflow.python.framework import op_def_registry
    out = {}
    for node in graph_def.node:
        found = out.setdefault(node.name, [])
        op = op_def_registry.get(node.op)
        if op is None:
            continue
        for attr in op.attr:
            if attr.name in RESULTLESS_ATTRIBUTES or attr.type not in ("type", "bool", "string"):
                continue
            if attr.type == "string" and not attr.allowed_values.list.s:
                continue
            value = node.attr[attr.name] if attr.name in node.attr else attr.default_value
            if attr.type == "type" and not value.type:
                continue
            found.append("%s.%s=%s" % (node.op, attr.name, _attr_text(tf, value, attr.type)))
        found += ["%s.%s=%s" % (node.op, a, v) for a, v in differential_attributes.windows_held(node)]
        found += differential_attributes.edges_held(node, op)
    return {name: values for name, values in out.items() if values}
