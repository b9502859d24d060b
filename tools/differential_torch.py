"""Random torch models for tools/differential.py, seeded: each family's builder draws its
modules, shapes and weights from one numpy RandomState, traces the model with
torch.jit.trace and saves it; the outputs torch computes eagerly on the model's inputs are
the reference. This module imports torch: it runs in the framework's process, never beside
the compiler.

The argument values the check counts (attribute_values) are those of the overloads a trace
records: torch.jit.trace records operations on and making tensors, so an overload none of
whose arguments or results is a tensor (TorchScript's on ints, floats, strings and lists: `aten::split.str`'s
`separator`, `aten::Int.bool`'s `a`, `aten::div.int`, `aten::slice.t`) and the `prim_`
overloads of `aten::to` (TorchScript's own device and dtype forms) are no node of a traced
graph. Left out too are the values a trace never writes in the overloads it records
(TRACE_FILLED): it records an omitted `start` or `end` of `aten::slice` as its number and an
omitted `dtype` of `aten::to` as the tensor's own."""
import numpy as np


FAMILIES = ("cnn", "products", "shared", "gru", "views", "containers", "order", "nested", "tied", "functional",
            "outputs", "inplace", "reshapes", "kinds", "weights", "stack", "sharing", "attributes")

# The share of the convolution and GRU models drawn at the sizes users compile (planes of 32
# to 64, channels past two MAC tiles, kernels up to 7, strides up to 4, batches up to 4, GRU
# hidden sizes past one tile and sequences up to 30 steps).
BIG_SHARE = 0.5

# (relative, absolute) tolerance: each output element may lie within absolute + relative
# x its own magnitude of the reference, torch's outputs with every function's result
# rounded to fp16 as the NPU stores it (tools/differential_reference.py), beyond the bound
# its arithmetic gives it (the sums of products moved by their rounding). Set at about twice
# what honest images need beyond that bound: measured on `--path torch --seed 12921 --cases
# 1000` and `--seed 12951 --cases 5000` (about 25,000 equal compiles), the farthest element
# of an equal compile used 5.2e-3 (gru under DECOMPOSE_GRU, whose gates the device runs as
# its own functions through up to 30 steps), 2e-3 (nested), 1.5e-3 (weights), 1.1e-3
# (stack), 1e-3 (kinds) and at most 7.5e-4 in the other families.
TOLERANCE = {"gru": (1e-2, 1e-2), "nested": (4e-3, 4e-3), "weights": (3e-3, 3e-3), "stack": (3e-3, 3e-3),
             "kinds": (3e-3, 3e-3), "sharing": (3e-3, 3e-3)}
DEFAULT_TOLERANCE = (2e-3, 2e-3)


def fp16(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


class Draw:
    def __init__(self, seed, focus=None, allowed=None, plain=False, shrink=0):
        self.rng = np.random.RandomState(seed)
        # shrink: the steps a draw again after one past its bound's reach shrinks the
        # parameters and inputs by (shrunk), a batch norm's scale toward 1
        self.shrink = shrink
        self.features = set()
        # plain: the forms the compiler takes most (default arguments, no dilation), for a
        # kind drawn again where its first model was refused
        self.plain = plain
        # the node kinds the case is to draw, and those the table lists as compiling
        self.focus, self.allowed = list(focus or []), set(allowed or [])

    def choice(self, options):
        return options[self.rng.randint(len(options))]

    def int(self, lo, hi):
        return int(self.rng.randint(lo, hi + 1))

    def shrunk(self, value, center=0.0):
        """`value` moved toward `center` by the draw's shrink steps (a factor of sqrt(2) each)."""
        return center + (value - center) * float(2.0 ** (-self.shrink / 2.0))


def _fill(torch, module, d):
    """Every parameter and buffer of `module` drawn from `d`, fp16 values (running
    variances positive)."""
    with torch.no_grad():
        for name, p in list(module.named_parameters()) + list(module.named_buffers()):
            if p.dtype != torch.float32:
                continue
            value = d.shrunk(d.rng.uniform(-0.5, 0.5, tuple(p.shape)))
            if name.endswith("running_var"):  # (shrunk, near 1, as the scales are: nothing magnified)
                value = np.abs(value) + d.shrunk(0.5, 1.0)
            elif name.endswith("weight") and p.dim() == 1:  # a batch norm's scale
                value = value + 1.0
            p.copy_(torch.from_numpy(fp16(value)))


def products(torch, d):
    nn = torch.nn
    d.features.add("matmul")
    rows = d.choice([1, 2, 5, 16, 63, 128, 512, 1024])
    k, n = d.int(1, 6), d.int(1, 6)
    three = d.rng.rand() < 0.5
    batch = d.int(1, 2) if three and rows <= 512 else 1
    shape = [batch, rows, k] if three else [rows, k]
    form = d.choice(["linear", "matmul", "two_inputs"])

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.linear = nn.Linear(k, n, bias=bool(d.rng.randint(2)))
            self.w = nn.Parameter(torch.zeros(k, n))

        def forward(self, x, y=None):
            if form == "linear":
                return self.linear(x)
            if form == "matmul":
                return torch.matmul(x, self.w)
            return torch.matmul(x, y.transpose(-1, -2))

    shapes = [shape] + ([shape[:-2] + [n, k]] if form == "two_inputs" else [])
    return Model(), shapes


def shared(torch, d):
    nn = torch.nn
    d.features.add("matmul")
    k = d.int(2, 8)
    rows = d.choice([1, 4, 16])
    form = d.choice(["module", "parameter"])

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.linear = nn.Linear(k, k)
            self.w = nn.Parameter(torch.zeros(k, k))

        def forward(self, x):
            if form == "module":  # one module read twice
                return self.linear(torch.relu(self.linear(x)))
            return torch.matmul(x, self.w) + torch.matmul(x * 2.0, self.w)  # one parameter in two products

    return Model(), [[rows, k]]


def gru(torch, d):
    nn = torch.nn
    d.features.add("gru")
    size, hidden, steps = d.int(2, 8), d.int(2, 8), d.int(1, 6)
    # (in plain forms, a draw again after one past its bound's reach, a short sequence of few units)
    if d.rng.rand() < BIG_SHARE and not d.plain:
        size, hidden, steps = d.int(2, 40), d.int(65, 80), d.int(10, 30)
    layers, batch_first, with_state = d.int(1, 2), bool(d.rng.randint(2)), bool(d.rng.randint(2))

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.gru = nn.GRU(size, hidden, num_layers=layers, batch_first=batch_first)

        def forward(self, x, h=None):
            return self.gru(x, h) if h is not None else self.gru(x)

    shapes = [[1, steps, size] if batch_first else [steps, 1, size]]
    if with_state:
        shapes.append([layers, 1, hidden])
    return Model(), shapes


def views(torch, d):
    nn = torch.nn
    shape = d.choice([[1, 4, 6], [2, 3, 4], [1, 2, 4, 4], [6, 8]])
    steps = [d.choice(["view", "permute", "cat", "slice", "transpose", "flatten"]) for _ in range(d.int(1, 4))]
    picks = d.rng.randint(0, 1 << 30, size=len(steps))

    class Model(nn.Module):
        def forward(self, x):
            for step, pick in zip(steps, picks):
                rng = np.random.RandomState(int(pick))
                rank = x.dim()
                if step == "view":
                    x = x.reshape(-1, x.shape[-1]) if rng.rand() < 0.5 else x.view(1, -1)
                elif step == "permute":
                    x = x.permute(*[int(a) for a in rng.permutation(rank)]).contiguous()
                elif step == "cat":
                    x = torch.cat([x, x * 0.5 + 1.0], dim=int(rng.randint(rank)))
                elif step == "slice":
                    axis = int(rng.randint(rank))
                    size = x.shape[axis]
                    lo = int(rng.randint(size))
                    hi = lo + int(rng.randint(1, size - lo + 1))
                    x = x[(slice(None),) * axis + (slice(lo, hi),)] * 2.0
                elif step == "transpose" and rank >= 2:
                    x = x.transpose(-1, -2).contiguous()
                elif step == "flatten" and rank >= 2:
                    x = torch.flatten(x, 1)
            return x

    return Model(), [shape]


def containers(torch, d):
    nn = torch.nn
    k = d.int(2, 8)
    form = d.choice(["list", "dict", "nested"])
    count = d.int(1, 3)
    d.features.add("matmul")

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.blocks = nn.ModuleList([nn.Sequential(nn.Linear(k, k), nn.ReLU()) for _ in range(count)])
            self.heads = nn.ModuleDict({"a": nn.Linear(k, 3), "b": nn.Linear(k, 2)})
            self.nested = nn.Sequential(nn.Sequential(nn.Linear(k, k), nn.Tanh()), nn.Linear(k, 4))

        def forward(self, x):
            if form == "nested":
                return self.nested(x)
            for block in self.blocks:
                x = block(x)
            if form == "dict":
                return self.heads["a"](x), self.heads["b"](x)
            return x

    return Model(), [[d.choice([1, 3, 8]), k]]


def _cnn(torch, d):
    """A convolution chain on an input drawn first (its side decides the layers)."""
    nn = torch.nn
    c, side = d.int(1, 4), d.int(5, 9)
    # (in plain forms, a draw again after one past its bound's reach, a chain of few channels)
    big = d.rng.rand() < BIG_SHARE and not d.plain
    wide = big and d.rng.rand() < 0.5
    if big:
        c, side = (d.int(129, 160), d.int(6, 12)) if wide else (d.int(1, 4), d.int(32, 64))
    layers, h = [], side
    first = c
    for _ in range(d.int(1, 3)):
        out, k = d.int(1, 6), d.choice([1, 3] if not d.plain else [1])
        stride, padding = d.choice([1, 1, 2]), d.choice([0, k // 2])
        if big:
            out, k = (d.int(129, 160) if wide else d.int(1, 8)), d.choice([1, 3, 5, 7])
            stride, padding = d.choice([1, 2, 3, 4]), d.choice([0, k // 2])
        if (h + 2 * padding - k) // stride + 1 < 1:
            break
        layers.append(nn.Conv2d(c, out, k, stride=stride, padding=padding, bias=bool(d.rng.randint(2))))
        d.features.add("conv")
        h, c = (h + 2 * padding - k) // stride + 1, out
        if d.rng.rand() < 0.5:
            d.features.add("batchnorm")
            layers.append(nn.BatchNorm2d(c))
        layers.append(d.choice([nn.ReLU, nn.ReLU6, nn.Sigmoid, nn.Tanh, nn.Identity])())
        if d.rng.rand() < 0.4 and h >= 2 and h % 2 == 0:
            layers.append(d.choice([nn.MaxPool2d, nn.AvgPool2d])(2))
            h //= 2
    if d.rng.rand() < 0.5:
        d.features.add("matmul")
        layers += [nn.Flatten(), nn.Linear(c * h * h, d.int(2, 8))]
    batch = d.choice([1, 2, 4]) if big and side * side * first < 20000 else 1
    return nn.Sequential(*layers), [[batch, first, side, side]]


# ---- the corners: how users arrange modules, beside which layers they hold -------------------

def _block(nn, d, k):
    """A small layer drawn from `d`: a Linear (with or without bias) or an activation module."""
    kind = d.choice(["linear", "linear", "relu", "tanh", "sigmoid"])
    if kind == "linear":
        d.features.add("matmul")
        return nn.Linear(k, k, bias=bool(d.rng.randint(2)))
    return {"relu": nn.ReLU, "tanh": nn.Tanh, "sigmoid": nn.Sigmoid}[kind]()


def order(torch, d):
    """Modules defined in one order and called in another (the parameters' order in the
    module is not the order the data meets them)."""
    nn = torch.nn
    k, count = d.int(2, 8), d.int(2, 4)
    calls = [int(i) for i in d.rng.permutation(count)]
    images = d.rng.rand() < 0.4  # convolutions (and batch norms) in place of the Linears
    d.features.add("matmul")
    if images:
        d.features.add("batchnorm")

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            for i in range(count):
                if images:
                    kernel = d.choice([1, 3])
                    layer = nn.Conv2d(k, k, kernel, padding=kernel // 2) if i % 2 == 0 else \
                        d.choice([nn.BatchNorm2d(k), nn.ReLU()])
                else:
                    layer = nn.Linear(k, k) if i % 2 == 0 else _block(nn, d, k)
                setattr(self, "layer%d" % i, layer)
            self.head = nn.Linear(k, d.int(1, 6))

        def forward(self, x):
            for i in calls:
                x = getattr(self, "layer%d" % i)(x)
            return self.head(x.mean(dim=(2, 3)) if images else x)

    return Model(), [[1, k, 4, 4] if images else [d.choice([1, 3, 8]), k]]


def nested(torch, d):
    """Modules in containers in modules: a Sequential in a ModuleList, a ModuleDict of
    Sequentials, a module class holding another, each level called through the one above."""
    nn = torch.nn
    k = d.int(2, 8)
    form = d.choice(["list_of_sequentials", "dict_of_sequentials", "module_in_module", "sequential_of_modules",
                     "convolutions_in_list"])
    d.features.add("matmul")
    if form == "convolutions_in_list":
        d.features.add("batchnorm")

    class Inner(nn.Module):
        def __init__(self):
            super().__init__()
            self.body = nn.Sequential(nn.Linear(k, k), _block(nn, d, k))
            self.scale = nn.Parameter(torch.zeros(k))

        def forward(self, x):
            return self.body(x) * self.scale + x

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.stages = nn.ModuleList([nn.Sequential(nn.Linear(k, k), nn.Sequential(_block(nn, d, k)))
                                         for _ in range(d.int(1, 3))])
            self.branches = nn.ModuleDict({"p": nn.Sequential(nn.Linear(k, 3), nn.ReLU()),
                                           "q": nn.Sequential(Inner(), nn.Linear(k, 2))})
            self.inner = nn.ModuleList([Inner() for _ in range(d.int(1, 2))])
            self.seq = nn.Sequential(Inner(), nn.Sequential(Inner(), nn.Linear(k, 4)))
            self.convs = nn.ModuleList([nn.Sequential(nn.Conv2d(k, k, 3, padding=1), nn.BatchNorm2d(k), nn.ReLU())
                                        for _ in range(d.int(1, 3))])

        def forward(self, x):
            if form == "convolutions_in_list":
                for block in self.convs:
                    x = block(x) + x
                return x
            if form == "list_of_sequentials":
                for stage in self.stages:
                    x = stage(x)
                return x
            if form == "dict_of_sequentials":
                return self.branches["q"](x) + self.branches["p"](x)[:, :2]
            if form == "module_in_module":
                for block in self.inner:
                    x = block(x)
                return x
            return self.seq(x)

    return Model(), [[1, k, 5, 5] if form == "convolutions_in_list" else [d.choice([1, 2, 5]), k]]


def tied(torch, d):
    """Shared weights: a module called twice, a parameter read by a product and an
    addition, a decoder that reads its encoder's weight transposed, a convolution run on
    two inputs."""
    nn = torch.nn
    F = torch.nn.functional
    form = d.choice(["module_twice", "parameter_twice", "transposed", "conv_twice"])
    k, m = d.int(2, 8), d.int(2, 8)
    spelled_t = d.rng.rand() < 0.25  # Tensor.t(), a kind the front end refuses
    if form != "conv_twice":
        d.features.add("matmul")

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.enc = nn.Linear(k, m)
            self.mid = nn.Linear(m, m)
            self.w = nn.Parameter(torch.zeros(k, k))
            self.conv = nn.Conv2d(2, 3, 3, padding=1)

        def forward(self, x):
            if form == "module_twice":  # the same Linear on its own output's image, twice
                return self.mid(torch.tanh(self.mid(self.enc(x))))
            if form == "parameter_twice":
                return torch.matmul(x, self.w) + torch.matmul(torch.relu(x), self.w) + self.w[0]
            if form == "transposed":  # tied weights: the decoder is the encoder's transpose
                w = self.enc.weight.t() if spelled_t else self.enc.weight.transpose(0, 1)
                return F.linear(torch.relu(self.enc(x)), w)
            return self.conv(x) + self.conv(x * 0.5)

    return Model(), [[1, 2, d.int(3, 6), d.int(3, 6)] if form == "conv_twice" else [d.choice([1, 4]), k]]


def functional(torch, d):
    """Functional forms beside modules: F.linear, F.conv2d and F.relu over parameters
    the module holds, torch.sigmoid and F.max_pool2d between layers."""
    nn = torch.nn
    F = torch.nn.functional
    c, side = d.int(1, 4), 2 * d.int(2, 4)
    out = d.int(1, 5)
    form = d.choice(["conv", "linear"])
    pool = bool(d.rng.randint(2))
    if form == "linear":
        d.features.add("matmul")

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.w = nn.Parameter(torch.zeros(out, c, 3, 3))
            self.b = nn.Parameter(torch.zeros(out))
            self.conv = nn.Conv2d(out, out, 1)
            self.lw = nn.Parameter(torch.zeros(out, c * side * side))
            self.lb = nn.Parameter(torch.zeros(out))
            self.fc = nn.Linear(out, 3)

        def forward(self, x):
            if form == "conv":
                y = F.relu(F.conv2d(x, self.w, self.b, padding=1))
                y = F.max_pool2d(y, 2) if pool else y
                return torch.sigmoid(self.conv(y))
            y = F.linear(torch.flatten(x, 1), self.lw, self.lb)
            return self.fc(F.relu(y) if pool else torch.tanh(y))

    return Model(), [[1, c, side, side]]


def outputs(torch, d):
    """Several outputs as a tuple: intermediate values among them, in another order than
    computed, one output also read further."""
    nn = torch.nn
    k = d.int(2, 8)
    form = d.choice(["pair", "intermediate", "reordered", "three", "image"])
    d.features.add("matmul")

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Linear(k, k)
            self.b = nn.Linear(k, 3)
            self.conv = nn.Conv2d(2, 3, 3, padding=1)
            self.fc = nn.Linear(3 * 16, 2)

        def forward(self, x):
            if form == "image":  # an image and a vector out: the image's layout and the product's
                y = torch.relu(self.conv(x))
                return y, self.fc(torch.flatten(y, 1))
            h = torch.relu(self.a(x))
            y = self.b(h)
            if form == "pair":
                return y, torch.sigmoid(h)
            if form == "intermediate":  # an output the next layer reads too
                return h, y
            if form == "reordered":
                return torch.tanh(y), h * 2.0, y
            return y, h, x * 0.5 + 1.0

    return Model(), [[1, 2, 4, 4] if form == "image" else [d.choice([1, 2, 6]), k]]


def inplace(torch, d):
    """In-place operations: ReLU(inplace=True), relu_, add_, sub_, +=, mul_, sigmoid_,
    between layers."""
    nn = torch.nn
    k = d.int(2, 8)
    # mul_ and sigmoid_ are kinds the PyTorch front end refuses: drawn now and then, so that
    # most models reach the image
    steps = [d.choice(["relu_module", "relu_", "add_", "sub_", "iadd"] * 3 + ["mul_", "sigmoid_"])
             for _ in range(d.int(1, 4))]
    d.features.add("matmul")

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Linear(k, k)
            self.act = nn.ReLU(inplace=True)
            self.b = nn.Linear(k, k)

        def forward(self, x):
            y = self.a(x)
            for step in steps:
                if step == "relu_module":
                    y = self.act(y)
                elif step == "relu_":
                    y.relu_()
                elif step == "add_":
                    y.add_(0.5)
                elif step == "sub_":
                    y.sub_(x)
                elif step == "mul_":
                    y.mul_(1.5)
                elif step == "iadd":
                    y += x
                else:
                    y.sigmoid_()
            return self.b(y)

    return Model(), [[d.choice([1, 3]), k]]


def reshapes(torch, d):
    """Views and reshapes between layers: a Linear's output viewed as an image for a
    convolution, an image flattened for a Linear, unsqueeze and squeeze around them."""
    nn = torch.nn
    c, side = d.int(1, 3), d.int(3, 5)
    form = d.choice(["linear_to_conv", "conv_to_linear", "squeeze"])
    d.features.add("matmul")

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(6, c * side * side)
            self.conv = nn.Conv2d(c, 2, 3, padding=1)
            self.head = nn.Linear(2 * side * side, 4)
            self.row = nn.Linear(side, 3)

        def forward(self, x):
            if form == "linear_to_conv":
                return self.conv(self.fc(x).view(1, c, side, side))
            if form == "conv_to_linear":
                return self.head(torch.relu(self.conv(x)).reshape(1, -1))
            y = self.row(x.squeeze(0)).unsqueeze(0)  # [1, c, side, side] -> [c, side, side] -> back
            return torch.tanh(y)

    shape = [1, 6] if form == "linear_to_conv" else [1, c, side, side]
    return Model(), [shape]


# ---- the kinds of the table: a part for every node kind the table lists as compiling --------
#
# tools/differential.py hands each case of the "kinds" family the node kinds it is to draw
# (its focus), from the table of what compiles, so that every kind of the table is drawn in
# every run. A part is (module, input shapes, forward(module, *inputs) -> outputs); a case's
# model runs its parts side by side.

# The share of the kinds' data and image shapes drawn at a user's sizes: most kinds' parts
# (element-wise functions, moves, comparisons) read their data in the shapes these give, and at
# small shapes alone none of the compared cases was at a user's sizes.
USERS_SHAPE_SHARE = 0.3


def _users_shape(d, rank=None):
    """A user's feature map, [1, channels, h, w] of a plane of 32 to 48 and few channels or of
    a small plane and channels past two MAC tiles; of a lower `rank`, its last axis past two
    MAC tiles (a width, which counts as a user's size only where a product reads it)."""
    d.features.add("users_sizes")
    if rank is not None and rank < 4:
        return [1] * (rank - 1) + [d.int(129, 160)]
    if d.rng.rand() < 0.5:
        return [1, d.int(1, 4), d.int(32, 48), d.int(32, 48)]
    return [1, d.int(129, 144), d.int(4, 8), d.int(4, 8)]


def _data_shape(d, rank=None):
    """A shape of rank 1 to 4 (or `rank`): now and then a batch above 1, now and then a last
    axis past one tile of the MAC array (64), and (USERS_SHAPE_SHARE of them) a user's
    feature map (_users_shape)."""
    if not d.plain and d.rng.rand() < USERS_SHAPE_SHARE:
        return _users_shape(d, rank)
    rank = rank or d.choice([2, 2, 3, 4, 4])
    shape = [d.int(2, 6) for _ in range(rank)]
    shape[0] = d.choice([1, 1, 2, 3]) if rank > 1 else shape[0]
    if d.rng.rand() < 0.15:
        shape[-1] = d.int(65, 90)
    return shape


def _image_shape(d, batch=None, wide=False):
    if not d.plain and not wide and d.rng.rand() < USERS_SHAPE_SHARE:
        return [batch or 1] + _users_shape(d)[1:]
    c = d.int(65, 72) if wide or d.rng.rand() < 0.1 else d.int(1, 6)
    return [batch or d.choice([1, 1, 1, 2]), c, d.int(4, 9), d.int(4, 9)]


def _part_convolution(torch, d, kind):
    """Conv2d, depthwise (groups = channels, a multiplier), transposed and 1-D convolutions
    and F.conv2d over parameters: strides, paddings, dilations, with and without a bias."""
    nn, F = torch.nn, torch.nn.functional
    form = d.choice(["conv2d", "conv2d", "depthwise", "transposed", "conv1d", "functional"] if not d.plain else
                    ["conv2d"])
    d.features.add(form)
    shape = _image_shape(d)
    n, c, h, w = shape
    k = d.choice([1, 2, 3] if not d.plain else [1, 3])
    stride, dilation = d.choice([1, 1, 2]), d.choice([1, 1, 2] if not d.plain else [1])
    padding = d.choice([0, (k - 1) * dilation // 2])
    if (k - 1) * dilation + 1 > min(h, w) + 2 * padding:  # the window wider than the padded data
        dilation, padding = 1, (k - 1) // 2
    bias = bool(d.rng.randint(2))
    if form == "conv1d":
        shape = [n, c, h * w]
        module = nn.Conv1d(c, d.int(1, 6), k, stride=stride, padding=padding, dilation=dilation, bias=bias)
    elif form == "depthwise":
        module = nn.Conv2d(c, c * d.choice([1, 1, 2]), k, stride=stride, padding=padding, dilation=dilation,
                           groups=c, bias=bias)
    elif form == "transposed":
        module = nn.ConvTranspose2d(c, d.int(1, 5), k, stride=stride, padding=d.choice([0, k // 2]), bias=bias)
    else:
        module = nn.Conv2d(c, d.choice([d.int(1, 6), d.int(65, 70)]), k, stride=stride, padding=padding,
                           dilation=dilation, bias=bias)
    if form == "functional":
        holder = nn.Module()
        holder.w, holder.b = nn.Parameter(module.weight.detach().clone()), nn.Parameter(torch.zeros(module.out_channels))
        return holder, [shape], lambda m, x: [F.conv2d(x, m.w, m.b, stride=stride, padding=padding, dilation=dilation)]
    return module, [shape], lambda m, x: [m(x)]


def _part_pooling(torch, d, kind):
    nn, F = torch.nn, torch.nn.functional
    if kind == "aten::adaptive_avg_pool2d":
        size = d.choice([1, 1, 2] if not d.plain else [1])  # (the compiler takes an output of 1 x 1)
        shape = [d.choice([1, 2]), d.int(1, 6), size * d.int(1, 4), size * d.int(1, 4)]
        return nn.AdaptiveAvgPool2d(size), [shape], lambda m, x: [m(x)]
    k = d.choice([2, 3])
    tiles = d.rng.rand() < 0.6  # the stride the window, tiling the input
    shape = [d.choice([1, 1, 2]), d.int(1, 6), k * d.int(2, 4), k * d.int(2, 4)] if tiles else _image_shape(d)
    s = k if tiles else d.choice([1, 2])
    ceil = bool(d.rng.rand() < 0.3) and not d.plain  # each argument in each value torch takes
    pad = d.choice([0, 0, 1]) if k > 2 and not d.plain else 0
    if kind == "aten::max_pool2d":
        module = nn.MaxPool2d(k, s, padding=pad, ceil_mode=ceil)
    else:
        module = nn.AvgPool2d(k, s, padding=pad, ceil_mode=ceil,
                              count_include_pad=bool(d.rng.randint(2)) or d.plain)
    return module, [shape], lambda m, x: [m(x)]


ACTIVATIONS = {
    "aten::relu": lambda nn: nn.ReLU(), "aten::relu6": None, "aten::prelu": None, "aten::selu": lambda nn: nn.SELU(),
    "aten::silu": lambda nn: nn.SiLU(), "aten::hardtanh": None, "aten::sigmoid": lambda nn: nn.Sigmoid(),
    "aten::tanh": lambda nn: nn.Tanh(),
}


def _part_activation(torch, d, kind):
    """The activations, as modules, functions and in place, on data of any rank."""
    nn, F = torch.nn, torch.nn.functional
    shape = _data_shape(d)
    span = d.choice([1.0, 3.0, 8.0] + ([60000.0] if not d.plain else []))  # (the last: fp16's whole range)
    if span > 8:
        d.features.add("whole_domain")
    if kind == "aten::prelu":
        channels = shape[1] if len(shape) > 1 and d.rng.rand() < 0.6 else 1
        if len(shape) == 4 and d.rng.rand() < 0.4 and not d.plain:  # one PReLU at two places of different layouts
            d.features.add("prelu_twice")
            holder = nn.Module()
            holder.a = nn.PReLU(shape[1])
            two_sizes = d.rng.rand() < 0.5
            d.features.add("prelu_twice_" + ("two_sizes" if two_sizes else "one_size"))
            holder.c = nn.Conv2d(shape[1], shape[1], 3, padding=1, stride=2) if two_sizes else \
                nn.Conv2d(shape[1], shape[1], 1)
            return holder, [shape], lambda m, x: [m.a(m.c(m.a(x * span)))]
        return nn.PReLU(channels), [shape], lambda m, x: [m(x * span)]
    if kind in ("aten::hardtanh", "aten::hardtanh_"):
        # (bounds from 0 to a whole number, the compiler's, half the time: the others are refused)
        lo, hi = d.choice([(-1.0, 1.0), (0.0, 6.0), (-0.5, 2.0), (-3.0, -1.0), (0.5, 0.75), (-6.0, 0.0),
                           (0.0, 1.0), (0.0, 2.0), (0.0, 3.0), (0.0, 6.0)]
                          if not d.plain else [(0.0, 6.0), (0.0, 1.0)])
        module = nn.Hardtanh(lo, hi, inplace=kind.endswith("_"))
        return module, [shape], lambda m, x: [m(x * span)]
    if kind == "aten::relu6":
        return nn.Module(), [shape], lambda m, x: [F.relu6(x * span)]
    if kind in ("aten::relu_", "aten::silu_"):
        inplace = {"aten::relu_": lambda t: t.relu_(), "aten::silu_": lambda t: F.silu(t, inplace=True)}[kind]
        return nn.Module(), [shape], lambda m, x: [inplace(x * span) + 0.0]
    return ACTIVATIONS[kind](nn), [shape], lambda m, x: [m(x * span)]


def _part_batch_norm(torch, d, kind):
    nn = torch.nn
    d.features.add("batchnorm")
    form = d.choice(["2d", "2d_after_conv", "1d", "1d_3d"])
    if form.startswith("2d"):
        shape = _image_shape(d)
        c = shape[1]
        if form == "2d_after_conv":
            module = nn.Sequential(nn.Conv2d(c, c, d.choice([1, 3]), padding=d.choice([0, 1])), nn.BatchNorm2d(c))
        else:
            module = nn.BatchNorm2d(c)
    else:
        c = d.int(2, 8)
        shape = [d.choice([1, 2, 4]), c] + ([d.int(3, 8)] if form == "1d_3d" else [])
        module = nn.Sequential(nn.Linear(c, c), nn.BatchNorm1d(c)) if form == "1d" and d.rng.rand() < 0.5 else \
            nn.BatchNorm1d(c)
        if isinstance(module, nn.Sequential):
            d.features.add("matmul")
    return module, [shape], lambda m, x: [m(x)]


def _part_product(torch, d, kind):
    nn = torch.nn
    d.features.add("matmul")
    k, n = d.choice([d.int(2, 8), d.int(65, 80)]), d.int(1, 8)
    lead = d.choice([[d.int(1, 6)], [d.choice([1, 2]), d.int(1, 6)], [1, 2, d.int(1, 4)]])
    shape = lead + [k]
    if kind == "aten::linear":
        return nn.Linear(k, n, bias=bool(d.rng.randint(2))), [shape], lambda m, x: [m(x)]
    holder = nn.Module()
    holder.w = nn.Parameter(torch.zeros(k, n))
    if d.rng.rand() < 0.3:  # two inputs
        other = lead[:-1] + [n, k]
        return holder, [shape, other], lambda m, x, y: [torch.matmul(x, y.transpose(-1, -2))]
    return holder, [shape], lambda m, x: [torch.matmul(x, m.w)]


def _part_view(torch, d, kind):
    """The kinds that move or view data: each with its dims, sizes and forms."""
    nn = torch.nn
    shape = _data_shape(d, rank=d.choice([2, 3, 4]))
    rank = len(shape)
    axis = d.int(0, rank - 1)
    m = nn.Module()
    if kind == "aten::flatten":
        start = d.int(0, rank - 1)
        return m, [shape], lambda m, x: [torch.flatten(x * 2.0, start)]
    if kind in ("aten::permute", "aten::contiguous"):
        order = [int(a) for a in d.rng.permutation(rank)]
        return m, [shape], lambda m, x: [x.permute(*order).contiguous() * 1.5]
    if kind == "aten::transpose":
        a, b = d.int(0, rank - 1), d.int(0, rank - 1)
        return m, [shape], lambda m, x: [x.transpose(a, b) * 1.5]
    if kind in ("aten::reshape", "aten::view"):
        to = d.choice([[-1, shape[-1]], [1, -1], [-1], list(reversed(shape))])
        return m, [shape], (lambda m, x: [(x * 2.0).reshape(*to)]) if kind == "aten::reshape" else \
            (lambda m, x: [(x * 2.0).view(*to)])
    if kind in ("aten::size", "prim::NumToTensor", "aten::Int"):
        return m, [shape], lambda m, x: [(x * 2.0).view(x.size(0), -1)]
    if kind == "aten::squeeze":
        ones = list(shape)
        ones.insert(d.int(0, rank), 1)
        where = ones.index(1)
        return m, [ones], (lambda m, x: [(x * 2.0).squeeze(where)]) if d.rng.rand() < 0.6 else \
            (lambda m, x: [(x * 2.0).squeeze()])
    if kind == "aten::unsqueeze":
        at = d.int(-rank - 1, rank)
        return m, [shape], lambda m, x: [(x * 2.0).unsqueeze(at)]
    if kind in ("aten::cat", "prim::ListConstruct"):
        m.p = torch.nn.Parameter(torch.zeros(shape))
        pick = d.choice(["self", "param", "three"])
        return m, [shape], lambda m, x: [torch.cat({"self": [x, x * 0.5 + 1.0], "param": [m.p, x],
                                                    "three": [x, m.p, x * 2.0]}[pick], dim=axis)]
    if kind in ("aten::slice", "aten::select"):
        size = shape[axis]
        lo = d.int(0, size - 1)
        hi = d.int(lo + 1, size)
        step = d.choice([1, 1, 2])
        index = (slice(None),) * axis
        if kind == "aten::select":
            return m, [shape], lambda m, x: [x[index + (lo,)] * 2.0]
        return m, [shape], lambda m, x: [x[index + (slice(lo, hi, step),)] * 2.0]
    if kind == "aten::narrow":  # a start counted from either end
        size = shape[axis]
        start = d.int(0, size - 1)
        length = d.int(1, size - start)
        if d.rng.rand() < 0.4:
            start -= size
        return m, [shape], lambda m, x: [x.narrow(axis, start, length) * 2.0]
    if kind == "aten::chunk":  # as many pieces as asked, or fewer and shorter ones
        chunks = d.int(1, max(1, shape[axis]) + 1)
        return m, [shape], lambda m, x: [p * 1.5 for p in torch.chunk(x, chunks, axis)][:3]
    if kind == "aten::t":  # a matrix, or a vector it leaves as it is
        if d.rng.rand() < 0.8:
            return m, [shape], lambda m, x: [(x * 2.0).reshape(shape[0], -1).t() * 1.5]
        return m, [shape], lambda m, x: [(x * 2.0).reshape(-1).t() + 1.0]
    if kind in ("aten::split", "aten::split_with_sizes", "prim::ListUnpack"):
        if shape[axis] == 1:
            axis = rank - 1
        size = shape[axis]
        if kind == "aten::split_with_sizes" and size > 1:
            first = d.int(1, size - 1)
            return m, [shape], lambda m, x: list(torch.split(x * 2.0, [first, size - first], axis))
        chunk = d.int(1, max(1, size - 1))
        return m, [shape], lambda m, x: [p * 1.5 for p in torch.split(x, chunk, axis)][:3]
    if kind in ("aten::constant_pad_nd", "aten::pad"):
        pads = [d.int(0, 2) for _ in range(2 * d.int(1, min(rank, 3)))]
        pad = torch.constant_pad_nd if kind == "aten::constant_pad_nd" else torch.nn.functional.pad
        return m, [shape], lambda m, x: [pad(x * 2.0, pads)]
    if kind == "aten::upsample_nearest2d":
        shape = _image_shape(d)
        scale = d.choice([2, 3])
        return torch.nn.Upsample(scale_factor=scale, mode="nearest"), [shape], lambda m, x: [m(x)]
    if kind == "aten::floor":  # the output size reckoned from the input's, while compiling
        shape = _image_shape(d)
        scale = float(d.choice([2, 3]))
        fn = torch.nn.functional.interpolate
        return m, [shape], lambda m, x: [fn(x, scale_factor=scale, mode="nearest", recompute_scale_factor=True)]
    raise ValueError("no part for %s" % kind)


def _part_arithmetic(torch, d, kind):
    """add, sub, mul, div (and in place, and a scalar first: rsub) with the second operand in
    the forms users write: a second input, a parameter of the same shape, a parameter viewed
    to broadcast along every axis but one ([C] viewed as [1, C, 1, 1]), a last-axis vector,
    a scalar; the constant first now and then."""
    nn = torch.nn
    shape = _data_shape(d)
    rank = len(shape)
    form = d.choice(["input", "param", "axis", "last", "scalar"] if not d.plain else ["param", "last", "scalar"])
    if kind == "aten::rsub":  # a scalar less the data: no second operand to read
        form = "scalar"
    d.features.add("operand_" + form)
    m = nn.Module()
    axis = d.int(0, rank - 1)
    view = [1] * rank
    view[axis] = shape[axis]
    if form in ("param", "axis", "last"):
        m.p = nn.Parameter(torch.zeros(shape if form == "param" else [shape[axis]] if form == "axis" else [shape[-1]]))
    first = d.rng.rand() < 0.35
    scalar = float(fp16(d.choice([0.5, 1.5, 2.0, -1.25, 3.0])))

    def operand(m, y):
        if form == "input":
            return y
        if form == "scalar":
            return scalar
        if form == "axis":
            return m.p.view(*view)
        return m.p

    positive = lambda t: t.abs() + 0.5 if not isinstance(t, float) else (abs(t) + 0.5)
    rounding = d.choice([None, None, "trunc", "floor"]) if kind == "aten::div" and not d.plain else None
    if rounding:  # divided by a power of two, the data between steps: no quotient lies near a step
        d.features.add("rounding_" + rounding)
        d.features.add("offgrid_feeds")
        divisor = d.choice([1.0, 2.0, 0.5, 4.0, -2.0])
        if d.rng.rand() < 0.5:  # a tensor divisor (of whole powers of two, from a second input)
            d.features.add("rounding_tensor")
            return m, [shape, shape], lambda m, x, y: [torch.div(x * 4.0, y * 0.0 + divisor, rounding_mode=rounding)]
        return m, [shape], lambda m, x: [torch.div(x * 4.0, divisor, rounding_mode=rounding)]
    ops = {"aten::add": lambda a, b: a + b, "aten::sub": lambda a, b: a - b, "aten::mul": lambda a, b: a * b,
           "aten::div": lambda a, b: torch.div(a, positive(b), rounding_mode=rounding),
           "aten::rsub": lambda a, b: b - a}

    if kind in ("aten::add_", "aten::sub_"):
        def forward(m, x, *y):
            t = x * 1.0
            (t.add_ if kind == "aten::add_" else t.sub_)(operand(m, y[0] if y else None))
            return [t]
    elif kind == "aten::rsub":
        def forward(m, x, *y):
            return [scalar - x]
    else:
        def forward(m, x, *y):
            b = operand(m, y[0] if y else None)
            if first and not isinstance(b, float) and kind != "aten::div":
                return [ops[kind](b, x)]
            if first and kind == "aten::div":
                return [torch.div(b, x.abs() + 0.5, rounding_mode=rounding)]
            return [ops[kind](x, b)]
    return m, [shape] + ([shape] if form == "input" else []), forward


UNARY_TORCH = {
    "aten::exp": (lambda torch, x: torch.exp(x), (-3, 3)), "aten::log": (lambda torch, x: torch.log(x), (0.05, 20)),
    "aten::sqrt": (lambda torch, x: torch.sqrt(x), (0.0, 20)), "aten::square": (lambda torch, x: torch.square(x), (-3, 3)),
    "aten::reciprocal": (lambda torch, x: torch.reciprocal(x), (0.2, 5)), "aten::neg": (lambda torch, x: -x, (-3, 3)),
    "aten::rsqrt": (lambda torch, x: torch.rsqrt(x), (0.1, 20)), "aten::abs": (lambda torch, x: torch.abs(x), (-3, 3)),
    "aten::detach": (lambda torch, x: x.detach() * 2.0, (-3, 3)),
    "aten::dropout": (lambda torch, x: torch.nn.functional.dropout(x, 0.3, False) * 2.0, (-3, 3)),
    "aten::to": (lambda torch, x: x.to(torch.float32) * 2.0, (-3, 3)),
    "aten::zeros_like": (lambda torch, x: torch.zeros_like(x) + x * 2.0, (-3, 3)),
    "aten::zeros": (lambda torch, x: torch.zeros(x.shape) + x * 2.0, (-3, 3)),
}


# Each function's whole fp16 domain, where fp16 holds its value.
WHOLE_DOMAIN_TORCH = {"aten::exp": (-60000.0, 11.0), "aten::log": (6e-5, 60000.0), "aten::sqrt": (0.0, 60000.0),
                      "aten::square": (-250.0, 250.0), "aten::reciprocal": (0.01, 60000.0),
                      "aten::neg": (-60000.0, 60000.0), "aten::rsqrt": (6e-5, 60000.0),
                      "aten::abs": (-60000.0, 60000.0)}


def _part_unary(torch, d, kind):
    """Element-wise math on data of any rank, over the span each is defined on (the data is
    an input in [-1, 1] mapped there)."""
    shape = _data_shape(d)
    if kind == "aten::pow":
        exponent = d.choice([2.0, 3.0, 0.5, -1.0, -2.0])
        d.features.add("negative_power" if exponent < 0 else "power")
        return torch.nn.Module(), [shape], lambda m, x: [torch.pow(x * 1.0 + 1.5, exponent)]
    function, (lo, hi) = UNARY_TORCH[kind]
    if d.rng.rand() < 0.25 and not d.plain:  # over the function's whole fp16 domain
        d.features.add("whole_domain")
        lo, hi = WHOLE_DOMAIN_TORCH.get(kind, (lo, hi))
    if lo >= 0:  # a positive span as lo + (hi - lo) x^2: no sum that cancels to a small value in fp16
        return torch.nn.Module(), [shape], lambda m, x: [function(torch, x * x * (hi - lo) + lo)]
    return torch.nn.Module(), [shape], lambda m, x: [function(torch, x * ((hi - lo) / 2.0) + (hi + lo) / 2.0)]


def _part_reduce(torch, d, kind):
    shape = _data_shape(d)
    rank = len(shape)
    dims = sorted(set(d.int(0, rank - 1) for _ in range(d.int(1, rank))))
    if d.rng.rand() < 0.2:
        dims = [a - rank for a in dims]
    keep = bool(d.rng.randint(2))
    op = torch.sum if kind == "aten::sum" else torch.mean
    return torch.nn.Module(), [shape], lambda m, x: [op(x, dim=dims, keepdim=keep)]


def _part_gru(torch, d, kind):
    d.features.add("gru")
    size, hidden, steps = d.int(2, 8), d.int(2, 8), d.int(1, 5)
    batch_first = bool(d.rng.randint(2))
    module = torch.nn.GRU(size, hidden, num_layers=d.int(1, 2), batch_first=batch_first)
    return module, [[1, steps, size] if batch_first else [steps, 1, size]], lambda m, x: [m(x)[0]]


class _Pair(object):
    pass


def _part_structure(torch, d, kind):
    """prim::TupleConstruct and TupleUnpack: a submodule that returns two values, unpacked by
    its caller; prim::GetAttr: a parameter the model reads."""
    nn = torch.nn
    k = d.int(2, 8)

    class Two(nn.Module):
        def __init__(self):
            super().__init__()
            self.p = nn.Parameter(torch.zeros(k))

        def forward(self, x):
            return x * self.p, x + self.p

    holder = nn.Module()
    holder.two = Two()

    def forward(m, x):
        a, b = m.two(x)
        return [a - b * 0.5]
    return holder, [[d.choice([1, 3]), k]], forward


TORCH_PARTS = {}
for _kinds, _part in [
        (("aten::_convolution",), _part_convolution),
        (("aten::max_pool2d", "aten::avg_pool2d", "aten::adaptive_avg_pool2d"), _part_pooling),
        (("aten::relu", "aten::relu_", "aten::relu6", "aten::prelu", "aten::selu", "aten::silu", "aten::silu_",
          "aten::hardtanh", "aten::hardtanh_", "aten::sigmoid", "aten::tanh"), _part_activation),
        (("aten::batch_norm",), _part_batch_norm),
        (("aten::linear", "aten::matmul"), _part_product),
        (("aten::flatten", "aten::permute", "aten::contiguous", "aten::transpose", "aten::reshape", "aten::view",
          "aten::size", "prim::NumToTensor", "aten::Int", "aten::squeeze", "aten::unsqueeze", "aten::cat",
          "prim::ListConstruct", "aten::slice", "aten::select", "aten::split", "aten::split_with_sizes",
          "aten::narrow", "aten::chunk", "aten::t", "prim::ListUnpack", "aten::constant_pad_nd", "aten::pad", "aten::upsample_nearest2d", "aten::floor"),
         _part_view),
        (("aten::add", "aten::add_", "aten::sub", "aten::sub_", "aten::mul", "aten::div", "aten::rsub"),
         _part_arithmetic),
        (tuple(UNARY_TORCH) + ("aten::pow",), _part_unary),
        (("aten::sum", "aten::mean"), _part_reduce),
        (("aten::gru",), _part_gru),
        (("prim::TupleConstruct", "prim::TupleUnpack", "prim::GetAttr"), _part_structure)]:
    for _kind in _kinds:
        TORCH_PARTS[_kind] = _part
KIND_DRAWERS = TORCH_PARTS

# kinds every traced model holds
IMPLICIT_KINDS = ("prim::Constant",)


def kinds(torch, d):
    """The case's focus: one part for each kind it is to draw, run side by side, and
    (USERS_PART_SHARE of the models of several parts) a user's feature map beside them
    (_users_part)."""
    focus = d.focus or [d.choice(sorted(k for k in TORCH_PARTS if k in d.allowed))]
    d.features.update("kind:" + k for k in focus)
    parts = [TORCH_PARTS[k](torch, d, k) for k in focus if k in TORCH_PARTS]
    if not d.plain and len(focus) > 1 and d.rng.rand() < USERS_PART_SHARE:
        parts.append(_users_part(torch, d))
    return side_by_side(torch, parts)


# The share of the kinds family's models of several parts that hold a user's feature map
# beside them: a kind's parts are mostly elementwise or moves over small tensors, and at
# half the run's cases the kinds family alone held the run's users' sizes near a fifth.
USERS_PART_SHARE = 0.3


def _users_part(torch, d):
    """A 3x3 convolution over a plane of 32 to 40 of few channels, as a user's first layer
    is, and its ReLU half the time: a part of its own (drawn behind the kinds' parts, which
    stay as their seed draws them)."""
    nn = torch.nn
    d.features.add("users_part")
    h, w, ch, out = d.int(32, 40), d.int(32, 40), d.int(1, 3), d.int(1, 3)
    conv = nn.Conv2d(ch, out, 3, padding=1, bias=bool(d.rng.randint(2)))
    # (its sizes are no sizes of the parts under test: _sizes leaves the module and its input out)
    conv.users_part = True
    d.users_shapes = getattr(d, "users_shapes", []) + [[1, ch, h, w]]
    _fill(torch, conv, d)
    relu = bool(d.rng.randint(2))

    def forward(module, x):
        y = module(x)
        return [torch.relu(y) if relu else y]

    return conv, [[1, ch, h, w]], forward


def side_by_side(torch, parts):
    """(a module running `parts` side by side, its input shapes): each part is (module, input
    shapes, forward(module, *inputs) -> [outputs]); the inputs are the parts' in turn."""
    nn = torch.nn

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.parts = nn.ModuleList([p[0] for p in parts])

        def forward(self, *xs):
            outputs, at = [], 0
            for module, (_, shapes, forward) in zip(self.parts, parts):
                outputs += forward(module, *xs[at:at + len(shapes)])
                at += len(shapes)
            return tuple(outputs) if len(outputs) > 1 else outputs[0]

    return Model(), [s for p in parts for s in p[1]]


def weights(torch, d):
    """Weights as users share, slice and compute them: a tied auto-encoder
    relu(enc(x)) @ enc.weight, a linear layer and x @ its weight, a convolution and a linear
    layer over one weight, a weight that is a slice or a reshape of a parameter, a module
    called several times, a constant computed while compiling and broadcast along an axis
    other than the last (b.view(1, C, 1, 1), a frozen batch norm's scale and shift, the
    written-out batch norm), a parameter or a number that operators broadcast to two shapes,
    and a padded convolution or a pad as the output."""
    nn, F = torch.nn, torch.nn.functional
    form = d.choice(["tied", "linear_and_matmul", "linear_matmul_same", "conv_and_linear", "slice", "slice_halves",
                     "slice_conv", "reshape", "called_thrice", "bias_view", "frozen_bn", "written_bn",
                     "computed_const", "view_3d", "view_2d", "pad_output", "padded_conv_output", "cat_slices",
                     "param_two_shapes", "number_two_shapes", "conv_bias_operand", "conv_weight_matmul",
                     "fc_weight_operand", "computed_stats", "se_block", "se_mean", "div_batch_vector"])
    d.features.add(form)
    if form not in ("bias_view", "frozen_bn", "written_bn", "computed_const", "view_3d", "view_2d", "pad_output",
                    "padded_conv_output", "slice_conv", "conv_bias_operand", "computed_stats", "se_mean",
                    "div_batch_vector"):
        d.features.add("matmul")
    k = d.choice([8, 16, 32])
    rows = d.choice([1, 3])
    c, side = d.int(2, 6), d.int(3, 6)
    added = bool(d.rng.randint(2))  # added, or multiplied

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.enc = nn.Linear(k, k // 2)
            self.fc = nn.Linear(k, k)
            self.w = nn.Parameter(torch.zeros(k, k))
            self.w2 = nn.Parameter(torch.zeros(k, k))
            self.sq = nn.Parameter(torch.zeros(8, 8))
            self.conv = nn.Conv2d(c, 8, 1, bias=False)
            self.cw = nn.Conv2d(c, 8, 3, padding=1)
            self.b = nn.Parameter(torch.zeros(c))
            self.register_buffer("rm", torch.zeros(c))
            self.register_buffer("rv", torch.ones(c))
            self.p3 = nn.Parameter(torch.zeros(c, 1, 1))
            self.p5 = nn.Parameter(torch.zeros(side))
            self.p6 = nn.Parameter(torch.zeros(rows))
            self.pc = nn.Parameter(torch.zeros(c, 1))
            self.sqc = nn.Conv2d(8, 8, 1, bias=False)
            self.se1, self.se2 = nn.Linear(c, 2), nn.Linear(2, c)

        def forward(self, x):
            if form == "tied":  # the decoder reads the encoder's weight the other way round
                return torch.relu(self.enc(x)) @ self.enc.weight
            if form == "linear_and_matmul":
                return self.fc(x) + x @ self.fc.weight
            if form == "linear_matmul_same":
                return F.linear(x, self.w) @ self.w
            if form == "conv_and_linear":  # one [8, 8] weight read by a 1x1 convolution and a linear layer
                y = F.conv2d(x, self.sq.view(8, 8, 1, 1))
                return y, F.linear(y.permute(0, 2, 3, 1), self.sq)
            if form == "slice":
                return x @ self.w[:, :k // 2]
            if form == "slice_halves":
                return x @ self.w[:, :k // 2] + x @ self.w[:, k // 2:]
            if form == "cat_slices":
                return x @ torch.cat([self.w[:, :k // 4], self.w2[:, :k // 4]], 1)
            if form == "slice_conv":
                return F.conv2d(x, self.cw.weight[:4], self.cw.bias[:4], padding=1)
            if form == "reshape":
                return x @ self.w.reshape(k, k) + x @ self.w
            if form == "called_thrice":
                for _ in range(3):
                    x = torch.tanh(self.fc(x))
                return x
            if form == "bias_view":
                return x + self.b.view(1, c, 1, 1) if added else x * self.b.view(1, -1, 1, 1)
            if form == "frozen_bn":
                scale = (self.b + 1.5) * (self.rv + 1e-5).rsqrt()
                shift = self.p3.view(-1) - self.rm * scale
                return x * scale.reshape(1, -1, 1, 1) + shift.reshape(1, -1, 1, 1)
            if form == "written_bn":
                return (x - self.rm.view(1, -1, 1, 1)) / torch.sqrt(self.rv.view(1, -1, 1, 1) + 1e-5)
            if form == "computed_const":
                return x * (self.p3.abs() + 1.0) if added else x + self.p3 * 2.0
            if form == "view_3d":
                return x + self.p5.view(1, side, 1)
            if form == "view_2d":
                return x + self.p6.view(rows, 1)
            if form == "param_two_shapes":  # [C, 1] against [1, C, L] and [C, L]
                return x * self.pc, x.reshape(c, -1) - self.pc if added else x.reshape(c, -1) / (self.pc.abs() + 1.0)
            if form == "number_two_shapes":  # one number, over the data before and after a reshape
                two = 2 if added else 2.0
                return ((x * two).reshape(c, -1) * two)[0:1] * two
            if form == "pad_output":
                return F.pad(x * 2.0, (1, 1, 0, 2))
            if form == "conv_bias_operand":  # a convolution's bias read again as an element-wise operand
                return self.cw(x) + self.cw.bias.view(1, 8, 1, 1) if added else \
                    self.cw(x).mean((2, 3), keepdim=True) + self.cw.bias.view(1, 8, 1, 1)
            if form == "conv_weight_matmul":  # a 1x1 convolution's weight read again through a product
                pixels = x.flatten(2).transpose(1, 2)
                return self.sqc(x).flatten(2).transpose(1, 2) + pixels @ self.sqc.weight.view(8, 8)
            if form == "computed_stats":  # a batch norm over statistics computed while compiling
                return F.batch_norm(x, self.rm * 0.5, self.rv.abs() + 0.5, self.b + 1.0, self.p3.view(-1), False, 0.1,
                                    1e-5)
            if form == "se_block":  # squeeze and excitation over a batch of images
                s = torch.sigmoid(self.se2(torch.relu(self.se1(x.mean((2, 3))))))
                return x * s.view(x.shape[0], c, 1, 1)
            if form == "se_mean":
                return x.mean((2, 3), keepdim=True) * x
            if form == "div_batch_vector":  # a tensor over a vector per image and channel
                return x / (x.mean((2, 3), keepdim=True).abs() + 0.5)
            if form == "conv_weight_matmul_4d":
                pixels = x.flatten(2).transpose(1, 2).unsqueeze(0)
                return self.sqc(x).flatten(2).transpose(1, 2).unsqueeze(0) + pixels @ self.sqc.weight.view(8, 8)
            if form == "fc_weight_operand":  # a linear layer's weight read again element-wise
                return self.fc(x) * self.fc.weight if added else self.fc(x) + self.fc.weight[0]
            return self.cw(x)

    if form == "conv_bias_operand":
        d.features.add("bias_added" if added else "bias_after_mean")
    if form == "conv_weight_matmul" and d.rng.rand() < 0.4:
        form = "conv_weight_matmul_4d"
        d.features.add(form)
    if form in ("conv_and_linear", "conv_weight_matmul", "conv_weight_matmul_4d"):
        shape = [1, 8, side, side]
    elif form in ("se_block", "se_mean", "div_batch_vector", "computed_stats"):
        shape = [d.choice([1, 2, 2]), c, side, side]
        d.features.add("batch%d" % shape[0])
    elif form == "fc_weight_operand":
        shape = [k, k]
    elif form in ("slice_conv", "bias_view", "frozen_bn", "written_bn", "computed_const", "pad_output",
                  "padded_conv_output", "conv_bias_operand"):
        shape = [d.choice([1, 1, 2]), c, side, side]
    elif form == "view_3d":
        shape = [1, side, d.int(2, 6)]
    elif form in ("param_two_shapes", "number_two_shapes"):
        shape = [1, c, side]
    elif form == "view_2d":
        shape = [rows, d.int(2, 6)]
    else:
        shape = [rows, k] if d.rng.rand() < 0.6 else [1, 2, rows, k]
    return Model(), [shape]


def stack(torch, d):
    """Stacks of 2 to 6 compute layers: convolutions (some depthwise, some past two MAC tiles
    at a user's sizes), batch norms, pools and activations, joined by residual additions and
    by branches concatenated along the channels, and a layer reading a tensor several layers
    back."""
    nn = torch.nn
    big = d.rng.rand() < BIG_SHARE
    c, side = (d.int(129, 160), d.int(6, 10)) if big and d.rng.rand() < 0.5 else \
        ((d.int(1, 4), d.int(32, 48)) if big else (d.int(1, 6), d.int(4, 10)))
    plan, ch, h = [], c, side
    for _ in range(d.int(2, 6)):
        kind = d.choice(["conv", "conv", "residual", "branch", "depthwise", "pool", "distant", "bn"])
        if kind == "pool" and h < 4:
            kind = "conv"
        k = d.choice([1, 3] + ([5, 7] if big else []))
        if kind == "conv":
            out = d.choice([ch, d.int(1, 8)])
            plan.append(("conv", nn.Sequential(nn.Conv2d(ch, out, k, padding=k // 2), d.choice([nn.ReLU, nn.Tanh])())))
            ch = out
        elif kind == "residual":
            plan.append(("residual", nn.Sequential(nn.Conv2d(ch, ch, k, padding=k // 2), nn.ReLU())))
        elif kind == "branch":
            plan.append(("branch", nn.ModuleList([nn.Conv2d(ch, 2, 1), nn.Conv2d(ch, 3, 3, padding=1)])))
            ch = 5
        elif kind == "depthwise":
            plan.append(("conv", nn.Sequential(nn.Conv2d(ch, ch, 3, padding=1, groups=ch), nn.ReLU6())))
        elif kind == "bn":
            d.features.add("batchnorm")
            plan.append(("conv", nn.BatchNorm2d(ch)))
        elif kind == "pool":
            plan.append(("pool", d.choice([nn.MaxPool2d, nn.AvgPool2d])(2)))
            h //= 2
        else:
            plan.append(("distant", None))
    d.features.add("conv")

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.layers = nn.ModuleList([m if m is not None else nn.Identity() for _, m in plan])
            self.drawn_layers = len(plan)

        def forward(self, x):
            kept = [x]
            for (kind, _), m in zip(plan, self.layers):
                if kind == "residual":
                    x = m(x) + x
                elif kind == "branch":
                    x = torch.cat([torch.relu(m[0](x)), torch.relu(m[1](x))], 1)
                elif kind == "distant":
                    back = kept[max(0, len(kept) - 4)]
                    if back.shape == x.shape:
                        x = x + back * 0.5
                else:
                    x = m(x)
                kept.append(x)
            return x

    return Model(), [[1, c, side, side]]


# the families of the drawers alone (differential_torch_cases adds those built on them)
BUILDERS = {"cnn": _cnn, "products": products, "shared": shared, "gru": gru, "views": views,
            "containers": containers, "order": order, "nested": nested, "tied": tied, "functional": functional,
            "outputs": outputs, "inplace": inplace, "reshapes": reshapes, "kinds": kinds, "weights": weights,
            "stack": stack}
