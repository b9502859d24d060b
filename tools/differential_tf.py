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
            "batchnorm", "control", "tensorarray", "kinds", "interface", "stack", "fits", "sharing", "attributes")

# The share of the image families' models drawn at the sizes users compile (planes of 32 to
# 64, channels past two MAC tiles, kernels up to 7, strides up to 4, batches up to 4); the
# others stay small, so that a run's time per case stays near what it was.
BIG_SHARE = 0.7
# The share of the kinds family's image and product parts drawn at a user's sizes (a plane
# of 32 to 48, or channels or a product's width past two MAC tiles), so that with the image
# families' share a fifth of the compared cases or more are at users' sizes.
KIND_BIG_SHARE = 0.6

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
# The first generation's activations run as fitted series on the NPU (ACT_FUNC_USE_NPU, and
# the MPW library's Exp and Selu) are held to these as well: a fitted node's own error lies
# within them at the node, and what it may add further on is its error (its fit's measured
# error in the segment of its input, held to the tolerance) carried through what follows
# (tools/differential_reference.py), only for the fits the image's commands run as series.
TOLERANCE = {
    "eltwise": {"default": (4e-3, 4e-3), "d100": (2e-2, 1e-2)},
    "softmax": {"default": (1e-2, 4e-3), "d100": (2e-2, 8e-3)},
    # the kinds family draws every type of the tables, the element-wise functions and the
    # softmax among them: the element-wise family's tolerance
    "kinds": {"default": (4e-3, 4e-3), "d100": (2e-2, 1e-2)},
    # the fitted functions over their whole domains: the element-wise family's
    "fits": {"default": (4e-3, 4e-3), "d100": (2e-2, 1e-2)},
    # the sharing family's readers are the kinds family's parts
    "sharing": {"default": (4e-3, 4e-3), "d100": (2e-2, 1e-2)},
}
DEFAULT_TOLERANCE = (4e-3, 4e-3)

ORDERS = ("written", "reversed", "shuffled")


def fp16(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


class Context:
    """What a family's builder draws from: inputs (placeholders in graph code, the
    function's arguments in a freeze), weights (constants, or variables the freeze folds)
    and the random choices, replayed alike in both passes of a freeze."""

    def __init__(self, tf, seed, mode, arguments=None, variables=None, reference=False, focus=None, allowed=None,
                 plain=False, shrink=0):
        self.tf, self.rng, self.mode, self.reference = tf, np.random.RandomState(seed), mode, reference
        self.inputs, self.spans, self.weights = [], [], []
        self.dtypes = []  # each input's element type (the attributes family draws integer ones)
        self.arguments, self.variables = arguments, variables
        self.features = set()  # batchnorm, matmul: the settings that apply; the forms drawn
        # the types the case is to draw, and the types its target compiles (None: any)
        self.focus, self.allowed = list(focus or []), _Anything() if allowed is None else set(allowed)
        # the interface: names given to the outputs (None: out<k>), outputs that are the
        # model's inputs themselves, and the order the inputs are given in
        self.output_names, self.input_order = None, None
        # channels first where the table holds the first generation's types (which compile
        # its convolutions channels first)
        self.nchw_share = 0.8 if "TensorArrayV3" in self.allowed and not isinstance(self.allowed, _Anything) else 0.4
        # plain: the forms every target compiles most (its own data format, one input, no
        # dilation, small sizes), for a kind drawn again where its first model was refused
        self.plain = plain
        # shrink: the steps a draw again after one past its bound's reach shrinks the values
        # by (shrunk): each element's bound grows with the magnitudes of the terms on its way,
        # while the family's tolerance keeps its absolute floor
        self.shrink = shrink
        # the shape a part's own drawn shape gives way to (the sharing family: a copy or an
        # elementwise part reading the shared constant in another reader's shape), or None
        self.given_shape = None
        if plain:
            self.nchw_share = 1.0 if self.nchw_share > 0.5 else 0.0
            self.big = False

    def choice(self, options):
        return options[self.rng.randint(len(options))]

    def input(self, shape, span=(-1.0, 1.0), dtype=None):
        """An input of `shape` over `span` (of `dtype`, float32 unless told: an integer
        input's values are whole numbers of the span)."""
        k = len(self.inputs)
        if dtype is None and len(span) == 2:  # (a float input of a plain span: shrunk)
            span = (self.shrunk(span[0]), self.shrunk(span[1]))
        self.inputs.append(list(shape))
        self.spans.append(span)
        self.dtypes.append("float32" if dtype is None else self.tf.as_dtype(dtype).name)
        if self.mode == "v1":
            return self.tf.compat.v1.placeholder(dtype or self.tf.float32, shape, name="x%d" % k)
        if self.arguments is None:
            return self.tf.zeros(shape)
        return self.arguments[k]

    def weight(self, shape, scale=0.5):
        return self.constant(fp16(self.rng.uniform(-self.shrunk(scale), self.shrunk(scale), shape)))

    def shrunk(self, value, center=0.0):
        """`value` moved toward `center` by the draw's shrink steps (a factor of sqrt(2)
        each): the same model with smaller terms (or a scale nearer 1)."""
        return center + (value - center) * shrink_factor(self.shrink)

    def constant(self, value):
        """`value` as a constant of the model (a variable that the freeze folds)."""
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


class _Anything:
    def __contains__(self, kind):
        return True


def _spanned(rng, shape, span):
    """Values of `shape` over `span`: (lo, hi) uniform; (lo, hi, "grid", step) on whole steps;
    (lo, hi, "offgrid", step) between steps, a third of a step or more from each; (lo, hi,
    "values", values) the values given, in `shape`."""
    lo, hi = span[:2]
    if len(span) == 2:
        return rng.uniform(lo, hi, shape)
    if span[2] == "values":  # the values themselves
        return np.asarray(span[3], np.float32).reshape(shape)
    step = span[3]
    whole = np.floor(rng.uniform(lo, hi, shape) / step)
    if span[2] == "grid":
        return whole * step
    return (whole + rng.uniform(0.3, 0.7, shape)) * step


def _strides(s, layout):
    return [1, 1, s, s] if layout == "NCHW" else [1, s, s, 1]


# ---- the families: each returns its output tensors -----------------------------------------

UNARY = {
    # name: (function, span of its input: beyond the spans the first generation fits its series over;
    # Exp's doubled span of 10 keeps its values within fp16's range, which a span of 12 left
    # in 2 of 5,500 cases, the model then left out).
    # Log, Sqrt and Rsqrt take |x| plus an offset: their slopes stay bounded, so the honest
    # error of an operand that an affine step cancelled to nearly 0 (a fit's relative error
    # on d100, seed 7605) stays within the element's tolerance behind them.
    "relu": (lambda tf, x: tf.nn.relu(x), 4), "relu6": (lambda tf, x: tf.nn.relu6(x), 8),
    "sigmoid": (lambda tf, x: tf.sigmoid(x), 12), "tanh": (lambda tf, x: tf.tanh(x), 8),
    "exp": (lambda tf, x: tf.exp(x), 5), "abs": (lambda tf, x: tf.abs(x), 4),
    "neg": (lambda tf, x: -x, 4), "square": (lambda tf, x: tf.square(x), 4),
    "elu": (lambda tf, x: tf.nn.elu(x), 6), "leaky": (lambda tf, x: tf.nn.leaky_relu(x, 0.2), 4),
    "softplus": (lambda tf, x: tf.nn.softplus(x), 8), "selu": (lambda tf, x: tf.nn.selu(x), 4),
    "log": (lambda tf, x: tf.math.log(tf.abs(x) + 0.05), 30), "sqrt": (lambda tf, x: tf.sqrt(tf.abs(x) + 0.05), 40),
    "rsqrt": (lambda tf, x: tf.math.rsqrt(tf.abs(x) + 0.1), 20),
}
BINARY = {
    "add": lambda tf, a, b: a + b, "sub": lambda tf, a, b: a - b, "mul": lambda tf, a, b: a * b,
    "max": lambda tf, a, b: tf.maximum(a, b), "min": lambda tf, a, b: tf.minimum(a, b),
}


# the arithmetic drawn twice as often as the maximum and minimum (which only the first
# generation compiles), so that the later targets meet chains they run
BINARY_DRAWS = ["add", "sub", "mul"] * 2 + ["max", "min"]


# the operation types each function writes: a function is drawn only on a target whose
# table holds them all
UNARY_TYPES = {"relu": ["Relu"], "relu6": ["Relu6"], "sigmoid": ["Sigmoid"], "tanh": ["Tanh"], "exp": ["Exp"],
               "abs": ["Abs"], "neg": ["Neg"], "square": ["Square"], "elu": ["Elu"], "leaky": ["LeakyRelu"],
               "softplus": ["Softplus"], "selu": ["Selu"], "log": ["Log", "Abs", "AddV2"], "sqrt": ["Sqrt", "Abs", "AddV2"],
               "rsqrt": ["Rsqrt", "Abs", "AddV2"]}
BINARY_TYPES = {"add": "AddV2", "sub": "Sub", "mul": "Mul", "max": "Maximum", "min": "Minimum"}


def shrink_factor(steps):
    """What a draw's shrink steps multiply its values' spread by: sqrt(2) less each step."""
    return float(2.0 ** (-steps / 2.0))


def _compiling(c, names, types):
    return [n for n in names if all(t in c.allowed for t in types[n])] or list(names)


def eltwise(c):
    tf = c.tf
    shape = c.choice([[1, 16], [2, 3, 8], [1, 4, 4, 6], [1, 30]])
    unary = _compiling(c, sorted(UNARY), UNARY_TYPES)
    binary = _compiling(c, BINARY_DRAWS, {k: [v] for k, v in BINARY_TYPES.items()})
    first = c.choice(unary)
    span = UNARY[first][1] * c.choice([0.5, 1.0, 2.0])
    if c.rng.rand() < 0.25:  # the function over its whole fp16 domain (Exp where fp16 holds its value)
        c.features.add("whole_domain")
        span = {"exp": 11.0}.get(first, 60000.0)
    x = c.input(shape, (-span, span))
    y = UNARY[first][0](tf, x)
    outputs = []
    for _ in range(c.rng.randint(1, 4)):
        kind = c.rng.randint(3)
        if kind == 0:
            # y held to [-6, 6] by ReLUs, which every target runs (clip_by_value is a
            # Minimum and a Maximum, which only the first generation compiles), and kept
            # exact inside: relu6((y + 6) / 2) * 2 - 6 rounds y to a step of 6's in fp16,
            # which a Log, Sqrt or Rsqrt of a small |y| behind it magnifies past any tolerance
            # (seeds 7602 and 7605 drew such chains)
            y = UNARY[c.choice(unary)][0](tf, y - tf.nn.relu(y - 6.0) + tf.nn.relu(y * -1.0 - 6.0))
        elif kind == 1:
            other = c.input(shape, (-2.0, 2.0)) if c.rng.rand() < 0.5 else c.weight(shape[-1:], 1.0)
            y = BINARY[c.choice(binary)](tf, y, other)
        else:
            y = y * float(fp16(c.rng.uniform(-2, 2))) + float(fp16(c.rng.uniform(-1, 1)))
        if c.rng.rand() < 0.3:
            outputs.append(y)
    return outputs + [y]


def _big(c):
    """Whether this model is drawn at a user's sizes (BIG_SHARE of the image families')."""
    c.big = getattr(c, "big", None) if not c.plain else False
    if c.big is None:
        c.big = bool(c.rng.rand() < BIG_SHARE)
    return c.big


def _plane_and_channels(c, channels=None):
    """(h, w, channels): small, or (a BIG_SHARE) a large plane of few channels or a small
    plane of many (past two MAC tiles), as users' feature maps are."""
    if _big(c):
        if c.rng.rand() < 0.5:
            h, w = int(c.rng.randint(32, 65)), int(c.rng.randint(32, 65))
            return h, w, channels or int(c.rng.randint(1, 9))
        return int(c.rng.randint(6, 13)), int(c.rng.randint(6, 13)), channels or int(c.rng.randint(129, 161))
    return int(c.rng.randint(4, 9)), int(c.rng.randint(4, 9)), channels or int(c.rng.randint(1, 5))


def _kernel_and_stride(c, kernels=(1, 2, 3), strides=(1, 2)):
    if getattr(c, "big", False):
        return c.choice([1, 3, 5, 7]), c.choice([1, 2, 3, 4])
    return c.choice(list(kernels)), c.choice(list(strides))


def _image(c, channels=None, nchw=False):
    h, w, ch = _plane_and_channels(c, channels)
    n = c.choice([1, 2, 4]) if getattr(c, "big", False) and h * w * ch < 20000 else 1
    return c.input([n, ch, h, w] if nchw else [n, h, w, ch]), ch


def conv(c):
    tf = c.tf
    x, ch = _image(c)
    k, out = c.rng.randint(1, 4), c.rng.randint(1, 5)
    big_k, big_s = _kernel_and_stride(c)
    if c.big:
        k, out = big_k, c.choice([out, int(c.rng.randint(129, 161))])
    w = c.weight([k, k, ch, out])
    form = c.choice(["strided", "dilations", "space_to_batch"])
    padding = c.choice(["SAME", "VALID"])
    h = x.shape.as_list()[1]
    if form != "strided" and padding == "VALID" and 2 * (k - 1) + 1 > min(x.shape.as_list()[1:3]):
        k = 2  # a dilated window wider than the input holds none
        w = c.weight([k, k, ch, out])
    if padding == "VALID" and k > min(x.shape.as_list()[1:3]):  # a window wider than the plane holds none
        padding = "SAME"
    if form == "strided":
        s = big_s if c.big else c.rng.randint(1, 3)
        y = tf.nn.conv2d(x, w, [1, s, s, 1], padding)
    elif form == "dilations":
        y = tf.nn.conv2d(x, w, 1, padding, dilations=[1, 2, 2, 1])
    else:
        y = tf.nn.atrous_conv2d(x, w, 2, padding)
    if c.rng.rand() < 0.6:
        y = tf.nn.bias_add(y, _bias(c, x, out, [0, 1, 2]))
    if c.rng.rand() < 0.5:
        y = tf.nn.relu(y)
    return [y]


def depthwise(c):
    tf = c.tf
    nchw = c.rng.rand() < 0.2  # Keras' DepthwiseConv2D writes NHWC; NCHW only the first generation takes
    x, ch = _image(c, nchw=nchw)
    k, m = c.rng.randint(1, 4), c.rng.randint(1, 3)
    s = c.rng.randint(1, 3)
    if c.big:
        k, s = _kernel_and_stride(c)
    w, padding = c.weight([k, k, ch, m]), c.choice(["SAME", "VALID"])
    if padding == "VALID" and k > min(x.shape.as_list()[2:] if nchw else x.shape.as_list()[1:3]):
        padding = "SAME"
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
        bias, run_time = _drawn_bias(c, x, ch * m, [0, 2, 3] if nchw else [0, 1, 2])
        if run_time and not nchw:  # (a bias computed at run time: added as a BiasAdd)
            y = tf.nn.relu6(tf.nn.bias_add(y, bias))
        else:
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
    n = x.shape.as_list()[0]  # (a batch above 1 at a user's sizes)

    def op(t, layout):
        shape = [n, out, oh, ow] if layout == "NCHW" else [n, oh, ow, out]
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
        if c.big:
            k, s = _kernel_and_stride(c)
    padding = c.choice(["SAME", "VALID"])
    if padding == "VALID" and k > min(x.shape.as_list()[1:3]):
        padding = "SAME"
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
            y = tf.nn.bias_add(y, _bias(c, a, n, [0] if not ta else [1]))
    else:
        batch = c.rng.randint(1, 4)
        a = c.input([batch, k, m] if ta else [batch, m, k])
        lead = [batch] if c.rng.rand() < 0.5 else []  # one matrix for every batch, or one each
        shape = lead + ([n, k] if tb else [k, n])
        b = c.input(shape) if form == "input" else c.weight(shape)
        y = tf.linalg.matmul(a, b, adjoint_a=ta, adjoint_b=tb)
    return [y]


def _strided_slice(tf, x, begin, end, strides, masks):
    """tf.strided_slice with `masks`; without the new-axis and ellipsis masks where those move
    a slice past the data's axes, which TensorFlow refuses (the masks drawn, the shape not)."""
    try:
        return tf.strided_slice(x, begin, end, strides, **masks)
    except ValueError:
        plain = {k: v for k, v in masks.items() if k not in ("new_axis_mask", "ellipsis_mask")}
        return tf.strided_slice(x, begin, end, strides, **plain)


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
    outputs = [_strided_slice(tf, x, begin, end, strides, masks)]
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
    ops = {"Sum": tf.reduce_sum, "Mean": tf.reduce_mean, "Max": tf.reduce_max, "Min": tf.reduce_min}
    op = ops[c.choice([k for k in ops if k in c.allowed] or list(ops))]  # those the target's table holds
    return [op(x, axis=axes, keepdims=bool(c.rng.randint(2)))]


def batchnorm(c):
    tf = c.tf
    c.features.add("batchnorm")
    x, ch = _image(c)
    out = c.rng.randint(1, 5) if not c.big else c.choice([4, int(c.rng.randint(129, 161))])
    # (in plain forms, a draw again after one past its bound's reach, a 1x1 window and scales
    # of 0.5 to 1.5: fewer sums, less amplified, within the family's tight tolerance)
    k = c.rng.randint(1, 4) if not c.plain else 1
    y = tf.nn.conv2d(x, c.weight([k] * 2 + [ch, out]), 1, c.choice(["SAME", "VALID"]))
    scale = c.weight([out], 1.0) + c.shrunk(1.5, 1.0) if not c.plain else c.weight([out], 0.5) + 1.0
    offset, mean = c.weight([out]), c.weight([out])
    variance = _variance(c, out)
    if c.rng.rand() < 0.5:
        y, _, _ = tf.compat.v1.nn.fused_batch_norm(y, scale, offset, mean, variance, 1e-3, is_training=False)
    else:
        y = tf.nn.batch_normalization(y, mean, variance, offset, scale, 1e-3)
    if c.rng.rand() < 0.5:
        y = tf.nn.relu(y)
    return [y]


def _variance(c, channels, epsilon=1e-3):
    """A batch norm's variances: 0.5 and above, or (a third of the models) near its epsilon,
    where the scale 1 / sqrt(variance + epsilon) is large (never in plain forms: a draw again
    after one past its bound's reach is to compare something)."""
    if not c.plain and c.rng.rand() < 0.33:
        near = c.rng.uniform(0.0, 3.0 * epsilon, [channels])
        if c.shrink:  # (shrunk, toward 1: the scale's magnification is what a shrunk draw takes away)
            return c.constant(fp16(c.shrunk(near, 1.0)))
        c.features.add("variance_near_epsilon")
        return c.constant(fp16(near))
    # (shrunk, variances near 1: with the scales near 1, 1 / sqrt(variance + epsilon) magnifies nothing)
    return c.tf.abs(c.weight([channels], 1.0)) + c.shrunk(0.5, 1.0)


def _flow(c, x, depth):
    """x through a random mix of conditionals and loops, nested up to `depth` deep."""
    tf = c.tf
    kind = c.choice(["cond", "while", "seq", "plain"] if depth > 0 else ["plain"])
    if getattr(c, "top_flow", None):
        kind, c.top_flow = c.top_flow, None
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


def _conv_loop(c):
    """A loop whose body holds a convolution, of a long trip count (up to 30 turns):
    h = tanh(conv(h, W) * a + h * b), a and b keeping it bounded."""
    tf = c.tf
    c.features.add("conv_loop")
    turns = int(c.choice([2, 5, 12, 30]))
    ch, side, k = int(c.rng.randint(1, 9)), int(c.rng.randint(4, 13)), c.choice([1, 3])
    x = c.input([1, side, side, ch])
    w = c.weight([k, k, ch, ch], 0.5 / k)
    a, b = float(fp16(c.rng.uniform(0.3, 0.8))), float(fp16(c.rng.uniform(0.2, 0.6)))
    _, y = tf.while_loop(lambda i, v: i < turns,
                         lambda i, v: (i + 1, tf.tanh(tf.nn.conv2d(v, w, 1, "SAME") * a + v * b)),
                         [tf.constant(0), x])
    return [y]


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
    if c.rng.rand() < 0.25 and "GatherV2" in c.allowed:
        return _row_loop(c)
    if c.rng.rand() < 0.3 and "Conv2D" in c.allowed and "Enter" in c.allowed:
        return _conv_loop(c)
    x = c.source = c.input(c.choice([[1, 4], [1, 8], [2, 3]]))
    return [_flow(c, x, c.rng.randint(1, 4))]


def _row_loop(c):
    """A recurrence over the rows of its input, each row read by a GatherV2 of the loop's
    counter: h = tanh(reshape(gather(x, i), [1, w]) W + h W)."""
    tf = c.tf
    c.features.add("row_loop")
    steps, width = int(c.rng.randint(2, 6)), int(c.rng.randint(2, 7))
    xs = c.input([steps, width])
    w = c.weight([width, width])

    def body(i, h):
        row = tf.reshape(tf.gather(xs, i), [1, width])
        return i + 1, tf.tanh(tf.matmul(row, w) + tf.matmul(h, w))
    _, h = tf.while_loop(lambda i, h: i < steps, body, [tf.constant(0), tf.zeros([1, width])])
    return [h]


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
    sized = "TensorArraySizeV3" in c.focus or c.rng.rand() < 0.3  # the array's size read at run time
    if c.rng.rand() < 0.5 and "TensorArraySizeV3" not in c.focus:
        return [o.gather(list(c.rng.permutation(steps)[:max(1, steps - 1)]))]
    y = o.stack()
    if sized:  # the raw operation: the array's size() of a fixed size is a constant already
        y = y * tf.cast(tf.raw_ops.TensorArraySizeV3(handle=o.handle, flow_in=o.flow), tf.float32)
    return [y]


# ---- the kinds of the table: a drawer for every operation type a target compiles ----------
#
# tools/differential.py hands each case of the "kinds" family the operation types it is to
# draw (its focus), taken from the table of what compiles on the case's target, so that every
# type of the table is drawn in every run; `c.allowed` is that table, and the drawers draw
# nothing outside it where they have a choice.

def _draw_shape(c, rank=None, wide=False):
    """A shape of rank 1 to 4 (or `rank`): now and then a batch above 1, now and then a last
    axis past one tile of the MAC array (64), and (USERS_SHAPE_SHARE of them) a user's
    feature map (_users_shape)."""
    if not c.plain and not c.given_shape and c.rng.rand() < USERS_SHAPE_SHARE:
        return _users_shape(c, rank)
    rank = rank or c.choice([1, 2, 2, 3, 3, 4, 4])
    shape = [int(c.rng.randint(2, 7)) for _ in range(rank)]
    if rank > 1:
        shape[0] = c.choice([1, 1, 2, 3])
    if wide or c.rng.rand() < 0.15:
        shape[-1] = int(c.rng.randint(65, 100))
    # (a part the sharing family hands another reader's shape: drawn alike, that shape kept)
    return list(c.given_shape) if c.given_shape else shape


# The share of the kinds' data shapes drawn at a user's sizes: most kinds' parts (element-wise
# functions, moves, comparisons) read their data in the shape _draw_shape gives, and at small
# shapes alone a seventh of the compared cases was at a user's sizes.
USERS_SHAPE_SHARE = 0.3


def _users_shape(c, rank=None):
    """A user's feature map, [1, h, w, channels] of a plane of 32 to 48 and few channels or of
    a small plane and channels past two MAC tiles; of a lower `rank`, its last axis past two
    MAC tiles (a width, which counts as a user's size only where a product reads it)."""
    c.features.add("users_sizes")
    if rank is not None and rank < 4:
        return [1] * (rank - 1) + [int(c.rng.randint(129, 161))]
    if c.rng.rand() < 0.5:
        return [1, int(c.rng.randint(32, 49)), int(c.rng.randint(32, 49)), int(c.rng.randint(1, 5))]
    return [1, int(c.rng.randint(4, 9)), int(c.rng.randint(4, 9)), int(c.rng.randint(129, 145))]


def _operand(c, shape, span=(-1.0, 1.0)):
    """The second operand of a binary operation on data of `shape`, in one of the forms users
    write: a second input of the same shape, a constant of that shape, a constant broadcast
    along every axis but one or along one axis alone, a vector along the last axis, a scalar;
    and whether it stands first."""
    form = c.choice(["input", "const", "axis", "all_but_axis", "last", "scalar"] if not c.plain else
                    ["const", "last", "scalar"])
    lo, hi = span[:2]
    if form == "input":
        value = c.input(shape, span)
    elif form == "scalar":
        value = float(fp16(c.rng.uniform(lo, hi)))
    else:
        axis = int(c.rng.randint(len(shape)))
        if form == "const":
            s = list(shape)
        elif form == "axis":  # varies along `axis` alone: [1, C, 1, 1] of an NCHW image
            s = [1] * len(shape)
            s[axis] = shape[axis]
        elif form == "all_but_axis":  # broadcast along `axis` alone
            s = list(shape)
            s[axis] = 1
        else:
            s = shape[-1:]
        value = c.constant(fp16(c.rng.uniform(lo, hi, s)))
        c.features.add("broadcast" if list(s) != list(shape) else "const")
    return value, form, bool(c.rng.rand() < 0.35)


def _positive(c, shape, lo=0.2, hi=3.0):
    return c.input(shape, (lo, hi))


UNARY_KINDS = {
    # kind: (function, span of the input)
    "Relu": (lambda tf, x: tf.nn.relu(x), (-4, 4)), "Relu6": (lambda tf, x: tf.nn.relu6(x), (-8, 8)),
    "Selu": (lambda tf, x: tf.nn.selu(x), (-3, 3)), "Sigmoid": (lambda tf, x: tf.sigmoid(x), (-8, 8)),
    "Tanh": (lambda tf, x: tf.tanh(x), (-4, 4)), "Exp": (lambda tf, x: tf.exp(x), (-4, 4)),
    "Log": (lambda tf, x: tf.math.log(x), (0.05, 30)), "Square": (lambda tf, x: tf.square(x), (-4, 4)),
    "Sqrt": (lambda tf, x: tf.sqrt(x), (0.0, 40)), "Reciprocal": (lambda tf, x: tf.math.reciprocal(x), (0.2, 8)),
    "Neg": (lambda tf, x: tf.negative(x), (-4, 4)), "Rsqrt": (lambda tf, x: tf.math.rsqrt(x), (0.1, 20)),
    "Abs": (lambda tf, x: tf.abs(x), (-4, 4)), "StopGradient": (lambda tf, x: tf.stop_gradient(x) * 2.0, (-2, 2)),
    "Softmax": (lambda tf, x: tf.nn.softmax(x), (-4, 4)), "LogSoftmax": (lambda tf, x: tf.nn.log_softmax(x), (-4, 4)),
}


# Each function's whole fp16 domain, where fp16 holds its value.
WHOLE_DOMAIN = {"Exp": (-60000.0, 11.0), "Log": (6e-5, 60000.0), "Sqrt": (0.0, 60000.0), "Rsqrt": (6e-5, 60000.0),
                "Reciprocal": (0.01, 60000.0), "Square": (-250.0, 250.0)}


def _unary(c, kind):
    tf = c.tf
    function, span = UNARY_KINDS[kind]
    if c.rng.rand() < 0.3 and not c.plain:
        c.features.add("whole_domain")
        span = WHOLE_DOMAIN.get(kind, (-60000.0, 60000.0))
    x = c.input(_draw_shape(c), span)
    y = function(tf, x)
    if c.rng.rand() < 0.3 and "Relu" in c.allowed:  # read on by another operation
        return [tf.nn.relu(y * 0.5)]
    return [y]


def _binary_function(tf, kind):
    return {
        "Add": lambda a, b: tf.raw_ops.Add(x=a, y=b), "AddV2": lambda a, b: a + b, "Sub": lambda a, b: a - b,
        "Mul": lambda a, b: a * b, "Div": lambda a, b: tf.raw_ops.Div(x=a, y=b), "RealDiv": lambda a, b: a / b,
        "Maximum": tf.maximum, "Minimum": tf.minimum, "SquaredDifference": tf.math.squared_difference,
        "FloorDiv": tf.math.floordiv, "FloorMod": tf.math.floormod, "Pow": tf.pow,
    }[kind]


def _binary(c, kind):
    """One binary operation with its second operand in each form, the scalar or constant first
    now and then; divisors and bases kept away from zero, floor operations fed values away
    from their steps (an fp16 rounding across a step is no fault)."""
    tf = c.tf
    # (the sharing family hands a sum, difference, product or bound one value: a one-value
    # operand broadcast over data of the part's own shape)
    one = c.given_shape is not None and int(np.prod(c.given_shape)) == 1 and \
        kind in ("Add", "AddV2", "Sub", "Mul", "Maximum", "Minimum")
    given, c.given_shape = c.given_shape, None if one else c.given_shape
    shape = _draw_shape(c)
    span, other = (-2.0, 2.0), (-2.0, 2.0)
    if kind in ("Div", "RealDiv"):
        other = (0.5, 2.0)
    elif kind == "Pow":
        if not c.plain and c.rng.rand() < 0.5:
            return _power_spans(c, shape)
        span = (0.3, 2.0)
    elif kind in ("FloorDiv", "FloorMod"):
        span, other = (-4.0, 4.0, "offgrid", 1.0), None
    x = c.input(shape, span)
    if kind == "Pow":  # a negative constant power beside a positive one or a power read from data
        c.features.add("negative_power")
        negative = tf.pow(x, c.choice([-1.0, -2.0, -0.5]))
        if c.rng.rand() < 0.6 or c.plain:
            c.features.add("power")
            return [tf.pow(x, c.choice([2.0, 3.0, 0.5, 1.5] + ([3.5] if span[1] < 30 else []))), negative]
        b, form, first = _operand(c, shape, (-2.0, 2.0))
        return [tf.pow(x, b), negative]
    if other is None:  # x in [k + 0.3, k + 0.7]: the divisor 1 keeps it off its steps
        b, first = (1.0 if c.rng.rand() < 0.5 else tf.constant(np.ones(shape[-1:], np.float32))), False
    elif kind == "SquaredDifference" and c.rng.rand() < 0.5:  # operands of one shape, as the compiler takes them
        b, first = (c.input(shape, other) if c.rng.rand() < 0.5 else c.weight(shape)), False
    elif one:
        b, first = c.constant(fp16(c.rng.uniform(other[0], other[1], given))), False
    else:
        b, form, first = _operand(c, shape, other)
        if kind in ("Div", "RealDiv") and form != "input":  # a divisor of either sign, away from zero
            sign = c.choice([1.0, -1.0])
            b = b * sign
    if first and other is not None and kind not in ("Div", "RealDiv"):
        c.features.add("operand_first")
        return [_binary_function(tf, kind)(b, x)]
    if first and kind in ("Div", "RealDiv"):  # a constant divided by the data: the data kept away from zero
        c.features.add("operand_first")
        return [_binary_function(tf, kind)(b, tf.abs(x) + 0.5 if "Abs" in c.allowed else x * x + 0.5)]
    return [_binary_function(tf, kind)(x, b)]


def _power_spans(c, shape):
    """A constant power over the bases fp16 holds its value for, past the span its fit on the
    first generation covers (both signs for a whole power), or inside a span where the fit's
    segments meet; now and then of a reduction (an L2 norm: the sum of squares to the power
    one half)."""
    tf = c.tf
    c.features.add("power_span")
    if c.rng.rand() < 0.25:
        c.features.add("l2norm_pow")
        x = c.input([c.choice([1, 2]), int(c.rng.randint(4, 33))], (-20.0, 20.0))
        return [tf.pow(tf.reduce_sum(tf.square(x), -1, keepdims=True), 0.5)]
    e = c.choice([0.5, 2.0, 3.0, 1.5, 3.5, 2.5, -1.0, -2.0, -0.5])
    c.features.add("power_%g" % e)
    if c.rng.rand() < 0.3 and e > 1:  # where the fit's segments meet (at 20 for its fits)
        span = (19.0, 23.0)
        c.features.add("inside_span")
    else:
        c.features.add("past_span")
        hi = float(min(60000.0, 60000.0 ** (1.0 / abs(e)))) if e > 0 else 60000.0
        lo = 0.0 if e > 0 else 0.01
        span = (-hi, hi) if float(e).is_integer() and e > 0 else (lo, hi)
    x = c.input(shape, span)
    return [tf.pow(x, e)]


def _addn(c, kind):
    tf = c.tf
    shape = _draw_shape(c)
    x = c.input(shape)
    terms = [x, x * 0.5, c.weight(shape)] + ([c.input(shape)] if c.rng.rand() < 0.5 else [])
    return [tf.add_n(terms)]


def _compare(c, kind):
    """A comparison (or a logical operation or reduction of comparisons) that picks one of two
    values by a Select, as a conditional's predicate does: the compared values on a grid of
    whole numbers, so that equality and order do not hang on rounding. Cast is drawn on what
    the compile knows (a shape), and as a comparison's value now and then."""
    tf = c.tf
    compare = {"Less": tf.less, "Equal": tf.equal, "GreaterEqual": tf.greater_equal, "LessEqual": tf.less_equal}
    width = int(c.rng.randint(2, 7))
    x = c.input([1, width], (-2.0, 2.0))
    if kind == "Cast" and c.rng.rand() < 0.7:
        return [x * tf.cast(tf.raw_ops.Shape(input=x)[-1], tf.float32)]
    a = c.input([1], (-3.0, 3.0, "grid", 1.0))
    b = c.input([1], (-3.0, 3.0, "grid", 1.0)) if c.rng.rand() < 0.5 else \
        c.constant(np.round(fp16(c.rng.uniform(-3, 3, [1]))))
    name = kind if kind in compare else c.choice([k for k in compare if k in c.allowed] or ["Less"])
    cond = compare[name](a, b) if c.rng.rand() < 0.7 else compare[name](b, a)
    if kind in ("LogicalAnd", "LogicalOr", "LogicalNot"):
        second = tf.less(a, 1.0)
        cond = {"LogicalAnd": lambda: tf.logical_and(cond, second), "LogicalOr": lambda: tf.logical_or(cond, second),
                "LogicalNot": lambda: tf.logical_not(cond)}[kind]()
    if kind in ("All", "Any"):  # a [1, 2] of comparisons reduced to the [1] a Select reads
        both = tf.concat([tf.reshape(cond, [1, 1]), tf.reshape(tf.less(a, 1.0), [1, 1])], 1)
        cond = (tf.reduce_all if kind == "All" else tf.reduce_any)(both, axis=1)
    if kind == "Cast":
        return [x + tf.cast(cond, tf.float32)]
    return [tf.compat.v1.where(cond, x * 2.0, x - 1.0)]


def _reduce(c, kind):
    tf = c.tf
    shape = _draw_shape(c)
    x = c.input(shape, (0.6, 1.4) if kind == "Prod" else (-3.0, 3.0))
    rank = len(shape)
    if kind == "Prod" and c.rng.rand() < 0.7:  # over what the compile knows: the data's element count
        return [x * tf.cast(tf.reduce_prod(tf.raw_ops.Shape(input=x)), tf.float32) * (1.0 / np.prod(shape))]
    axes = sorted(set(int(a) for a in c.rng.randint(0, rank, c.rng.randint(1, rank + 1))))
    if c.rng.rand() < 0.2:
        axes = [a - rank for a in axes]  # negative axes
    op = {"Sum": tf.reduce_sum, "Mean": tf.reduce_mean, "Max": tf.reduce_max, "Min": tf.reduce_min,
          "Prod": tf.reduce_prod}[kind]
    keep = bool(c.rng.randint(2))
    if keep:
        c.features.add("keep_dims")
    return [op(x, axis=axes if len(axes) > 1 or c.rng.rand() < 0.5 else axes[0], keepdims=keep)]


def _image_of(c, channels=None, batch=None, nchw=False):
    """An image input of a kind's part: small, or (KIND_BIG_SHARE of them) at a user's sizes,
    a plane of 32 to 48 of few channels or a small plane of channels past two MAC tiles."""
    if not c.plain and c.rng.rand() < KIND_BIG_SHARE:
        c.features.add("users_sizes")
        if c.rng.rand() < 0.5:
            h, w, ch = int(c.rng.randint(32, 49)), int(c.rng.randint(32, 49)), int(c.rng.randint(1, 5))
        else:
            h, w, ch = int(c.rng.randint(5, 11)), int(c.rng.randint(5, 11)), int(c.rng.randint(129, 145))
        ch = channels or ch
        n = batch or 1
        return c.input([n, ch, h, w] if nchw else [n, h, w, ch]), ch, h, w
    h, w = int(c.rng.randint(4, 10)), int(c.rng.randint(4, 10))
    ch = channels or (int(c.rng.randint(65, 80)) if c.rng.rand() < 0.15 else int(c.rng.randint(1, 7)))
    n = batch or c.choice([1, 1, 1, 2])
    return c.input([n, ch, h, w] if nchw else [n, h, w, ch]), ch, h, w


def _convolution(c, kind):
    """Conv2D, DepthwiseConv2dNative, Conv2DBackpropInput and the space-to-batch pair that
    TensorFlow writes for a dilated window, in either data format (channels first where the
    target's table takes it), every stride, SAME and VALID padding, dilations as the node's
    attribute or in TensorFlow's SpaceToBatchND form, a bias added by BiasAdd."""
    tf = c.tf
    if kind == "Conv2DBackpropInput":
        return _transposed(c)
    # (in plain forms the space-to-batch pair dilates a plain convolution, which every target takes)
    depthwise = kind == "DepthwiseConv2dNative" or (kind in ("SpaceToBatchND", "BatchToSpaceND") and not c.plain and
                                                   "DepthwiseConv2dNative" in c.allowed and c.rng.rand() < 0.5) or \
        (kind == "BiasAdd" and "DepthwiseConv2dNative" in c.allowed and c.rng.rand() < 0.3)
    if "Conv2D" not in c.allowed:
        depthwise = True
    form = "space_to_batch" if kind in ("SpaceToBatchND", "BatchToSpaceND") else \
        c.choice(["strided", "strided", "dilations", "space_to_batch"] if not c.plain else ["strided"])
    # channels first: a convolution's SpaceToBatchND form is written channels last alone
    nchw = c.rng.rand() < c.nchw_share and (depthwise or form != "space_to_batch")
    x, ch, h, w = _image_of(c, nchw=nchw)
    k = c.choice([1, 2, 3])
    padding = c.choice(["SAME", "VALID"])
    rate = c.choice([2, 3]) if form != "strided" else 1
    if padding == "VALID" and (k - 1) * rate + 1 > min(h, w):
        padding = "SAME"
    s = c.choice([1, 2]) if form == "strided" else 1
    if form != "strided":
        c.features.add("dilations")
    if form == "space_to_batch":
        c.features.add("space_to_batch")
    multiplier = c.choice([1, 1, 2])
    out = c.choice([1, 3, 5]) if c.rng.rand() < 0.8 else int(c.rng.randint(65, 72))
    # a convolution's paddings written out (TensorFlow's EXPLICIT padding), a window of two sides
    explicit = tuple(int(p) for p in c.rng.randint(0, 2, 4)) if not depthwise and form == "strided" and \
        c.rng.rand() < 0.25 and not c.plain else None
    kw = c.choice([k, k, 1, 3]) if not depthwise and form == "strided" and padding == "SAME" else k
    if explicit:
        c.features.add("explicit_padding")
    weight = c.weight([k, k, ch, multiplier] if depthwise else [k, kw, ch, out])
    strides = lambda layout: _strides(s, layout)

    def op(t, layout):
        if depthwise:
            if form == "dilations" and not c.reference:
                return tf.compat.v1.nn.depthwise_conv2d_native(t, weight, strides(layout), padding, data_format=layout,
                                                               dilations=_strides(rate, layout))
            return tf.nn.depthwise_conv2d(t, weight, strides(layout), padding, data_format=layout,
                                          dilations=None if form == "strided" else [rate, rate])
        if form == "space_to_batch":
            return tf.nn.atrous_conv2d(t, weight, rate, padding)
        if form == "dilations":
            return tf.nn.conv2d(t, weight, 1, padding, dilations=_strides(rate, layout), data_format=layout)
        if explicit:  # the paddings written out, in the layout's order
            pads = [[0, 0], [0, 0], list(explicit[:2]), list(explicit[2:])] if layout == "NCHW" else \
                [[0, 0], list(explicit[:2]), list(explicit[2:]), [0, 0]]
            return tf.nn.conv2d(t, weight, strides(layout), pads, data_format=layout)
        return tf.nn.conv2d(t, weight, strides(layout), padding, data_format=layout)

    if form == "dilations" and depthwise:
        c.features.add("dilations")
    y = c.channels_first(op, x) if nchw else op(x, "NHWC")
    channels = ch * multiplier if depthwise else out
    if c.rng.rand() < 0.6 or kind == "BiasAdd":
        bias = _bias(c, x, channels, [0, 2, 3] if nchw else [0, 1, 2]) if kind == "BiasAdd" else \
            c.weight([channels])
        y = tf.nn.bias_add(y, bias, data_format="NCHW" if nchw else "NHWC") if not nchw or not c.reference else \
            y + tf.reshape(bias, [1, channels, 1, 1])
    if c.rng.rand() < 0.4:
        y = tf.nn.relu(y)
    return [y]


def _drawn_bias(c, x, channels, axes):
    """(a bias of `channels` values, whether it is a run-time value): a constant most of the
    time, else one computed at run time from the layer's input x (its mean over `axes`, cut
    or repeated to `channels`) or a second input."""
    tf = c.tf
    bias = c.weight([channels])
    if c.rng.rand() < 0.3:
        if c.rng.rand() < 0.5 and "Mean" in c.allowed:
            c.features.add("bias_at_run_time")
            mean = tf.reduce_mean(x, axes)
            have = int(mean.shape.as_list()[0])
            if have < channels:
                mean = tf.concat([mean] * -(-channels // have), 0)
            return (mean if have == channels else tf.reshape(mean[:channels], [channels])), True
        c.features.add("bias_input")
        return c.input([channels]), True
    return bias, False


def _bias(c, x, channels, axes):
    """A BiasAdd's bias (_drawn_bias)."""
    return _drawn_bias(c, x, channels, axes)[0]


def _bias_add(c, kind):
    """A BiasAdd behind a convolution (_convolution), or behind a MatMul as a Dense layer
    writes it."""
    if "MatMul" not in c.allowed or c.rng.rand() >= 0.25:
        return _convolution(c, kind)
    c.features.add("matmul")
    m, k, n = int(c.rng.randint(1, 9)), int(c.rng.randint(1, 17)), int(c.rng.randint(1, 9))
    x = c.input([m, k])
    return [c.tf.nn.bias_add(c.tf.matmul(x, c.weight([k, n])), _bias(c, x, n, [0]))]


def _transposed(c):
    tf = c.tf
    nchw = c.rng.rand() < max(0.5, c.nchw_share)
    x, ch, h, w = _image_of(c, nchw=nchw)
    # odd square windows most (the first generation takes those alone), and the others
    k, out, s = c.choice([3, 3, 5, 1, 2] if not c.plain else [3]), c.choice([1, 2, 4]), c.choice([1, 2])
    padding = c.choice(["SAME", "VALID"])
    oh = h * s if padding == "SAME" else (h - 1) * s + k
    ow = w * s if padding == "SAME" else (w - 1) * s + k
    kernel = c.weight([k, k, out, ch])
    n = x.shape.as_list()[0]

    def op(t, layout):
        shape = [n, out, oh, ow] if layout == "NCHW" else [n, oh, ow, out]
        return tf.nn.conv2d_transpose(t, kernel, shape, _strides(s, layout), padding, data_format=layout)
    return [c.channels_first(op, x) if nchw else op(x, "NHWC")]


def _pooling(c, kind):
    tf = c.tf
    nchw = c.rng.rand() < min(0.3, c.nchw_share)
    if c.rng.rand() < 0.6 or c.plain:  # the window its stride, tiling the input (every target's form)
        k = s = c.choice([2, 3])
        h, w, ch = k * int(c.rng.randint(2, 4)), k * int(c.rng.randint(2, 4)), int(c.rng.randint(1, 6))
        n = c.choice([1, 1, 2])
        x = c.input([n, ch, h, w] if nchw else [n, h, w, ch])
    else:
        x, _, _, _ = _image_of(c, nchw=nchw)
        k, s = c.choice([1, 2, 3]), c.choice([1, 2])
    padding = c.choice(["SAME", "VALID"])
    pool = tf.nn.max_pool2d if kind == "MaxPool" else tf.nn.avg_pool2d
    op = lambda t, layout: pool(t, k, s, padding, data_format=layout)
    return [c.channels_first(op, x) if nchw else op(x, "NHWC")]


def _batch_norm(c, kind):
    tf = c.tf
    c.features.add("batchnorm")
    x, ch, _, _ = _image_of(c)
    if "Conv2D" in c.allowed and c.rng.rand() < 0.7:  # behind a convolution, which FUSE_BN folds it into
        out = c.choice([1, 3, 4])
        x = tf.nn.conv2d(x, c.weight([c.choice([1, 3])] * 2 + [ch, out]), 1, c.choice(["SAME", "VALID"]))
        ch = out
    # (the scale a constant of its own, in [0.5, 2.5]: a node that reads it reads the batch norm's scale)
    scale = c.constant(fp16(fp16(c.shrunk(c.rng.uniform(-1.0, 1.0, [ch]))) + np.float32(c.shrunk(1.5, 1.0))))
    offset, mean = c.weight([ch]), c.weight([ch])
    variance = _variance(c, ch)
    op = {"FusedBatchNorm": tf.raw_ops.FusedBatchNorm, "FusedBatchNormV2": tf.raw_ops.FusedBatchNormV2,
          "FusedBatchNormV3": tf.raw_ops.FusedBatchNormV3}[kind]
    y = op(x=x, scale=scale, offset=offset, mean=mean, variance=variance, epsilon=1e-3, is_training=False)[0]
    return [tf.nn.relu(y) if c.rng.rand() < 0.5 else y]


def _products(c, kind):
    tf = c.tf
    c.features.add("matmul")
    ta, tb = bool(c.rng.rand() < 0.3), bool(c.rng.rand() < 0.3)
    m, k, n = int(c.rng.randint(1, 9)), c.choice([int(c.rng.randint(1, 17)), int(c.rng.randint(65, 80))]), \
        int(c.rng.randint(1, 9))
    if not c.plain and c.rng.rand() < KIND_BIG_SHARE:  # a user's width: past two MAC tiles
        c.features.add("users_sizes")
        k = int(c.rng.randint(129, 200))
    if c.given_shape and len(c.given_shape) >= 2:  # (the sharing family: a weight of another reader's values,
        # a filter [h, w, in, out] as the matrix [h * w * in, out] a dense layer over its patches reads)
        k, n = int(np.prod(c.given_shape[:-1])), int(c.given_shape[-1])
        ta = tb = False
    if kind == "MatMul":
        a = c.input([k, m] if ta else [m, k])
        b = c.weight([n, k] if tb else [k, n]) if c.rng.rand() < 0.7 else c.input([n, k] if tb else [k, n])
        return [tf.matmul(a, b, transpose_a=ta, transpose_b=tb)]
    if c.plain:  # (the forms every target compiles: no adjoint, a constant weight for every batch)
        ta = tb = False
    batch = c.choice([1, 2, 3])
    a = c.input([batch, k, m] if ta else [batch, m, k])
    same = (kind == "BatchMatMul" or c.rng.rand() < 0.5) and not (c.plain and kind == "BatchMatMulV2")
    shape = ([batch] if same else []) + ([n, k] if tb else [k, n])
    b = c.input(shape) if c.rng.rand() < 0.4 and not c.plain else c.weight(shape)  # (v120 takes one input)
    if kind == "BatchMatMul":
        return [tf.raw_ops.BatchMatMul(x=a, y=b, adj_x=ta, adj_y=tb)]
    return [tf.linalg.matmul(a, b, adjoint_a=ta, adjoint_b=tb)]


def _moves(c, kind):
    """The operations that move data: each drawn with its axes, masks and forms."""
    tf = c.tf
    shape = _draw_shape(c, rank=c.choice([2, 3, 4]) if kind not in ("Squeeze", "ExpandDims", "Unpack") else None)
    if kind == "Squeeze" and c.rng.rand() < 0.5:  # an input that holds the axes of 1 itself
        ones = list(shape)
        for a in reversed(sorted(set(int(a) for a in c.rng.randint(0, len(shape) + 1, c.rng.randint(1, 3))))):
            ones.insert(a, 1)
        y = c.input(ones)
        squeezed = [a for a in range(len(ones)) if ones[a] == 1]
        return [tf.squeeze(y, squeezed if c.rng.rand() < 0.5 else None) * 1.5]
    x = c.input(shape)
    rank = len(shape)
    axis = int(c.rng.randint(rank))
    if kind == "Reshape":
        return [tf.reshape(x, c.choice([[-1, shape[-1]], [1, -1], [-1], list(reversed(shape))]))]
    if kind == "Shape":  # the raw operation: tf.shape of a known shape is a constant already
        return [tf.reshape(tf.nn.relu(tf.reshape(x, [-1])) if "Relu" in c.allowed else tf.reshape(x, [-1]),
                           tf.raw_ops.Shape(input=x))]
    if kind == "Squeeze":
        ones = list(shape)
        where = sorted(set(int(a) for a in c.rng.randint(0, rank + 1, c.rng.randint(1, 3))))
        for a in reversed(where):
            ones.insert(a, 1)
        y = tf.reshape(x, ones)
        squeezed = [a for a in range(len(ones)) if ones[a] == 1]
        return [tf.squeeze(y, squeezed if c.rng.rand() < 0.5 else None) * 1.5]
    if kind == "ExpandDims":
        return [tf.expand_dims(x * 1.5, c.choice([0, rank, -1, int(c.rng.randint(rank + 1))]))]
    if kind == "Transpose":
        return [tf.transpose(x, [int(a) for a in c.rng.permutation(rank)])]
    if kind in ("Concat", "ConcatV2"):
        # (a second input, which the second generation takes for a state, a quarter of the time)
        other = c.input(shape) if c.rng.rand() < 0.25 else c.weight(shape)
        parts = [x, other] if c.rng.rand() < 0.7 else [other, x, x * 0.5]
        if kind == "Concat":
            return [tf.raw_ops.Concat(concat_dim=axis, values=parts)]
        return [tf.concat(parts, axis if c.rng.rand() < 0.7 else axis - rank)]
    if kind in ("StridedSlice", "Slice"):
        begin = [int(c.rng.randint(0, d)) for d in shape]
        if kind == "Slice":
            size = [c.choice([int(c.rng.randint(1, d - b + 1)), -1]) for d, b in zip(shape, begin)]
            return [tf.slice(x, begin, size) * 2.0]
        end = [int(c.rng.randint(b + 1, d + 1)) for b, d in zip(begin, shape)]
        strides = [c.choice([1, 1, 2]) for _ in shape]
        if c.plain:  # (the plain forms: a stride of 1, no new axis nor ellipsis, which every target takes)
            strides = [1] * rank
        masks = {name: int(c.rng.randint(0, 1 << rank)) if c.rng.rand() < 0.5 else 0
                 for name in ("begin_mask", "end_mask", "shrink_axis_mask")}
        if c.rng.rand() < 0.3 and not c.plain:
            masks["new_axis_mask"] = 1 << int(c.rng.randint(rank))
        if c.rng.rand() < 0.2 and not c.plain:
            masks["ellipsis_mask"] = 1 << int(c.rng.randint(rank))
        c.features.add("masks")
        return [_strided_slice(tf, x, begin, end, strides, masks)]
    if kind == "Split":
        while shape[axis] % 2 and axis < rank - 1:
            axis += 1
        parts = 2 if shape[axis] % 2 == 0 else (3 if shape[axis] % 3 == 0 else 1)
        pieces = tf.split(x, parts, axis)
        return [pieces[-1] * 2.0] + ([pieces[0] + pieces[-1]] if parts > 1 else [])
    if kind == "Pack":
        return [tf.stack([x, -x] if c.rng.rand() < 0.5 else [x, c.weight(shape), x * 2.0],
                         axis=int(c.rng.randint(rank + 1)))]
    if kind == "Unpack":
        return [p * 1.5 for p in tf.unstack(x, axis=axis)][:3]
    if kind == "Pad":
        y = tf.pad(x, [[int(c.rng.randint(3)), int(c.rng.randint(3))] for _ in range(rank)])
        return [y if c.rng.rand() < 0.6 else y * 2.0]
    if kind == "Tile":
        if c.rng.rand() < 0.5:  # along one axis, as the first generation tiles
            along = int(c.rng.randint(rank))
            return [tf.tile(x, [c.choice([2, 3]) if k == along else 1 for k in range(rank)])]
        return [tf.tile(x, [c.choice([1, 1, 2, 3]) for _ in range(rank)])]
    if kind == "ReverseV2":
        return [tf.reverse(x, [axis] if c.rng.rand() < 0.7 else sorted(set([axis, int(c.rng.randint(rank))])))]
    if kind in ("Gather", "GatherV2"):
        if kind == "Gather" or c.rng.rand() < 0.7:
            axis = 0
        indices = [int(i) for i in c.rng.randint(0, shape[axis], c.rng.randint(1, 5))]
        if kind == "Gather":
            return [tf.raw_ops.Gather(params=x, indices=indices)]
        return [tf.gather(x, indices, axis=axis)]
    if kind in ("Fill", "Rank", "Range", "ListDiff"):
        if kind == "Fill":
            return [x + tf.fill(shape if c.rng.rand() < 0.5 else tf.shape(x), float(fp16(c.rng.uniform(-1, 1))))]
        if kind == "Rank":
            return [x * tf.cast(tf.raw_ops.Rank(input=x), tf.float32)]
        if kind == "Range":
            return [x + tf.cast(tf.range(shape[-1]), tf.float32)]
        rows = max(2, shape[0])  # at least one row kept
        x = tf.concat([x] * rows, 0) if shape[0] < 2 else x
        keep, _ = tf.compat.v1.setdiff1d(tf.range(rows if shape[0] < 2 else shape[0]), [int(c.rng.randint(rows))])
        return [tf.gather(x, keep)]
    if kind in ("Print", "Assert"):
        if kind == "Print":
            return [tf.compat.v1.Print(x, [x], message="x") * 2.0]
        check = tf.debugging.Assert(tf.reduce_all(tf.less(x, 2.0)), [x])
        with tf.control_dependencies([check]):
            return [tf.identity(x * 2.0)]
    raise ValueError("no drawer for %s" % kind)


def _flow_kinds(c, kind):
    """Switch, Merge, Enter, Exit, LoopCond and NextIteration: the control family's conditionals
    and loops; the TensorArray types: the tensorarray family's loop over rows."""
    if kind.startswith("TensorArray"):
        return tensorarray(c)
    c.top_flow = "while"  # a loop holds every one of these types (and a conditional its Switch and Merge)
    return control(c)


KIND_DRAWERS = {}
for _kinds, _drawer in [
        (UNARY_KINDS, _unary),
        (("Add", "AddV2", "Sub", "Mul", "Div", "RealDiv", "Maximum", "Minimum", "SquaredDifference", "FloorDiv",
          "FloorMod", "Pow"), _binary),
        (("AddN",), _addn),
        (("Less", "Equal", "GreaterEqual", "LessEqual", "LogicalAnd", "LogicalOr", "LogicalNot", "All", "Any", "Cast",
          "Select"), _compare),
        (("Sum", "Mean", "Max", "Min", "Prod"), _reduce),
        (("Conv2D", "DepthwiseConv2dNative", "Conv2DBackpropInput", "SpaceToBatchND", "BatchToSpaceND"),
         _convolution),
        (("BiasAdd",), _bias_add),
        (("MaxPool", "AvgPool"), _pooling),
        (("FusedBatchNorm", "FusedBatchNormV2", "FusedBatchNormV3"), _batch_norm),
        (("MatMul", "BatchMatMul", "BatchMatMulV2"), _products),
        (("Reshape", "Shape", "Squeeze", "ExpandDims", "Transpose", "Concat", "ConcatV2", "StridedSlice", "Slice",
          "Split", "Pack", "Unpack", "Pad", "Tile", "ReverseV2", "Gather", "GatherV2", "Fill", "Rank", "Range",
          "ListDiff", "Print", "Assert"), _moves),
        (("Switch", "Merge", "Enter", "Exit", "LoopCond", "NextIteration", "TensorArrayV3", "TensorArrayWriteV3",
          "TensorArrayReadV3", "TensorArrayScatterV3", "TensorArraySizeV3", "TensorArrayGatherV3"), _flow_kinds)]:
    for _kind in _kinds:
        KIND_DRAWERS[_kind] = _drawer

# types every model holds, and types TensorFlow has no operation for (a graph holding one
# cannot be imported or run): the first drawn by every family, the second by none
IMPLICIT_KINDS = ("Placeholder", "Const", "Identity")
UNWRITABLE_KINDS = ("LogicalXor",)


def kinds(c):
    """The case's focus: one small model part for each type it is to draw, and (USERS_PART_SHARE
    of the models of several parts) a user's feature map beside them (_users_part)."""
    outputs = []
    for kind in c.focus or [c.choice(sorted(k for k in KIND_DRAWERS if k in c.allowed) or sorted(KIND_DRAWERS))]:
        if kind in KIND_DRAWERS:
            c.features.add("kind:" + kind)
            outputs += KIND_DRAWERS[kind](c, kind)
    if not c.plain and len(c.focus or ()) > 1 and "Conv2D" in c.allowed and c.rng.rand() < USERS_PART_SHARE:
        outputs += _users_part(c)
    return outputs


# The share of the kinds family's models of several parts that hold a user's feature map
# beside them: most of a kind's parts are elementwise or moves over small tensors, and the
# users' sizes of the first generation's compared cases stayed near a seventh without it.
USERS_PART_SHARE = 0.3


def _users_part(c):
    """A 3x3 convolution over a plane of 32 to 40 of few channels, as a user's first layer
    is, its bias and ReLU where the target's table lists them: in the forms every target
    compiles at that size, an output of its own (drawn behind the kinds' parts, which stay
    as their seed draws them)."""
    tf = c.tf
    c.features.add("users_part")
    graph = tf.compat.v1.get_default_graph()
    before = {op.name for op in graph.get_operations()}
    h, w, ch, out = int(c.rng.randint(32, 41)), int(c.rng.randint(32, 41)), int(c.rng.randint(1, 4)), \
        int(c.rng.randint(1, 4))
    y = tf.nn.conv2d(c.input([1, h, w, ch]), c.weight([3, 3, ch, out]), 1, "SAME")
    if "BiasAdd" in c.allowed and c.rng.rand() < 0.5:
        y = tf.nn.bias_add(y, c.weight([out]))
    if "Relu" in c.allowed and c.rng.rand() < 0.5:
        y = tf.nn.relu(y)
    # (the part's nodes: its sizes are no sizes of the parts under test, _sizes leaves them out)
    c.users_nodes = getattr(c, "users_nodes", set()) | {op.name for op in graph.get_operations()} - before
    return [y]


# ---- the interface: how users name a model's inputs and outputs ------------------------------

C_KEYWORDS = ("int", "float", "for", "return", "struct", "char", "void", "if", "double", "static")


def interface(c):
    """A model input named as an output beside another output, one tensor named twice,
    outputs whose names differ only by "/" and "_" or are C keywords, several inputs given in
    another order than the graph holds them, a Pad or a padded convolution as the output, one
    constant read by two readers in two layouts (a matmul and its transpose, a 1x1
    convolution and a matmul) or as a slice or a reshape beside itself, and
    (where the target's table holds Switch) a conditional's Switch named as an output."""
    tf = c.tf
    forms = ["input_as_output", "named_twice", "slash_underscore", "keywords", "input_order", "pad_output",
             "padded_conv_output", "shared_weight"] + (["switch_output"] if "Switch" in c.allowed else [])
    form = c.choice(forms)
    c.features.add(form)
    width = c.choice([4, 6, 8])
    if form == "pad_output":
        x = c.input(c.choice([[1, 4, 6], [1, 5, 5, 3], [2, 6]]))
        rank = len(x.shape)
        pads = [[int(c.rng.randint(3)), int(c.rng.randint(3))] for _ in range(rank)]
        if c.rng.rand() < 0.7:  # the batch axis left as it is, as images are padded
            pads[0] = [0, 0]
        return [tf.pad(x * 2.0 + 1.0, pads)]
    if form == "padded_conv_output":
        x, ch, h, w = _image_of(c)
        k, s = c.choice([2, 3]), c.choice([1, 2])
        y = tf.nn.conv2d(x, c.weight([k, k, ch, c.choice([1, 3])]), s, "SAME")
        drawn = c.rng.rand()
        if drawn < 0.5:
            return [y]
        if drawn < 0.75:
            return [tf.pad(x, [[0, 0], [1, 1], [1, 1], [0, 0]]), y]
        # a convolution (or a depthwise one) named as an output beside the BiasAdd that reads
        # it, a ReLU6 behind that now and then
        c.features.add("output_before_bias")
        if c.rng.rand() < 0.5:
            c.features.add("output_before_bias_depthwise")
            y = tf.nn.depthwise_conv2d(x, c.weight([k, k, ch, 1]), [1, 1, 1, 1], "SAME")
        biased = tf.nn.bias_add(y, c.weight([y.shape.as_list()[-1]]))
        c.output_names = [None, ""]  # (the convolution's own node named as the output)
        return [tf.nn.relu6(biased) if c.rng.rand() < 0.5 else biased, y]
    if form == "shared_weight":  # one constant read by two readers in two layouts, or in part
        c.features.add("matmul")
        w = c.weight([width, width])
        reader = c.choice(["transposed", "conv", "slice", "reshape"])
        c.features.add("shared_" + reader)
        if reader == "conv":  # a 1x1 convolution and a matmul over one weight
            x = c.input([c.choice([1, 2]), 3, 3, width])
            y = tf.nn.conv2d(x, tf.reshape(w, [1, 1, width, width]), 1, "VALID")
            return [y, tf.matmul(tf.reshape(x, [-1, width]), w)]
        x = c.input([c.choice([1, 3]), width])
        if reader == "transposed":  # (transpose_b where the target's table takes it, d100)
            other = tf.matmul(x, w, transpose_b=True) if "TensorArrayV3" in c.allowed and \
                not isinstance(c.allowed, _Anything) else tf.matmul(x, tf.transpose(w))
            return [tf.matmul(x, w) + other]
        if reader == "slice":
            return [tf.matmul(x, w[:, :width // 2]), tf.matmul(x, w) * 0.5]
        return [tf.matmul(tf.reshape(x, [-1, width // 2]), tf.reshape(w, [width // 2, 2 * width])), tf.matmul(x, w)]
    if form == "switch_output":
        x = c.input([1, width])
        y = tf.cond(tf.reduce_sum(x) < -100.0, lambda: x * 3.0 + 1.0, lambda: x - 1.0)
        switch = [op for op in tf.compat.v1.get_default_graph().get_operations()
                  if op.type == "Switch" and op.inputs[0].op is x.op][0]
        c.output_names = ["", None]
        return [switch.outputs[0], y]  # the branch not taken's port: the data the Switch hands on
    if form == "input_order":
        count = c.choice([2, 3])
        xs = [c.input([1, width], (-2.0, 2.0)) for _ in range(count)]
        y = xs[0] * 2.0
        for k, x in enumerate(xs[1:]):
            y = y - x * float(k + 2)
        c.input_order = [int(i) for i in c.rng.permutation(count)]
        if c.input_order == list(range(count)):
            c.input_order.reverse()
        return [tf.nn.relu(y) if c.rng.rand() < 0.5 else y]
    x = c.input([1, width])
    y = tf.nn.relu(tf.matmul(x, c.weight([width, width])) + 1.0)
    if form == "input_as_output":
        c.features.add("matmul")
        first = c.rng.rand() < 0.5
        c.output_names = ["", None] if first else [None, ""]
        return [x, y] if first else [y, x]
    z = tf.nn.relu(x * 2.0 + 1.0)
    c.features.add("matmul")
    if form == "named_twice":
        c.output_names = ["out0", "out0"] + (["out1"] if c.rng.rand() < 0.5 else [])
        return [y, y, z][:len(c.output_names)]
    if form == "slash_underscore":
        c.output_names = ["r/x", "r_x"] if c.rng.rand() < 0.5 else ["r_x", "r/x"]
        return [y, z]
    names = [c.choice(C_KEYWORDS), c.choice(["out", "main", "input", "output"])]
    c.output_names = names if names[0] != names[1] else names[:1]
    return [y, z][:len(c.output_names)]


def stack(c):
    """Stacks of 2 to 6 compute layers as users write them: convolutions (some depthwise),
    batch norms, pools and activations, joined by residual additions and by branches
    concatenated along the channels, now and then a layer reading a tensor several layers
    back (a distant read), at a user's sizes now and then."""
    tf = c.tf
    x, ch = _image(c)
    layers = int(c.rng.randint(2, 7))
    c.layers = layers
    kept = [(x, ch)]
    y = x
    conv_ok, dw_ok = "Conv2D" in c.allowed, "DepthwiseConv2dNative" in c.allowed
    for k in range(layers):
        kind = c.choice(["conv", "conv", "residual", "branch", "depthwise", "pool", "distant"])
        if kind == "depthwise" and not dw_ok or kind in ("conv", "residual", "branch", "distant") and not conv_ok:
            kind = "pool"
        kernel = c.choice([1, 3] + ([5, 7] if c.big else []))
        if kind in ("conv", "residual"):
            out = ch if kind == "residual" else c.choice([ch, int(c.rng.randint(1, 9))] +
                                                          ([int(c.rng.randint(129, 161))] if c.big else []))
            z = tf.nn.conv2d(y, c.weight([kernel, kernel, ch, out], 1.0 / kernel), 1, "SAME")
            z = tf.nn.bias_add(z, c.weight([out]))
            y, ch = (tf.nn.relu(z) + y, ch) if kind == "residual" else (tf.nn.relu(z), out)
        elif kind == "branch":  # two branches of the same input, concatenated along the channels
            a = tf.nn.relu(tf.nn.conv2d(y, c.weight([1, 1, ch, 2], 1.0), 1, "SAME"))
            b = tf.nn.relu(tf.nn.conv2d(y, c.weight([3, 3, ch, 3], 0.3), 1, "SAME"))
            y, ch = tf.concat([a, b], 3), 5
        elif kind == "depthwise":
            y = tf.nn.relu6(tf.nn.depthwise_conv2d(y, c.weight([3, 3, ch, 1], 0.5), [1, 1, 1, 1], "SAME"))
        elif kind == "distant" and len(kept) > 2:  # a tensor several layers back, read again
            back, back_ch = kept[max(0, len(kept) - 4)]
            if back.shape.as_list() [1:3] == y.shape.as_list()[1:3]:
                z = tf.nn.conv2d(back, c.weight([1, 1, back_ch, ch], 1.0 / max(1, back_ch) ** 0.5), 1, "SAME")
                y = y + z
        elif min(y.shape.as_list()[1:3]) >= 4:
            y = c.choice([tf.nn.max_pool2d, tf.nn.avg_pool2d])(y, 2, 2, "VALID")
        kept.append((y, ch))
    return [y]


# ---- the fitted functions: each over its whole fp16 domain, and a ReLU behind an overflow ----

# The largest share of fp16's values each fitted function takes where the NPU's series
# differs from the MCU's function: the edges of its domain (its value fp16 holds), and each
# fit's breakpoints. The softmax's rows stay within a span whose differences fp16 holds.
FIT_DOMAIN = {"Exp": (-65504.0, 11.09), "Log": (0.0, 65504.0), "Sqrt": (0.0, 65504.0), "Rsqrt": (0.0, 65504.0),
              "Softmax": (-30000.0, 30000.0), "LogSoftmax": (-30000.0, 30000.0)}
FIT_VALUES = 192  # the drawn values of a function's domain, beside its edges and breakpoints
_SELU = (1.0507009873554805, 1.6732632423543772)
FIT_FUNCTIONS = {  # each function in numpy: which inputs give a value fp16 holds
    "Sigmoid": lambda x: 1 / (1 + np.exp(-x)), "Tanh": np.tanh, "Exp": np.exp, "Log": np.log, "Sqrt": np.sqrt,
    "Rsqrt": lambda x: 1 / np.sqrt(x), "Selu": lambda x: _SELU[0] * np.where(x > 0, x, _SELU[1] * np.expm1(x)),
    "Softmax": lambda x: np.zeros_like(x), "LogSoftmax": lambda x: np.zeros_like(x),
}


def _fit_breakpoints(kind):
    """The breakpoints of every fit of `kind`'s tables (tools/fit_series_tables.py's FITS, both
    variants), each with its fp16 neighbours."""
    import fit_series_tables
    name = {"LogSoftmax": "Exp", "Softmax": "Exp"}.get(kind, kind)
    points = [v for _, fitted, span, *_ in fit_series_tables.FITS if fitted in (name, name + "Below", name + "Above")
              for v in span]
    with np.errstate(over="ignore"):
        at = np.asarray(points, np.float32).astype(np.float16)
        at = at[np.isfinite(at)]  # (the neighbour past 65504 is an infinity, outside every domain)
        return np.concatenate([at, np.nextafter(at, np.float16(-np.inf)), np.nextafter(at, np.float16(np.inf))])


def whole_domain_values(rng, kind, count=FIT_VALUES):
    """fp16 inputs of `kind` over its whole domain: `count` of its finite fp16 values drawn
    alike (so every binade of both signs), the domain's edges and every fit's breakpoints with
    their neighbours, those alone whose value fp16 holds (or an infinity the function itself
    gives: log 0, 1/sqrt 0)."""
    lo, hi = FIT_DOMAIN.get(kind, (-65504.0, 65504.0))
    patterns = np.arange(0x7C00, dtype=np.uint16)
    finite = np.concatenate([patterns, patterns | 0x8000]).view(np.float16).astype(np.float32)
    inside = finite[(finite >= lo) & (finite <= hi)]
    drawn = rng.choice(inside, size=min(count, inside.size), replace=False)
    edges = np.float32([lo, hi, 0.0, -0.0]).astype(np.float16).astype(np.float32)
    points = _fit_breakpoints(kind).astype(np.float32)
    x = np.concatenate([drawn, edges, points])
    x = x[(x >= lo) & (x <= hi)]
    with np.errstate(all="ignore"):
        y = FIT_FUNCTIONS[kind](x.astype(np.float64))
    x = x[(np.abs(y) <= 65504) | (np.isinf(y) & ~np.isnan(y) & (x == 0))]
    return fp16(rng.permutation(np.unique(x)))


# What overflows fp16 ahead of a ReLU: a product, a sum or a square past 65504 (the NPU holds
# an infinity where TensorFlow's float32 keeps the value).
OVERFLOWS = {
    "product": lambda tf, x, sign: x * (30000.0 * sign), "sum": lambda tf, x, sign: x * 8.0 + 60000.0 * sign,
    "square": lambda tf, x, sign: tf.square(x * 64.0) * sign,
}


def fits(c):
    """A fitted function of the first generation's tables (differential_reference.FITTED)
    over its whole fp16 domain, read as it is and now and then through a second function; or
    a ReLU or ReLU6 behind an overflow, infinities of both signs on its way."""
    from differential_reference import FITTED
    tf = c.tf
    kinds = sorted(k for k in FITTED if k in c.allowed and k in UNARY_KINDS) + ["overflow"]
    kind = c.choice(kinds)
    c.features.add("fit:" + kind)
    if kind == "overflow":
        c.features.add("overflow")
        x = c.input([1, int(c.rng.randint(8, 33))], (-8.0, 8.0))
        form = c.choice(sorted(f for f in OVERFLOWS if f != "square" or "Square" in c.allowed))
        c.features.add("overflow:" + form)
        y = OVERFLOWS[form](tf, x, c.choice([1.0, -1.0]))
        relus = [r for r in ("Relu", "Relu6") if r in c.allowed] or ["Relu"]
        return [UNARY_KINDS[r][0](tf, y) for r in relus]
    values = whole_domain_values(c.rng, kind)
    if kind in ("Softmax", "LogSoftmax"):
        width = 8
        values = values[:values.size // width * width].reshape(-1, width)
    else:
        values = values.reshape(1, -1)
    x = c.input(list(values.shape), (float(values.min()), float(values.max()), "values", values))
    y = UNARY_KINDS[kind][0](tf, x)
    if kind == "Sigmoid" and c.rng.rand() < 0.5:  # x * sigmoid(x): the product carries the tails out
        c.features.add("fit:swish")
        # (the sigmoid through an Identity: TensorFlow's own rewrite of x * sigmoid(x) into
        # one kernel would leave the reference no sigmoid to read)
        return [x * tf.identity(y)]
    return [y]


# the families of the drawers alone (differential_tf_cases adds those built on them)
BUILDERS = {"eltwise": eltwise, "conv": conv, "depthwise": depthwise, "deconv": deconv, "pool": pool,
            "matmul": matmul, "slice": slice_, "moves": moves, "softmax": softmax, "reduce": reduce_,
            "batchnorm": batchnorm, "control": control, "tensorarray": tensorarray, "kinds": kinds,
            "interface": interface, "stack": stack, "fits": fits}
