"""A fully connected layer or convolution reads at most 16,320 inputs per output (255
weight rows of the MAC array's 64): one of 16,320 compiles and equals the framework on the
emulator, one of 16,384 (a Dense behind the flatten of 256 x 8 x 8, as of Keras's 32 x 32 x 16, an
nn.Linear(16384, 4)) is refused in one line naming the layer, its input count, the largest
that compiles and the ways round, on v120, d180 and the PyTorch path."""
import re

import numpy as np
import pytest
import torch

import emulator
from tests.emulator.conftest import relative_error

RNG = np.random.default_rng(16320)
REFUSAL = (r"^\[ERROR\] (\S+) reads 16384 inputs per output \(input channels\), where one NPU convolution or fully "
           r"connected layer reads 16320 at most: give the layer fewer inputs \(a pooling before the flatten that "
           r"feeds it, or a smaller flatten\), or split it into layers of 16320 inputs or fewer whose outputs are "
           r"added$")


def dense_after_flatten(inputs):
    w = (RNG.standard_normal((inputs, 4)) * 0.01).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [1, inputs // 64, 8, 8], name="x")
        tf.matmul(tf.reshape(x, [1, inputs]), w, name="out")
    return build


def errors(capsys):
    return [l for l in capsys.readouterr().err.splitlines() if l.startswith("[ERROR]")]


def torch_compiles_and_refuses(traced, tmp_path, capsys, fits, x, wider, wider_x):
    """Compiles the module `fits` traced on `x` and compares its image on the emulator with
    torch; then compiles `wider` traced on `wider_x`: its exit status and "[ERROR] " lines."""
    from npu_compiler.cli import main
    path, _, want = traced(fits, x)
    image = tmp_path / "ok.bin"
    assert main(["--model", str(path), "--input", "x=1,%d" % x.shape[1], "-o", str(image)]) == 0
    got = list(emulator.run(str(image), {0: x.numpy()}).values())[0]
    assert relative_error(np.reshape(got, want[0].shape), want[0]) < 1e-2
    capsys.readouterr()
    path, _, _ = traced(wider, wider_x)
    status = main(["--model", str(path), "--input", "x=1,%d" % wider_x.shape[1], "-o", str(tmp_path / "no.bin")])
    return status, errors(capsys)


@pytest.mark.parametrize("target", ["v120", "d180"])
def test_a_dense_layer_of_16320_inputs_compiles_and_one_of_16384_is_refused_in_the_users_terms(
        tf_graph, tmp_path, capsys, target):
    from npu_compiler.cli import main
    path, reference = tf_graph(dense_after_flatten(16320))
    image = tmp_path / "ok.bin"
    assert main(["--model", str(path), "--target", target, "--input", "x=1,255,8,8", "-o", str(image)]) == 0
    x = RNG.uniform(-1, 1, (1, 255, 8, 8)).astype(np.float16).astype(np.float32)
    want = reference({"x": x}, ["out"])[0]
    got = list(emulator.run(str(image), {0: x}).values())[0]
    assert relative_error(np.reshape(got, want.shape), want) < 1e-2
    capsys.readouterr()
    path, _ = tf_graph(dense_after_flatten(16384))
    assert main(["--model", str(path), "--target", target, "--input", "x=1,256,8,8", "-o", str(tmp_path / "no.bin")]) == 1
    lines = errors(capsys)
    assert len(lines) == 1 and re.match(REFUSAL, lines[0]), lines
    assert re.match(REFUSAL, lines[0]).group(1) == "out"  # the MatMul as the user wrote it


class Linear(torch.nn.Module):
    def __init__(self, inputs):
        super().__init__()
        self.fc = torch.nn.Linear(inputs, 4)

    def forward(self, x):
        return self.fc(x)


class Product(torch.nn.Module):
    """x @ w, w a parameter of `inputs` rows: a product the user wrote as it stands."""

    def __init__(self, inputs):
        super().__init__()
        self.w = torch.nn.Parameter(torch.randn(inputs, 4) * 0.01)

    def forward(self, x):
        return x @ self.w


# (module class, the kind and the place the refusal's second line names)
TORCH_LAYERS = [(Linear, "aten::linear", "fc"), (Product, "aten::matmul", "forward")]


@pytest.mark.parametrize("layer, kind, place", TORCH_LAYERS, ids=[k for _, k, _ in TORCH_LAYERS])
def test_a_torch_layer_of_16320_inputs_compiles_and_one_of_16384_is_refused_as_written(
        traced, tmp_path, capsys, layer, kind, place):
    torch.manual_seed(0)
    status, lines = torch_compiles_and_refuses(traced, tmp_path, capsys, layer(16320), torch.rand(1, 16320) * 2 - 1,
                                               layer(16384), torch.rand(1, 16384))
    assert status == 1
    assert re.match(REFUSAL, lines[0]), lines
    # the line placing it in the model names the layer by the kind the user wrote, not the
    # convolution the compiler would have made of it
    assert len(lines) == 2 and re.match(r"^\[ERROR\] at node %s \(%s\): %s \(" % (
        re.escape(re.match(REFUSAL, lines[0]).group(1)), kind, place), lines[1]), lines


def settings_file(tmp_path, settings):
    if not settings:
        return []
    path = tmp_path / "s.yaml"
    path.write_text("".join("%s: %s\n" % (k, "true" if v is True else v) for k, v in settings.items()))
    return ["--settings", str(path)]


def dense_of_rows(rows, inputs):
    """A Dense of `inputs` inputs over `rows` rows: a product the load keeps as it stands."""
    w = (RNG.standard_normal((inputs, 4)) * 0.01).astype(np.float32)

    def build(tf):
        x = tf.placeholder(tf.float32, [rows, inputs // 64, 8, 8], name="x")
        tf.matmul(tf.reshape(x, [rows, inputs]), w, name="out")
    return build


# (case, model, input shape, settings): the paths on which the product stays a product
TF_PATHS = [
    ("compressed weights", dense_after_flatten(16384), "1,256,8,8", {"COMPRESS": True}),
    ("compressed, 25088 inputs", dense_after_flatten(25088), "1,392,8,8", {"COMPRESS": True}),
    ("a product of four rows", dense_of_rows(4, 16384), "4,256,8,8", {}),
]


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("case, build, shape, settings", TF_PATHS, ids=[c[0] for c in TF_PATHS])
def test_a_dense_layer_too_wide_is_refused_in_the_users_terms_on_every_path(
        tf_graph, tmp_path, capsys, target, case, build, shape, settings):
    from npu_compiler.cli import main
    path, _ = tf_graph(build)
    inputs = int(np.prod([int(d) for d in shape.split(",")[1:]]))
    status = main(["--model", str(path), "--target", target, "--input", "x=" + shape, "-o", str(tmp_path / "no.bin")]
                  + settings_file(tmp_path, settings))
    lines = errors(capsys)
    assert status == 1 and lines, lines
    refusal = REFUSAL.replace("16384", str(inputs))
    assert re.match(refusal, lines[0]) and not any("cmd set overflow" in l for l in lines), lines
    assert re.match(refusal, lines[0]).group(1).startswith("out")  # the layer as the user wrote it


class Rank4Linear(Linear):
    def forward(self, x):
        return self.fc(x.reshape(1, 1, 1, -1))


class Rank4Product(Product):
    def forward(self, x):
        return x.reshape(1, 1, 1, -1) @ self.w


# (case, module, settings): a Linear or product that stays a product on the fc command
TORCH_PATHS = [
    ("linear, compressed weights", Linear, {"COMPRESS": True}),
    ("linear of rank-4 data", Rank4Linear, {}),
    ("x @ w of rank-4 data", Rank4Product, {}),
    ("x @ w, compressed weights", Product, {"COMPRESS": True}),
]


@pytest.mark.parametrize("case, layer, settings", TORCH_PATHS, ids=[c[0] for c in TORCH_PATHS])
def test_a_torch_layer_too_wide_is_refused_in_the_users_terms_on_every_path(
        traced, tmp_path, capsys, case, layer, settings):
    from npu_compiler.cli import main
    torch.manual_seed(0)
    path, _, _ = traced(layer(16384), torch.rand(1, 16384))
    status = main(["--model", str(path), "--input", "x=1,16384", "-o", str(tmp_path / "no.bin")]
                  + settings_file(tmp_path, settings))
    lines = errors(capsys)
    assert status == 1 and re.match(REFUSAL, lines[0]), lines
    assert not any("cmd set overflow" in l for l in lines), lines
