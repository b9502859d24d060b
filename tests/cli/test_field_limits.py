"""The model dimensions that command fields hold, past each field's width, through a model:
for each field that the command generator lists as one a model's dimension reaches
(`instr_gen.DIMENSION_FIELDS`), a model whose dimension is one past the largest the field
holds is refused in one "[ERROR] " line naming the node, the dimension's value and the
largest that compiles (read from the field's table), never the field; a model at that
largest compiles. A listed field no row here drives, or a row of a field the list lacks,
fails the suite.

The fields the list leaves out hold what the compiler itself chooses (addresses, formats
and modes, the sides of its own tiles and copy blocks) or a dimension the layer checks
refuse before lowering in their own words (a filter's side, a stride)."""
import re

import numpy as np
import pytest

from npu_compiler.d180 import instr_gen
from npu_compiler.platform.settings_table import BY_NAME

RNG = np.random.default_rng(0)


def constant(tf, shape):
    return tf.constant(RNG.normal(size=shape).astype(np.float32) * 0.1)


def max_pool(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 2, 2, n], name="x")
    tf.identity(tf.nn.max_pool2d(x, 2, 2, "VALID", name="pool"), name="out")


def mean(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 2, 2, n], name="x")
    tf.identity(tf.reduce_mean(x, axis=[1, 2], keepdims=True, name="mean"), name="out")


def add_vector(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 2, 2, n], name="x")
    tf.identity(tf.add(x, constant(tf, (n,)), name="add"), name="out")


def conv_outputs(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, 1, 4], name="x")
    tf.identity(tf.nn.conv2d(x, constant(tf, (1, 1, 4, n)), 1, "VALID", name="conv"), name="out")


def conv_inputs(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, 1, n], name="x")
    tf.identity(tf.nn.conv2d(x, constant(tf, (1, 1, n, 2)), 1, "VALID", name="conv"), name="out")


def conv_width(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, n, 2], name="x")
    tf.identity(tf.nn.conv2d(x, constant(tf, (1, 1, 2, 2)), 1, "VALID", name="conv"), name="out")


def conv_height(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, n, 1, 2], name="x")
    tf.identity(tf.nn.conv2d(x, constant(tf, (1, 1, 2, 2)), 1, "VALID", name="conv"), name="out")


def depthwise_channels(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, 1, n], name="x")
    tf.identity(tf.nn.depthwise_conv2d(x, constant(tf, (1, 1, n, 1)), [1, 1, 1, 1], "VALID", name="depthwise"),
                name="out")


def pool_rows(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, n, 2, 2], name="x")
    tf.identity(tf.nn.max_pool2d(x, [1, 2], [1, 2], "VALID", name="pool"), name="out")


def pool_width(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 2, n, 2], name="x")
    tf.identity(tf.nn.max_pool2d(x, [2, 1], [2, 1], "VALID", name="pool"), name="out")


ROW_WIDTH = 4094  # a map this wide, whose channels make its rows longer than a row stride holds


def pool_row_values(tf, n, width=ROW_WIDTH):
    x = tf.compat.v1.placeholder(tf.float32, [1, 2, width, n], name="x")
    tf.identity(tf.nn.max_pool2d(x, 2, 2, "VALID", name="pool"), name="out")


def pool_row_part(tf, n, k):
    """A part of the width as the way round splits it: k positions of the n channels."""
    pool_row_values(tf, n, width=k)


REDUCED = 300  # the values a mean reduces at each place, times the channels after them


def mean_row_values(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, REDUCED, 1, n], name="x")
    tf.identity(tf.reduce_mean(x, axis=[1], keepdims=True, name="mean"), name="out")


def batch_norm(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, 2, n], name="x")
    y = tf.compat.v1.nn.fused_batch_norm(x, constant(tf, (n,)) + 1, constant(tf, (n,)), mean=constant(tf, (n,)),
                                         variance=tf.abs(constant(tf, (n,))) + 1, is_training=False, name="bn")[0]
    tf.identity(y, name="out")


def matmul_inputs(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, n], name="x")
    tf.identity(tf.matmul(x, constant(tf, (n, 2)), name="fc"), name="out")


def matmul_outputs(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, 4], name="x")
    tf.identity(tf.matmul(x, constant(tf, (4, n)), name="fc"), name="out")


def depthwise_doubled(tf, n):
    """n input channels, two outputs each: 2n output channels the planar transposes carry."""
    x = tf.compat.v1.placeholder(tf.float32, [1, 1, 1, n], name="x")
    tf.identity(tf.nn.depthwise_conv2d(x, constant(tf, (1, 1, n, 2)), [1, 1, 1, 1], "VALID", name="depthwise"),
                name="out")


MAP_ROWS = 256  # a depthwise input of this height, n positions wide: 256 n positions


def depthwise_map(tf, n):
    x = tf.compat.v1.placeholder(tf.float32, [1, MAP_ROWS, n, 2], name="x")
    tf.identity(tf.nn.depthwise_conv2d(x, constant(tf, (1, 1, 2, 1)), [1, 1, 1, 1], "VALID", name="depthwise"),
                name="out")


class Part:
    """The way round of a refusal that splits the model: `build(tf, n, k)` is the part of the
    model of size n that holds the k the refusal suggests, which compiles; `whole` the count
    k is a whole number of (a pooling window's positions), where one is."""

    def __init__(self, build, whole=1):
        self.build, self.whole = build, whole


class Row:
    """A model that takes field `field` of `table` past its width: `build(tf, n)` (or a
    TorchModel), whose dimension `per` x n reaches the field, refused at `node` in `words`
    (formatted with that dimension). `unit` names the setting each of the field's counts
    stands for (a count of MAC-array tiles); `stated` the (table, field, unit) whose largest
    value the refusal states where a stricter field holds the same dimension first (a fully
    connected command's rows, held by its count of row tiles); `settings` the settings the
    model is compiled with; `part` the model of the way round's split (a Part)."""

    def __init__(self, table, field, build, node, words, unit=None, per=1, stated=None, settings=None, part=None):
        self.table, self.field, self.build, self.node, self.words = table, field, build, node, words
        self.unit, self.per, self.stated, self.settings, self.part = unit, per, stated, settings, part

    @property
    def key(self):
        return self.table, self.field

    def id(self):
        return "%s.%s-%s" % (self.table, self.field, getattr(self.build, "__name__", None) or self.build.name)

    def sizes(self):
        """n past the field's width, the largest n that compiles and the largest the line states."""
        own = largest(self.table, self.field, self.unit)
        stated = largest(*self.stated) if self.stated else own
        assert stated <= own
        return own // self.per + 1, stated // self.per, stated


COMPRESS = {"COMPRESS": True}  # a matrix product stays a fully connected command

FIELDS = [
    Row("POOL_CMD_LIST", "height", pool_rows, "pool", "its input is {v} rows high (batch 1 x height {v})"),
    Row("POOL_CMD_LIST", "width", pool_width, "pool", "its input is {v} positions wide"),
    Row("POOL_CMD_LIST", "in_c_stride", max_pool, "pool", "its input has {v} channels"),
    Row("POOL_CMD_LIST", "in_wc_stride", pool_row_values, "pool",
        "its input's rows hold {v} values (width %d x" % ROW_WIDTH, per=ROW_WIDTH, part=Part(pool_row_part, whole=2)),
    Row("REDUCE_CMD_LIST", "in_c_stride", mean, "mean", "its input has {v} channels"),
    # a mean over the height: the values after it split, each part reduced as the whole
    Row("REDUCE_CMD_LIST", "in_wc_stride", mean_row_values, "mean",
        "its input's rows hold {v} values (%d along the reduced axis x" % REDUCED, per=REDUCED,
        part=Part(lambda tf, n, k: mean_row_values(tf, k))),
    Row("TENSOR_VECTOR_CMD_LIST", "in_c_stride", add_vector, "add", "its input has {v} channels"),
    Row("BN_CMD_LIST", "in_c_stride", batch_norm, "bn", "its input has {v} channels"),
    Row("CONV2D_CMD_LIST", "w_col_loop_num", conv_outputs, "conv", "gives {v} outputs per position (output channels)",
        unit="MAC_COL_UNIT_16BIT"),
    Row("CONV2D_CMD_LIST", "w_row_loop_num", conv_inputs, "conv", "reads {v} inputs per output", unit="MAC_ROW_UNIT"),
    Row("CONV2D_CMD_LIST", "data_width", conv_width, "conv", "its input is {v} positions wide"),
    Row("CONV2D_CMD_LIST", "data_height", conv_height, "conv", "its input is {v} rows high"),
    Row("MATMUL_CMD_LIST", "w_row_loop_num", matmul_inputs, "fc", "reads {v} inputs per output", unit="MAC_ROW_UNIT",
        settings=COMPRESS),
    Row("MATMUL_CMD_LIST", "w_col_loop_num", matmul_outputs, "fc", "gives {v} outputs per position",
        unit="MAC_COL_UNIT_16BIT", settings=COMPRESS),
    Row("MATMUL_CMD_LIST", "w_total_row", matmul_inputs, "fc", "reads {v} inputs per output",
        stated=("MATMUL_CMD_LIST", "w_row_loop_num", "MAC_ROW_UNIT"), settings=COMPRESS),
    Row("MATMUL_CMD_LIST", "w_total_col", matmul_outputs, "fc", "gives {v} outputs per position",
        stated=("MATMUL_CMD_LIST", "w_col_loop_num", "MAC_COL_UNIT_16BIT"), settings=COMPRESS),
    Row("DS_CONV2D_CMD_LIST", "channel", depthwise_channels, "depthwise", "its input has {v} channels"),
    Row("TRANSPOSE_CMD_LIST", "total_col", depthwise_doubled, "depthwise", "it gives {v} output channels", per=2),
    Row("TRANSPOSE_CMD_LIST", "total_row", depthwise_map, "depthwise",
        "its input's map holds {v} positions (height %d x width" % MAP_ROWS, per=MAP_ROWS),
]


def field_table(table):
    """The field table `table` (a command class's attribute): {field: (word, (end, begin))}."""
    for name in dir(instr_gen):
        found = getattr(getattr(instr_gen, name), table, None)
        if isinstance(found, dict):
            return found
    raise AssertionError("no command class holds %s" % table)


def largest(table, field, unit):
    """The largest value `field` of `table` holds (2^width - 1), times the unit each of its
    counts stands for (the setting's default)."""
    _, (end, begin) = field_table(table)[field]
    return ((1 << (end - begin + 1)) - 1) * (BY_NAME[unit].default if unit else 1)


def test_every_field_a_dimension_reaches_is_driven_past_its_width():
    """The compiler's own list of the fields a model's dimensions reach, against the rows here."""
    listed = set(instr_gen.DIMENSION_FIELDS)
    assert listed, "the generator lists the fields a model's dimensions reach"
    for table, field in listed:
        assert field in field_table(table), (table, field)
    driven = {row.key for row in FIELDS + TORCH_FIELDS}
    assert not listed - driven, "no model drives %s past its width" % sorted(listed - driven)
    assert not driven - listed, "%s is driven but not listed as a field a dimension reaches" % sorted(driven - listed)
    for row in FIELDS + TORCH_FIELDS:
        assert row.unit is None or row.unit in BY_NAME


def settings_args(tmp_path, settings):
    if not settings:
        return []
    (tmp_path / "settings.yaml").write_text("".join("%s: %s\n" % (k, str(v).lower()) for k, v in settings.items()))
    return ["--settings", "settings.yaml"]


def refusal(lines):
    return [line for line in lines if line.startswith(("[ERROR] ", "[BUG] "))]


def check_words(line, row, value, stated):
    assert row.words.format(v=value) in line, line
    # the largest that compiles, and no field's name (a field's own spelling: "w_col_loop_num")
    assert " %d at most: " % stated in line and "cmd set" not in line, line
    assert not re.search(r"\b[a-z]+_[a-z_]+\b", line.split(": ", 1)[1]), line


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("row", FIELDS, ids=[r.id() for r in FIELDS])
def test_a_dimension_past_its_field_is_refused_in_the_users_words(npuc, tmp_path, write_graph, target, row):
    past, most, stated = row.sizes()
    extra = settings_args(tmp_path, row.settings)
    write_graph(tmp_path / "past.pb", lambda tf: row.build(tf, past))
    status, lines = npuc("--model", "past.pb", "--target", target, "-o", "past.bin", *extra)
    errors = refusal(lines)
    assert status == 1 and len(errors) == 1 and errors == lines[-1:], lines[-3:]
    assert errors[0].startswith("[ERROR] %s " % row.node), errors[0]
    check_words(errors[0], row, past * row.per, stated)
    write_graph(tmp_path / "most.pb", lambda tf: row.build(tf, most))
    status, lines = npuc("--model", "most.pb", "--target", target, "-o", "most.bin", *extra)
    assert status == 0, lines[-3:]
    if row.part:  # the size the way round suggests compiles, in whole windows
        k = int(re.search(r": split the input \D*(\d+)", errors[0]).group(1))
        assert k % row.part.whole == 0, errors[0]
        write_graph(tmp_path / "part.pb", lambda tf: row.part.build(tf, past, k))
        status, lines = npuc("--model", "part.pb", "--target", target, "-o", "part.bin", *extra)
        assert status == 0, lines[-3:]


class TorchModel:
    """A traced model of dimension n: `module(torch, n)` fed an input of `shape(n)`."""

    def __init__(self, name, module, shape):
        self.name, self.module, self.shape = name, module, shape

    def save(self, path, n):
        torch = pytest.importorskip("torch")
        torch.jit.trace(self.module(torch, n).eval(), torch.randn(*self.shape(n))).save(str(path))
        return ",".join(str(d) for d in self.shape(n))


def torch_mean(torch, n):
    class Mean(torch.nn.Module):
        def forward(self, x):
            return x.mean(dim=(2, 3), keepdim=True)
    return Mean()


def padded_conv(padding, stride):
    """A 1x1 convolution padded by one on each side of one axis (its output two wider, or
    higher, than its input), then one strided along that axis: the map the transpose back to
    the NCHW layout carries is half the first one's."""
    return lambda torch, n: torch.nn.Sequential(torch.nn.Conv2d(2, 2, 1, padding=padding),
                                                torch.nn.Conv2d(2, 2, 1, stride=stride))


def max_pool_channels(torch, n):
    return torch.nn.MaxPool2d(2)


def batch_norm_channels(torch, n):
    return torch.nn.BatchNorm2d(n)


def depthwise_channels_nchw(torch, n):
    return torch.nn.Conv2d(n, n, 1, groups=n)


def conv_map(torch, n):
    """Padded by one above and below: a map of n positions in, 3 n out."""
    return torch.nn.Conv2d(2, 2, 1, padding=(1, 0))


# `node` here is the text before the words: the node's kind as the line names it
TORCH_FIELDS = [
    # a mean over the height and width of NCHW data reduces at every channel
    Row("REDUCE_CMD_LIST", "width", TorchModel("mean", torch_mean, lambda n: (1, n, 2, 2)), "ReduceMean: ",
        "it reduces at {v} places"),
    Row("CONV2D_CMD_LIST", "w_col_loop_num", TorchModel("conv", lambda torch, n: torch.nn.Conv2d(4, n, 1),
                                                        lambda n: (1, 4, 1, 1)), "",
        "gives {v} outputs per position (output channels)", unit="MAC_COL_UNIT_16BIT"),
    Row("CONV2D_CMD_LIST", "w_col_loop_num", TorchModel("linear", lambda torch, n: torch.nn.Linear(4, n),
                                                        lambda n: (1, 4)), "",
        "gives {v} outputs per position (output channels)", unit="MAC_COL_UNIT_16BIT"),
    Row("CONV2D_CMD_LIST", "out_width", TorchModel("padded", padded_conv((0, 1), (1, 2)), lambda n: (1, 2, 1, n - 2)),
        "Conv2d: ", "its output is {v} positions wide"),
    Row("CONV2D_CMD_LIST", "out_height", TorchModel("padded", padded_conv((1, 0), (2, 1)), lambda n: (1, 2, n - 2, 1)),
        "Conv2d: ", "its output is {v} rows high"),
    # the transposes from the NCHW layout to the channels-last one that the engines read
    Row("TRANSPOSE_CMD_LIST", "total_col", TorchModel("max_pool", max_pool_channels, lambda n: (1, n, 2, 2)),
        "MaxPool2d: ", "its input has {v} channels"),
    Row("TRANSPOSE_CMD_LIST", "total_col", TorchModel("batch_norm", batch_norm_channels, lambda n: (1, n, 1, 2)),
        "FusedBatchNorm: ", "its input has {v} channels"),
    Row("TRANSPOSE_CMD_LIST", "total_col", TorchModel("depthwise", depthwise_channels_nchw, lambda n: (1, n, 1, 1)),
        "DepthwiseConv2d: ", "its input has {v} channels"),
    # and back: a convolution's output map of 3 x n positions
    Row("TRANSPOSE_CMD_LIST", "total_row", TorchModel("conv_map", conv_map, lambda n: (1, 2, 1, n)), "Conv2d: ",
        "its output's map holds {v} positions (height 3 x width", per=3),
]


@pytest.mark.parametrize("row", TORCH_FIELDS, ids=[r.id() for r in TORCH_FIELDS])
def test_a_dimension_past_its_field_is_refused_in_the_users_words_on_the_pytorch_path(npuc, tmp_path, row):
    """The refusal, then the line of the place in the model's code, as every PyTorch refusal."""
    past, most, stated = row.sizes()
    extra = settings_args(tmp_path, row.settings)
    shape = row.build.save(tmp_path / "past.pt", past)
    status, lines = npuc("--model", "past.pt", "--input", "x=" + shape, "-o", "past.bin", *extra)
    errors = refusal(lines)
    assert status == 1 and len(errors) == 2 and errors[1].startswith("[ERROR] at node "), lines[-3:]
    assert errors[0].startswith("[ERROR] ") and " %s%s" % (row.node, row.words.format(v=past * row.per)) in errors[0], \
        errors[0]
    check_words(errors[0], row, past * row.per, stated)
    shape = row.build.save(tmp_path / "most.pt", most)
    status, lines = npuc("--model", "most.pt", "--input", "x=" + shape, "-o", "most.bin", *extra)
    assert status == 0, lines[-3:]
