"""Every setting of the settings table on every compile (the frozen graph's targets and the
PyTorch path), given a value other than its default through a settings file: where the
compile reads the setting, the image (or, for a setting of the reports, what the compile
prints or draws) differs from the image of the defaults; where the table says the compile
refuses it, the compile ends in one "[ERROR] " line naming it; elsewhere one "[WARN] "
line names it and the image is the defaults' to the byte. A value outside the row's own
limits is refused in one line as the settings file is read, on every compile.

The test files test_settings_on_<compile>.py each run one compile's column, so that the
columns run side by side; the compiles of the defaults are shared within a column."""
import hashlib
import os
import subprocess
import sys

import pytest

from npu_compiler.platform.settings_table import SETTINGS, reads

EPOCH = "1798761600"
# The settings the instruction generator copies when it loads: a value other than the
# loaded one needs a process of its own.
LOAD_TIME = {"MAC_UNIT", "MAC_ROW_UNIT", "MAC_COL_UNIT_16BIT", "MAC_COL_UNIT_8BIT", "TRANS_ROW_UNIT_16BIT",
             "TRANS_ROW_UNIT_8BIT", "TRANS_COL_UNIT"}
# Rows the test leaves to others: they choose the model, its interface and the files of a
# compile, each covered where that is read (tests/cli, tests/hardening).
MODEL_ROWS = {s.name for s in SETTINGS if s.effect == "model"}


class Probe:
    """A value of a setting other than its default, with the settings it needs beside it
    (`base`, given to both compiles) and the model and image form that show it."""

    def __init__(self, value, base=None, model=None, form="raw", torch_value=None, torch_model=None):
        self.value, self.base, self.model, self.form = value, dict(base or {}), model, form
        self.torch_model = torch_model
        self.torch_value = value if torch_value is None else torch_value


# One probe a row. Models: "tf" (a convolution, its bias and a constant scale and
# offset, a ReLU, a max pooling, a slice, a mean, a matrix multiply and a sigmoid),
# "tf2" (two inputs added), "torch" (convolution, batch norm, ReLU, max pooling, linear),
# "torch_gru" (a GRU).
PROBES = {
    "NRE": Probe(False),
    "SECURE_ENABLE": Probe(True),
    "COMPRESS_QUANT_BITS": Probe(4),
    "COMPRESS_TYPE": Probe("GAUSSIAN"),
    "QUANT_BLOCK_SIZE": Probe(32),
    "FLOAT16_ENABLE": Probe(False),
    "FLOAT16_EXP_BITS": Probe(4),
    "FIX_CACHE": Probe(True, {"NRE": False}),
    "SPACE_OPTIMIZATION": Probe(1),
    "FLOAT_SIZE": Probe(4),
    "FLOAT32_SIZE": Probe(8),
    "NPU_UNIT": Probe("NPU16", form="c_code"),
    "OP_INT16_UNIT_CHANNEL": Probe(16, {"COMPRESS": True}, model="tf_rt", torch_model="torch_rt"),
    "OP_INT8_UNIT_CHANNEL": Probe(16, {"DATA_COMPRESS_ENABLE": True, "COMPRESS": True}, model="tf_rt",
                                  torch_model="torch_rt"),
    "OP_FP16_UNIT_CHANNEL": Probe(16, model="tf_conv"),
    "PRUNE_OPS_RATIO": Probe({"w": 90, "fc_filter": 90}, torch_value=lambda names: {n: 90 for n in names}),
    "CONV2D_COMPRESS_ENABLE": Probe(True),
    "EXCLUDE_COMPRESS_OPS": Probe(["w", "fc_w"], {"CONV2D_COMPRESS_ENABLE": True}, torch_value=list),
    "EXCLUDE_CONV2D_COMPRESS_OPS": Probe(["w"], {"CONV2D_COMPRESS_ENABLE": True}, torch_value=list),
    "COMPRESS_MAX_WEIGHT_NUMS": Probe(1024, {"CONV2D_COMPRESS_ENABLE": True}),
    "PRINT_WEIGHTS": Probe(True, {"CONV2D_COMPRESS_ENABLE": True}),
    "SAVE_HIST": Probe(True),
    "SAVE_HIST_DIR": Probe("hist", {"SAVE_HIST": True}),
    "WEIGHT_MIN_MAX": Probe({"w": [-0.05, 0.05]}, {"SAVE_HIST": True},
                            torch_value=lambda names: {n: [-0.05, 0.05] for n in names}),
    # the linear layer's weights, aligned to 64: 4160 x 64 (its 4096 inputs and bias row, its
    # 60 outputs), which a unit of 128 aligns past (4224 x 128)
    "MAC_UNIT": Probe(128, {"CONV2D_COMPRESS_ENABLE": True, "COMPRESS_MAX_WEIGHT_NUMS": 4160 * 64}),
    "MAC_ROW_UNIT": Probe(8, torch_value=32),
    "MAC_COL_UNIT_16BIT": Probe(16),
    "MAC_COL_UNIT_8BIT": Probe(16, {"DATA_COMPRESS_ENABLE": True, "COMPRESS": True}),
    "TRANS_ROW_UNIT_16BIT": Probe(8),
    "TRANS_ROW_UNIT_8BIT": Probe(8),
    "TRANS_COL_UNIT": Probe(8),
    "DATA_COMPRESS_ENABLE": Probe(True, {"COMPRESS": True}, torch_model="torch_rt"),
    "COMPRESS_ENABLE": Probe(True),
    "COMPRESS": Probe(True),
    "MAX_CACHE_SIZE": Probe(4096),
    "USE_WEIGHT_CACHE": Probe(True),
    "FUSE_BN": Probe(True),
    "EXCLUDE_FUSE_BN_OPS": Probe(["bn_mul", "bn_add"], {"FUSE_BN": True}),
    "QUANT_INFO": Probe(True),
    # a cache of 56 of the convolution's 64 filters; its work asks parts of 40
    "SPLIT_CMD": Probe(True, {"MAX_CACHE_SIZE": 16384}),
    "LEGACY_SPACE_METHOD": Probe(True),
    "ACT_FUNC_USE_NPU": Probe(True),
    "MEAN_SHRINK_OPS": Probe(["mean"]),
    "VERBOSE": Probe(True),
    "MEMINFO": Probe(True),
    "BLOCK_QUANT": Probe(True),
    "DEBUG_INFO_ENABLE": Probe(True),
    "MODEL_INFO": Probe("version 2"),
    "FP16_OUT_OPS": Probe(["out"]),
    "FP32_IN_OPS": Probe(["x"], form="c_code"),
    "C_CODE_PREFIX": Probe("net_", form="c_code"),
    "QUIET": Probe(True),
    "SORTED_INPUT_OPS": Probe(["y", "x"], model="tf2"),
    "PB_MD5": Probe("0123456789abcdef0123456789abcdef"),
    "GRAPH_DEF": Probe("g"),
    "DEBUG_TIME_OPS": Probe(["conv", "bias", "relu", "pool", "fc", "out"]),
    "DUMP_OPS_TIME": Probe(True),
    "CHANNEL_LAST_INPUTS": Probe(["x"]),
    "DECOMPOSE_GRU": Probe(True, model="torch_gru"),
}


def tf_models(folder):
    """The frozen graphs "tf" and "tf2", written in `folder` in a process of their own (the
    compiler runs TensorFlow in graph mode)."""
    code = r'''
import sys
import numpy as np
import tensorflow as tf
tf1 = tf.compat.v1
tf1.disable_eager_execution()
rng = np.random.default_rng(0)
def const(name, shape, scale=1.0, low=None):
    v = rng.uniform(low, low + 1, shape) if low is not None else rng.normal(size=shape) * scale
    return tf.constant(v.astype(np.float32), name=name)
g = tf1.Graph()
with g.as_default():
    x = tf1.placeholder(tf.float32, [1, 8, 8, 16], name="x")
    c = tf.nn.conv2d(x, const("w", (3, 3, 16, 32), 0.1), [1, 1, 1, 1], "SAME", name="conv")
    b = tf.nn.bias_add(c, const("b", 32), name="bias")
    a = tf.add(tf.multiply(b, const("scale", 32, low=0.5), name="bn_mul"), const("offset", 32), name="bn_add")
    p = tf.nn.max_pool2d(tf.nn.relu(a, name="relu"), 2, 2, "VALID", name="pool")
    t = tf.transpose(tf.transpose(p, [0, 3, 1, 2], name="to_nchw"), [0, 2, 3, 1], name="to_nhwc")
    s = tf.strided_slice(t, [0, 0, 0, 0], [1, 4, 3, 32], [1, 1, 1, 1], name="slice")
    m = tf.nn.selu(tf.reduce_mean(s, axis=[1, 2], name="mean"), name="selu")
    fc = tf.matmul(m, const("fc_w", (32, 80), 0.2), name="fc")
    tf.nn.sigmoid(fc, name="out")
open(sys.argv[1], "wb").write(g.as_graph_def().SerializeToString())
g = tf1.Graph()
with g.as_default():
    x = tf1.placeholder(tf.float32, [1, 8, 8, 16], name="x")
    c = tf.nn.conv2d(x, const("w", (3, 3, 16, 32), 0.1), [1, 1, 1, 1], "SAME", name="conv")
    p = tf.nn.max_pool2d(tf.nn.relu(c, name="relu"), 2, 2, "VALID", name="pool")
    tf.identity(tf.multiply(p, const("scale", 32, low=0.5)), name="out")
open(sys.argv[3], "wb").write(g.as_graph_def().SerializeToString())
g = tf1.Graph()
with g.as_default():
    x = tf1.placeholder(tf.float32, [80, 80], name="x")
    tf.identity(tf.matmul(tf.nn.relu(x), tf.transpose(x)), name="out")
open(sys.argv[4], "wb").write(g.as_graph_def().SerializeToString())
g = tf1.Graph()
with g.as_default():
    x = tf1.placeholder(tf.float32, [1, 4, 4, 8], name="x")
    y = tf1.placeholder(tf.float32, [1, 4, 4, 8], name="y")
    tf.identity(tf.add(x, tf.multiply(y, const("k", 8, low=0.5))), name="out")
open(sys.argv[2], "wb").write(g.as_graph_def().SerializeToString())
'''
    paths = [str(folder / "tf.pb"), str(folder / "tf2.pb"), str(folder / "tf_conv.pb"),
             str(folder / "tf_rt.pb")]
    done = subprocess.run([sys.executable, "-c", code] + paths, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]


def torch_models(folder):
    import torch

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv, self.bn = torch.nn.Conv2d(16, 64, 3, padding=1), torch.nn.BatchNorm2d(64)
            self.fc = torch.nn.Linear(64 * 64, 60)

        def forward(self, x):
            return self.fc(torch.max_pool2d(torch.relu(self.bn(self.conv(x))), 2).flatten(1))

    class Gru(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.gru = torch.nn.GRU(8, 16, batch_first=True)

        def forward(self, x):
            return self.gru(x)[0]

    torch.manual_seed(0)
    net = Net().eval()
    with torch.no_grad():
        net.bn.running_mean.uniform_(-1, 1)
        net.bn.running_var.uniform_(0.5, 1.5)
    torch.jit.save(torch.jit.trace(net, torch.randn(1, 16, 16, 16)), str(folder / "torch.pt"))

    class RunTime(torch.nn.Module):
        def forward(self, x, y):
            return torch.relu(x) @ torch.relu(y)

    torch.jit.save(torch.jit.trace(RunTime(), (torch.randn(4, 16), torch.randn(16, 80))), str(folder / "torch_rt.pt"))
    torch.jit.save(torch.jit.trace(Gru().eval(), torch.randn(1, 5, 8)), str(folder / "torch_gru.pt"))


MODEL_ARGS = {"tf": ("tf.pb", ["--input", "x=1,8,8,16"]), "tf_conv": ("tf_conv.pb", ["--input", "x=1,8,8,16"]),
              "tf2": ("tf2.pb", ["--input", "x=1,4,4,8", "--input",
                                                                           "y=1,4,4,8"]),
              "tf_rt": ("tf_rt.pb", ["--input", "x=80,80"]),
              "torch_rt": ("torch_rt.pt", ["--input", "x=4,16", "--input", "y=16,80"]),
              "torch": ("torch.pt", ["--input", "x=1,16,16,16"]), "torch_gru": ("torch_gru.pt", ["--input", "x=1,5,8"])}


def settings_file(settings):
    """A settings file's text: one `NAME: value` line a setting."""
    import yaml
    return "".join(yaml.safe_dump({k: v}, default_flow_style=True, width=1 << 16).strip()[1:-1] + "\n"
                   for k, v in settings.items())


class Outcome:
    """A compile's exit status, its lines, and the digest of the files it wrote."""

    def __init__(self, status, lines, files):
        self.status, self.files = status, files
        # the time a compile took is no part of what it did
        self.lines = [line.rsplit(",", 1)[0] if line.startswith("[INFO] wrote ") else line for line in lines]

    def flagged(self, tag):
        return [line for line in self.lines if line.startswith(tag)]


def digest(folder, settings_name):
    """Each file `folder` holds (those below it too) but the settings file, by its path, as
    a digest of its bytes."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if name != settings_name:
                with open(path, "rb") as f:
                    out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


class Runner:
    """Compiles of one column: in this process through `npuc` (the fixture), or, for the
    settings the generator copies as it loads, in a process of its own."""

    def __init__(self, compile_kind, models, npuc, tmp_root):
        self.compile_kind, self.models, self.npuc, self.tmp_root = compile_kind, models, npuc, tmp_root
        self.count = 0

    def args(self, model, form):
        path, extra = MODEL_ARGS[model]
        args = ["--model", str(self.models / path)] + extra + ["--settings", "s.yaml", "--format", form,
                                                               "-o", "m.c" if form == "c_code" else "m.bin"]
        if self.compile_kind != "torch":
            args += ["--target", self.compile_kind]
        return args

    def run(self, settings, model, form, own_process):
        self.count += 1
        folder = self.tmp_root / ("run%d" % self.count)
        folder.mkdir()
        (folder / "hist").mkdir()  # SAVE_HIST_DIR's
        (folder / "s.yaml").write_text(settings_file(settings))
        args = self.args(model, form)
        if own_process:
            env = dict(os.environ, SOURCE_DATE_EPOCH=EPOCH, TF_CPP_MIN_LOG_LEVEL="3")
            done = subprocess.run([sys.executable, "-m", "npu_compiler"] + args, cwd=folder, capture_output=True,
                                  text=True, env=env, timeout=600)
            lines = (done.stdout + done.stderr).splitlines()
            status = done.returncode
        else:
            status, lines = self.npuc(*args, cwd=folder)
        return Outcome(status, lines, digest(folder, "s.yaml"))


def model_of(probe, compile_kind):
    if compile_kind == "torch" and probe.torch_model:
        return probe.torch_model
    if probe.model:
        return probe.model if (probe.model.startswith("torch") == (compile_kind == "torch")) else \
            ("torch" if compile_kind == "torch" else "tf")
    return "torch" if compile_kind == "torch" else "tf"


def inside_limits(row, value):
    from npu_compiler.platform.config import _limit_fault
    return _limit_fault(row, value) is None


def check(row, compile_kind, runner, shared):
    """The one outcome the table allows for `row` on `compile_kind`."""
    probe = PROBES[row.name]
    value = probe.torch_value if compile_kind == "torch" else probe.value
    model = model_of(probe, compile_kind)
    own = row.name in LOAD_TIME
    # the settings a probe needs beside it, where the compile reads it (another compile
    # may refuse them: the probe alone is given there)
    base_settings = probe.base if reads(row, compile_kind) else {}

    def compiled(settings):
        key = (repr(sorted(settings.items(), key=str)), model, probe.form, own)
        if key not in shared:
            shared[key] = runner.run(settings, model, probe.form, own)
        return shared[key]

    base = compiled(base_settings)
    assert base.status == 0, base.lines[-3:]
    if callable(value):  # a value of the weights' names the compile drew
        value = value(sorted(name[len("hist/"):-len(".jpg")] for name in compiled(dict(base_settings, SAVE_HIST=True, SAVE_HIST_DIR="hist")).files
                             if name.startswith("hist/")))
    given = runner.run(dict(base_settings, **{row.name: value}), model, probe.form, own)
    if not inside_limits(row, value):
        assert refusal(given, row), given.lines[-3:]
        return "refused as read"
    if compile_kind in row.refused:
        assert refusal(given, row), given.lines[-3:]
        return "refused"
    new_warnings = [w for w in given.flagged("[WARN] ") if w not in base.flagged("[WARN] ")]
    if reads(row, compile_kind) and row.kind != "derived":
        assert not [w for w in new_warnings if row.name in w], new_warnings
        if row.effect == "limit":  # the model the defaults compile is refused
            assert given.status == 1 and not given.flagged("[BUG] "), given.lines[-3:]
            return "honoured"
        if refusal(given, row):
            return "refused where read"
        assert given.status == 0, given.lines[-3:]
        if row.effect == "report":
            assert (given.lines, given.files) != (base.lines, base.files), "%s printed and drew nothing else" % row.name
        else:
            assert given.files != base.files, "%s left the image as it was" % row.name
        return "honoured"
    assert given.status == 0, given.lines[-3:]
    assert [w for w in new_warnings if " %s " % row.name in w] == new_warnings and len(new_warnings) == 1, \
        new_warnings
    assert given.files == base.files, "%s changed the image of a compile that does not read it" % row.name
    return "warned"


def refusal(outcome, row):
    """Whether `outcome` is a refusal naming setting `row`: exit status 1, no "[BUG] " line,
    and the last line the "[ERROR] " line that names it (after the line of the node it
    was refused at, where there is one)."""
    errors = outcome.flagged("[ERROR] ")
    return outcome.status == 1 and not outcome.flagged("[BUG] ") and errors[-1:] == outcome.lines[-1:] and \
        row.name in errors[-1] and all(e.startswith("[ERROR] at node ") for e in errors[:-1])


def column(compile_kind):
    """The parametrisation of one compile's column: every row but those of the model."""
    rows = [row for row in SETTINGS if row.name not in MODEL_ROWS]
    return pytest.mark.parametrize("row", rows, ids=[row.name for row in rows])


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("setting_models")
    tf_models(folder)
    torch_models(folder)
    return folder


@pytest.fixture(scope="module")
def shared():
    return {}


def run_cell(row, compile_kind, models, npuc, tmp_path, shared, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", EPOCH)
    assert row.name in PROBES, "%s has no probe: give it a value that shows it" % row.name
    return check(row, compile_kind, Runner(compile_kind, models, npuc, tmp_path), shared)


