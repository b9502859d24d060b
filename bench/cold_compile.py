"""A cold `npuc` against a bare `import tensorflow`: time and peak memory, whole processes.

    python bench/cold_compile.py [--runs N] [--venv DIR] [--target T ...] [model ...]
        (models of tests/models/freeze_models.py, select_chain or v1_gru; default: mobilenet_v1
        mobilenet_v2 mobilenet_v2_224 select_chain v1_gru keras_gru unet; targets: v120 d180
        d100, all by default)

The reference is `python -c "import tensorflow"` in a virtual environment that holds only
TensorFlow and numpy (and what they require) at the versions requirements.txt pins, made
under /tmp on the first run and reused. Its files are the very files npuc imports, linked
from this interpreter's site-packages, not a second installation: the resident size of a
process counts the library pages it has mapped, and how many pages a fault maps depends on
how the file's pages sit in the page cache (a file written by pip and one read in by
readahead map differently), so one TensorFlow import measured 494, 522 or 553 MiB by the
state of the copy it mapped; two copies made the comparison the state of two caches.
Each model is frozen once; then the two commands run in pairs, bare import first, N pairs
(default 7), each a new process started by a small launcher process (see LAUNCHER): npuc compiles the frozen graph into an image for the target as a user runs it. A model a
target refuses (the MobileNets use no operation the first generation has) is named with
the first "[ERROR] " line and skipped. `mobilenet_v2` is the MobileNetV2 the tests
compile (width 0.35, 96x96 input, 6.45 MiB of weights), `mobilenet_v2_224` Keras's own
default (width 1.0, 224x224, 13.5 MiB). `select_chain` is a model the d100 target compiles:
16 Selects, each between the previous value and a float constant of 2^18 elements (16 MiB
of float32 weights), built as a GraphDef directly. The first generation's recurrent and
up-sampling models, on d100: `v1_gru` a GRU as control flow v1 writes it (a tf.while_loop
over T = 100 steps read from a TensorArray), `keras_gru` Keras's GRU unrolled (`keras_gru_1000` over
1,000 steps, 16,998 operators; not run by default), `unet` a Keras
U-Net with UpSampling2D; their loads fold a Range, a MatMul and a shape's integer arithmetic. Printed per model and target: the
wall-clock seconds of each (min/median/max), the ratio npuc / bare import (of the medians,
and min/median/max of the pairs' own ratios), and npuc's peak resident size above the bare
import's, against the model's float32 weight bytes (the float32 constants of the frozen
graph). A compile from a frozen graph imports no TensorFlow: each model's first compile says
whether TensorFlow's package was loaded, and its peak is also given above a bare Python that
imports numpy (this interpreter, which npuc runs in: the site-packages' start-up hooks, .pth
files the venv lacks, ran 2 MiB of imports in one), and the resident size the compile's
imports alone add to a process that imported numpy (/proc/self/status before and after
them, protobuf's modules' share apart). The run ends with a table of every model and target
compiled, side by side. Goals: npuc at most 0.25x the bare import, the peak above a bare numpy
at most 2x the weights.

The PyTorch path (`--torch-only`): ResNet-18 (a batch norm after every convolution, a 2x2
max-pooling stem, a linear head; 44.6 MiB of float32 weights) and MobileNetV2 (each depthwise
convolution's padding an explicit pad, the README's way round; 13.4 MiB), both at 224x224,
and an MLP 512 -> 1024 -> 1024 -> 10 on 256 rows (`mlp_256`, 6.05 MiB: products of many
rows), traced and saved with torch.jit and compiled with FUSE_BN (with `--torch-only`, the
models named on the command line among these alone), against `python -c "import torch;
torch.jit.load(...)"` of the same file, torch on one thread in both, paired runs: wall time,
CPU time (user + system) against wall time, the peak above the baseline's against the
weights, and the compile's own count of its loads and saves of the model (its --verbose
line), and where one compile's resident size and peak stood at the end of each stage (the
driver's stage_memory). Beside them, in the same pairs, the graph optimiser's traffic that
compile made (its loads, saves and runs, in order) replayed with torch alone (DESIGN_FLOOR):
as the optimiser is designed (each pass saves and reloads, each evaluation loads the saved
model afresh), with each evaluation answered from the held copy instead, and with no reload
after a save either: what the save-and-reload design costs by itself, and what each of its
rules adds. Goals: npuc at most 1.10x the baseline's wall time, CPU at
most 1.2x its own wall time, the peak above the baseline at most 2x the weights.
With `--trees PYTHON ...` each pair runs the bare load and then npuc by each interpreter
given (each a virtual environment with one tree's package installed: the tree before and
after a change), their figures side by side.
"""
import argparse
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
FREEZE = ROOT / "tests" / "models" / "freeze_models.py"
DEFAULT_VENV = pathlib.Path(tempfile.gettempdir()) / "npu-bench-tensorflow-only"
REFERENCE_PACKAGES = ("tensorflow-cpu", "numpy")
TARGETS = ("v120", "d180", "d100")

# A model of the first generation's operators with weights: x -> Reshape [1, N] -> 16
# Selects between the value so far and a float constant, a one-element condition each.
SELECT_CHAIN = r'''
import json, sys
import numpy as np
import tensorflow as tf
from tensorflow.core.framework import graph_pb2, types_pb2
n, k = 1 << 18, 16
rng = np.random.default_rng(0)
g = graph_pb2.GraphDef()
def node(name, op, inputs=(), **attrs):
    d = g.node.add(name=name, op=op, input=list(inputs))
    for key, value in attrs.items():
        d.attr[key].CopyFrom(value)
    return name
def const(name, value):
    return node(name, "Const", dtype=tf.compat.v1.AttrValue(type=tf.as_dtype(value.dtype).as_datatype_enum),
                value=tf.compat.v1.AttrValue(tensor=tf.make_tensor_proto(value)))
f32 = tf.compat.v1.AttrValue(type=types_pb2.DT_FLOAT)
x = node("x", "Placeholder", dtype=f32, shape=tf.compat.v1.AttrValue(shape=tf.TensorShape([1, n]).as_proto()))
y = node("flat", "Reshape", [x, const("flat/shape", np.array([1, n], np.int32))], T=f32,
         Tshape=tf.compat.v1.AttrValue(type=types_pb2.DT_INT32))
for i in range(k):
    w = const("w%d" % i, rng.standard_normal([1, n]).astype(np.float32))
    y = node("select%d" % i, "Select", [const("c%d" % i, np.array([i % 2 == 0])), y, w], T=f32)
open(sys.argv[1], "wb").write(g.SerializeToString(deterministic=True))
print(json.dumps({"input": "x", "shape": [1, n], "outputs": [y]}))
'''

# A GRU as first-generation graph code writes it (control flow v1): a tf.while_loop over the
# T = 100 steps of its input, read from a TensorArray (whose indexes are a Range the load
# folds), the state starting at zeros; 32 features, 64 units.
V1_GRU = r'''
import json, sys
import numpy as np
import tensorflow as tf
tf.compat.v1.disable_eager_execution()
tf.compat.v1.disable_control_flow_v2()
steps, features, units = 100, 32, 64
rng = np.random.RandomState(0)
g = tf.Graph()
with g.as_default():
    xs = tf.compat.v1.placeholder(tf.float32, [steps, 1, features], name="xs")
    inputs = tf.TensorArray(tf.float32, size=steps).unstack(xs)
    gates = tf.constant((rng.randn(features + units, 2 * units) * 0.1).astype(np.float32))
    candidate = tf.constant((rng.randn(features + units, units) * 0.1).astype(np.float32))
    def body(t, h):
        xt = inputs.read(t)
        z, r = tf.split(tf.sigmoid(tf.matmul(tf.concat([xt, h], 1), gates)), 2, 1)
        c = tf.tanh(tf.matmul(tf.concat([xt, r * h], 1), candidate))
        return t + 1, z * h + (1.0 - z) * c
    _, y = tf.while_loop(lambda t, h: tf.less(t, steps), body, [tf.constant(0), tf.zeros([1, units])])
    tf.identity(y, name="out")
open(sys.argv[1], "wb").write(g.as_graph_def().SerializeToString())
print(json.dumps({"input": "xs", "shape": [steps, 1, features], "outputs": ["out"]}))
'''
SCRIPTS = {"select_chain": SELECT_CHAIN, "v1_gru": V1_GRU}

# The float32 weight bytes of a frozen graph, and nothing else of it.
WEIGHT_BYTES = r'''
import sys
from tensorflow.core.framework import graph_pb2, types_pb2
from tensorflow.python.framework import tensor_util
g = graph_pb2.GraphDef(); g.ParseFromString(open(sys.argv[1], "rb").read())
print(sum(tensor_util.MakeNdarray(n.attr["value"].tensor).nbytes for n in g.node
          if n.op == "Const" and n.attr["dtype"].type == types_pb2.DT_FLOAT))
'''


def pinned(names):
    """`name==version` of each of `names` as requirements.txt pins it."""
    pins = {}
    for line in (ROOT / "requirements.txt").read_text().splitlines():
        match = re.match(r"\s*([A-Za-z0-9_.-]+)\s*==\s*([^\s#;]+)", line)
        if match:
            pins[match.group(1).lower()] = match.group(0).strip()
    return [pins[name] for name in names]


def installed_closure(names):
    """The installed distributions `names` require, with themselves, by normalized name."""
    from importlib import metadata

    from packaging.requirements import Requirement
    found, queue = {}, list(names)
    while queue:
        name = re.sub(r"[-_.]+", "-", queue.pop()).lower()
        if name in found:
            continue
        found[name] = dist = metadata.distribution(name)
        for text in dist.requires or ():
            req = Requirement(text)
            if req.marker is None or req.marker.evaluate({"extra": ""}):
                queue.append(req.name)
    return found


def reference_python(venv):
    """The interpreter of a venv holding only the pinned TensorFlow and numpy with what they
    require, each file a hard link to the one this interpreter imports (a symbolic link
    where the venv lies on another file system), made if missing."""
    python = venv / "bin" / "python"
    stamp = venv / "npu-bench-pins.txt"
    wanted = pinned(REFERENCE_PACKAGES)
    dists = installed_closure(REFERENCE_PACKAGES)
    for pin in wanted:
        name, version = pin.split("==")
        if dists[name.lower()].version != version:
            raise SystemExit("%s is installed at %s, requirements.txt pins %s" % (name, dists[name.lower()].version, pin))
    record = "\n".join(sorted("%s==%s" % (name, d.version) for name, d in dists.items()))
    if not (python.exists() and stamp.exists() and stamp.read_text() == record):
        print("making the reference venv %s (%s)" % (venv, ", ".join(wanted)), flush=True)
        subprocess.run([sys.executable, "-m", "venv", "--clear", "--without-pip", str(venv)], check=True)
        site = pathlib.Path(subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                                           capture_output=True, text=True, check=True).stdout.strip())
        for dist in dists.values():
            for file in dist.files or ():
                source = pathlib.Path(dist.locate_file(file)).resolve()
                target = site / file
                if not source.is_file() or ".." in file.parts or target.exists():
                    continue  # scripts and the like, installed outside site-packages
                target.parent.mkdir(parents=True, exist_ok=True)
                try:
                    os.link(source, target)
                except OSError:
                    target.symlink_to(source)
        stamp.write_text(record)
    return python


# Runs a command from a small process and reports its wall seconds, peak resident KiB and
# CPU seconds on the last line of stderr. A process's peak resident size starts from that of
# the process it was forked from (Linux carries the parent's resident size over into the
# child's record at the fork and at the exec), so a command forked from this bench, which
# holds tens of MiB, was measured at no less than the bench's own size: the bare numpy
# then read 33 MiB where it takes 27. This launcher holds some 9 MiB, less than any command
# measured here.
LAUNCHER = r'''
import os, sys, time
start = time.perf_counter()
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ)
_, status, usage = os.wait4(pid, 0)
seconds = time.perf_counter() - start
sys.stderr.write("\nlauncher: %d %r %d %r\n" % (os.waitstatus_to_exitcode(status), seconds, usage.ru_maxrss,
                                                   usage.ru_utime + usage.ru_stime))
'''


def measured(command, cwd, env, stdout=subprocess.PIPE):
    """(seconds, peak resident MiB, CPU seconds, output) of one run of `command`, which must
    succeed, run by the launcher (python -S: no site start-up)."""
    done = subprocess.run([sys.executable, "-S", "-c", LAUNCHER, *command], cwd=cwd, env=env, stdout=stdout,
                          stderr=subprocess.PIPE)
    err = done.stderr.decode()
    head, _, report = err.rstrip("\n").rpartition("\n")
    fields = report.split()
    if done.returncode != 0 or len(fields) != 5 or fields[0] != "launcher:" or fields[1] != "0":
        out = done.stdout.decode() if done.stdout else ""
        raise SystemExit("%s failed:\n%s%s" % (" ".join(command), out[-2000:], head[-2000:]))
    return float(fields[2]), int(fields[3]) / 1024, float(fields[4]), done.stdout


def timed(command, cwd, env):
    """(seconds, peak resident MiB) of one run of `command`, which must succeed."""
    seconds, peak, _, _ = measured(command, cwd, env)
    return seconds, peak


def spread(values, unit):
    return "min %s  median %s  max %s" % tuple(unit % v for v in (min(values), statistics.median(values), max(values)))


def frozen(name, workdir, env):
    """(path, input/output description, float32 weight bytes) of model `name`, written once."""
    pb = workdir / (name + ".pb")
    script = ["-c", SCRIPTS[name]] if name in SCRIPTS else [str(FREEZE), name]
    done = subprocess.run([sys.executable, *script, str(pb)], capture_output=True, text=True, cwd=workdir, env=env)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-3000:])
    info = json.loads(done.stdout.strip().splitlines()[-1])
    weights = int(subprocess.run([sys.executable, "-c", WEIGHT_BYTES, str(pb)], capture_output=True, text=True,
                                 check=True, env=env).stdout)
    return pb, info, weights


def compiled_package_env(env, workdir):
    """The environment npuc runs from the source tree in, its modules' bytecode cached as an
    installed package's is: an environment that forbids writing bytecode would have every
    run compile the package's Python sources again (some 50 ms), which no installed npuc
    does. The cache lives in the work directory; the first run (the refusal check) fills it."""
    npuc_env = dict(env, PYTHONPATH=os.pathsep.join(filter(None, [str(ROOT), env.get("PYTHONPATH")])),
                    PYTHONPYCACHEPREFIX=str(workdir / "pycache"))
    npuc_env.pop("PYTHONDONTWRITEBYTECODE", None)
    return npuc_env


def refusal(command, cwd, env):
    """The first "[ERROR] " line of a compile that fails, None for one that succeeds."""
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    if done.returncode == 0:
        return None
    lines = [line for line in (done.stdout + done.stderr).splitlines() if line.startswith("[ERROR] ")]
    return lines[0] if lines else (done.stdout + done.stderr)[-2000:]


def bench(name, model, target, reference, runs, workdir, env):
    pb, info, weights = model
    npuc_env = compiled_package_env(env, workdir)
    npuc = [sys.executable, "-m", "npu_compiler", "--target", target, "--model", str(pb), "--input",
            "%s=%s" % (info["input"], ",".join(map(str, info["shape"]))), "--output", info["outputs"][0],
            "-o", str(workdir / ("%s-%s.bin" % (name, target))), "--quiet"]
    refused = refusal(npuc, workdir, npuc_env)
    if refused is not None:
        print("%s on %s: not compiled: %s" % (name, target, refused))
        return
    loaded = subprocess.run([sys.executable, "-c", TENSORFLOW_LOADED] + npuc[3:], cwd=workdir, env=npuc_env,
                            capture_output=True, text=True).stdout.strip().splitlines()[-2:]
    imported, loaded = (json.loads(loaded[0]), loaded[1:]) if len(loaded) == 2 else ([], loaded)
    bare = [str(reference), "-c", "import tensorflow"]
    # the bare numpy runs in npuc's own interpreter: start-up hooks of its site-packages
    # (.pth files), which the reference venv does not run, are in both then
    numpy = [sys.executable, "-c", "import numpy"]
    runs_of = [(timed(bare, workdir, env), timed(numpy, workdir, env), timed(npuc, workdir, npuc_env))
               for _ in range(runs)]
    bare_s, npuc_s = [b[0] for b, _, _ in runs_of], [n[0] for _, _, n in runs_of]
    bare_mb, numpy_mb, npuc_mb = ([r[k][1] for r in runs_of] for k in range(3))
    above = statistics.median(npuc_mb) - statistics.median(bare_mb)
    above_numpy = statistics.median(npuc_mb) - statistics.median(numpy_mb)
    weight_mb = weights / 2**20
    print("%s on %s (input %s), %d paired runs, load average %.1f; %s" % (
        name, target, info["shape"], runs, os.getloadavg()[0], loaded[0] if loaded else "tensorflow: unknown"))
    print("  bare import tensorflow  %s   peak %s" % (spread(bare_s, "%.2f s"), spread(bare_mb, "%.0f MiB")))
    print("  bare import numpy       peak %s" % spread(numpy_mb, "%.0f MiB"))
    print("  npuc                    %s   peak %s" % (spread(npuc_s, "%.2f s"), spread(npuc_mb, "%.0f MiB")))
    print("  time ratio npuc / bare: %.2f x of the medians; pairs %s   (goal <= 0.25)"
          % (statistics.median(npuc_s) / statistics.median(bare_s),
             spread([n / b for b, n in zip(bare_s, npuc_s)], "%.2f")))
    print("  peak above the bare numpy: %+.2f MiB = %.2f x the float32 weights (%.2f MiB)   (goal <= 2); "
          "above the bare tensorflow: %+.2f MiB" % (above_numpy, above_numpy / weight_mb, weight_mb, above),
          flush=True)
    fixed = footprint(imported, workdir, npuc_env)
    if fixed:
        print("  the compile's imports above numpy (/proc/self/status, %d modules): %s" % (len(imported), fixed),
              flush=True)
    return {"model": name, "target": target, "ratio": statistics.median(npuc_s) / statistics.median(bare_s),
            "seconds": statistics.median(npuc_s), "bare": statistics.median(bare_s), "above": above_numpy,
            "weights": weight_mb, "tensorflow": loaded[0].split(": ")[-1] if loaded else "?"}


# The resident size a process's imports add: /proc/self/status after numpy, after protobuf's
# modules among those a compile imported, then after the compiler's own (in the order the
# compile imported them).
FOOTPRINT = r'''
import importlib, json, sys
def status():
    fields = {}
    for line in open("/proc/self/status"):
        key, _, value = line.partition(":")
        if key in ("VmRSS", "RssAnon", "RssFile"):
            fields[key] = int(value.split()[0]) / 1024
    return fields
import numpy
steps = [status()]
modules = json.loads(sys.argv[1])
for group in ("google", "npu_compiler"):
    for name in modules:
        if name.partition(".")[0] == group:
            try:
                importlib.import_module(name)
            except ImportError:
                pass
    steps.append(status())
print(json.dumps(steps))
'''


def footprint(imported, workdir, env):
    """What the compile's imports (`imported`) add to a process that imported numpy: VmRSS,
    anonymous and file pages, and protobuf's modules' share, as text."""
    if not imported:
        return None
    done = subprocess.run([sys.executable, "-c", FOOTPRINT, json.dumps(imported)], cwd=workdir, env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None
    base, protobuf, compiler = json.loads(done.stdout.strip().splitlines()[-1])
    return "VmRSS %+.1f MiB (anonymous %+.1f, file %+.1f), of which protobuf's modules %+.1f (anonymous %+.1f)" % (
        compiler["VmRSS"] - base["VmRSS"], compiler["RssAnon"] - base["RssAnon"], compiler["RssFile"] - base["RssFile"],
        protobuf["VmRSS"] - base["VmRSS"], protobuf["RssAnon"] - base["RssAnon"])


# npuc with the given arguments, then whether TensorFlow's package was loaded.
TENSORFLOW_LOADED = r'''
import sys
from npu_compiler import cli
import json
status = cli.main(sys.argv[1:])
print(json.dumps([name for name in sys.modules if name.partition(".")[0] in ("google", "npu_compiler")]))
print("tensorflow imported: %s" % ("yes" if "tensorflow" in sys.modules else "no"))
sys.exit(status)
'''

# The PyTorch models, traced at 1x3x224x224 and saved to argv[2]: ResNet-18 with a batch norm
# after every convolution, a 2x2 max-pooling stem and a linear head; MobileNetV2 with each
# depthwise convolution's padding an explicit pad before it (as the README says to write it).
# Prints the float32 weight bytes.
TORCH_MODELS = r'''
import sys, torch
import torch.nn as nn
import torch.nn.functional as F
torch.manual_seed(0)

def cbr(cin, cout, k, s, p, relu=True):
    layers = [nn.Conv2d(cin, cout, k, s, p, bias=False), nn.BatchNorm2d(cout)]
    if relu: layers.append(nn.ReLU())
    return nn.Sequential(*layers)

class Basic(nn.Module):
    def __init__(s, cin, cout, stride):
        super().__init__()
        s.a, s.b = cbr(cin, cout, 3, stride, 1), cbr(cout, cout, 3, 1, 1, relu=False)
        s.down = cbr(cin, cout, 1, stride, 0, relu=False) if stride != 1 or cin != cout else None
    def forward(s, x):
        return torch.relu(s.b(s.a(x)) + (x if s.down is None else s.down(x)))

class ResNet18(nn.Module):
    def __init__(s):
        super().__init__()
        s.stem, s.pool = cbr(3, 64, 7, 2, 3), nn.MaxPool2d(2)
        blocks, c = [], 64
        for cout, stride in ((64,1),(64,1),(128,2),(128,1),(256,2),(256,1),(512,2),(512,1)):
            blocks.append(Basic(c, cout, stride)); c = cout
        s.body, s.fc = nn.Sequential(*blocks), nn.Linear(512, 1000)
    def forward(s, x):
        y = s.body(s.pool(s.stem(x)))
        return s.fc(torch.flatten(F.adaptive_avg_pool2d(y, 1), 1))

class PaddedDw(nn.Module):
    def __init__(s, c, stride):
        super().__init__()
        s.conv, s.bn = nn.Conv2d(c, c, 3, stride, 0, groups=c, bias=False), nn.BatchNorm2d(c)
    def forward(s, x):
        return F.relu6(s.bn(s.conv(F.pad(x, [1, 1, 1, 1]))))

class Inverted(nn.Module):
    def __init__(s, cin, cout, stride, t):
        super().__init__()
        hid = cin * t
        layers = []
        if t != 1: layers += [nn.Conv2d(cin, hid, 1, bias=False), nn.BatchNorm2d(hid), nn.ReLU6()]
        layers += [PaddedDw(hid, stride), nn.Conv2d(hid, cout, 1, bias=False), nn.BatchNorm2d(cout)]
        s.body, s.res = nn.Sequential(*layers), stride == 1 and cin == cout
    def forward(s, x):
        return x + s.body(x) if s.res else s.body(x)

class MobileNetV2(nn.Module):
    def __init__(s):
        super().__init__()
        feats = [nn.Conv2d(3, 32, 3, 2, 1, bias=False), nn.BatchNorm2d(32), nn.ReLU6()]
        c = 32
        for t, co, n, st in ((1,16,1,1),(6,24,2,2),(6,32,3,2),(6,64,4,2),(6,96,3,1),(6,160,3,2),(6,320,1,1)):
            for i in range(n):
                feats.append(Inverted(c, co, st if i == 0 else 1, t)); c = co
        feats += [nn.Conv2d(c, 1280, 1, bias=False), nn.BatchNorm2d(1280), nn.ReLU6()]
        s.features, s.fc = nn.Sequential(*feats), nn.Linear(1280, 1000)
    def forward(s, x):
        return s.fc(torch.flatten(F.adaptive_avg_pool2d(s.features(x), 1), 1))

def Mlp():
    return nn.Sequential(nn.Linear(512, 1024), nn.ReLU(), nn.Linear(1024, 1024), nn.ReLU(), nn.Linear(1024, 10))

net = {"resnet18": ResNet18, "mobilenet_v2": MobileNetV2, "mlp_256": Mlp}[sys.argv[1]]().eval()
with torch.no_grad():
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-0.1, 0.1); m.running_var.uniform_(0.5, 1.5)
    torch.jit.trace(net, torch.randn(*map(int, sys.argv[3].split(",")))).save(sys.argv[2])
print(sum(p.numel() * 4 for p in net.parameters()))
'''
# Each model's input: the CNNs take one 224x224 image, the MLP (512 -> 1024 -> 1024 -> 10)
# 256 rows, a product of many rows.
TORCH_INPUTS = {"resnet18": [1, 3, 224, 224], "mobilenet_v2": [1, 3, 224, 224], "mlp_256": [256, 512]}
TORCH_NAMES = tuple(TORCH_INPUTS)
FROZEN_DEFAULT = ("mobilenet_v1", "mobilenet_v2", "mobilenet_v2_224", "select_chain", "v1_gru", "keras_gru", "unet")


def timed_cpu(command, cwd, env):
    """(seconds, peak resident MiB, CPU seconds) of one run of `command`, which must succeed."""
    seconds, peak, cpu, _ = measured(command, cwd, env, stdout=subprocess.DEVNULL)
    return seconds, peak, cpu


def traffic(command, cwd, env):
    """The compile's own count of its loads and saves of the model (its --verbose line)."""
    done = subprocess.run(command[:-1] + ["--verbose"], cwd=cwd, env=env, capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line.startswith("[INFO] the model was loaded")]
    return lines[0][len("[INFO] "):] if lines else "loads and saves: not reported"


# npuc with the given arguments in this process, then the resident size and its peak at the
# end of each stage of the PyTorch compile (the driver's stage_memory), and the compile's
# traffic in order (L a torch.jit.load, S a save of a module, R a run of a graph), as JSON.
STAGE_MEMORY = r'''
import json, sys
import torch
from torch.jit._script import RecursiveScriptModule
from npu_compiler import cli
from npu_compiler.platform import torch_driver
process_ops = torch_driver.CompileDriver.process_ops
stages, traffic = {}, []
def recorded(self, *args, **kwargs):
    try:
        return process_ops(self, *args, **kwargs)
    finally:
        stages.update(getattr(self, "stage_memory", {}))
torch_driver.CompileDriver.process_ops = recorded
def counted(letter, f):
    def call(*args, **kwargs):
        traffic.append(letter)
        return f(*args, **kwargs)
    return call
torch.jit.load = counted("L", torch.jit.load)
RecursiveScriptModule.save = counted("S", RecursiveScriptModule.save)
torch._C._jit_interpret_graph = counted("R", torch._C._jit_interpret_graph)
status = cli.main(sys.argv[1:])
print(json.dumps({"stages": stages, "traffic": "".join(traffic)}))
sys.exit(status)
'''

# The optimiser's traffic alone, with torch alone: what the save-and-reload design costs by
# itself. argv: the model file, the traffic (STAGE_MEMORY's letters), a variant, the input
# shape. The first load is the model file's, its inlined graph held as the driver's node
# check holds it; a load right after a save is the holder's reload (the copy it supersedes
# let go first, the file's copy once the holder's first is loaded); any other load is an
# evaluation's fresh load of the scratch file (of the model file while nothing was saved: a
# compile whose passes edit the held module saves nothing), run once (the whole model, random
# inputs, no autograd) and let go. The C allocator is set as npuc sets it (blocks from 1 MiB mapped on
# their own, the heap's free pages given back at each release). Variants: "design" as the
# graph optimiser does it (each pass saves and reloads, each evaluation loads afresh);
# "held" with each evaluation run on the held copy instead of a fresh load; "one copy" as
# "held" and no reload after a save either (the held copy edited in place throughout).
DESIGN_FLOOR = r'''
import ctypes, os, sys, tempfile
import torch
torch.set_num_threads(1)
libc = ctypes.CDLL(None)
libc.mallopt(-3, 1 << 20)  # M_MMAP_THRESHOLD
path, traffic, variant, shape = sys.argv[1], sys.argv[2], sys.argv[3], [int(d) for d in sys.argv[4].split(",")]
scratch_dir = tempfile.mkdtemp()
scratch = os.path.join(scratch_dir, "temp_script_module.pth")
def load(f):
    m = torch.jit.load(f)
    torch._C._jit_pass_inline(m.graph)
    return m
def run(m):
    with torch.no_grad():
        torch._C._jit_interpret_graph(m.graph.copy(), (m._c, torch.randn(shape)))
def let_go():
    libc.malloc_trim(0)
first, held, saved, fresh = None, None, False, None
for letter in traffic:
    if letter == "L" and first is None and held is None:
        first = torch.jit.load(path)
        inlined = first.inlined_graph
    elif letter == "S":
        (first if held is None else held).save(scratch)
        saved = True
    elif letter == "L" and saved:
        saved = False
        if variant == "one copy" and held is not None:
            continue
        held = None
        let_go()
        held = load(scratch)
        first = inlined = None
        let_go()
    elif letter == "L":
        fresh = None if variant != "design" else load(scratch if os.path.exists(scratch) else path)
    elif letter == "R":
        run(fresh if fresh is not None else first if held is None else held)
        fresh = None
        let_go()
if os.path.exists(scratch):  # a compile that saved nothing has none
    os.remove(scratch)
os.rmdir(scratch_dir)
'''
FLOOR_VARIANTS = (("design", "the optimiser's traffic alone, as it is designed"),
                  ("held", "  its evaluations on the held copy, no fresh load"),
                  ("one copy", "  and no reload after a save"))


def stage_memory(command, cwd, env):
    """The resident size and peak (MiB) at the end of each stage of one compile, as text,
    and the compile's traffic (None when the compile did not report)."""
    done = subprocess.run([command[0], "-c", STAGE_MEMORY] + command[3:], cwd=cwd, env=env, capture_output=True,
                          text=True)
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return "not reported", None
    report = json.loads(lines[-1])
    stages = ", ".join("%s %.0f/%.0f" % (stage, now, peak) for stage, (now, peak) in report["stages"].items())
    return stages, report["traffic"]


def bench_torch(name, runs, workdir, env, trees=()):
    """One model's figures; with `trees` (interpreters, each a virtual environment with one
    tree's package installed) each tree's npuc in every pair, after the bare load, side by
    side (no design floor then)."""
    # torch on one thread in both commands (npuc sets it for itself, the baseline is told)
    env = dict(env, OMP_NUM_THREADS="1")
    pt = workdir / (name + ".pt")
    shape = ",".join(map(str, TORCH_INPUTS[name]))
    done = subprocess.run([sys.executable, "-c", TORCH_MODELS, name, str(pt), shape], capture_output=True, text=True,
                          env=env)
    if done.returncode != 0:
        raise SystemExit(done.stderr[-3000:])
    weight_mb = int(done.stdout.strip().splitlines()[-1]) / 2**20
    settings = workdir / "fuse_bn.yaml"
    settings.write_text("FUSE_BN: true\n")
    # a tree's interpreter runs its own installed package; this tree's runs from the source tree
    tree_env = {k: v for k, v in env.items() if k != "PYTHONPATH"}
    compiles = [(py, [py, "-m", "npu_compiler", "--settings", str(settings), "--model", str(pt), "--input",
                      "x=" + shape, "-o", str(workdir / (name + ".bin")), "--quiet"],
                 tree_env if trees else compiled_package_env(env, workdir)) for py in (trees or [sys.executable])]
    for py, npuc, npuc_env in compiles:
        refused = refusal(npuc, workdir, npuc_env)
        if refused is not None:
            print("%s: not compiled by %s: %s" % (name, py, refused))
            return
    counted = [traffic(npuc, workdir, npuc_env) for _, npuc, npuc_env in compiles]
    stages = [stage_memory(npuc, workdir, npuc_env) for _, npuc, npuc_env in compiles]
    letters = stages[0][1]
    bare = [sys.executable, "-c", "import sys, torch; torch.jit.load(sys.argv[1])", str(pt)]
    floors = [[sys.executable, "-c", DESIGN_FLOOR, str(pt), letters, variant, shape] for variant, _ in FLOOR_VARIANTS]
    floors = floors if letters and not trees else []
    pairs, floor_runs = [], []
    for _ in range(runs):
        pairs.append([timed_cpu(bare, workdir, env)] + [timed_cpu(npuc, workdir, e) for _, npuc, e in compiles])
        floor_runs.append([timed_cpu(f, workdir, env) for f in floors])
    bare_s, bare_mb = [p[0][0] for p in pairs], [p[0][1] for p in pairs]
    print("%s (input %s, %.1f MiB of float32 weights, FUSE_BN), %d paired runs, load average %.1f"
          % (name, TORCH_INPUTS[name], weight_mb, runs, os.getloadavg()[0]))
    for k, (_, label) in enumerate(FLOOR_VARIANTS[:len(floors)]):
        seconds = statistics.median(run[k][0] for run in floor_runs)
        peak = statistics.median(run[k][1] for run in floor_runs) - statistics.median(bare_mb)
        print("  %-56s time %.2fx  peak %+.1f MiB = %.2f x the weights"
              % (label, seconds / statistics.median(bare_s), peak, peak / weight_mb))
    print("  import torch; jit.load  %s   peak %s" % (spread(bare_s, "%.2f s"), spread(bare_mb, "%.0f MiB")))
    for t, (py, _, _) in enumerate(compiles, start=1):
        npuc_s, npuc_mb = [p[t][0] for p in pairs], [p[t][1] for p in pairs]
        npuc_cpu = [p[t][2] / p[t][0] for p in pairs]
        above = statistics.median(npuc_mb) - statistics.median(bare_mb)
        if trees:
            print("  %s:" % py)
        print("  %s" % counted[t - 1])
        print("  resident / peak MiB at each stage's end (one compile in one process): %s" % stages[t - 1][0])
        print("  the compile's traffic in order (L load, S save, R run): %s" % stages[t - 1][1])
        print("  npuc                    %s   peak %s" % (spread(npuc_s, "%.2f s"), spread(npuc_mb, "%.0f MiB")))
        print("  time ratio npuc / baseline: %.2f x of the medians; pairs %s   (goal <= 1.10)"
              % (statistics.median(npuc_s) / statistics.median(bare_s),
                 spread([n / b for b, n in zip(bare_s, npuc_s)], "%.2f")))
        print("  npuc CPU / wall: %s   (goal <= 1.2)" % spread(npuc_cpu, "%.2f"))
        print("  peak above the baseline: %+.2f MiB = %.2f x the weights   (goal <= 2)" % (above, above / weight_mb),
              flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("models", nargs="*")
    p.add_argument("--target", dest="targets", action="append", choices=TARGETS,
                   help="a target to compile for (repeatable; default: every target)")
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--venv", type=pathlib.Path, default=DEFAULT_VENV)
    p.add_argument("--torch-only", action="store_true", help="the PyTorch path alone")
    p.add_argument("--no-torch", action="store_true", help="the frozen graphs alone")
    p.add_argument("--trees", nargs="+", default=(), metavar="PYTHON",
                   help="with --torch-only: the interpreters of the trees to set side by side in every pair (each "
                        "a virtual environment with that tree's package installed)")
    args = p.parse_args()
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="2")
    with tempfile.TemporaryDirectory(prefix="npu-cold-") as tmp:
        if not args.no_torch:
            for name in (args.models if args.torch_only and args.models else TORCH_NAMES):
                bench_torch(name, args.runs, pathlib.Path(tmp), env, args.trees)
        if args.torch_only:
            return
        reference = reference_python(args.venv)
        rows = []
        for name in args.models or FROZEN_DEFAULT:
            model = frozen(name, pathlib.Path(tmp), env)
            for target in args.targets or TARGETS:
                rows.append(bench(name, model, target, reference, args.runs, pathlib.Path(tmp), env))
        rows = [row for row in rows if row]
        if rows:
            print("\n%-18s %-6s %8s %8s %8s %10s %12s  %s" % ("model", "target", "npuc s", "bare s", "ratio",
                                                            "peak MiB", "x weights", "tensorflow imported"))
            for r in rows:
                print("%-18s %-6s %8.2f %8.2f %7.2fx %+10.2f %11.2fx  %s" % (
                    r["model"], r["target"], r["seconds"], r["bare"], r["ratio"], r["above"], r["above"] / r["weights"],
                    r["tensorflow"]))


if __name__ == "__main__":
    main()
