"""One weight or constant read by two readers of different kinds, each in the layout it reads
it in: a convolution's, depthwise convolution's or matrix product's bias, a filter, a
product's weight and a batch norm's constant read by a fused reader and by an element-wise
one, in either order (TensorFlow); a part of a Split of a constant as a fused reader's
weight; every PyTorch reader kind reading a parameter that a reader of another kind reads in
another layout, and readers reading a slice of their own weight as their data or state. Each image runs on the emulator with strict
memory and equals the framework's own result, under the settings that change the layouts."""
import numpy as np
import pytest

from tests.emulator.conftest import emulator, relative_error

TOLERANCE = 1e-2

# ---- TensorFlow: x is [1, 1, 8, 8] (8 channels); each constant has a fused reader ----

rng = np.random.RandomState(7)
FILTER = rng.uniform(-0.5, 0.5, (1, 1, 8, 8)).astype(np.float16).astype(np.float32)
DEPTHWISE = rng.uniform(-0.5, 0.5, (1, 1, 8, 1)).astype(np.float16).astype(np.float32)
WEIGHT = rng.uniform(-0.5, 0.5, (8, 8)).astype(np.float16).astype(np.float32)
VECTOR = rng.uniform(0.5, 1.5, (8,)).astype(np.float16).astype(np.float32)
X = rng.uniform(-1, 1, (1, 1, 8, 8)).astype(np.float16).astype(np.float32)


def fused_conv(tf, x, bias):
    w = tf.constant(FILTER, name="w")
    return tf.nn.bias_add(tf.nn.conv2d(x, w, [1, 1, 1, 1], "VALID"), bias)


def fused_depthwise(tf, x, bias):
    w = tf.constant(DEPTHWISE, name="w")
    return tf.nn.bias_add(tf.nn.depthwise_conv2d_native(x, w, [1, 1, 1, 1], "VALID"), bias)


def fused_matmul(tf, x, bias):
    w = tf.constant(WEIGHT, name="w2")
    return tf.reshape(tf.nn.bias_add(tf.matmul(tf.reshape(x, [8, 8]), w), bias), [1, 1, 8, 8])


def fused_batch_norm(tf, x, scale):
    w = tf.constant(FILTER, name="w")
    c = tf.nn.conv2d(x, w, [1, 1, 1, 1], "VALID")
    return tf.compat.v1.nn.fused_batch_norm(c, scale, tf.constant(VECTOR[::-1].copy(), name="offset"),
                                            tf.constant(VECTOR * 0.1, name="mean"),
                                            tf.constant(VECTOR + 0.2, name="variance"), is_training=False)[0]


ELEMENTWISE = {
    "Mul": lambda tf, a, c: a * c,
    "Add": lambda tf, a, c: a + c,
    "Sub": lambda tf, a, c: a - c,
    "BiasAdd": lambda tf, a, c: tf.nn.bias_add(a, c),
}

# (the constant, its fused reader, the settings): the constant is made once and read by both.
TF_CONSTANTS = {
    "conv bias": (lambda tf: tf.constant(VECTOR, name="b"), fused_conv, {}),
    "depthwise bias": (lambda tf: tf.constant(VECTOR, name="b"), fused_depthwise, {}),
    "matmul bias": (lambda tf: tf.constant(VECTOR, name="b"), fused_matmul, {}),
    "batch-norm scale": (lambda tf: tf.constant(VECTOR, name="scale"), fused_batch_norm, {"FUSE_BN": True}),
}


def filter_reader(tf, x, w):  # the filter read by a Conv2D
    return tf.nn.conv2d(x, w, [1, 1, 1, 1], "VALID")


def weight_reader(tf, x, w):  # the weight read by a MatMul
    return tf.reshape(tf.matmul(tf.reshape(x, [8, 8]), tf.reshape(w, [8, 8])), [1, 1, 8, 8])


# a filter and a product's weight read as a whole tensor by the element-wise reader
TF_TENSORS = {
    "conv filter": (lambda tf: tf.constant(FILTER, name="w"), filter_reader),
    "matmul weight": (lambda tf: tf.constant(WEIGHT.reshape(1, 1, 8, 8), name="w2"), weight_reader),
}


def tf_forms():
    forms = []
    for const, (_, _, settings) in TF_CONSTANTS.items():
        for op in ELEMENTWISE:
            for order in ("element-wise first", "fused first"):
                forms.append((const, op, order))
    for const in TF_TENSORS:
        for op in ("Mul", "Add", "Sub"):
            for order in ("element-wise first", "fused first"):
                forms.append((const, op, order))
    return forms


def tf_build(const, op, order):
    """The graph of one form: `build(tf)` and its settings."""
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, [1, 1, 8, 8], name="x")
        if const in TF_CONSTANTS:
            make, fused, _ = TF_CONSTANTS[const]
        else:
            make, fused = TF_TENSORS[const]
        c = make(tf)
        # First in the order: the element-wise result feeds the fused reader, else the other way round.
        if order == "element-wise first":
            out = fused(tf, ELEMENTWISE[op](tf, x, c), c)
        else:
            out = ELEMENTWISE[op](tf, fused(tf, x, c), c)
        tf.identity(out, name="out")
    settings = TF_CONSTANTS[const][2] if const in TF_CONSTANTS else {}
    return build, settings


def weight_bytes(image):
    from emulator.image import load
    return len(load(str(image)).weight)


def tf_equal(npuc, tf_graph, target, form, extra=None):
    build, settings = tf_build(*form)
    path, run = tf_graph(build)
    (want,) = run({"x": X}, ["out"])
    image = npuc(path, target, {"x": [1, 1, 8, 8]}, ["out"], dict(settings, **(extra or {})), form="bin")
    got = np.asarray(emulator.run(str(image), {0: X})[0], np.float32).reshape(want.shape)
    return relative_error(got, want), weight_bytes(image)


@pytest.fixture(autouse=True)
def strict_memory(monkeypatch):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("form", tf_forms(), ids=lambda f: " ".join(f))
def test_a_tensorflow_constant_read_by_a_fused_and_an_element_wise_reader(npuc, tf_graph, target, form):
    error, _ = tf_equal(npuc, tf_graph, target, form)
    assert error < TOLERANCE


@pytest.mark.parametrize("setting", [{"MAX_CACHE_SIZE": 4096}, {"COMPRESS": True}, {"FUSE_BN": True}],
                         ids=lambda s: next(iter(s)))
@pytest.mark.parametrize("form", [("conv bias", "Mul", "element-wise first"), ("conv bias", "Add", "fused first"),
                                  ("matmul bias", "BiasAdd", "fused first"), ("conv filter", "Mul", "fused first")],
                         ids=lambda f: " ".join(f))
def test_a_tensorflow_constant_read_twice_under_the_layout_settings(npuc, tf_graph, form, setting):
    for target in ("v120", "d180"):
        error, _ = tf_equal(npuc, tf_graph, target, form, setting)
        assert error < TOLERANCE, target


# ---- TensorFlow: one part of a Split of a constant as a fused reader's weight ----

def split_part_reader(tf, kind, x):
    """`kind` reading the second part of a Split of a constant as its weight."""
    if kind == "Conv2D":
        _, part = tf.split(tf.constant(rng.uniform(-0.5, 0.5, (1, 1, 8, 8)).astype(np.float32)), 2, axis=3)
        return tf.nn.conv2d(x, part, 1, "VALID")
    if kind == "Conv2D, input channels":
        _, part = tf.split(tf.constant(rng.uniform(-0.5, 0.5, (1, 1, 8, 8)).astype(np.float32)), 2, axis=2)
        return tf.nn.conv2d(x[..., 4:], part, 1, "VALID")
    if kind == "MatMul":
        _, part = tf.split(tf.constant(rng.uniform(-0.5, 0.5, (8, 8)).astype(np.float32)), 2, axis=1)
        return tf.matmul(tf.reshape(x, [8, 8]), part)
    _, part = tf.split(tf.constant(rng.uniform(-0.5, 0.5, (1, 1, 8, 2)).astype(np.float32)), 2, axis=3)
    return tf.nn.depthwise_conv2d(x, part, [1, 1, 1, 1], "VALID")


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("kind", ["Conv2D", "Conv2D, input channels", "MatMul", "DepthwiseConv2dNative"])
def test_a_part_of_a_split_constant_read_as_a_weight(npuc, tf_graph, target, kind):
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, [1, 1, 8, 8], name="x")
        tf.identity(split_part_reader(tf, kind, x), name="out")
    path, run = tf_graph(build)
    (want,) = run({"x": X}, ["out"])
    image = npuc(path, target, {"x": [1, 1, 8, 8]}, ["out"], {}, form="bin")
    got = np.asarray(emulator.run(str(image), {0: X})[0], np.float32).reshape(want.shape)
    assert relative_error(got, want) < TOLERANCE


# ---- PyTorch: each reader kind and another that reads its parameter in another layout ----

def torch_forms():
    import torch
    import torch.nn.functional as F
    nn = torch.nn

    class Model(nn.Module):
        def __init__(self, forward, **modules):
            super().__init__()
            for k, v in modules.items():
                setattr(self, k, v)
            self._forward = forward

        def forward(self, x):
            return self._forward(self, x)

    return {
        # reader kind, the other reader kind: (the model, the input shape)
        "fc, element-wise operand": (lambda: Model(lambda s, x: s.fc(x) * s.fc.weight, fc=nn.Linear(16, 16, bias=False)),
                                     (16, 16)),
        "fc, matrix product": (lambda: Model(lambda s, x: s.fc(x) + x @ s.fc.weight, fc=nn.Linear(16, 16)), (4, 16)),
        "matrix product, convolution": (
            lambda: Model(lambda s, x: s.c(x).flatten(2).transpose(1, 2) + x.flatten(2).transpose(1, 2) @ s.c.weight.view(8, 8),
                          c=nn.Conv2d(8, 8, 1, bias=False)), (1, 8, 3, 3)),
        "convolution bias, element-wise operand": (
            lambda: Model(lambda s, x: s.c(x) + s.c.bias.view(1, 4, 1, 1), c=nn.Conv2d(4, 4, 3)), (1, 4, 3, 3)),
        "convolution, element-wise operand": (
            lambda: Model(lambda s, x: s.c(x) + x * s.c.weight.view(1, 8, 8, 1), c=nn.Conv2d(8, 8, 1)), (1, 8, 8, 1)),
        "depthwise, element-wise operand": (
            lambda: Model(lambda s, x: s.d(x) + x * s.d.weight.view(1, 8, 3, 3), d=nn.Conv2d(8, 8, 3, groups=8)),
            (1, 8, 3, 3)),
        "depthwise bias, convolution bias": (
            lambda: Model(lambda s, x: s.d(x) + F.conv2d(x, s.c.weight, s.d.bias),
                          d=nn.Conv2d(8, 8, 1, groups=8), c=nn.Conv2d(8, 8, 1)), (1, 8, 4, 4)),
        "transposed convolution, convolution": (
            lambda: Model(lambda s, x: (s.t(x), F.conv2d(x, s.t.weight, padding=1)),
                          t=nn.ConvTranspose2d(8, 8, 3, stride=2, padding=1, output_padding=1, bias=False)),
            (1, 8, 4, 4)),
        "PReLU at two sizes": (
            lambda: Model(lambda s, x: s.a(s.c2(s.a(s.c1(x)))), a=nn.PReLU(4), c1=nn.Conv2d(4, 4, 1),
                          c2=nn.Conv2d(4, 4, 3, padding=1, stride=2)), (1, 4, 6, 6)),
        "PReLU, element-wise operand": (
            lambda: Model(lambda s, x: s.a(s.c(x)) + x * s.a.weight.view(1, 8, 1, 1), a=nn.PReLU(8), c=nn.Conv2d(8, 8, 1)),
            (1, 8, 4, 4)),
        # one reader reading one parameter in two roles: a slice of its own weight as its data or state
        "convolution, its own filter as data": (
            lambda: Model(lambda s, x: (s.c(x), s.c(s.c.weight[:1].contiguous())), c=nn.Conv2d(8, 8, 1)), (1, 8, 6, 6)),
        "F.conv2d, its kernel as data": (
            lambda: Model(lambda s, x: F.conv2d(s.c.weight[:1].contiguous(), s.c.weight) + x[:, :, :1, :1],
                          c=nn.Conv2d(8, 8, 1, bias=False)), (1, 8, 6, 6)),
        "F.linear, its weight rows as data": (
            lambda: Model(lambda s, x: F.linear(s.fc.weight[:3], s.fc.weight) + x, fc=nn.Linear(8, 8, bias=False)), (3, 8)),
        "GRU, its own weight as data": (
            lambda: Model(lambda s, x: (s.g(x)[0], s.g(s.g.weight_hh_l0[:5, :8].unsqueeze(0))[0]),
                          g=nn.GRU(8, 8, batch_first=True)), (1, 5, 8)),
        "GRU, its own weight as initial state": (
            lambda: Model(lambda s, x: s.g(x, s.g.weight_hh_l0[:1, :8].reshape(1, 1, 8))[0],
                          g=nn.GRU(8, 8, batch_first=True)), (1, 5, 8)),
        "batch norm, element-wise operand": (
            lambda: Model(lambda s, x: s.bn(s.c(x)) + x * s.bn.weight.view(1, 8, 1, 1), c=nn.Conv2d(8, 8, 1),
                          bn=nn.BatchNorm2d(8)), (1, 8, 4, 4)),
    }


TORCH_SETTINGS = {"defaults": {}, "COMPRESS": {"COMPRESS": True}, "FUSE_BN": {"FUSE_BN": True},
                  "MAX_CACHE_SIZE": {"MAX_CACHE_SIZE": 4096}}
TORCH_FORMS = list(torch_forms())


def torch_equal(npuc, traced, form, setting):
    import torch
    make, shape = torch_forms()[form]
    model = make().eval()
    g = np.random.RandomState(0)
    with torch.no_grad():
        for _, p in list(model.named_parameters()) + list(model.named_buffers()):
            if p.is_floating_point():
                p.copy_(torch.tensor(g.uniform(-0.5, 0.5, size=tuple(p.shape))).half().float())
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_var.copy_(m.running_var.abs() + 0.5)
    x = torch.tensor(g.uniform(-1, 1, size=shape)).float().half().float()
    path, names, want = traced(model, x)
    image = npuc(path, "v120", names, None, TORCH_SETTINGS[setting], form="bin")
    # the outputs one after another, as the image's output region holds them
    got = np.concatenate([np.asarray(g, np.float32).ravel() for g in emulator.run(str(image), {0: x.numpy()}).values()])
    return relative_error(got, np.concatenate([w.ravel() for w in want])), weight_bytes(image)


@pytest.mark.parametrize("setting", list(TORCH_SETTINGS))
@pytest.mark.parametrize("form", TORCH_FORMS)
def test_a_torch_parameter_read_by_two_reader_kinds(npuc, traced, form, setting):
    error, _ = torch_equal(npuc, traced, form, setting)
    assert error < TOLERANCE

