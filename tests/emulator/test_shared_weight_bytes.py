"""Readers of one constant in one layout read one stream, on every target: a layer applied
twice (each application reading the weights through a read of its own, as a frozen Keras
model holds them), a siamese pair (a convolution, a batch norm and a dense layer applied to
two inputs), a PyTorch parameter broadcast through several views of it, a module called
twice, a parameter read beside a constant computed from it. Each model's weight bytes are
those of the same layers applied once (the streams of one application; of two parameters
for the computed constant), and its image, run on the emulator with strict memory, equals the
framework's own result. A TensorFlow constant read through two slices of one range (each
slice with bounds of its own) stores that range once; two ranges are two streams. A PyTorch parameter read only through ranges of it (`w[0]`, a slice,
a split's piece) stores those ranges; beside a reader of the whole it is stored once."""
import numpy as np
import pytest
import torch

from tests.emulator.conftest import emulator, relative_error

TOLERANCE = 1e-2

rng = np.random.RandomState(5)


def half(a):
    return np.asarray(a, np.float16).astype(np.float32)


KERNEL = half(rng.uniform(-0.3, 0.3, (3, 3, 8, 8)))
BIAS = half(rng.uniform(-0.5, 0.5, (8,)))
STEM = half(rng.uniform(-0.3, 0.3, (3, 3, 3, 8)))
GAMMA, BETA = half(rng.uniform(0.5, 1.5, (8,))), half(rng.uniform(-0.5, 0.5, (8,)))
MEAN, VARIANCE = half(rng.uniform(-0.2, 0.2, (8,))), half(rng.uniform(0.5, 1.5, (8,)))
DENSE, DENSE_BIAS = half(rng.uniform(-0.5, 0.5, (8, 4))), half(rng.uniform(-0.5, 0.5, (4,)))
X = half(rng.uniform(-1, 1, (1, 16, 16, 8)))
A, B = half(rng.uniform(-1, 1, (1, 16, 16, 3))), half(rng.uniform(-1, 1, (1, 16, 16, 3)))


def variables(tf, values):
    """Constants standing for a layer's variables, and a read of one for each use, held by
    a NoOp that the output waits for, as a frozen function holds them."""
    consts = {k: tf.constant(v, name=k) for k, v in values.items()}
    reads = []

    def read(k):
        reads.append(tf.identity(consts[k], name=k + "/read_%d" % len(reads)))
        return reads[-1]
    return read, reads


def conv_layer(tf, read, x):
    b = tf.squeeze(tf.reshape(read("bias"), [1, 1, 1, 8]))
    return tf.nn.relu(tf.nn.bias_add(tf.nn.conv2d(x, read("kernel"), [1, 1, 1, 1], "SAME"), b))


def layer_applied(times):
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, X.shape, name="x")
        read, reads = variables(tf, {"kernel": KERNEL, "bias": BIAS})
        y = x
        for _ in range(times):
            y = conv_layer(tf, read, y)
        with tf.control_dependencies([tf.group(*reads)]):
            tf.identity(y, name="out")
    return build


def branch(tf, read, x, axes):
    """Conv2D + batch norm (as Keras writes it, in arithmetic) + global pooling + Dense."""
    y = tf.nn.relu(tf.nn.bias_add(tf.nn.conv2d(x, read("stem"), [1, 1, 1, 1], "SAME"), read("stem_bias")))
    scale = tf.math.rsqrt(read("variance") + 1e-3) * read("gamma")
    y = y * scale + (read("beta") - read("mean") * scale)
    return tf.nn.bias_add(tf.matmul(tf.reduce_mean(y, axes), read("dense")), read("dense_bias"))


SIAMESE_VALUES = {"stem": STEM, "stem_bias": BIAS, "gamma": GAMMA, "beta": BETA, "mean": MEAN,
                  "variance": VARIANCE, "dense": DENSE, "dense_bias": DENSE_BIAS}


def siamese(pair):
    def build(tf):
        a = tf.compat.v1.placeholder(tf.float32, A.shape, name="a")
        read, reads = variables(tf, SIAMESE_VALUES)
        axes = tf.constant([1, 2], name="axes")
        if pair:
            b = tf.compat.v1.placeholder(tf.float32, B.shape, name="b")
            y = branch(tf, read, a, axes) + branch(tf, read, b, axes)
        else:
            y = branch(tf, read, a, axes)
        with tf.control_dependencies([tf.group(*reads)]):
            tf.identity(y, name="out")
    return build


# name: (the model, the same layers applied once, its inputs, the targets)
TF_FORMS = {
    "a layer applied twice": (layer_applied(2), layer_applied(1), {"x": X}, ("v120", "d180", "d100")),
    "a siamese pair": (siamese(True), siamese(False), {"a": A, "b": B}, ("d180", "d100")),
}


def image_weight_bytes(image, target):
    """The bytes of the image's weight section (the C form's weight.bin on d100)."""
    if target == "d100":
        return (image.parent / "weight.bin").stat().st_size
    from emulator.image import load
    return len(load(str(image)).weight)


def stream_bytes(target, elements):
    """The bytes a stream of fp16 elements takes in the weights: on d100 an entry of
    weight.bin, three 32-bit words (address type, offset, count) and the elements two to a
    word."""
    if target == "d100":
        return 12 + 4 * ((elements + 1) // 2)
    return 2 * elements


def run_image(image, target, feeds):
    if target == "d100":
        import emulator.d100 as emulator_d100
        return np.asarray(emulator_d100.run(image, feeds)["out"], np.float32)
    outs = emulator.run(str(image), {i: v for i, v in enumerate(feeds.values())})
    return np.asarray(outs[0], np.float32)


@pytest.fixture(autouse=True)
def strict_memory(monkeypatch):
    monkeypatch.setenv("NPU_EMULATOR_STRICT", "1")


@pytest.mark.parametrize("form", list(TF_FORMS))
def test_a_tensorflow_layer_applied_twice_lays_its_weights_out_once(npuc, tf_graph, form):
    build, once, feeds, targets = TF_FORMS[form]
    path, run = tf_graph(build)
    (want,) = run(feeds, ["out"])
    once_path, _ = tf_graph(once)
    once_feeds = dict(list(feeds.items())[:1])
    for target in targets:
        shapes = {k: list(v.shape) for k, v in feeds.items()}
        form_ = "c" if target == "d100" else "bin"
        image = npuc(path, target, shapes, ["out"], form=form_)
        single = npuc(once_path, target, {k: list(v.shape) for k, v in once_feeds.items()}, ["out"], form=form_)
        assert image_weight_bytes(image, target) == image_weight_bytes(single, target), target
        got = run_image(image, target, feeds).reshape(want.shape)
        assert relative_error(got, want) < TOLERANCE, target


def torch_forms():
    import torch
    F = torch.nn.functional
    return {
        # a parameter broadcast to the data's shape through views of it, and the one reader alone
        "a broadcast read by three views": (lambda s, x: x * s.p + s.p.view(1, 1, 8, 8) + s.p.unsqueeze(0).unsqueeze(0),
                                            lambda s, x: x * s.p),
        "a view written twice": (lambda s, x: x * s.p.view(1, 1, 8, 8) + x * s.p.view(1, 1, 8, 8),
                                 lambda s, x: x * s.p),
        "a module called twice": (lambda s, x: s.c(F.relu(s.c(x))), lambda s, x: s.c(x)),
        # a constant computed from a parameter is a constant of its own (two keys, as two
        # parameters are), and its computation reads no stream of the parameter
        "a parameter and a constant computed from it": (
            lambda s, x: F.conv2d(x, s.k, padding=1) + F.conv2d(x, s.k * 2.0, padding=1),
            lambda s, x: F.conv2d(x, s.k, padding=1) + F.conv2d(x, s.k2, padding=1)),
    }


def torch_model(forward):
    import torch
    nn = torch.nn

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.p = nn.Parameter(torch.zeros(8, 8))
            self.c = nn.Conv2d(4, 4, 3, padding=1)
            self.k, self.k2 = nn.Parameter(torch.zeros(4, 4, 3, 3)), nn.Parameter(torch.zeros(4, 4, 3, 3))

        def forward(self, x):
            return forward(self, x)

    m = Model().eval().requires_grad_(False)
    g = np.random.RandomState(7)
    with torch.no_grad():
        for p in m.parameters():
            p.copy_(torch.tensor(g.uniform(-0.5, 0.5, size=tuple(p.shape))).half().float())
    return m


@pytest.mark.parametrize("form", ["a broadcast read by three views", "a view written twice", "a module called twice",
                                  "a parameter and a constant computed from it"])
def test_a_torch_parameter_read_through_several_views_is_laid_out_once(npuc, traced, form):
    import torch
    shared, once = torch_forms()[form]
    x = torch.tensor(np.random.RandomState(8).uniform(-1, 1, (1, 4, 8, 8))).float().half().float()
    path, names, want = traced(torch_model(shared), x)
    once_path, once_names, _ = traced(torch_model(once), x)
    image = npuc(path, "v120", names, None, None, form="bin")
    single = npuc(once_path, "v120", once_names, None, None, form="bin")
    assert image_weight_bytes(image, "v120") == image_weight_bytes(single, "v120")
    got = np.asarray(emulator.run(str(image), {0: x.numpy()})[0], np.float32)
    assert relative_error(got.reshape(want[0].shape), want[0]) < TOLERANCE


# name: (the model of x and the parameter w [32, 32], x's shape, the elements the weights hold,
# the settings)
RANGE_FORMS = {
    "a select as a product's operand": (lambda w, x: x * w[0], (4, 32), 32),
    "a slice as a sum's operand": (lambda w, x: x + w[1:3], (2, 32), 64),
    "a slice of a view of a slice": (lambda w, x: x * w[2:6].reshape(1, 128)[:, 32:64], (4, 32), 32),
    "a split's piece": (lambda w, x: x * w.split(8)[1], (8, 32), 256),
    "one select written twice": (lambda w, x: x * w[0] + x * w[0], (4, 32), 32),
    "two selects": (lambda w, x: x * w[0] + x * w[5], (4, 32), 64),
    # one row's bytes read under two shapes ([32] and [1, 32]) are one range: one stream
    "a select and a slice of one row": (lambda w, x: x * w[7] + x * w[7:8], (4, 32), 32),
    "a select and a view of it": (lambda w, x: x * w[7] + x * w[7].view(1, 32), (4, 32), 32),
    "a slice and a select of one row over 4-D data": (lambda w, x: x * w[7:8] + x * w[7], (1, 2, 4, 32), 32),
    "a select and a slice of two rows": (lambda w, x: x * w[7] + x * w[8:9], (4, 32), 64),
    # over 4-D data each product reads its select given the data's rank: the two reads of one
    # range read one stream of it, two ranges two
    "one select written twice over 4-D data": (lambda w, x: x * w[0] + x * w[0], (1, 2, 4, 32), 32),
    "two selects over 4-D data": (lambda w, x: x * w[0] + x * w[5], (1, 2, 4, 32), 64),
    # the whole parameter read as it lies: stored once, whole, its range read in it
    "a select beside a product of the whole": (lambda w, x: x * w + x * w[0], (32, 32), 32 * 32),
    # a Linear or a product lays the parameter out as its weight, a stream of its own: the
    # select's range is a stream of its own beside it
    "a select beside a Linear of the parameter": (
        lambda w, x: x * w[0] + torch.nn.functional.linear(x, w), (4, 32), 32 * 32 + 32),
    "a select beside a Linear of the parameter, COMPRESS": (
        lambda w, x: x * w[0] + torch.nn.functional.linear(x, w), (4, 32), 32 * 32 + 32, {"COMPRESS": True}),
    "a select beside a product of the parameter": (lambda w, x: x * w[0] + x @ w, (4, 32), 32 * 32 + 32),
}


class Ranges(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        self.w = torch.nn.Parameter(torch.tensor(np.random.RandomState(9).uniform(-0.5, 0.5, (32, 32))).half().float())
        self.fn = fn

    def forward(self, x):
        return self.fn(self.w, x)


@pytest.mark.parametrize("form", list(RANGE_FORMS))
def test_a_torch_parameter_read_through_ranges_stores_the_ranges(npuc, traced, form):
    fn, shape, elements, *settings = RANGE_FORMS[form]
    x = torch.tensor(np.random.RandomState(8).uniform(-1, 1, shape)).float().half().float()
    path, names, want = traced(Ranges(fn), x)
    image = npuc(path, "v120", names, None, settings[0] if settings else None, form="bin")
    assert image_weight_bytes(image, "v120") == 2 * elements
    got = np.asarray(emulator.run(str(image), {0: x.numpy()})[0], np.float32)
    assert relative_error(got.reshape(want[0].shape), want[0]) < TOLERANCE


# name: (input channels and outputs of a 1x1 convolution applied to the data and to a slice of
# its own weight, the settings). Its weights hold the kernel and the bias once, and once the
# values of the second convolution's one pixel: the slice its command reads, or the result
# computed while compiling, not both.
OWN_WEIGHT_FORMS = {
    "8 channels": (8, None),
    "64 channels": (64, None),
    "64 channels, its kernel split for the weight cache": (64, {"MAX_CACHE_SIZE": 4096}),
}


class OwnWeightData(torch.nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.c = torch.nn.Conv2d(channels, channels, 1)
        g = np.random.RandomState(10)
        with torch.no_grad():
            for p in self.c.parameters():
                p.copy_(torch.tensor(g.uniform(-0.5, 0.5, tuple(p.shape))).half().float())

    def forward(self, x):
        return self.c(x), self.c(self.c.weight[:1].contiguous())


@pytest.mark.parametrize("form", list(OWN_WEIGHT_FORMS))
def test_a_convolution_of_a_slice_of_its_own_weight_stores_each_value_once(npuc, traced, form):
    channels, settings = OWN_WEIGHT_FORMS[form]
    x = torch.tensor(np.random.RandomState(8).uniform(-1, 1, (1, channels, 4, 4))).float().half().float()
    path, names, want = traced(OwnWeightData(channels).eval().requires_grad_(False), x)
    image = npuc(path, "v120", names, None, settings, form="bin")
    assert image_weight_bytes(image, "v120") == 2 * (channels * channels + channels + channels)
    # the image's outputs, flattened and joined in order
    got = np.asarray(emulator.run(str(image), {0: x.numpy()})[0], np.float32)
    joined = np.concatenate([w.ravel() for w in want])
    assert relative_error(got.reshape(joined.shape), joined) < TOLERANCE


RANGE_W = half(np.random.RandomState(9).uniform(-0.5, 0.5, (32, 32)))


def tf_ranges(read, rows):
    """x [rows, 32] times each of the two ranges of a constant w [32, 32] that `read(tf, w)` gives, summed."""
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, (rows, 32), name="x")
        w = tf.constant(RANGE_W, name="w")
        a, b = read(tf, w)
        tf.identity(x * a + x * b, name="out")
    return build


# name: (the ranges read of w, x's rows, the elements of each stream the weights hold: each
# range once). A slice [1, 32] and a select [32] of one row hold the same bytes under two
# shapes: one stream of them.
TF_RANGE_FORMS = {
    "one slice written twice": (lambda tf, w: [tf.slice(w, [0, 0], [1, 32]) for _ in range(2)], 4, [32]),
    "one slice of two rows written twice": (lambda tf, w: [tf.slice(w, [3, 0], [2, 32]) for _ in range(2)], 2, [64]),
    "one select written twice": (lambda tf, w: [w[0], w[0]], 4, [32]),
    "a slice and a select of one row": (lambda tf, w: [tf.slice(w, [7, 0], [1, 32]), w[7]], 4, [32]),
    "a select and a slice of one row": (lambda tf, w: [w[7], tf.slice(w, [7, 0], [1, 32])], 4, [32]),
    "a select and its reshape": (lambda tf, w: [w[7], tf.reshape(w[7], [1, 32])], 4, [32]),
    # the controls: two ranges, two keys
    "two slices": (lambda tf, w: [tf.slice(w, [0, 0], [1, 32]), tf.slice(w, [5, 0], [1, 32])], 4, [32, 32]),
    "a slice and a select of two rows": (lambda tf, w: [tf.slice(w, [7, 0], [1, 32]), w[8]], 4, [32, 32]),
}
TF_RANGE_CASES = [(form, target) for form in TF_RANGE_FORMS for target in ("v120", "d180", "d100")]


@pytest.mark.parametrize("form,target", TF_RANGE_CASES)
def test_a_tensorflow_constant_read_through_ranges_stores_each_range_once(npuc, tf_graph, form, target):
    read, rows, streams = TF_RANGE_FORMS[form]
    path, run = tf_graph(tf_ranges(read, rows))
    x = half(np.random.RandomState(8).uniform(-1, 1, (rows, 32)))
    (want,) = run({"x": x}, ["out"])
    image = npuc(path, target, {"x": list(x.shape)}, ["out"], form="c" if target == "d100" else "bin")
    assert image_weight_bytes(image, target) == sum(stream_bytes(target, n) for n in streams)
    got = run_image(image, target, {"x": x}).reshape(want.shape)
    assert relative_error(got, want) < TOLERANCE


def batch_norm_and_sum(bn_first):
    """A batch norm's offset and a sum's operand, one constant w [5] read under two shapes
    (w as [5], w as [1, 5]); the batch norm built first or second."""
    def build(tf):
        x = tf.compat.v1.placeholder(tf.float32, (1, 45), name="x")
        w = tf.constant(RANGE_W[0, :5], name="w")
        ones, zeros = tf.constant(np.ones(5, np.float32)), tf.constant(np.zeros(5, np.float32))

        def norm():
            data = tf.reshape(tf.slice(x, [0, 0], [1, 40]), [1, 2, 4, 5])
            out = tf.raw_ops.FusedBatchNorm(x=data, scale=ones, offset=tf.reshape(w, [5]), mean=zeros,
                                              variance=ones + 0.5, epsilon=1e-3, is_training=False)[0]
            tf.identity(out, name="norm")

        def total():
            tf.identity(tf.slice(x, [0, 40], [1, 5]) + tf.reshape(w, [1, 5]), name="sum")

        for part in (norm, total) if bn_first else (total, norm):
            part()
    return build


@pytest.mark.parametrize("target", ["v120", "d180"])  # d100 compiles no batch norm
@pytest.mark.parametrize("bn_first", [True, False], ids=["batch norm first", "sum first"])
def test_a_batch_norm_offset_read_as_a_sum_operand_under_another_shape(npuc, tf_graph, target, bn_first):
    # the batch norm folds its statistics into codes of its own: the sum keeps the model's values
    path, run = tf_graph(batch_norm_and_sum(bn_first))
    x = half(np.random.RandomState(9).uniform(-1, 1, (1, 45)))
    wants = run({"x": x}, ["norm", "sum"])
    image = npuc(path, target, {"x": list(x.shape)}, ["norm", "sum"])
    outs = emulator.run(str(image), {0: x})
    assert sorted(outs) == ["norm", "sum"]
    outputs = [outs["norm"], outs["sum"]]
    for got, want in zip(outputs, wants):
        assert relative_error(np.asarray(got, np.float32).reshape(want.shape), want) < TOLERANCE
