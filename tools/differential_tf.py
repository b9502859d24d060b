"""Random TensorFlow models for tools/differential.py, seeded: each family's builder draws
its shapes, attributes and weights from one numpy RandomState, so that a seed gives one
model. A model is written as TensorFlow 1 graph code (placeholders, constants, control flow
v1) or as a TensorFlow 2 freeze (a tf.function over variables, frozen by
convert_variables_to_constants_v2), and each as its node list in the order written,
reversed and shuffled. The outputs TensorFlow computes on the model's inputs come from a
session over the very graph written. This module imports TensorFlow: it runs in the
framework's process, never beside the compiler."""
import numpy as np

FAMILIES = ("eltwise", "conv", "depthwise", "deconv", "pool", "matmul", "slice", "moves", "softmax", "reduce",
            "batchnorm", "control", "tensorarray")

# (relative, absolute) tolerance of each family, by target where they differ ("default"
# for the others): each output element may lie within absolute + relative x its own
# magnitude of the reference, TensorFlow's outputs with every step rounded to fp16 as the
# NPU stores it (tools/differential_reference.py). Set at about five times what honest
# images need, or at least twice the most one needed: measured on `--path tf --seed 2468
# --cases 240` (988 equal compiles) and `--seed 11 --cases 32 --target d100`, the farthest
# element of an equal compile lay within (8e-4, 8e-4) of the reference (batchnorm, its
# folded weights rounded otherwise; conv, control and tensorarray within (6e-4, 6e-4)),
# within (8e-3, 5e-3) for the fitted series of the first generation's element-wise
# functions and (1e-2, 4e-3) for its softmax's; the other families give the reference's
# values exactly. `--seed 97531 --cases 300` then found no honest image past these (its
# largest shares: d100 eltwise 47 %, d100 softmax 50 %, batchnorm 20 %).
# The first generation's activations run as fitted series on the NPU (ACT_FUNC_USE_NPU,
# "d100-npuact") are as far from the functions as their fits' bounds let them
# (tests/firstgen/ops/test_fitting_tables.py: the reciprocal square root's up to 0.46 x
# max(|f|, 1), the square root's 0.14, the exponential's 0.095, the logarithm's 0.043; a
# d100 Log image of `--seed 9393` lay 0.046 off at 1.01): there the tolerance is the fits'
# own, and the same models compiled with ACT_FUNC_USE_NPU false are held to the tight one.
TOLERANCE = {
    "eltwise": {"default": (4e-3, 4e-3), "d100": (2e-2, 1e-2), "d100-npuact": (0.5, 0.5)},
    "softmax": {"default": (1e-2, 4e-3), "d100": (2e-2, 8e-3), "d100-npuact": (5e-2, 8e-3)},
}
DEFAULT_TOLERANCE = (4e-3, 4e-3)

ORDERS = ("written", "reversed", "shuffled")


def fp16(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


class Context:
    """What a family's builder draws from: inputs (placeholders in graph code, the
    function's arguments in a freeze), weights (constants, or variables the freeze folds)
    and the random choices, replayed alike in both passes of a freeze."""

    def __init__(self, tf, seed, mode, arguments=None, variables=None, reference=False):
        self.tf, self.rng, self.mode, self.reference = tf, np.random.RandomState(seed), mode, reference
        self.inputs, self.spans, self.weights = [], [], []
        self.arguments, self.variables = arguments, variables
        self.features = set()  # batchnorm, matmul: the settings that apply

    def choice(self, options):
        return options[self.rng.randint(len(options))]

    def input(self, shape, span=(-1.0, 1.0)):
        k = len(self.inputs)
        self.inputs.append(list(shape))
        self.spans.append(span)
        if self.mode == "v1":
            return self.tf.compat.v1.placeholder(self.tf.float32, shape, name="x%d" % k)
        if self.arguments is None:
            return self.tf.zeros(shape)
        return self.arguments[k]

    def weight(self, shape, scale=0.5):
        value = fp16(self.rng.uniform(-scale, scale, shape))
        k = len(self.weights)
        self.weights.append(value)
        if self.mode == "v1" or self.variables is None:
            return self.tf.constant(value)
        return self.variables[k]


    def channels_first(self, op, x):
        """op(x, "NCHW") on NCHW data x, as the model holds it; in the reference graph (CPU
        kernels of these take NHWC alone) the same op on NHWC data between transposes."""
        self.features.add("nchw")
        if not self.reference:
            return op(x, "NCHW")
        tf = self.tf
        return tf.transpose(op(tf.transpose(x, [0, 2, 3, 1]), "NHWC"), [0, 3, 1, 2])


def _strides(s, layout):
    return [1, 1, s, s] if layout == "NCHW" else [1, s, s, 1]


# ---- the families: each returns its output tensors -----------------------------------------

UNARY = {
    # name: (function, span of its input: beyond the spans the first generation fits its series over)
    "relu": (lambda tf, x: tf.nn.relu(x), 4), "relu6": (lambda tf, x: tf.nn.relu6(x), 8),
    "sigmoid": (lambda tf, x: tf.sigmoid(x), 12), "tanh": (lambda tf, x: tf.tanh(x), 8),
    "exp": (lambda tf, x: tf.exp(x), 6), "abs": (lambda tf, x: tf.abs(x), 4),
    "neg": (lambda tf, x: -x, 4), "square": (lambda tf, x: tf.square(x), 4),
    "elu": (lambda tf, x: tf.nn.elu(x), 6), "leaky": (lambda tf, x: tf.nn.leaky_relu(x, 0.2), 4),
    "softplus": (lambda tf, x: tf.nn.softplus(x), 8), "selu": (lambda tf, x: tf.nn.selu(x), 4),
    "log": (lambda tf, x: tf.math.log(tf.abs(x) + 0.05), 30), "sqrt": (lambda tf, x: tf.sqrt(tf.abs(x)), 40),
    "rsqrt": (lambda tf, x: tf.math.rsqrt(tf.abs(x) + 0.1), 20),
}
BINARY = {
    "add": lambda tf, a, b: a + b, "sub": lambda tf, a, b: a - b, "mul": lambda tf, a, b: a * b,
    "max": lambda tf, a, b: tf.maximum(a, b), "min": lambda tf, a, b: tf.minimum(a, b),
}


# the arithmetic drawn twice as often as the maximum and minimum (which only the first
# generation compiles), so that the later targets meet chains they run
BINARY_DRAWS = ["add", "sub", "mul"] * 2 + ["max", "min"]


def eltwise(c):
    tf = c.tf
    shape = c.choice([[1, 16], [2, 3, 8], [1, 4, 4, 6], [1, 30]])
    first = c.choice(sorted(UNARY))
    span = UNARY[first][1] * c.choice([0.5, 1.0, 2.0])
    x = c.input(shape, (-span, span))
    y = UNARY[first][0](tf, x)
    outputs = []
    for _ in range(c.rng.randint(1, 4)):
        kind = c.rng.randint(3)
        if kind == 0:
            # y held to [-6, 6] by a ReLU6, which every target runs (clip_by_value is a
            # Minimum and a Maximum, which only the first generation compiles)
            y = UNARY[c.choice(sorted(UNARY))][0](tf, tf.nn.relu6((y + 6.0) * 0.5) * 2.0 - 6.0)
        elif kind == 1:
            other = c.input(shape, (-2.0, 2.0)) if c.rng.rand() < 0.5 else c.weight(shape[-1:], 1.0)
            y = BINARY[c.choice(BINARY_DRAWS)](tf, y, other)
        else:
            y = y * float(fp16(c.rng.uniform(-2, 2))) + float(fp16(c.rng.uniform(-1, 1)))
        if c.rng.rand() < 0.3:
            outputs.append(y)
    return outputs + [y]


def _image(c, channels=None, nchw=False):
    h, w = c.rng.randint(4, 9), c.rng.randint(4, 9)
    ch = channels or c.rng.randint(1, 5)
    return c.input([1, ch, h, w] if nchw else [1, h, w, ch]), ch


def conv(c):
    tf = c.tf
    x, ch = _image(c)
    k, out = c.rng.randint(1, 4), c.rng.randint(1, 5)
    w = c.weight([k, k, ch, out])
    form = c.choice(["strided", "dilations", "space_to_batch"])
    padding = c.choice(["SAME", "VALID"])
    if form != "strided" and padding == "VALID" and k == 3:  # a dilated 3x3 spans 5: an input of 4 holds none
        k = 2
        w = c.weight([k, k, ch, out])
    if form == "strided":
        s = c.rng.randint(1, 3)
        y = tf.nn.conv2d(x, w, [1, s, s, 1], padding)
    elif form == "dilations":
        y = tf.nn.conv2d(x, w, 1, padding, dilations=[1, 2, 2, 1])
    else:
        y = tf.nn.atrous_conv2d(x, w, 2, padding)
    if c.rng.rand() < 0.6:
        y = tf.nn.bias_add(y, c.weight([out]))
    if c.rng.rand() < 0.5:
        y = tf.nn.relu(y)
    return [y]


def depthwise(c):
    tf = c.tf
    nchw = c.rng.rand() < 0.2  # Keras' DepthwiseConv2D writes NHWC; NCHW only the first generation takes
    x, ch = _image(c, nchw=nchw)
    k, m = c.rng.randint(1, 4), c.rng.randint(1, 3)
    s = c.rng.randint(1, 3)
    w, padding = c.weight([k, k, ch, m]), c.choice(["SAME", "VALID"])
    # the native node's own dilations attribute (a dilated 3x3 spans 5: VALID on an input of
    # 4 holds none; TensorFlow dilates only stride-1 windows)
    rate = c.choice([1, 1, 2]) if padding == "SAME" or k < 3 else 1
    op = lambda t, layout: tf.nn.depthwise_conv2d(t, w, _strides(s, layout), padding, data_format=layout)
    if rate > 1:
        s = 1
        c.features.add("dilations")
        if c.reference:  # TensorFlow's CPU kernel of the native node takes no dilation: its SpaceToBatchND twin
            op = lambda t, layout: tf.nn.depthwise_conv2d(t, w, _strides(1, layout), padding, data_format=layout,
                                                          dilations=[rate, rate])
        else:
            op = lambda t, layout: tf.compat.v1.nn.depthwise_conv2d_native(
                t, w, _strides(1, layout), padding, data_format=layout, dilations=_strides(rate, layout))
    y = c.channels_first(op, x) if nchw else op(x, "NHWC")
    if c.rng.rand() < 0.5:
        bias = c.weight([ch * m])
        y = tf.nn.relu6(y + (tf.reshape(bias, [1, ch * m, 1, 1]) if nchw else bias))
    return [y]


def deconv(c):
    tf = c.tf
    nchw = c.rng.rand() < 0.5
    x, ch = _image(c, nchw=nchw)
    k, out, s = c.rng.randint(1, 4), c.rng.randint(1, 5), c.rng.randint(1, 3)
    padding = c.choice(["SAME", "VALID"])
    h, w = x.shape.as_list()[2:] if nchw else x.shape.as_list()[1:3]
    oh = h * s if padding == "SAME" else (h - 1) * s + k
    ow = w * s if padding == "SAME" else (w - 1) * s + k
    kernel = c.weight([k, k, out, ch])

    def op(t, layout):
        shape = [1, out, oh, ow] if layout == "NCHW" else [1, oh, ow, out]
        return tf.nn.conv2d_transpose(t, kernel, shape, _strides(s, layout), padding, data_format=layout)
    return [c.channels_first(op, x) if nchw else op(x, "NHWC")]


def pool(c):
    tf = c.tf
    if c.rng.rand() < 0.6:  # as Keras' pooling layers write it: the stride the window's size, which tiles the input
        k = s = c.rng.randint(2, 4)
        x = c.input([1, k * c.rng.randint(2, 5), k * c.rng.randint(2, 5), c.rng.randint(1, 5)])
    else:
        x, _ = _image(c)
        k, s = c.rng.randint(1, 4), c.rng.randint(1, 3)
    padding = c.choice(["SAME", "VALID"])
    op = c.choice([tf.nn.max_pool2d, tf.nn.avg_pool2d])
    y = op(x, k, s, padding)
    return [y]


def matmul(c):
    """Products as users write them (a Dense layer's MatMul and BiasAdd; a batch of rows
    times one matrix) and with every flag; the second operand a constant, a second input
    (on v120 the recurrent state, of the output's shape when m == k) or computed from the
    first input at run time (x times its own transpose, as attention's scores are), now
    and then larger than one tile of the MAC array."""
    tf = c.tf
    c.features.add("matmul")
    ta, tb = bool(c.rng.rand() < 0.25), bool(c.rng.rand() < 0.25)
    m, k, n = c.rng.randint(1, 9), c.rng.randint(1, 17), c.rng.randint(1, 9)
    form = c.choice(["weight", "weight", "input", "computed"])
    if form == "input" and c.rng.rand() < 0.4:
        m = k
    if c.rng.rand() < 0.5:
        if form == "computed":
            if c.rng.rand() < 0.3:
                m, k = c.rng.randint(20, 41), c.rng.randint(56, 81)  # most past the 64 rows of one tile
            a = c.input([k, m] if ta else [m, k])
            at = a if ta else tf.transpose(a)  # [k, m]
            b = tf.transpose(at) if tb else at
            b = c.choice([tf.nn.relu, lambda t: t * 0.5])(b)
            n = m
        else:
            b = c.weight([n, k] if tb else [k, n]) if form == "weight" else c.input([n, k] if tb else [k, n])
            a = c.input([k, m] if ta else [m, k])
        y = tf.matmul(a, b, transpose_a=ta, transpose_b=tb)
        if c.rng.rand() < 0.5:
            y = tf.nn.bias_add(y, c.weight([n]))
    else:
        batch = c.rng.randint(1, 4)
        a = c.input([batch, k, m] if ta else [batch, m, k])
        lead = [batch] if c.rng.rand() < 0.5 else []  # one matrix for every batch, or one each
        shape = lead + ([n, k] if tb else [k, n])
        b = c.input(shape) if form == "input" else c.weight(shape)
        y = tf.linalg.matmul(a, b, adjoint_a=ta, adjoint_b=tb)
    return [y]


def slice_(c):
    tf = c.tf
    shape = c.choice([[2, 6, 8], [1, 5, 6, 4], [12, 10]])
    x = c.input(shape)
    rank = len(shape)
    begin, end, strides = [], [], []
    for d in shape:
        b = c.rng.randint(0, d)
        e = c.rng.randint(b + 1, d + 1)
        begin.append(b)
        end.append(e)
        strides.append(c.rng.randint(1, 3))
    masks = {name: int(c.rng.randint(0, 1 << rank)) if c.rng.rand() < 0.5 else 0
             for name in ("begin_mask", "end_mask", "shrink_axis_mask")}
    if c.rng.rand() < 0.3:
        masks["new_axis_mask"] = 1 << c.rng.randint(rank)
    if c.rng.rand() < 0.2:
        masks["ellipsis_mask"] = 1 << c.rng.randint(rank)
    outputs = [tf.strided_slice(x, begin, end, strides, **masks)]
    if c.rng.rand() < 0.5:
        size = [c.rng.randint(1, d - b + 1) for d, b in zip(shape, begin)]
        outputs.append(tf.slice(x, begin, size) * 2.0)
    return outputs


def moves(c):
    tf = c.tf
    shape = c.choice([[1, 4, 6], [2, 3, 4], [1, 4, 4, 3], [6, 8]])
    x = c.input(shape)
    y = x
    outputs = []
    for _ in range(c.rng.randint(1, 4)):
        rank = len(y.shape)
        kind = c.choice(["concat", "split", "pack", "reshape", "transpose", "pad"])
        axis = c.rng.randint(rank)
        if kind == "concat":
            y = tf.concat([y, y * 0.5 + 1.0] if c.rng.rand() < 0.5 else [y, c.weight(y.shape.as_list())], axis)
        elif kind == "split" and y.shape[axis] % 2 == 0:
            a, b = tf.split(y, 2, axis)
            y = a + b if c.rng.rand() < 0.5 else a
            outputs.append(b)
        elif kind == "pack" and rank < 4:
            y = tf.stack([y, -y], axis=c.rng.randint(rank + 1))
        elif kind == "reshape":
            y = tf.reshape(y, [-1, y.shape[-1]] if c.rng.rand() < 0.5 else [1, -1])
        elif kind == "transpose":
            y = tf.transpose(y, list(c.rng.permutation(rank)))
        elif kind == "pad":
            y = tf.pad(y, [[c.rng.randint(2), c.rng.randint(2)] for _ in range(rank)])
    return outputs + [y]


def softmax(c):
    tf = c.tf
    shape = c.choice([[1, 10], [2, 16], [1, 3, 8], [4, 6]])
    x = c.input(shape, (-4.0, 4.0)) * float(fp16(c.rng.uniform(0.5, 3)))
    form = c.choice(["softmax", "log_softmax", "log_of_softmax"])
    if form == "softmax":
        s = tf.nn.softmax(x)
    elif form == "log_softmax":
        s = tf.nn.log_softmax(x)
    else:
        p = tf.nn.softmax(x)
        s = tf.math.log(p)
        if c.rng.rand() < 0.6:  # the softmax read by more than its log
            return [s, p * 2.0] if c.rng.rand() < 0.5 else [s + p]
    return [s]


def reduce_(c):
    tf = c.tf
    shape = c.choice([[2, 6, 8], [1, 4, 4, 6], [12, 10], [1, 30]])
    x = c.input(shape, (-3.0, 3.0))
    rank = len(shape)
    axes = sorted(set(int(a) for a in c.rng.randint(0, rank, c.rng.randint(1, rank + 1))))
    op = c.choice([tf.reduce_sum, tf.reduce_mean, tf.reduce_max, tf.reduce_min])
    return [op(x, axis=axes, keepdims=bool(c.rng.randint(2)))]


def batchnorm(c):
    tf = c.tf
    c.features.add("batchnorm")
    x, ch = _image(c)
    out = c.rng.randint(1, 5)
    y = tf.nn.conv2d(x, c.weight([c.rng.randint(1, 4)] * 2 + [ch, out]), 1, c.choice(["SAME", "VALID"]))
    scale, offset, mean = c.weight([out], 1.0) + 1.5, c.weight([out]), c.weight([out])
    variance = tf.abs(c.weight([out], 1.0)) + 0.5
    if c.rng.rand() < 0.5:
        y, _, _ = tf.compat.v1.nn.fused_batch_norm(y, scale, offset, mean, variance, 1e-3, is_training=False)
    else:
        y = tf.nn.batch_normalization(y, mean, variance, offset, scale, 1e-3)
    if c.rng.rand() < 0.5:
        y = tf.nn.relu(y)
    return [y]


def _flow(c, x, depth):
    """x through a random mix of conditionals and loops, nested up to `depth` deep."""
    tf = c.tf
    kind = c.choice(["cond", "while", "seq", "plain"] if depth > 0 else ["plain"])
    if kind == "plain":
        return x * float(fp16(c.rng.uniform(0.5, 1.5))) + float(fp16(c.rng.uniform(-1, 1)))
    if kind == "seq":
        return _flow(c, _flow(c, x, depth - 1), depth - 1)
    if kind == "cond":
        threshold = float(fp16(c.rng.uniform(-0.5, 0.5)))
        taken, other = c.rng.randint(2), c.rng.randint(2)  # inner flows drawn now, replayed in each pass
        seeds = c.rng.randint(1 << 30, size=2)
        # predicates and trip counts read the model's input itself: a value the NPU computes
        # in fp16 near a threshold would take the other branch for rounding alone
        return tf.cond(tf.reduce_sum(c.source) < threshold,
                       lambda: _sub(c, seeds[0], x, depth - 1 if taken else 0),
                       lambda: _sub(c, seeds[1], x, depth - 1 if other else 0))
    # a loop whose trip count is the data's (1 to 3 turns) or fixed
    turns = c.rng.randint(1, 4)
    seed = c.rng.randint(1 << 30)
    if c.rng.rand() < 0.5:
        limit = tf.cast(tf.clip_by_value(tf.reduce_sum(tf.abs(c.source)) + 0.5, 1.0, 3.0), tf.int32)
    else:
        limit = tf.constant(turns)
    _, y = tf.while_loop(lambda i, v: i < limit,
                         lambda i, v: (i + 1, tf.tanh(_sub(c, seed, v, depth - 1))), [tf.constant(0), x])
    return y


def _sub(c, seed, x, depth):
    """A nested flow drawn from its own seed, so that each trace of a branch or body (a
    freeze traces them again) builds the same graph."""
    saved = c.rng
    c.rng = np.random.RandomState(seed)
    try:
        return _flow(c, x, depth)
    finally:
        c.rng = saved


def control(c):
    x = c.source = c.input(c.choice([[1, 4], [1, 8], [2, 3]]))
    return [_flow(c, x, c.rng.randint(1, 4))]


def tensorarray(c):
    tf = c.tf
    steps, width = c.rng.randint(2, 5), c.rng.randint(2, 7)
    xs = c.input([steps, 1, width])
    rows = tf.TensorArray(tf.float32, size=steps).unstack(xs)
    reshape = c.rng.rand() < 0.4
    scale = float(fp16(c.rng.uniform(0.5, 2)))

    def body(t, o):
        row = rows.read(t)
        if reshape:
            row = tf.reshape(row, [width, 1])
            row = tf.reshape(row * scale, [1, width])
        else:
            row = row * scale + 1.0
        return t + 1, o.write(t, tf.tanh(row))

    _, o = tf.while_loop(lambda t, o: t < steps, body, [tf.constant(0), tf.TensorArray(tf.float32, size=steps)])
    if c.rng.rand() < 0.5:
        return [o.gather(list(c.rng.permutation(steps)[:max(1, steps - 1)]))]
    return [o.stack()]


BUILDERS = {"eltwise": eltwise, "conv": conv, "depthwise": depthwise, "deconv": deconv, "pool": pool,
            "matmul": matmul, "slice": slice_, "moves": moves, "softmax": softmax, "reduce": reduce_,
            "batchnorm": batchnorm, "control": control, "tensorarray": tensorarray}


# ---- writing a model ------------------------------------------------------------------------

def _graph_code(tf, family, seed, reference=False):
    """The model as TensorFlow 1 graph code: (graph_def, context, input names, output names)."""
    graph = tf.Graph()
    with graph.as_default():
        c = Context(tf, seed, "v1", reference=reference)
        outputs = [tf.identity(y, name="out%d" % k) for k, y in enumerate(BUILDERS[family](c))]
    return graph.as_graph_def(), c, ["x%d" % k for k in range(len(c.inputs))], [y.op.name for y in outputs]


def _freeze(tf, family, seed):
    """The model as a TensorFlow 2 freeze of a tf.function over variables."""
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
    planned = Context(tf, seed, "tf2")  # a first pass draws the weights and the input shapes
    with tf.Graph().as_default():
        BUILDERS[family](planned)
    variables = [tf.Variable(w) for w in planned.weights]
    signature = [tf.TensorSpec(s, tf.float32, name="x%d" % k) for k, s in enumerate(planned.inputs)]
    contexts = []

    def model(*arguments):
        c = Context(tf, seed, "tf2", arguments, variables)
        contexts.append(c)
        return BUILDERS[family](c)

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


def _refuse_fp16_overflow(session, graph, feed):
    """Raises when a value the model computes on the way passes fp16's range: the NPU holds
    it as an infinity where TensorFlow's float32 keeps it finite, and what follows differs
    for no fault of the compiler (the model is then drawn no further)."""
    import tensorflow as tf
    tensors = [op.outputs[0] for op in graph.get_operations()
               if op.type not in ("Placeholder", "Const") and op.outputs and op.outputs[0].dtype == tf.float32]
    for tensor, value in zip(tensors, session.run(tensors, feed)):
        finite = np.abs(np.asarray(value)[np.isfinite(value)])
        if finite.size and finite.max() > 65504:
            raise ValueError("%s reaches %g, past fp16's range" % (tensor.op.name, float(finite.max())))


def make(tf, family, seed, style, directory):
    """Writes the model of `family` drawn from `seed` in `style` ("v1" or "tf2") under
    `directory` (model-<order>.pb for each order, the inputs x<k>.npy and TensorFlow's
    outputs want<k>.npy); returns the case's description."""
    import os
    graph_def, c, input_names, output_names = (_graph_code if style == "v1" else _freeze)(tf, family, seed)
    rng = np.random.RandomState(seed ^ 0x5EED)
    feeds = [fp16(rng.uniform(lo, hi, shape)) for shape, (lo, hi) in zip(c.inputs, c.spans)]
    reference, names, read = graph_def, input_names, output_names
    if {"nchw", "dilations"} & c.features:  # TensorFlow's CPU kernels run the twin of these ops
        reference, _, names, read = _graph_code(tf, family, seed, reference=True)
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(reference, name="")
        with tf.compat.v1.Session(graph=graph) as session:
            feed = {name + ":0": value for name, value in zip(names, feeds)}
            wants = session.run([name + ":0" for name in read], feed)
            if family not in ("control", "tensorarray"):
                _refuse_fp16_overflow(session, graph, feed)
    from differential_reference import tf_rounded_outputs
    rounded = tf_rounded_outputs(tf, reference, feed, read)  # the reference: every step rounded as the NPU does
    input_order = {}
    for order in ORDERS:
        reordered = _reordered(graph_def, order, rng)
        with open(os.path.join(directory, "model-%s.pb" % order), "wb") as f:
            f.write(reordered.SerializeToString())
        # the compiled image takes its inputs in the order the file holds them
        input_order[order] = [n.name for n in reordered.node if n.op == "Placeholder" and n.name in input_names]
    for k, value in enumerate(feeds):
        np.save(os.path.join(directory, "x%d.npy" % k), value)
    for k, value in enumerate(wants):
        np.save(os.path.join(directory, "want%d.npy" % k), np.asarray(value, np.float32))
    for k, value in enumerate(rounded):
        np.save(os.path.join(directory, "round%d.npy" % k), value)
    return {"inputs": [[name, shape] for name, shape in zip(input_names, c.inputs)], "outputs": output_names,
            "features": sorted(c.features), "tolerance": TOLERANCE.get(family, DEFAULT_TOLERANCE),
            "variants": list(ORDERS), "style": style, "input_order": input_order}


def setup():
    """TensorFlow, imported once for the framework's process: graph code builds control
    flow v1 (a tf.function still traces control flow v2, which the freeze lowers)."""
    import os
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import tensorflow as tf
    tf.compat.v1.disable_control_flow_v2()
    tf.get_logger().setLevel("ERROR")
    return tf
