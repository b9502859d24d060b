"""Random torch models for tools/differential.py, seeded: each family's builder draws its
modules, shapes and weights from one numpy RandomState, traces the model with
torch.jit.trace and saves it; the outputs torch computes eagerly on the model's inputs are
the reference. This module imports torch: it runs in the framework's process, never beside
the compiler."""
import numpy as np

FAMILIES = ("cnn", "products", "shared", "gru", "views", "containers")

# (relative, absolute) tolerance, the absolute part scaled by the largest magnitude torch
# computes (at least 1): fp16 storage, products summed in fp16 words; a GRU's gates run
# sigmoid and tanh over every step.
TOLERANCE = {"gru": (3e-2, 3e-2), "cnn": (3e-2, 3e-2)}
DEFAULT_TOLERANCE = (2e-2, 2e-2)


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


BUILDERS = {"cnn": _cnn, "products": products, "shared": shared, "gru": gru, "views": views,
            "containers": containers}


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
    names = ["x", "h"] if family == "gru" else ["x", "y"]
    return {"inputs": [[names[k], list(s)] for k, s in enumerate(shapes)],
            "outputs": ["output%d" % k for k in range(len(wants))], "features": sorted(d.features),
            "tolerance": TOLERANCE.get(family, DEFAULT_TOLERANCE), "variants": [""], "style": style}


def setup():
    import torch
    torch.set_num_threads(1)
    return torch
