"""The README, run: every `npuc` command its text shows runs here as written, on the files
the text around it makes or describes, every Python and YAML block of it runs, and each
restriction it quotes is met with the words it quotes. A command added to the README
fails the first test until it is run here too."""
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text(encoding="utf-8")


def blocks(language):
    """The README's fenced blocks of `language`, in order."""
    return re.findall(r"^```%s\n(.*?)^```$" % language, README, re.M | re.S)


def block_with(language, words):
    (found,) = [b for b in blocks(language) if words in b]
    return found


def readme_commands():
    """Every npuc command the README shows: the lines of its shell blocks and its inline
    code that start with "npuc " (a comment after the command left out, "..." spans aside)."""
    commands = [line.split(" #")[0].strip() for b in blocks("sh") for line in b.splitlines()
                if line.startswith("npuc ")]
    commands += [span for span in re.findall(r"`(npuc [^`]*)`", README) if "..." not in span]
    return sorted(set(commands))


def said(text):
    """`text` as the README says it, its lines joined (a quote may break across lines)."""
    return text in " ".join(README.split())


def run_python(code, cwd):
    """Runs a block of the README in an interpreter of its own (Keras and tf.function freeze
    eagerly; the compiler puts TensorFlow in graph mode) with the package under test."""
    import npu_compiler
    package_root = str(pathlib.Path(npu_compiler.__file__).resolve().parents[1])
    env = dict(os.environ, PYTHONPATH=package_root, TF_CPP_MIN_LOG_LEVEL="2")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=cwd, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout.splitlines()


# ---- the files the commands read ---------------------------------------------------------

def small_graph(tf):
    """The graph the README's first own-graph command names: input "input" [1, 8, 8, 16], output "output"."""
    x = tf.placeholder(tf.float32, [1, 8, 8, 16], name="input")
    w = tf.constant(np.random.default_rng(1).uniform(-1, 1, (3, 3, 16, 8)).astype(np.float32))
    tf.nn.relu(tf.nn.conv2d(x, w, [1, 1, 1, 1], "SAME"), name="output")


def frozen_keras_model(tmp_path, write_graph):
    """The freezing recipe, as the README gives it; what it prints is what its comments say,
    and so is what the snippet for a graph frozen elsewhere finds in its file."""
    printed = run_python(block_with("python", "convert_variables_to_constants_v2(concrete)"), tmp_path)
    assert printed == ["inputs:  ['x:0']", "outputs: ['Identity:0']"]
    assert run_python(block_with("python", "ParseFromString"), tmp_path) == ["['x'] ['Identity']"]


def own_graph(tmp_path, write_graph):
    write_graph(tmp_path / "frozen.pb", small_graph)


def settings_file(tmp_path, write_graph):
    # the README's settings file, beside its model
    write_graph(tmp_path / "frozen.pb", small_graph)
    (tmp_path / "model.yaml").write_text(block_with("yaml", "MODEL_FILE:"))


# MyModule of the tracing block: a module with in-place ReLU and Dropout, which the block
# traces with `inplace` off
MY_MODULE = """
import torch
class MyModule(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(16, 8, 3, padding=1)
        self.relu = torch.nn.ReLU(inplace=True)
        self.drop = torch.nn.Dropout(0.2, inplace=True)
    def forward(self, x):
        return self.drop(self.relu(self.conv(x)))
"""
IN_PLACE_KINDS = "print(sorted({n.kind() for n in torch.jit.load('model.pt').inlined_graph.nodes()} & " \
                 "{'aten::relu_', 'aten::dropout_', 'aten::relu', 'aten::dropout'}))"


def traced_model(tmp_path, write_graph):
    printed = run_python(MY_MODULE + block_with("python", "torch.jit.trace") + IN_PLACE_KINDS, tmp_path)
    assert printed == ["['aten::dropout', 'aten::relu']"]


def traced_model_and_samples(tmp_path, write_graph):
    traced_model(tmp_path, write_graph)
    samples = np.random.default_rng(2).uniform(-1, 1, (3, 16 * 8 * 8))
    (tmp_path / "feats.txt").write_text("".join("".join("%.4f," % v for v in row) + "\n" for row in samples))


def bundled_torch_example(tmp_path, write_graph):
    # the README's path, from the root of the sources
    import npu_compiler
    (tmp_path / "npu_compiler").mkdir()
    (tmp_path / "npu_compiler" / "examples").symlink_to(pathlib.Path(npu_compiler.__file__).parent / "examples")


def example_samples(tmp_path, write_graph):
    samples = np.random.default_rng(3).uniform(0, 1, (2, 16 * 16 * 3))
    (tmp_path / "feats.csv").write_text("".join("".join("%.4f," % v for v in row) + "\n" for row in samples))


def nothing(tmp_path, write_graph):
    pass


# Each README command: what it needs, and the file it writes (None: it writes none).
COMMANDS = {
    "npuc --model frozen.pb -o model.bin": (frozen_keras_model, "model.bin"),
    "npuc --model frozen.pb --input input=1,8,8,16 --output output -o model.bin": (own_graph, "model.bin"),
    "npuc --settings model.yaml --format c_code -o model.c": (settings_file, "model.c"),
    "npuc --model model.pt --input x=1,16,8,8 -o model.bin": (traced_model, "model.bin"),
    "npuc --model npu_compiler/examples/example_model.pt --input x=1,16,8,8 --format c_code -o model.c":
        (bundled_torch_example, "model.c"),
    "npuc --model model.pt --input x=1,16,8,8 --calibrate feats.txt -o formats.yaml":
        (traced_model_and_samples, "formats.yaml"),
    "npuc --example --calibrate feats.csv -o formats.yaml": (example_samples, "formats.yaml"),
    "npuc --example --calibrate feats.csv --scales int8 -o scales.yaml": (example_samples, "scales.yaml"),
    "npuc --example --calibrate feats.csv --scales int16 --block -o scales.yaml": (example_samples, "scales.yaml"),
    "npuc --target d180 --example -o example.bin": (nothing, "example.bin"),
    "npuc --version": (nothing, None),
    "npuc --example --target d100": (nothing, None),
}


def test_every_readme_command_is_run_here():
    assert readme_commands() == sorted(COMMANDS)


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_the_readme_command_does_what_the_readme_says(npuc, tmp_path, write_graph, command):
    prepare, written = COMMANDS[command]
    prepare(tmp_path, write_graph)
    status, lines = npuc(*command.split()[1:])
    if command == "npuc --version":
        from npu_compiler.platform.version import VERSION
        assert (status, lines) == (0, ["npuc " + VERSION])
    elif command == "npuc --example --target d100":
        # refused in one line saying why, as the README says
        assert status == 1 and len(lines) == 1 and "depthwise convolution is channels last" in lines[0], lines
    else:
        assert status == 0, lines
        assert (tmp_path / written).stat().st_size > 0
    if written and written.endswith(".c"):
        assert {"cmd.bin", "ops.bin", "weight.bin"} <= set(os.listdir(tmp_path))


def test_a_saved_model_is_frozen_as_the_readme_says_and_refused_as_it_stands(npuc, tmp_path):
    """The SavedModel recipe freezes a SavedModel that compiles; the SavedModel itself, as a
    directory or its saved_model.pb, is refused at once."""
    save = ("import tensorflow as tf\n"
            "class Net(tf.Module):\n"
            "    def __init__(self):\n"
            "        self.w = tf.Variable(tf.random.uniform([3, 3, 4, 6], -1, 1, seed=4))\n"
            "    @tf.function(input_signature=[tf.TensorSpec([1, 8, 8, 4], tf.float32, name='x')])\n"
            "    def __call__(self, x):\n"
            "        return tf.nn.relu(tf.nn.conv2d(x, self.w, 1, 'SAME'))\n"
            "net = Net()\n"
            "tf.saved_model.save(net, 'saved_model_dir', signatures=net.__call__)\n")
    printed = run_python(save + block_with("python", "tf.saved_model.load"), tmp_path)
    assert printed == ["['x:0'] ['Identity:0']"]
    status, lines = npuc("--model", "frozen.pb", "-o", "model.bin")
    assert status == 0 and (tmp_path / "model.bin").exists(), lines
    status, lines = npuc("--model", "saved_model_dir/saved_model.pb", "-o", "model.bin")
    assert status == 1 and lines == ["[ERROR] --model %s is a SavedModel's saved_model.pb, not a frozen graph: load "
                                     "the SavedModel and freeze it into a .pb first (the README's \"Freezing a "
                                     "TensorFlow 2 / Keras model\" shows how)"
                                     % (tmp_path / "saved_model_dir" / "saved_model.pb")]
    assert said("Freezing a TensorFlow 2 / Keras model")


def test_a_module_built_in_place_is_refused_until_its_inplace_is_off(npuc, tmp_path):
    """What the README's tracing block turns off: traced as built, the in-place dropout is
    refused by name."""
    run_python(MY_MODULE + "torch.jit.trace(MyModule().eval(), torch.randn(1, 16, 8, 8)).save('model.pt')\n"
               + IN_PLACE_KINDS, tmp_path)
    status, lines = npuc("--model", "model.pt", "--input", "x=1,16,8,8", "-o", "model.bin")
    assert status == 1 and lines[0].startswith("[ERROR] NPU Complier does not support type aten::dropout_"), lines
    assert said("`aten::dropout_` is refused")


# The README's stand-ins for the activations that have no node kind, by torch's module name.
WRITTEN_OUT = {"Hardswish": lambda x, F: x * F.relu6(x + 3) / 6, "Hardsigmoid": lambda x, F: F.relu6(x + 3) / 6}


def written_out(name):
    import torch

    class Module(torch.nn.Module):
        def forward(self, x):
            return WRITTEN_OUT[name](x, torch.nn.functional)
    return Module()


def groups_apart(nn):
    """The README's way round a convolution of two groups: one convolution per group over its
    slice of the channels, joined."""
    import torch

    class Apart(nn.Module):
        def __init__(self):
            super().__init__()
            self.parts = nn.ModuleList(nn.Conv2d(4, 4, 3, padding=1) for _ in range(2))

        def forward(self, x):
            return torch.cat([part(x[:, 4 * i:4 * i + 4]) for i, part in enumerate(self.parts)], 1)
    return Apart()


def torch_case(*layers):
    def build():
        import torch
        return torch.nn.Sequential(torch.nn.Conv2d(16, 8, 3, padding=1), *[layer(torch.nn) for layer in layers])
    return build


# The restrictions of the PyTorch path, each with what the README quotes of its refusal,
# and the ways round that it says compile (None).
TORCH_RESTRICTIONS = [
    ("padded max pooling", torch_case(lambda nn: nn.MaxPool2d(3, 2, 1)), "MaxPool operator does not support padding!"),
    ("window not its stride", torch_case(lambda nn: nn.MaxPool2d(3, 2)), "kernel size must be equal to stride size"),
    ("window equal to its stride", torch_case(lambda nn: nn.MaxPool2d(2, 2)), None),
    ("ceil_mode over the input", torch_case(lambda nn: nn.MaxPool2d(3, 3, ceil_mode=True)),
     "but the NPU MaxPool2d operator only computes the rounded-down shape"),
    ("ceil_mode dividing its input", torch_case(lambda nn: nn.MaxPool2d(2, 2, ceil_mode=True)), None),
    ("U-Net up-sampler", torch_case(lambda nn: nn.ConvTranspose2d(8, 8, 2, stride=2)),
     "output_padding parameter must be equal to (stride - 1)"),
    ("upsample and a convolution", torch_case(lambda nn: nn.Upsample(scale_factor=2), lambda nn: nn.Conv2d(8, 8, 3, padding=1)),
     None),
    ("depthwise with padding", torch_case(lambda nn: nn.Conv2d(8, 8, 3, groups=8, padding=1)),
     "Depthwise Conv2d does not support padding"),
    ("hardswish", torch_case(lambda nn: nn.Hardswish()), "`aten::hardswish`"),
    ("hardswish written out", torch_case(lambda nn: written_out("Hardswish")), None),
    ("hardsigmoid", torch_case(lambda nn: nn.Hardsigmoid()), "`aten::hardsigmoid`"),
    ("hardsigmoid written out", torch_case(lambda nn: written_out("Hardsigmoid")), None),
    ("batch norm over 2-D data behind a linear layer",
     torch_case(lambda nn: nn.Flatten(), lambda nn: nn.Linear(512, 16), lambda nn: nn.BatchNorm1d(16)), None),
    ("batch norm over 2-D data alone", torch_case(lambda nn: nn.Flatten(), lambda nn: nn.BatchNorm1d(512)), None),
    ("grouped convolution", torch_case(lambda nn: nn.Conv2d(8, 8, 3, padding=1, groups=2)), "Groups Conv2d"),
    ("groups apart", torch_case(groups_apart), None),
    ("padding same", torch_case(lambda nn: nn.Conv2d(8, 8, 3, padding="same")), "`aten::_convolution_mode`"),
    ("padding as a number", torch_case(lambda nn: nn.Conv2d(8, 8, 3, padding=1)), None),
]


@pytest.mark.parametrize("case, build, quote", TORCH_RESTRICTIONS, ids=[c[0] for c in TORCH_RESTRICTIONS])
def test_the_pytorch_restrictions_are_met_as_the_readme_quotes_them(npuc, tmp_path, case, build, quote):
    import torch
    torch.jit.trace(build().eval(), torch.randn(1, 16, 8, 8)).save(str(tmp_path / "m.pt"))
    status, lines = npuc("--model", "m.pt", "--input", "x=1,16,8,8", "-o", "m.bin")
    if quote is None:
        assert status == 0, lines
        return
    assert said(quote), quote
    errors = [line for line in lines if line.startswith("[ERROR] ")]
    assert status == 1 and errors and quote.strip("`") in errors[0], lines


def test_the_groups_apart_compute_the_grouped_convolution():
    import torch
    grouped, apart = torch.nn.Conv2d(8, 8, 3, padding=1, groups=2), groups_apart(torch.nn)
    for i, part in enumerate(apart.parts):
        part.weight.data, part.bias.data = grouped.weight.data[4 * i:4 * i + 4], grouped.bias.data[4 * i:4 * i + 4]
    x = torch.randn(1, 8, 6, 6)
    with torch.no_grad():
        torch.testing.assert_close(apart(x), grouped(x))


@pytest.mark.parametrize("name", sorted(WRITTEN_OUT))
def test_the_written_out_activation_computes_torchs(name):
    import torch
    x = torch.linspace(-5, 5, 101)
    torch.testing.assert_close(written_out(name)(x), getattr(torch.nn, name)()(x))


NET_PY = """import torch
class Net(torch.nn.Module):
    def __init__(self):
        super().__init__(); self.conv = torch.nn.Conv2d(16, 8, 3, padding=1); self.act = torch.nn.Hardswish()
    def forward(self, x):
        return self.act(self.conv(x))
torch.jit.trace(Net().eval(), torch.randn(1, 16, 8, 8)).save("net.pt")
"""


def test_a_kind_outside_the_table_is_named_with_its_module_and_line(npuc, tmp_path):
    """The README's example of the line a refused kind gets: the module's attribute, the file
    and the line of the call in forward."""
    (tmp_path / "net.py").write_text(NET_PY)
    done = subprocess.run([sys.executable, "net.py"], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    status, lines = npuc("--model", "net.pt", "--input", "x=1,16,8,8", "-o", "m.bin")
    quoted = "[ERROR] aten::hardswish (1 node): act (net.py:6)"
    assert said(quoted)
    assert status == 1 and re.fullmatch(r"\[ERROR\] aten::hardswish \(1 node\): act \((.*/)?net\.py:6\)", lines[1]), lines


def softmax_classifier(tf):
    x = tf.placeholder(tf.float32, [1, 12], name="x")
    w = tf.constant(np.random.default_rng(5).uniform(-1, 1, (12, 5)).astype(np.float32))
    tf.nn.softmax(tf.matmul(x, w), name="y")


@pytest.mark.parametrize("target, refusal", [
    ("v120", "build the classifier to end in logits (Keras: classifier_activation=None) and apply the softmax to "
             "the outputs on the host"),
    ("d180", "build the classifier to end in logits"),
    ("d100", None),  # a Softmax compiles there
])
def test_a_model_ending_in_a_softmax(npuc, tmp_path, write_graph, target, refusal):
    write_graph(tmp_path / "m.pb", softmax_classifier)
    status, lines = npuc("--model", "m.pb", "--target", target, "-o", "m.bin")
    if refusal is None:
        assert status == 0 and said("On `--target d100` a Softmax compiles"), lines
    else:
        assert status == 1 and any(refusal in line for line in lines), lines


def test_a_settings_type_error_is_the_readme_line(npuc, tmp_path):
    (tmp_path / "model.yaml").write_text("INPUT_OPS: [x]\n")
    status, lines = npuc("--example", "--settings", "model.yaml", "-o", "m.bin")
    assert status == 1 and len(lines) == 1 and said(lines[0]), lines


# The TensorFlow restrictions the README states target by target, on models frozen as its
# recipe freezes one: {model: {target: what the README quotes of the refusal, None where it
# compiles}}.
TENSORFLOW_RESTRICTION_MODELS = """
import numpy as np, tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
def freeze(name, function, shape):
    concrete = tf.function(function).get_concrete_function(tf.TensorSpec(shape, tf.float32, name="x"))
    tf.io.write_graph(convert_variables_to_constants_v2(concrete).graph.as_graph_def(), ".", name + ".pb",
                      as_text=False)
freeze("pool_3x3_stride_2", lambda x: tf.nn.max_pool2d(x, 3, 2, "VALID"), [1, 9, 9, 4])
freeze("pool_over_the_edge", lambda x: tf.nn.max_pool2d(x, 2, 2, "VALID"), [1, 9, 9, 4])
# the keras.io MNIST convnet, and the same with padding="same" in its convolutions
for padding in ("valid", "same"):
    layers = tf.keras.layers
    mnist = tf.keras.Sequential([tf.keras.Input((28, 28, 1), batch_size=1),
                                 layers.Conv2D(32, 3, activation="relu", padding=padding), layers.MaxPooling2D(2),
                                 layers.Conv2D(64, 3, activation="relu", padding=padding), layers.MaxPooling2D(2),
                                 layers.Flatten(), layers.Dropout(0.5), layers.Dense(10)])
    freeze("mnist_convnet_" + padding, lambda t: mnist(t), [1, 28, 28, 1])
for kind in ("GRU", "LSTM"):
    for unroll in (False, True):
        x = tf.keras.Input((5, 6), batch_size=1)
        model = tf.keras.Model(x, getattr(tf.keras.layers, kind)(4, unroll=unroll)(x))
        freeze(kind + ("_unrolled" if unroll else "_loop"), lambda t: model(t), [1, 5, 6])
freeze("while_loop", lambda x: tf.while_loop(lambda t, h: t < 3, lambda t, h: (t + 1, h * 0.5 + x),
                                             [tf.constant(0), x])[1], [1, 4])
w = tf.constant(np.random.default_rng(1).uniform(-1, 1, (2, 2, 8, 8)).astype(np.float32))
padded = tf.pad(w, [[0, 1], [0, 1], [0, 0], [0, 0]])
freeze("up_2x2", lambda x: tf.nn.conv2d_transpose(x, w, [1, 8, 12, 12], [1, 1, 2, 2], "VALID", data_format="NCHW"),
       [1, 8, 6, 6])
freeze("up_2x2_as_3x3", lambda x: tf.nn.conv2d_transpose(x, padded, [1, 8, 12, 12], [1, 1, 2, 2], "SAME",
                                                         data_format="NCHW"), [1, 8, 6, 6])
# the padded kernel computes the 2 x 2 up-sampler's values (TensorFlow's CPU kernels run channels last)
x = np.random.default_rng(2).uniform(-1, 1, (1, 6, 6, 8)).astype(np.float32)
np.testing.assert_allclose(tf.nn.conv2d_transpose(x, padded, [1, 12, 12, 8], 2, "SAME"),
                           tf.nn.conv2d_transpose(x, w, [1, 12, 12, 8], 2, "VALID"), rtol=0, atol=1e-6)
x = tf.keras.Input((8, 8, 8), batch_size=1)
conv = tf.keras.layers.Conv2D(8, 3, groups=2, padding="same")
grouped = tf.keras.Model(x, conv(x))
freeze("grouped_conv", lambda t: grouped(t), [1, 8, 8, 8])
kernel, bias = conv.get_weights()
def per_group(t):
    return tf.concat([tf.nn.conv2d(part, kernel[..., 4 * i:4 * i + 4], 1, "SAME")
                      for i, part in enumerate(tf.split(t, 2, -1))], -1) + bias
freeze("grouped_conv_per_group", per_group, [1, 8, 8, 8])
# one convolution per group computes the grouped convolution's values
x = np.random.default_rng(3).uniform(-1, 1, (1, 8, 8, 8)).astype(np.float32)
np.testing.assert_allclose(per_group(x), grouped(x), rtol=0, atol=1e-5)
"""
NOT_EQUAL = "ksize is not equal to strides"
TARGETS = ("v120", "d180", "d100")
TENSORFLOW_RESTRICTIONS = {
    "pool_3x3_stride_2": {"v120": NOT_EQUAL, "d180": NOT_EQUAL, "d100": None},
    "pool_over_the_edge": {"d100": None},
    "mnist_convnet_valid": {t: "11 x 11 is no whole number of 2 x 2 windows" for t in ("v120", "d180")},
    "mnist_convnet_same": {"v120": None, "d180": None},
    "GRU_loop": {"v120": "a Keras recurrent layer built with unroll=True gives a graph without one",
                 "d100": "[ERROR] TensorListReserve is not supported!"},
    "LSTM_loop": {"d100": "[ERROR] TensorListReserve is not supported!"},
    "GRU_unrolled": {"v120": "`Unpack`", "d100": None},
    "LSTM_unrolled": {"d100": None},
    "while_loop": {"v120": "--target d100 compiles it, or unroll it by hand", "d100": None},
    "up_2x2": {"d100": "Conv2D can't support filter shape: [8, 8, 2, 2]"},
    "up_2x2_as_3x3": {"d100": None},
    "grouped_conv": {t: "the graph holds a call of a function the freeze did not inline" for t in TARGETS},
    "grouped_conv_per_group": {t: None for t in TARGETS},
}


@pytest.fixture(scope="module")
def tensorflow_restriction_models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("restrictions")
    run_python(TENSORFLOW_RESTRICTION_MODELS, folder)
    return folder


@pytest.mark.parametrize("model, target, quote", [(model, target, quote)
                                                  for model, targets in TENSORFLOW_RESTRICTIONS.items()
                                                  for target, quote in targets.items()])
def test_the_tensorflow_restrictions_by_target(npuc, tensorflow_restriction_models, model, target, quote):
    status, lines = npuc("--model", tensorflow_restriction_models / (model + ".pb"), "--output", "Identity",
                         "--target", target, "-o", "m.bin", "--quiet")
    if quote is None:
        assert status == 0, lines
        return
    assert said(quote), quote
    assert status == 1 and any(quote.strip("`") in line for line in lines if line.startswith("[ERROR] ")), lines


@pytest.mark.parametrize("target", TARGETS)
def test_a_keras_grouped_convolution_is_refused_naming_its_call(npuc, tensorflow_restriction_models, target):
    status, lines = npuc("--model", tensorflow_restriction_models / "grouped_conv.pb", "--output", "Identity",
                         "--target", target, "-o", "m.bin", "--quiet")
    calls = [line for line in lines if "did not inline" in line]
    assert status == 1 and len(calls) == 1, lines
    # the call is named with the Keras layer that made it
    assert re.fullmatch(r"\[ERROR\] StatefulPartitionedCall \(1 node\): \S+/StatefulPartitionedCall \(of the Keras "
                        r"Conv2D layer \S+\): the graph holds a "
                        r"call of a function the freeze did not inline \(.*\); write the grouped convolution as one "
                        r"Conv2D per group, .*, joined with tf\.concat on the channel axis, and freeze again", calls[0])


def test_the_readme_says_what_the_restrictions_test_compiles():
    for text in ("on `--target d100` both compile", "On `--target d100` a `tf.while_loop` compiles, and so do the "
                 "unrolled GRU and LSTM", "`tf.pad(w, [[0, 1], [0, 1], [0, 0], [0, 0]])`, with stride 2 and "
                 "`\"SAME\"` padding computes the same", "odd square kernels, 3 × 3 to 11 × 11"):
        assert said(text), text


def test_the_setup_line_gives_the_examples_size_and_operators(npuc, tmp_path):
    size, operators = re.search(r"`\[INFO\] wrote /home/me/example\.bin: (\d+) bytes, (\d+) operators, [\d.]+ s`",
                                README).groups()
    status, lines = npuc("--example", "-o", "example.bin")
    assert status == 0 and re.fullmatch(r"\[INFO\] wrote \S+/example\.bin: %s bytes, %s operators, [\d.]+ s"
                                        % (size, operators), lines[-1]), lines


def test_ci_runs_the_readme_test_command():
    section = README.split("\n## Tests\n", 1)[1]
    command = re.search(r"^```sh\n(.*?)\n```$", section, re.M | re.S).group(1)
    # pytest, with TensorFlow's oneDNN kernels off so that every CPU computes the references alike
    assert command.startswith("TF_ENABLE_ONEDNN_OPTS=0 pytest")
    ci = [line.strip() for line in (ROOT / ".ci" / "run").read_text().splitlines() if not line.startswith("#")]
    assert command in ci


def test_setup_and_readme_give_one_build_time():
    setup = (ROOT / "tools" / "setup.sh").read_text()
    figure = "121 s measured on a 15-core x86-64 machine"
    assert said(figure) and figure in " ".join(setup.split())


KERAS_BIASED_BATCH_NORM = """
import numpy as np, tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2
x = tf.keras.Input((8, 8, 4), batch_size=1)
norm = tf.keras.layers.BatchNormalization()
model = tf.keras.Model(x, tf.keras.layers.ReLU()(norm(tf.keras.layers.Conv2D(6, 3, padding="same")(x))))
rng = np.random.default_rng(6)
norm.set_weights([rng.uniform(0.5, 1.5, 6), rng.uniform(-1, 1, 6), rng.uniform(-1, 1, 6), rng.uniform(0.5, 2, 6)])
concrete = tf.function(lambda t: model(t)).get_concrete_function(tf.TensorSpec([1, 8, 8, 4], tf.float32))
frozen = convert_variables_to_constants_v2(concrete)
tf.io.write_graph(frozen.graph.as_graph_def(), ".", "frozen.pb", as_text=False)
print(sorted({n.op for n in frozen.graph.as_graph_def().node} & {"BiasAdd", "Mul", "AddV2"}))
"""


def test_a_keras_batch_norm_behind_a_bias_folds_on_every_target(npuc, tmp_path):
    """Keras's Conv2D (with its bias) -> BatchNormalization -> ReLU compiles on every target
    with and without FUSE_BN, and with it in fewer operators: the Mul and AddV2 fold into
    the filter and the bias (the d100 emulator tests compare the values)."""
    assert run_python(KERAS_BIASED_BATCH_NORM, tmp_path) == ["['AddV2', 'BiasAdd', 'Mul']"]
    (tmp_path / "fuse.yaml").write_text("FUSE_BN: true\n")
    for target in ("v120", "d180", "d100"):
        operators = {}
        for settings in ([], ["--settings", "fuse.yaml"]):
            status, lines = npuc("--model", "frozen.pb", "--target", target, *settings, "-o", "m.bin", "--quiet")
            assert status == 0, lines
            operators[bool(settings)] = int(re.search(r", (\d+) operators, ", lines[-1]).group(1))
        assert operators[True] < operators[False], (target, operators)
    assert said("`FUSE_BN: true` folds a batch norm into the convolution it alone reads, on every target")
