"""Random torch models for tools/differential.py, seeded: each family's builder draws its
modules, shapes and weights from one numpy RandomState, traces the model with
torch.jit.trace and saves it; the outputs torch computes eagerly on the model's inputs are
the reference. This module imports torch: it runs in the framework's process, never beside
the compiler."""
import numpy as np

FAMILIES = ("cnn", "products", "shared", "gru", "views", "containers", "order", "nested", "tied", "functional",
            "outputs", "inplace", "reshapes")

# (relative, absolute) tolerance: each output element may lie within absolute + relative
# x its own magnitude of the reference, torch's outputs with every module's output rounded
# to fp16 as the NPU stores it (tools/differential_reference.py); the steps between
# modules compute in float32 there, which a chain of convolutions rounds in between on the
# device. Set at about twice what honest images need: measured on `--path torch --seed
# 1357 --cases 120` and `--seed 8642 --cases 150` (about 500 equal compiles), the
# farthest element of an equal compile lay within (6e-3, 6e-3) of the reference (nested
# and cnn; the other families within (1.5e-3, 1.5e-3)).
TOLERANCE = {}
DEFAULT_TOLERANCE = (1e-2, 1e-2)


def fp16(a):
    return np.asarray(a, np.float32).astype(np.float16).astype(np.float32)


class Draw:
    def __init__(self, seed):
        self.rng = np.random.RandomState(seed)
        self.features = set()

    def choice(self, options):
        return options[self.rng.randint(len(options))]

    def int(self, lo, hi):
        return int(self.rng.randint(lo, hi + 1))


def _fill(torch, module, d):
    """Every parameter and buffer of `module` drawn from `d`, fp16 values (running
    variances positive)."""
    with torch.no_grad():
        for name, p in list(module.named_parameters()) + list(module.named_buffers()):
            if p.dtype != torch.float32:
                continue
            value = d.rng.uniform(-0.5, 0.5, tuple(p.shape))
            if name.endswith("running_var"):
                value = np.abs(value) + 0.5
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
    layers, h = [], side
    first = c
    for _ in range(d.int(1, 3)):
        out, k = d.int(1, 6), d.choice([1, 3])
        stride, padding = d.choice([1, 1, 2]), d.choice([0, k // 2])
        if (h + 2 * padding - k) // stride + 1 < 1:
            break
        layers.append(nn.Conv2d(c, out, k, stride=stride, padding=padding, bias=bool(d.rng.randint(2))))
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
    return nn.Sequential(*layers), [[1, first, side, side]]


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


BUILDERS = {"cnn": _cnn, "products": products, "shared": shared, "gru": gru, "views": views,
            "containers": containers, "order": order, "nested": nested, "tied": tied, "functional": functional,
            "outputs": outputs, "inplace": inplace, "reshapes": reshapes}


def make(torch, family, seed, style, directory):
    """Writes the traced model of `family` drawn from `seed` under `directory` (model.pt,
    the inputs x<k>.npy and torch's outputs want<k>.npy); returns the case's description."""
    import os
    d = Draw(seed)
    model, shapes = BUILDERS[family](torch, d)
    _fill(torch, model, d)
    model.eval()
    rng = np.random.RandomState(seed ^ 0x5EED)
    feeds = [torch.from_numpy(fp16(rng.uniform(-1, 1, shape))) for shape in shapes]
    with torch.no_grad():
        wants = model(*feeds)
        traced = torch.jit.trace(model, tuple(feeds))
    traced.save(os.path.join(directory, "model.pt"))
    wants = list(wants) if isinstance(wants, (tuple, list)) else [wants]
    for k, value in enumerate(feeds):
        np.save(os.path.join(directory, "x%d.npy" % k), value.numpy())
    for k, value in enumerate(wants):
        np.save(os.path.join(directory, "want%d.npy" % k), value.detach().numpy().astype(np.float32))
    from differential_reference import torch_rounded_outputs
    # the reference: every module's output rounded as the NPU stores it
    for k, value in enumerate(torch_rounded_outputs(torch, model, feeds)):
        np.save(os.path.join(directory, "round%d.npy" % k), value)
    names = ["x", "h"] if family == "gru" else ["x", "y"]
    return {"inputs": [[names[k], list(s)] for k, s in enumerate(shapes)],
            "outputs": ["output%d" % k for k in range(len(wants))], "features": sorted(d.features),
            "tolerance": TOLERANCE.get(family, DEFAULT_TOLERANCE), "variants": [""], "style": style}


def setup():
    import torch
    torch.set_num_threads(1)
    return torch
