"""Settings of the TensorFlow path on whole compiles: EXCLUDE_FUSE_BN_OPS keeps the batch
norms it names out of the fold and the image still equals TensorFlow's, on every target;
the weight-compression switches, whose streams no command decompresses, are refused."""

import numpy as np
import pytest

import emulator
import emulator.d100 as emulator_d100
from tests.emulator.conftest import example_model, relative_error

RNG = np.random.default_rng(8)
W1 = (RNG.standard_normal((3, 3, 4, 6)) * 0.3).astype(np.float32)
W2 = (RNG.standard_normal((1, 1, 6, 6)) * 0.3).astype(np.float32)
BN = {n: [RNG.standard_normal(6).astype(np.float32) for _ in range(3)] + [(np.abs(RNG.standard_normal(6)) + 0.5)
                                                                          .astype(np.float32)]
      for n in ("bn1", "bn2")}


def two_batch_norms(tf):
    """Two convolutions, each with the batch norm behind it, named bn1 and bn2."""
    x = tf.placeholder(tf.float32, [1, 8, 8, 4], name="x")
    y = tf.nn.conv2d(x, W1, [1, 1, 1, 1], "SAME")
    y = tf.nn.fused_batch_norm(y, *BN["bn1"], epsilon=0.01, is_training=False, name="bn1")[0]
    y = tf.nn.conv2d(tf.nn.relu(y), W2, [1, 1, 1, 1], "VALID")
    tf.nn.fused_batch_norm(y, *BN["bn2"], epsilon=0.01, is_training=False, name="bn2")
    # (tf.nn names the V3 node after the scope: the output node is bn2)


def loaded_types(path, config, settings):
    from npu_compiler.v120 import graphdef_driver
    for k, v in settings.items():
        setattr(config, k, v)
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": [1, 8, 8, 4]}, ["bn2"]
    return {n.name: n.op for n in graphdef_driver.load_frozen_graph(str(path), config).graph_def.node}


@pytest.mark.parametrize("exclude, kept", [(["bn1"], {"bn1"}), ([], set()), (["bn1", "bn2"], {"bn1", "bn2"})])
def test_excluded_batch_norms_stay_and_the_others_fold(npuc, tf_graph, config, exclude, kept):
    path, reference = tf_graph(two_batch_norms)
    settings = {"FUSE_BN": True, "EXCLUDE_FUSE_BN_OPS": exclude}
    types = loaded_types(path, config, settings)
    assert {n for n in ("bn1", "bn2") if types.get(n, "").startswith("FusedBatchNorm")} == kept
    x = RNG.uniform(-1, 1, (1, 8, 8, 4)).astype(np.float32)
    want = reference({"x": x}, ["bn2"])[0]
    for target in ("v120", "d180"):
        got = emulator.run(npuc(path, target, {"x": [1, 8, 8, 4]}, ["bn2"], settings), {"x": x})["bn2"]
        assert relative_error(got, want) < 1e-2, target
    if not kept:  # d100 has no FusedBatchNorm operator: only a fold of every batch norm compiles there
        image = npuc(path, "d100", {"x": [1, 8, 8, 4]}, ["bn2"], settings)
        got = emulator_d100.run(image, {"x": x})["bn2"]
        assert relative_error(got, want) < 1e-2


def test_excluded_names_on_the_bundled_example(npuc, tf1):
    """npuc --example with a list of names of nodes that are no batch norm: the example
    compiles as without one (a name of no node is refused: tests/hardening)."""
    x = RNG.standard_normal((1, 16, 16, 3)).astype(np.float32)
    pb, want = example_model(tf1, x)
    for target in ("v120", "d180"):
        image = npuc(pb, target, {"input": [1, 16, 16, 3]}, ["output"],
                     {"FUSE_BN": True, "EXCLUDE_FUSE_BN_OPS": ["output", "input"]})
        assert relative_error(emulator.run(image, {"input": x})["output"], want) < 1e-2, target


@pytest.mark.parametrize("target", ["v120", "d180"])
@pytest.mark.parametrize("setting", ["COMPRESS_ENABLE", "CONV2D_COMPRESS_ENABLE"])
def test_weight_compression_is_refused(tf_graph, tmp_path, monkeypatch, capsys, target, setting):
    """A compressed stream is mask words and kept values, and no command reads it so: the
    switch is refused in one line, where the image read the mask words as weights (NaN)."""
    from npu_compiler.cli import main
    monkeypatch.chdir(tmp_path)
    path, _ = tf_graph(two_batch_norms)
    (tmp_path / "s.yaml").write_text(f"{setting}: true\n")
    status = main(["--model", str(path), "--target", target, "--input", "x=1,8,8,4", "--output", "bn2",
                   "--settings", str(tmp_path / "s.yaml"), "-o", "m.bin"])
    lines = [line for line in capsys.readouterr().err.splitlines() if line.startswith("[")]
    assert status == 1 and lines == [
        f"[ERROR] setting {setting} compresses "
        + ("the matrix multiplies' weights and the arithmetic's rows of ones" if setting == "COMPRESS_ENABLE"
           else "the convolutions' filters")
        + f", but no command of a {target} image decompresses a weight stream (its commands would read the mask "
        f"words as weights): compile without {setting}"]
    assert not (tmp_path / "m.bin").exists()
