"""The reference tools/differential.py compares an image with: the framework's own outputs,
computed so that they round as the NPU does. The inputs and weights are fp16 values
already (the generators draw them so); here every step that the device stores in fp16
stores its result in fp16 too, so that what fp16 does to a long chain of steps is in the
reference and a tolerance per element need not hide it.

- TensorFlow: the graph is run with every float32 result of a computing node rounded to
  fp16 (a Cast to half and back behind it, its readers reading the rounded value); the
  control-flow nodes (Enter, Merge, Switch, Exit, NextIteration) pass values on unrounded,
  as their inputs are rounded already.
- torch: the model is run with the result of every torch function rounded to fp16 (a
  torch function mode: the functional steps in `forward`, `x * 2`, `torch.cat`, views, as
  well as the modules' own functions), a GRU run step by step as its equations say.

Beside the reference, each element gets a bound of the arithmetic the device may do
otherwise than the reference (`tf_bounds`, `torch_bounds`): a sum of products the device
accumulates in float32 (a convolution, a matrix product, a reduction) may lie one step of
its result off, and further by its partial sums stored in fp16 on its way (after a tap or a
MAC tile on the first generation, after 32 rows of its taps x channels on the second), each
off by u x its size, about |result| + the root of its terms' squares, of
random signs, and, where a scale behind it may be folded into its weights, by each weight
rounded on its own (u x its term, of independent signs: a multiple of the root of the
squares, never the whole row's magnitude); a sum whose every partial sum is stored (AddN,
a batch norm's few terms) by about u x s x the sum of its terms' magnitudes; a sum of two
operands moves nothing (it is rounded once, as the reference rounds it); a function of the
model's data the device computes by another algorithm (an exponential, a ratio) two steps
of its result; a fitted
function on the first generation's NPU may lie off by its fit's measured bound in the
segment of its input, held to its family's tolerance (a fit holds it or is refused). A batch norm's scale, 1/sqrt(var + eps), is in what follows it: the
moves before it reach its output magnified. The TensorFlow reference is run again with
each such result moved alone by that much (a sum's in a random sign per element, the same
in every run; a fit's in one sign, in a sign per element and in its input's sign), once in
either sign, each move carried through what
follows as the reference computes it (rounded at every step), and an element's bound is
MARGIN times the sum over the moved results of the farthest each moved it: the errors of
a chain of steps add up. The torch reference is moved alike, each sum of products (or
group of consecutive ones) alone in either sign, its model's scalar constants rounded to
fp16 as the image holds them. Honest images whose sums of large terms cancel to a small
value are equal, while an element no large sum reaches keeps its family's tolerance
alone.

Each function imports nothing of the compiler: it runs in the framework's process."""
import numpy as np

# Nodes that pass a value on or carry no data: nothing to round behind them.
PASSING = {"Enter", "Exit", "Merge", "Switch", "NextIteration", "RefEnter", "RefExit", "RefMerge", "RefSwitch",
           "RefNextIteration", "LoopCond", "Identity", "IdentityN", "NoOp", "Placeholder", "PlaceholderWithDefault",
           "StopGradient", "Snapshot"}
SUFFIX = "__fp16_rounded"


def fp16(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


def tf_rounded_graph(tf, graph_def):
    """A copy of `graph_def` in which every float32 output of a computing node is read
    through a round trip to fp16."""
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(graph_def, name="")
    rounded = {}  # "node:port" -> the name of the node that holds it rounded
    extra = []
    for node in graph_def.node:
        if node.op in PASSING or node.op.startswith("TensorArray"):
            continue
        op = graph.get_operation_by_name(node.name)
        for port, tensor in enumerate(op.outputs):
            if tensor.dtype != tf.float32:
                continue
            source = node.name if port == 0 else "%s:%d" % (node.name, port)
            half, back = (tf.compat.v1.NodeDef(), tf.compat.v1.NodeDef())
            half.name, back.name = "%s%s_%d_half" % (node.name, SUFFIX, port), "%s%s_%d" % (node.name, SUFFIX, port)
            half.op = back.op = "Cast"
            half.input.append(source)
            back.input.append(half.name)
            half.attr["SrcT"].type, half.attr["DstT"].type = tf.float32.as_datatype_enum, tf.float16.as_datatype_enum
            back.attr["SrcT"].type, back.attr["DstT"].type = tf.float16.as_datatype_enum, tf.float32.as_datatype_enum
            if node.device:
                half.device = back.device = node.device
            rounded[source] = back.name
            if port == 0:
                rounded[node.name + ":0"] = back.name
            extra += [half, back]
    out = type(graph_def)()
    out.CopyFrom(graph_def)
    for node in out.node:
        for k, name in enumerate(node.input):
            if not name.startswith("^") and name in rounded:
                node.input[k] = rounded[name]
    out.node.extend(extra)
    return out, rounded


def tf_rounded_outputs(tf, graph_def, feed, read):
    """The outputs `read` (node names) of `graph_def` on `feed` ({"name:0": value}), every
    step rounded to fp16 as the device stores it."""
    graph_def, rounded = tf_rounded_graph(tf, graph_def)
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(graph_def, name="")
        with tf.compat.v1.Session(graph=graph) as session:
            names = [rounded.get(name, name) + ":0" for name in read]
            return [fp16(v) for v in session.run(names, feed)]


UNIT_ROUNDOFF = 2.0 ** -11  # fp16's: half a unit in the last place, relative
MARGIN = 1.0  # the bound: this many times the largest distance an element moved
MAC_TILE = 64  # the input channels one MAC tile sums


def rounding_steps(taps, reduced):
    """s of a sum of `reduced` products over `taps` taps where every partial sum is stored in
    fp16 (a sum of several data operands, AddN, added one command after another; a batch
    norm's few terms): one rounding of the result, and the fp16 partial sums over taps and
    MAC tiles, whose errors grow as a random walk does: the partial sums of J chunks of c
    terms add about WALK x sqrt(J / c) x the sum of magnitudes."""
    per_tap = max(1, int(reduced) // max(1, int(taps)))
    tiles = -(-per_tap // MAC_TILE)
    chunks = max(1, int(taps)) * tiles
    return 1.0 + WALK * float(np.sqrt(chunks / max(1.0, per_tap / tiles)))


def stored_partials(taps, reduced, per_tap=True):
    """The partial sums of a sum of products the device may store in fp16 on its way: on the
    first generation (`per_tap`) one after each tap and each MAC tile of input channels but
    the last (a convolution is summed tap by tap, each step's result stored); on the second,
    whose MAC command sums its taps in float32, one after each ROW_TILE rows of the kernel's
    taps x channels but the last."""
    per_tap_terms = max(1, int(reduced) // max(1, int(taps)))
    if per_tap:
        return max(1, int(taps)) * -(-per_tap_terms // MAC_TILE) - 1
    return -(-max(1, int(reduced)) // ROW_TILE) - 1


# The rows of taps x channels the second generation sums before it may store a partial sum:
# convolutions of up to 32 rows on v120 and d180 lay within one step of their result, a 2x2
# one over 16 channels on d180 (64 rows) 0.8 u x the root of its terms' squares off.
ROW_TILE = 32


def accumulated_steps(taps, reduced, folded, per_tap=True):
    """(a, b) of the bound u x (a x |result| + b x sqrt(sum of the terms' squares)) of a
    sum of products accumulated in float32 (a convolution, a matrix product, a reduction):
    its result's own rounding (one step of |result|, 2u: the reference rounds the same sum,
    summed in another order, maybe to the other side); the P partial sums stored in fp16
    (stored_partials), each off by at most u x its size, of random signs, each no larger than
    about |result| and the square root of the squares (a partial sum of terms of random
    signs): STORED_WALK x sqrt(P) of them; and, where its weights are scaled while compiling
    (`folded`: a batch norm or a product behind it), each weight rounded to fp16 on its own,
    off by at most u x its term, of independent signs: FOLD x the root of the squares, not
    the whole row's magnitude (float32's own accumulation lies far below that at every
    length the families draw)."""
    walk = STORED_WALK * float(np.sqrt(stored_partials(taps, reduced, per_tap)))
    return 2.0 + walk, walk + (FOLD if folded else 0.0)


# The partial sums' walk, in units of sqrt(J / c) x the sum of magnitudes: twice its typical
# size (0.8), as the farthest of a model's thousands of elements lies in its tail (a 7x7
# convolution over 131 channels behind a batch norm, 147 partial sums, lay 1.9 times its
# typical size off in one element of 2,192: torch seed 2070185681 of the cnn family).
WALK = 1.6
# The stored partial sums' walk, in units of sqrt(P) x (|result| + the root of the terms'
# squares) (accumulated_steps): a dilated 7x7 convolution over 7 channels on d100 (48 partial
# sums stored, TensorFlow seed 11023790 of the conv family) lay 1.62 of them off at the
# farthest of 731,696 elements; convolutions of 36 to 1,800 rows on v120 and d180 at most
# 1.2 of (|result| + the root) where one or more partial sums were stored.
STORED_WALK = 2.5
# Weights rounded one by one: the sum of n rounding errors of independent signs, each
# uniform within u x its term, lies within u x sqrt(n / 3) x (its terms' root mean square)
# of the exact sum at one standard deviation; FOLD is about six of those (1 / sqrt(3) is
# 0.58), the farthest of tens of millions of elements.
FOLD = 3.5


def bound_of(moved, reference):
    """MARGIN x the largest distance of each element over the moved runs (0 where a run gave
    no number: a move that overflows tells nothing of the image's arithmetic)."""
    reference = np.asarray(reference, np.float32)
    far = np.zeros(reference.shape, np.float32)
    for run in moved:
        with np.errstate(invalid="ignore", over="ignore"):
            d = np.abs(np.asarray(run, np.float32).reshape(reference.shape) - reference)
        far = np.maximum(far, np.where(np.isfinite(d), d, 0.0))
    return (MARGIN * far).astype(np.float32)


# ---- TensorFlow: the moves as nodes of the rounded graph ------------------------------------

# The sums of products: type -> the inputs that are data (the others, axes and sizes, stay).
# A sum of two operands (AddV2, Sub, BiasAdd) is none: the device adds two fp16 values and
# rounds the sum once, as the reference does, and one fused behind a product (a bias added
# in its accumulator) is in the product's own step of its result (accumulated_steps); a
# step of its own there (u x 2,467 at a clamp written a - relu(a - 6)) moved what follows
# past all its tolerance (e^6 +- 1,000).
SUMS = {"Conv2D": (0, 1), "DepthwiseConv2dNative": (0, 1), "Conv2DBackpropInput": (1, 2), "MatMul": (0, 1),
        "BatchMatMul": (0, 1), "BatchMatMulV2": (0, 1), "BatchMatMulV3": (0, 1), "Sum": (0,), "Mean": (0,),
        "FusedBatchNorm": (0, 1, 2, 3), "FusedBatchNormV2": (0, 1, 2, 3), "FusedBatchNormV3": (0, 1, 2, 3),
        "AddN": None}
# The graph types the first generation's NPU runs as fitted series, by their fits' names.
FITTED = {"Sigmoid": "Sigmoid", "Tanh": "Tanh", "Exp": "Exp", "Sqrt": "Sqrt", "Rsqrt": "Rsqrt", "Log": "Log",
          "Selu": "Selu", "Softmax": "Softmax", "LogSoftmax": "Softmax"}
# Those the MPW library runs as series whatever ACT_FUNC_USE_NPU says.
MPW_SERIES = ("Exp", "Selu")


class _Nodes:
    """NodeDefs added to a graph: each named after the node it moves."""

    def __init__(self, tf, base):
        self.tf, self.base, self.added = tf, base, []

    def node(self, op, name, inputs, device="", **attrs):
        n = self.tf.compat.v1.NodeDef()
        n.op, n.name = op, name
        n.input.extend(inputs)
        if device:
            n.device = device
        for key, value in attrs.items():
            if isinstance(value, bool):
                n.attr[key].b = value
            elif isinstance(value, int) and key.startswith("seed"):
                n.attr[key].i = value
            elif key == "value":
                n.attr[key].tensor.CopyFrom(self.tf.make_tensor_proto(np.float32(value)))
            else:
                n.attr[key].type = value
        self.added.append(n)
        return name

    def const(self, name, value, after, device=""):
        # a control input from the moved node puts the constant in its frame (a loop's body)
        return self.node("Const", name, ["^" + after], device, dtype=self.tf.float32.as_datatype_enum, value=value)

    def unary(self, op, name, x, device=""):
        return self.node(op, name, [x], device, T=self.tf.float32.as_datatype_enum)

    def binary(self, op, name, a, b, device=""):
        return self.node(op, name, [a, b], device, T=self.tf.float32.as_datatype_enum)

    def signs(self, name, like, seed, device=""):
        """A random sign per element of `like`, in its frame (its seed a constant read after
        `like`), the same in every run of a session: a stateless draw, so that the runs of one
        move in either sign move each element by opposite amounts."""
        tf = self.tf
        shape = self.node("Shape", name + "_shape", [like], device, T=tf.float32.as_datatype_enum,
                          out_type=tf.int32.as_datatype_enum)
        key = self.tf.compat.v1.NodeDef()
        key.op, key.name = "Const", name + "_seed"
        key.input.append("^" + like)
        key.attr["dtype"].type = tf.int64.as_datatype_enum
        key.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(np.array([seed, seed * 7 + 1], np.int64)))
        if device:
            key.device = device
        self.added.append(key)
        draw = self.node("StatelessRandomUniform", name + "_u", [shape, key.name], device,
                         dtype=tf.float32.as_datatype_enum, T=tf.int32.as_datatype_enum,
                         Tseed=tf.int64.as_datatype_enum)
        half = self.const(name + "_half", 0.5, like, device)
        return self.unary("Sign", name + "_sign", self.binary("Sub", name + "_diff", draw, half, device), device)


def _float_reaches_outputs(graph_def, read):
    """The nodes from which float data reaches an output: a sum that only a predicate or a
    trip count reads is computed alike by the device (its rounding is the model's own)."""
    readers = {}
    for node in graph_def.node:
        for name in node.input:
            if not name.startswith("^"):
                readers.setdefault(name.split(":")[0], []).append(node)
    kinds = {n.name: n for n in graph_def.node}
    floatless = {"Less", "LessEqual", "Greater", "GreaterEqual", "Equal", "NotEqual", "LoopCond", "Shape", "Size",
                 "Rank", "LogicalAnd", "LogicalOr", "LogicalNot"}
    reaching, todo = set(), [name for name in read]
    while todo:
        name = todo.pop()
        if name in reaching or name not in kinds:
            continue
        reaching.add(name)
        node = kinds[name]
        for source in node.input:
            if source.startswith("^"):
                continue
            source = source.split(":")[0]
            origin = kinds.get(source)
            if origin is None or origin.op in floatless:
                continue
            if node.op == "Cast" and node.attr["DstT"].type not in (1, 19):  # to an integer: a count
                continue
            if node.op in floatless:
                continue
            todo.append(source)
    return reaching


def _static_sizes(graph, node):
    """(taps, products summed into one element) of a sum of products, from the graph's shapes."""
    op = graph.get_operation_by_name(node.name)
    try:
        if node.op in ("Conv2D", "DepthwiseConv2dNative"):
            kh, kw, cin = op.inputs[1].shape.as_list()[:3]
            return kh * kw, kh * kw * (1 if node.op == "DepthwiseConv2dNative" else cin)
        if node.op == "Conv2DBackpropInput":
            kh, kw, _, cin = op.inputs[1].shape.as_list()
            return kh * kw, kh * kw * cin
        if node.op.startswith("BatchMatMul") or node.op == "MatMul":
            a = op.inputs[0].shape.as_list()
            flag = node.attr["transpose_a"].b if node.op == "MatMul" else node.attr["adj_x"].b
            return 1, a[-2] if flag else a[-1]
        if node.op in ("Sum", "Mean"):
            whole = int(np.prod(op.inputs[0].shape.as_list()))
            return 1, max(1, whole // max(1, int(np.prod(op.outputs[0].shape.as_list()))))
    except (TypeError, ValueError):  # a shape not known while building: one tile's worth
        return 1, MAC_TILE
    return 1, 4


def _fit_move(nodes, node, fit, after, device, tolerance=None):
    """The move of a fitted node's output: its segment's bound x max(|f|, floor) (the
    softmax's relative to each probability, its log's to the log of each), held to the
    family's tolerance at the node, (relative, absolute) x |f|: a fit holds that tolerance
    at every input or is refused, so no fit may err further, and a bound that grows past
    it (a log of a probability far below the floor) is no bound."""
    out = _fit_move_unheld(nodes, node, fit, after, device)
    if tolerance is None:
        return out
    rtol, atol = tolerance
    name = node.name + "__fit"
    held = nodes.binary("AddV2", name + "_tol", nodes.const(name + "_atol", atol, after, device), nodes.binary(
        "Mul", name + "_rel", nodes.unary("Abs", name + "_tabs", node.name, device),
        nodes.const(name + "_rtol", rtol, after, device), device), device)
    return nodes.binary("Minimum", name + "_held", nodes.unary("Abs", name + "_mabs", out, device), held, device)


# A relative bound past this stands for none (a fit not 0 at a zero of its function): the
# floor's bound is the one that holds there.
NO_RELATIVE_BOUND = 1e30


def _segment_bound(nodes, name, x, span, bounds, after, device):
    """The bound of the segment the inner breakpoints put x in, as a node: each segment's
    bound times 1 in its segment and 0 elsewhere, summed (a bound that stands for none,
    NO_RELATIVE_BOUND, stays out of the others' segments)."""
    inside = []
    for k in (1, 2):
        inside.append(nodes.node("Cast", "%s_in%d" % (name, k), [nodes.node(
            "GreaterEqual", "%s_ge%d" % (name, k), [x, nodes.const("%s_s%d" % (name, k), span[k], after, device)],
            device, T=nodes.tf.float32.as_datatype_enum)], device, SrcT=nodes.tf.bool.as_datatype_enum,
            DstT=nodes.tf.float32.as_datatype_enum))
    one = nodes.const(name + "_one", 1.0, after, device)
    masks = [nodes.binary("Sub", name + "_m0", one, inside[0], device),
             nodes.binary("Sub", name + "_m1", inside[0], inside[1], device), inside[1]]
    bound = None
    for k, mask in enumerate(masks):
        term = nodes.binary("Mul", "%s_t%d" % (name, k), mask, nodes.const("%s_b%d" % (name, k), bounds[k], after,
                                                                             device), device)
        bound = term if bound is None else nodes.binary("AddV2", "%s_sum%d" % (name, k), bound, term, device)
    return bound


def _fit_move_unheld(nodes, node, fit, after, device):
    """A fit's move at each element: its segment's bound x max(|f|, floor), or, where the fit
    gives a relative bound too, the lesser of that and its relative bound x |f| (both hold
    at every input of the segment, so the lesser does: the sigmoid's tail, 0 below -8, errs
    by the sigmoid itself, where the floor's bound allowed 3.3e-4, 21.8 at -65504 in
    x * sigmoid(x), and a tail held at 3.5e-5 passed)."""
    span, bounds, floor = fit[:3]
    relative = fit[3] if len(fit) > 3 else None
    bounds = [b or 0.0 for b in bounds]
    out, name = node.name, node.name + "__fit"
    if node.op in ("Softmax", "LogSoftmax") and relative is not None and len(relative) == 3 and \
            max(relative[:2]) < NO_RELATIVE_BOUND:
        # an exponential relative to its value (a record of its root, squared): each term of a
        # row's sum within r of its own, so the softmax within 2r of its value and the
        # logarithm of the sum within 2r
        r = 2 * max(float(b or 0.0) for b in relative[:2])
        if node.op == "Softmax":
            return nodes.binary("Mul", name + "_e", nodes.unary("Abs", name + "_abs", out, device),
                                nodes.const(name + "_r", r, after, device), device)
        return nodes.binary("Mul", name + "_e", nodes.unary("OnesLike", name + "_one", out, device),
                            nodes.const(name + "_r", r, after, device), device)
    if node.op in ("Softmax", "LogSoftmax"):
        b = max(bounds[:2])
        if node.op == "Softmax":
            return nodes.binary("Mul", name + "_e", nodes.binary("AddV2", name + "_p", out, nodes.const(
                name + "_floor", 1e-3, after, device), device), nodes.const(name + "_b", 2 * b, after, device), device)
        inverse = nodes.unary("Exp", name + "_inv", nodes.unary("Neg", name + "_neg", out, device), device)
        scaled = nodes.binary("Mul", name + "_small", inverse, nodes.const(name + "_floor", 1e-3, after, device), device)
        one = nodes.const(name + "_one", 1.0, after, device)
        return nodes.binary("Mul", name + "_e", nodes.binary("AddV2", name + "_sum", one, scaled, device),
                            nodes.const(name + "_b", 2 * b, after, device), device)
    x = node.input[0]
    bound = _segment_bound(nodes, name, x, span, bounds, after, device)
    magnitude = nodes.unary("Abs", name + "_abs", out, device)
    size = nodes.binary("Maximum", name + "_size", magnitude, nodes.const(name + "_floor", floor, after, device), device)
    floored = nodes.binary("Mul", name + "_e", bound, size, device)
    if relative is None:
        return floored
    relative = [min(float(b or 0.0), NO_RELATIVE_BOUND) for b in relative]
    proportional = nodes.binary("Mul", name + "_re", _segment_bound(nodes, name + "_r", x, span, relative, after, device),
                                magnitude, device)
    return nodes.binary("Minimum", name + "_least", floored, proportional, device)


def _frames(graph_def):
    """{node name: the loop frames holding it, outermost first}: an Enter's value lies in the
    frame it names, inside its input's; an Exit's in the frame around its input's; any other
    node's in its inputs' (a node of no input in none)."""
    frame, changed = {}, True
    while changed:
        changed = False
        for node in graph_def.node:
            if node.name in frame:
                continue
            sources = [i.lstrip("^").split(":")[0] for i in node.input]
            known = [frame[name] for name in sources if name in frame]
            if sources and not known:
                continue
            here = known[0] if known else ()
            if node.op in ("Enter", "RefEnter"):
                here = here + (node.attr["frame_name"].s,)
            elif node.op in ("Exit", "RefExit"):
                here = here[:-1]
            frame[node.name] = here
            changed = True
    return frame


class _Gates:
    """One number per moved node, fed to the moved graph as the vector GATES: a run feeds one
    node's gate +1 or -1 and the others 0, so that each node's move is run alone, in both
    signs. Inside a loop the vector is read through an Enter per frame."""
    NAME = "differential__gates"

    def __init__(self, nodes, graph_def):
        self.nodes, self.frames, self.count, self.entered = nodes, _frames(graph_def), 0, {(): self.NAME}
        self.parallel = {n.attr["frame_name"].s: n.attr["parallel_iterations"].i for n in graph_def.node
                         if n.op in ("Enter", "RefEnter")}
        tf = nodes.tf
        gates = tf.compat.v1.NodeDef()
        gates.op, gates.name = "Placeholder", self.NAME
        gates.attr["dtype"].type = tf.float32.as_datatype_enum
        gates.attr["shape"].shape.dim.add().size = -1
        nodes.added.append(gates)

    def _in(self, frame):
        if frame not in self.entered:
            tf = self.nodes.tf
            outer = self._in(frame[:-1])  # (the frames around it entered first, each named once)
            enter = tf.compat.v1.NodeDef()
            enter.op, enter.name = "Enter", "%s_in%d" % (self.NAME, len(self.entered))
            enter.input.append(outer)
            enter.attr["T"].type = tf.float32.as_datatype_enum
            enter.attr["frame_name"].s = frame[-1]
            enter.attr["is_constant"].b = True
            enter.attr["parallel_iterations"].i = self.parallel.get(frame[-1], 10)
            self.nodes.added.append(enter)
            self.entered[frame] = enter.name
        return self.entered[frame]

    def gate(self, node, device, j=0):
        """The next gate, the `j`th of the moved node `node`, read in its frame."""
        tf, k = self.nodes.tf, self.count
        self.count += 1
        index = tf.compat.v1.NodeDef()
        index.op, index.name = "Const", "%s__gate_index%s" % (node.name, j or "")
        index.input.append("^" + node.name)
        index.attr["dtype"].type = tf.int32.as_datatype_enum
        index.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(np.int32(k)))
        gather = tf.compat.v1.NodeDef()
        gather.op, gather.name = "Gather", "%s__gate%s" % (node.name, j or "")
        gather.input.extend([self._in(self.frames.get(node.name, ())), index.name])
        gather.attr["Tparams"].type = tf.float32.as_datatype_enum
        gather.attr["Tindices"].type = tf.int32.as_datatype_enum
        for n in (index, gather):
            if device:
                n.device = device
        self.nodes.added += [index, gather]
        return gather.name


# The sums of products accumulated in float32 (accumulated_steps).
ACCUMULATED = ("Conv2D", "DepthwiseConv2dNative", "Conv2DBackpropInput", "MatMul", "BatchMatMul", "BatchMatMulV2",
               "BatchMatMulV3", "Sum", "Mean")
# What the compiler folds into the weights of a sum of products before it (through its bias)
SCALING = ("FusedBatchNorm", "FusedBatchNormV2", "FusedBatchNormV3", "Mul", "RealDiv")
PASSING_ON = ("BiasAdd", "Add", "AddV2", "Identity", "Reshape")


def _folded_sums(graph_def):
    """The sums of products whose output reaches a scaling (a batch norm, a product or a
    ratio) directly or through a bias or a reshape: the compiler may fold the scale into
    their weights."""
    kinds = {n.name: n.op for n in graph_def.node}
    inputs = {n.name: [i.split(":")[0] for i in n.input if not i.startswith("^")] for n in graph_def.node}
    out = set()
    for node in graph_def.node:
        if node.op not in SCALING:
            continue
        todo = list(inputs[node.name])
        while todo:
            name = todo.pop()
            if kinds.get(name) in ACCUMULATED:
                out.add(name)
            elif kinds.get(name) in PASSING_ON:
                todo += inputs[name]
    return out


def _sum_move(nodes, graph, node, folded, k, per_tap=True):
    """A sum's move: its bound in a random sign per element. A sum of products accumulated
    in float32 by u x (a |result| + b x the root of its terms' squares) (accumulated_steps);
    a sum whose partial sums are each stored (AddN, a batch norm) by rounding_steps x u x
    the sum of its terms' magnitudes."""
    device, after, name = node.device, node.name, node.name
    if node.op in ACCUMULATED:
        taps, reduced = _static_sizes(graph, node)
        a, b = accumulated_steps(taps, reduced, folded, per_tap)
        squares = nodes.tf.compat.v1.NodeDef()
        squares.CopyFrom(node)
        squares.name = name + "__squares"
        for i in SUMS[node.op]:
            squares.input[i] = nodes.unary("Square", "%s__sq%d" % (name, i), node.input[i], device)
        nodes.added.append(squares)
        root = nodes.unary("Sqrt", name + "__root", squares.name, device)
        if node.op == "Mean":  # the terms are x / n: the root of their squares, sqrt(mean(x^2) / n)
            root = nodes.binary("Mul", name + "__root_n", root, nodes.const(
                name + "__n", 1.0 / np.sqrt(max(1, reduced)), after, device), device)
        size = nodes.binary("AddV2", name + "__e", nodes.binary(
            "Mul", name + "__ea", nodes.unary("Abs", name + "__rabs", name, device),
            nodes.const(name + "__a", a * UNIT_ROUNDOFF, after, device), device), nodes.binary(
            "Mul", name + "__eb", root, nodes.const(name + "__b", b * UNIT_ROUNDOFF, after, device), device), device)
    else:
        data = SUMS[node.op]
        data = range(len([i for i in node.input if not i.startswith("^")])) if data is None else data
        copy = nodes.tf.compat.v1.NodeDef()
        copy.CopyFrom(node)
        copy.name = name + "__mag"
        for i in data:
            magnitude = nodes.unary("Abs", "%s__abs%d" % (name, i), node.input[i], device)
            if node.op.startswith("FusedBatchNorm") and i == 3:  # (x - mean): |x| + |mean|
                magnitude = nodes.unary("Neg", "%s__neg%d" % (name, i), magnitude, device)
            copy.input[i] = magnitude
        nodes.added.append(copy)
        taps, reduced = _static_sizes(graph, node)
        size = nodes.binary("Mul", name + "__e", copy.name, nodes.const(
            name + "__s", rounding_steps(taps, reduced) * UNIT_ROUNDOFF, after, device), device)
    return nodes.binary("Mul", name + "__step", size, nodes.signs(name + "__r", name, 1000 + k, device), device)


# The functions a device computes by another algorithm than TensorFlow's (a series, a
# table, a reciprocal and a product), within STEPS steps of its result, where they read the
# model's data (_reads_data): where what follows
# cancels (a clamp written a - relu(a - 6) behind a Selu), one step there moves the output
# far, which no compare can tell from a fault.
COMPUTED_OTHERWISE = ("Exp", "Expm1", "Log", "Log1p", "Sigmoid", "Tanh", "Selu", "Elu", "Softplus", "Softsign",
                      "Sqrt", "Rsqrt", "Reciprocal", "Inv", "RealDiv", "Div", "DivNoNan", "Pow", "Softmax",
                      "LogSoftmax", "Erf", "Sin", "Cos", "Tan", "Atan", "Asin", "Acos", "Sinh", "Cosh", "Asinh",
                      "Acosh", "Atanh", "Xdivy", "Xlogy", "Gelu")
STEPS = 2.0


def _reads_data(graph_def):
    """The nodes whose values follow from the model's inputs: the others the compiler
    computes while compiling, in float32 as TensorFlow does (a batch norm's scale written as
    rsqrt(var + eps) * gamma), no function of the device's own."""
    readers = {}
    for node in graph_def.node:
        for name in node.input:
            if not name.startswith("^"):
                readers.setdefault(name.split(":")[0], []).append(node.name)
    out, todo = set(), [n.name for n in graph_def.node if n.op in ("Placeholder", "PlaceholderWithDefault")]
    while todo:
        name = todo.pop()
        if name not in out:
            out.add(name)
            todo += readers.get(name, [])
    return out


def _step_move(nodes, node, k):
    """A function computed otherwise: STEPS x u x |result| in a random sign per element."""
    device, after, name = node.device, node.name, node.name
    size = nodes.binary("Mul", name + "__e", nodes.unary("Abs", name + "__rabs", name, device),
                        nodes.const(name + "__s", STEPS * UNIT_ROUNDOFF, after, device), device)
    return nodes.binary("Mul", name + "__step", size, nodes.signs(name + "__r", name, 1000 + k, device), device)


def tf_moved_graph(tf, graph_def, read, fits=None, kinds=None, tolerance=None, per_tap=True):
    """The rounded graph of `graph_def` with every sum of products (and, with `fits`, every
    fitted node of `kinds` the fits name) moved by its bound times its gate (_Gates): a sum
    in a random sign per element, a fit, which errs alike at alike inputs, in the gate's sign
    alone, in a sign per element and (but a softmax's) in its input's sign, each in a gate of
    its own, its move held to `tolerance`
    (_fit_move); `per_tap` says the target stores a sum's partial sums tap by tap
    (stored_partials). (graph_def, the rounded names of the outputs, [the fit's name of each
    gate's node, "" for a sum], [the moved node each gate moves])."""
    rounded_graph, rounded = tf_rounded_graph(tf, graph_def)
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(graph_def, name="")
    reaching = _float_reaches_outputs(graph_def, read)
    folded, data = _folded_sums(graph_def), _reads_data(graph_def)
    nodes = _Nodes(tf, rounded_graph)
    gates = _Gates(nodes, graph_def)
    # node name -> the name of its moved value; whether each gate's node is a fit; the
    # moved node (its ordinal) each gate moves
    moves, fitted, groups = {}, [], []
    for k, node in enumerate(graph_def.node):
        outputs = graph.get_operation_by_name(node.name).outputs
        if node.name not in reaching or not outputs or outputs[0].dtype != tf.float32:  # (a counter's addition)
            continue
        device, after = node.device, node.name
        fit = ""
        if node.op in SUMS:
            steps = [_sum_move(nodes, graph, node, node.name in folded, k, per_tap)]
        elif fits and node.op in FITTED and node.op in (kinds or FITTED) and FITTED[node.op] in fits:
            fit = FITTED[node.op]
            # a fit errs alike at alike inputs (the terms of a softmax's sum err together),
            # and in either sign at inputs apart (which a product behind it may weigh in
            # opposite signs): moved both ways, each in a gate of its own; and in the sign of
            # its input, as a fit of an odd function errs (tanh's fit near 0 is tanh x 0.996):
            # inside a loop that error follows the state's own sign at every iteration and
            # grows with it (30 steps of a map of gain 0.96 took 0.13 to 0.12)
            step = _fit_move(nodes, node, fits[FITTED[node.op]], after, device, tolerance)
            steps = [step, nodes.binary("Mul", node.name + "__fit_apart", step,
                                        nodes.signs(node.name + "__fr", node.name, 5000 + k, device), device)]
            if node.op not in ("Softmax", "LogSoftmax"):  # (a row's error follows no element's sign)
                steps.append(nodes.binary("Mul", node.name + "__fit_along", step, nodes.unary(
                    "Sign", node.name + "__fit_sign", node.input[0], device), device))
        elif node.op in COMPUTED_OTHERWISE and not fits and node.name in data:
            steps = [_step_move(nodes, node, k)]
        else:
            continue
        moved = node.name
        for j, step in enumerate(steps):
            fitted.append(fit)
            groups.append(len(moves))
            moved = nodes.binary("AddV2", "%s__moved%s" % (node.name, j or ""), moved, nodes.binary(
                "Mul", "%s__gated%s" % (node.name, j or ""), step, gates.gate(node, device, j), device), device)
        moves[node.name] = moved
    out = type(rounded_graph)()
    out.CopyFrom(rounded_graph)
    for node in out.node:
        # the rounding behind a moved node reads its moved value
        if node.op == "Cast" and node.name.endswith("_0_half") and SUFFIX in node.name:
            source = node.input[0].split(":")[0]
            if node.input[0] == source and source in moves:
                node.input[0] = moves[source]
    out.node.extend(nodes.added)
    return out, [rounded.get(name, name) for name in read], fitted, groups


def _gated_distances(tf, moved, names, feed, count, which):
    """[[each output's distance from the unmoved run] for each gate of `which`], the larger of
    its runs in either sign (0 where a run gave no number: a move that overflows tells
    nothing of the image's arithmetic)."""
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(moved, name="")
        with tf.compat.v1.Session(graph=graph) as session:
            def run(k, side):
                gates = np.zeros([count], np.float32)
                if k is not None:
                    gates[k] = side
                return [fp16(v) for v in session.run([n + ":0" for n in names],
                                                     dict(feed, **{_Gates.NAME + ":0": gates}))]
            base = run(None, 0.0)
            out = []
            for k in which:
                far = [np.zeros(b.shape, np.float32) for b in base]
                for side in (1.0, -1.0):
                    for i, (value, b) in enumerate(zip(run(k, side), base)):
                        with np.errstate(invalid="ignore", over="ignore"):
                            d = np.abs(value - b)
                        far[i] = np.maximum(far[i], np.where(np.isfinite(d), d, 0.0))
                out.append(far)
            return out


def tf_bounds(tf, graph_def, feed, read, reference, fits=None, tolerance=None, per_tap=True):
    """{part: [the bound of each output]}: "" the sums of products, and "<variant>/<fit>" for
    each variant of `fits` ({variant: {fit name: (span, segment bounds, floor, relative
    bounds)}, "kinds": the graph types it runs as series}) the nodes of each fit, each moved by its fit's error held
    to `tolerance`. Each node is moved alone, in either sign (a fit in one sign, in a sign per
    element and in its input's sign), and an element's bound is MARGIN x the sum over the nodes of the
    farthest each moved it: the errors of a chain of steps (a convolution and the batch norm
    behind it) add up, where moves of random signs taken together may cancel. A compile
    takes the parts of the fits its image runs as series (differential.image_series), so
    that a node the image computes exactly keeps its family's tolerance; parts whose graph
    holds nothing to move are left out. `per_tap`: the target stores a sum's partial sums tap
    by tap (the first generation; stored_partials)."""
    out = {}
    shapes = [np.shape(r) for r in reference]
    for variant, table in [("", None)] + sorted((fits or {}).items()):
        moved, names, fitted, groups = tf_moved_graph(tf, graph_def, read, table and table["fits"],
                                                      table and table["kinds"], tolerance, per_tap)
        which = [k for k, fit in enumerate(fitted) if bool(fit) == bool(variant)]
        if not which:
            continue
        parts = {}  # moved node -> the farthest its gates moved each output
        for k, part in zip(which, _gated_distances(tf, moved, names, feed, len(fitted), which)):
            parts[groups[k]] = [np.maximum(a, b) for a, b in zip(parts[groups[k]], part)] if groups[k] in parts else part
        by_fit = {}
        for k in which:
            by_fit.setdefault(fitted[k], set()).add(groups[k])
        for fit, members in sorted(by_fit.items()):
            total = [sum(parts[g][i] for g in members).reshape(shapes[i]) for i in range(len(read))]
            out["%s/%s" % (variant, fit) if variant else ""] = [(MARGIN * t).astype(np.float32) for t in total]
    return out


# ---- torch: every function's result rounded, the sums moved ---------------------------------

class _TorchMoves:
    """Which sums of products a run of the torch reference moves: the calls (counted in the
    order the model makes them) whose index `only` holds, every one where it is None, each
    in a random sign per element of its own (drawn from `seed` and the call's index, so that
    the runs in either sign move each element by opposite amounts) times `side`."""

    def __init__(self, torch, seed, only=None, side=1.0):
        self.torch, self.seed, self.only, self.side, self.count = torch, seed, only, side, 0

    def signs(self, shape):
        index = self.count
        self.count += 1
        if self.only is not None and index not in self.only:
            return None
        generator = self.torch.Generator().manual_seed((self.seed * 100003 + index) % (1 << 62))
        return (self.torch.randint(0, 2, shape, generator=generator).float() * 2 - 1) * self.side


# The functions whose float arguments are no data of the model (the normalizations' epsilon,
# folded into a scale while compiling): their scalars are not rounded as data.
_SCALARS_KEPT = ("batch_norm", "layer_norm", "instance_norm", "group_norm", "normalize", "dropout")


def _fp16_scalars(values):
    """The Python floats among `values` rounded to fp16, as the image holds a model's constants."""
    if isinstance(values, dict):
        return {k: _fp16_scalars(v) for k, v in values.items()}
    if isinstance(values, (tuple, list)) and not hasattr(values, "_fields"):
        return type(values)(_fp16_scalars(v) for v in values)
    if type(values) is float:
        with np.errstate(over="ignore"):
            return float(np.float16(values))
    return values


def _torch_mode(torch, moves=None, per_tap=False):
    """A torch function mode rounding every float result to fp16, and the model's scalar
    constants (a Python float among a function's arguments, `x * 30005.5`) to fp16 before
    the function runs, as the image holds them; with `moves` (_TorchMoves), moving the
    result of each sum of products it names by its bound in its signs."""
    F = torch.nn.functional
    from torch.overrides import TorchFunctionMode

    def mapped(function, value):
        """`value` with `function` applied to each tensor it holds (in tuples, lists, dicts)."""
        if isinstance(value, torch.Tensor):
            return function(value)
        if isinstance(value, dict):
            return {k: mapped(function, v) for k, v in value.items()}
        if isinstance(value, (tuple, list)) and not isinstance(value, torch.Size):
            return type(value)(mapped(function, v) for v in value) if not hasattr(value, "_fields") else \
                type(value)(*[mapped(function, v) for v in value])
        return value

    def rounded(value):
        return mapped(lambda t: t.half().float() if t.dtype == torch.float32 else t, value)

    def absolute(value):
        return value.abs() if isinstance(value, torch.Tensor) and value.is_floating_point() else value

    convs = {F.conv1d, F.conv2d, F.conv_transpose2d, torch.conv1d, torch.conv2d, torch.conv_transpose2d}
    products = {F.linear, torch.matmul, torch.Tensor.matmul, torch.Tensor.__matmul__, torch.mm, torch.bmm}
    sums = {torch.sum, torch.Tensor.sum, torch.mean, torch.Tensor.mean}

    def sizes(func, args, kwargs):
        if func in convs:
            w = args[1]
            taps = int(np.prod(w.shape[2:]))
            cin = w.shape[0] if func in (F.conv_transpose2d, torch.conv_transpose2d) else w.shape[1]
            return taps, taps * int(cin)
        if func in products:
            return 1, int(args[0].shape[-1])
        if func in sums:
            out = func(*args, **kwargs)
            return 1, max(1, args[0].numel() // max(1, out.numel()))
        return 1, 4

    def magnitude(func, args, kwargs):
        if func is F.batch_norm:
            x, mean, var = args[:3]
            rest = [absolute(a) for a in args[3:5]]
            kw = {k: absolute(v) if k in ("weight", "bias") else v for k, v in kwargs.items()}
            return F.batch_norm(x.abs(), -mean.abs() if mean is not None else None, var, *rest, *args[5:], **kw)
        return func(*[absolute(a) for a in args], **{k: absolute(v) for k, v in kwargs.items()})

    def squared(value):
        return value * value if isinstance(value, torch.Tensor) and value.is_floating_point() else value

    def root_of_squares(func, args, kwargs, reduced):
        """The root of the squares of the terms each element of a sum of products sums."""
        root = func(*[squared(a) for a in args], **{k: squared(v) for k, v in kwargs.items()}).sqrt()
        return root / float(np.sqrt(max(1, reduced))) if func in (torch.mean, torch.Tensor.mean) else root

    def folded(args, kwargs):
        """What the weights of a sum of products a batch norm reads may be off by, rounded to
        fp16 one by one once the norm's scale is folded into them: FOLD x u x the root of
        their terms' squares (ROOT, kept on the sum's result) x the scale."""
        x = args[0]
        root = getattr(x, ROOT, None)
        if root is None or root.shape != x.shape:
            return 0.0
        named = ("running_mean", "running_var", "weight", "bias", "training", "momentum", "eps")
        given = dict(zip(named, args[1:]), **kwargs)
        scale = (given["running_var"] + given.get("eps", 1e-5)).rsqrt()
        if given.get("weight") is not None:
            scale = scale * given["weight"]
        shape = [1, -1] + [1] * (x.dim() - 2)
        return FOLD * UNIT_ROUNDOFF * root * scale.abs().reshape(shape)

    def bound(func, args, kwargs, result):
        """The sum's bound (accumulated_steps, rounding_steps), as the TensorFlow one's."""
        taps, reduced = sizes(func, args, kwargs)
        if func is F.batch_norm:
            return magnitude(func, args, kwargs) * (rounding_steps(taps, reduced) * UNIT_ROUNDOFF) + \
                folded(args, kwargs)
        a, b = accumulated_steps(taps, reduced, False, per_tap)
        return UNIT_ROUNDOFF * (a * result.abs() + b * root_of_squares(func, args, kwargs, reduced))

    moving = convs | products | sums | {F.batch_norm}

    class Mode(TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            kwargs = kwargs or {}
            if not _reads_data(args, kwargs):
                # of parameters and constants alone: computed while compiling, in float32,
                # and held in fp16 where a step that reads run-time data reads it
                return _marked(func(*args, **kwargs), False)
            args, kwargs = _held(args), _held(kwargs)
            if not any(word in getattr(func, "__name__", "") for word in _SCALARS_KEPT):
                args, kwargs = _fp16_scalars(tuple(args)), _fp16_scalars(kwargs)
            result = func(*args, **kwargs)
            root = None
            if moves is not None and func in moving and isinstance(result, torch.Tensor) and \
                    result.dtype == torch.float32:
                if func in convs | products:  # (a batch norm behind it may fold its scale in)
                    root = root_of_squares(func, args, kwargs, 1)
                signs = moves.signs(result.shape)
                if signs is not None:
                    result = result + bound(func, args, kwargs, result) * signs
            if getattr(func, "__name__", "").endswith("_") and isinstance(result, torch.Tensor) and \
                    result.dtype == torch.float32:  # in place: the tensor itself rounded
                with torch.no_grad():
                    result.copy_(result.half().float())
                return _marked(result, True)
            result = _marked(rounded(result), True)
            if root is not None:
                setattr(result, ROOT, root)
            return result

    def _tensors(values):
        if isinstance(values, torch.Tensor):
            yield values
        elif isinstance(values, dict):
            for v in values.values():
                yield from _tensors(v)
        elif isinstance(values, (tuple, list)) and not isinstance(values, torch.Size):
            for v in values:
                yield from _tensors(v)

    def _reads_data(args, kwargs):
        return any(getattr(t, DATA, False) for t in _tensors((args, kwargs)))

    def _held(values):
        """`values` with each float tensor computed while compiling rounded to fp16."""
        return mapped(lambda t: t.half().float() if t.dtype == torch.float32 and not getattr(t, DATA, False) else t,
                      values)

    def _marked(result, data):
        for t in _tensors(result):
            try:
                setattr(t, DATA, data)
            except (AttributeError, RuntimeError):  # (a tensor that takes no attribute)
                pass
        return result
    return Mode()


# The attribute that marks a tensor of the torch reference as run-time data (a model input
# or computed from one); the others are the model's parameters and what is computed of
# them alone, which the compiler folds in float32 while compiling and holds in fp16.
DATA = "_reference_data"
# The attribute that holds, on a sum of products' result, the root of its terms' squares.
ROOT = "_reference_root"


def _gru_steps(torch, gru, x, h=None):
    """nn.GRU's output and final state computed step by step from its equations, each
    function rounded (and moved) by the mode it runs under."""
    F = torch.nn.functional
    if gru.batch_first:
        x = x.transpose(0, 1)
    steps, batch = x.shape[0], x.shape[1]
    states = [] if h is None else list(h.unbind(0))
    layer_in = x
    finals = []
    for layer in range(gru.num_layers):
        w_ih, w_hh = getattr(gru, "weight_ih_l%d" % layer), getattr(gru, "weight_hh_l%d" % layer)
        b_ih = getattr(gru, "bias_ih_l%d" % layer, None) if gru.bias else None
        b_hh = getattr(gru, "bias_hh_l%d" % layer, None) if gru.bias else None
        state = states[layer] if states else torch.zeros(batch, gru.hidden_size)
        outs = []
        for t in range(steps):
            gi, gh = F.linear(layer_in[t], w_ih, b_ih), F.linear(state, w_hh, b_hh)
            i_r, i_z, i_n = gi.chunk(3, 1)
            h_r, h_z, h_n = gh.chunk(3, 1)
            r, z = torch.sigmoid(i_r + h_r), torch.sigmoid(i_z + h_z)
            n = torch.tanh(i_n + r * h_n)
            state = (1 - z) * n + z * state
            outs.append(state)
        layer_in = torch.stack(outs, 0)
        finals.append(state)
    out = layer_in.transpose(0, 1) if gru.batch_first else layer_in
    return out, torch.stack(finals, 0)


def _run_torch(torch, model, feeds, moves=None, per_tap=False):
    grus = [m for m in model.modules() if isinstance(m, torch.nn.GRU)]
    saved = [(m, m.forward) for m in grus]
    for m in grus:
        m.forward = (lambda module: lambda x, h=None: _gru_steps(torch, module, x, h))(m)
    inputs = [f.clone() for f in feeds]
    for x in inputs:
        setattr(x, DATA, True)
    try:
        with torch.no_grad(), _torch_mode(torch, moves, per_tap):
            outputs = model(*inputs)
    finally:
        for m, forward in saved:
            m.forward = forward
    outputs = list(outputs) if isinstance(outputs, (tuple, list)) else [outputs]
    return [fp16(v.detach().float().numpy()) for v in outputs]  # (numpy holds no bfloat16)


def torch_rounded_outputs(torch, model, feeds):
    """The model's outputs on `feeds`, the result of every torch function rounded to fp16."""
    return _run_torch(torch, model, feeds)


# The most groups of sums a torch bound moves apart: a model of more sums (a GRU over many
# steps) moves consecutive ones together, each group alone.
TORCH_GROUPS = 48


def torch_bounds(torch, model, feeds, reference, seed=0, per_tap=False):
    """[the bound of each output], as the TensorFlow one: the rounded run again with each sum
    of products (or group of consecutive ones, TORCH_GROUPS at most) moved alone by its
    bound, in either sign, carried through what follows; an element's bound is MARGIN x the
    sum over the groups of the farthest each moved it."""
    counting = _TorchMoves(torch, seed, only=set())
    _run_torch(torch, model, feeds, counting)
    calls = counting.count
    shapes = [np.shape(r) for r in reference]
    total = [np.zeros(shape, np.float32) for shape in shapes]
    size = max(1, -(-calls // TORCH_GROUPS))
    for start in range(0, calls, size):
        group = set(range(start, min(calls, start + size)))
        runs = [_run_torch(torch, model, feeds, _TorchMoves(torch, seed, group, side), per_tap)
                for side in (1.0, -1.0)]
        for k in range(len(reference)):
            total[k] += bound_of([r[k] for r in runs], reference[k]) / MARGIN
    return [(MARGIN * t).astype(np.float32) for t in total]
