"""The model's interface found where the model is loaded: every driver given the loaded
graph compiles by the interface it carries, and the command line leaves Config as the
user gave it."""

import pytest


def relu_heads(tf):
    """Two heads over one input, beside an input nothing needs (no shape: it is no input)."""
    x = tf.placeholder(tf.float32, [1, 16], name="x")
    tf.placeholder(tf.float32, None, name="unused")
    hidden = tf.nn.relu(x, name="hidden")
    tf.identity(hidden, name="head_a")
    tf.sigmoid(hidden, name="head_b")


def two_selects(tf):
    """A first-generation model: a chain of two Selects, beside an input nothing needs."""
    x = tf.placeholder(tf.float32, [1, 4], name="x")
    tf.placeholder(tf.float32, None, name="unused")
    c = tf.constant([True], name="c")
    first = tf.where(c, x, tf.fill([1, 4], 0.25, name="quarter"), name="first")
    tf.where(c, first, x, name="out")


# (target, model, its input's shape, its outputs: the nodes nothing reads)
CASES = [("v120", relu_heads, [1, 16], ["head_a", "head_b"]),
         ("d180", relu_heads, [1, 16], ["head_a", "head_b"]),
         ("d100", two_selects, [1, 4], ["out"])]


def image(cli, config, target, named, path):
    """The raw image of the model compiled by the driver of `target` from the graph loaded
    for what the user `named` (None: Config's INPUT_OPS and OUTPUT_OPS), and the interface
    and operator count the compile went by."""
    from npu_compiler.d180.pack import PackFactory
    loaded = cli._load_graph(config, None, target, hold_contents=True, named=named)
    interface = loaded.interface
    driver = cli._driver(target)
    try:
        driver.process_ops(graph=loaded, keep_graph=False)
        PackFactory.get_packager("raw").package(driver.pack_into_parcel(), str(path))
        count = driver.operators_with_commands()
    finally:
        driver.close()
    return path.read_bytes(), interface, count


@pytest.mark.parametrize("target, build, shape, outputs", CASES, ids=[c[0] for c in CASES])
def test_every_driver_compiles_by_the_interface_its_graph_carries(config, tmp_path, write_graph, monkeypatch, target,
                                                                 build, shape, outputs):
    from npu_compiler import cli
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    write_graph(tmp_path / "m.pb", build)
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "m.pb"
    cli._import_compiler(target)
    # a host that names the interface in Config
    config.INPUT_OPS, config.OUTPUT_OPS = {"x": list(shape)}, list(outputs)
    by_config, interface, count = image(cli, config, target, None, tmp_path / "config.bin")
    assert (dict(interface.inputs), interface.outputs) == ({"x": shape}, outputs)
    # npuc with the model alone: the load finds the outputs and the input's declared shape,
    # and Config keeps what the user gave, nothing
    config.INPUT_OPS, config.OUTPUT_OPS = {}, []
    named = cli._named_interface(config, "--input", "--output")
    found, interface, found_count = image(cli, config, target, named, tmp_path / "found.bin")
    assert (dict(interface.inputs), interface.outputs) == ({"x": shape}, outputs)
    assert (config.INPUT_OPS, config.OUTPUT_OPS) == ({}, [])
    assert found == by_config
    assert found_count == count > 0


def test_the_interface_keeps_the_file_order_of_the_inputs(config, tmp_path, write_graph):
    """Inputs named in another order than the file's, one of them needed by no output: the
    interface lists them as their nodes stand, each with its shape."""
    from npu_compiler import cli

    def two_inputs(tf):
        a = tf.placeholder(tf.float32, [1, 4], name="a")
        tf.placeholder(tf.float32, [None, 8], name="b")
        tf.nn.relu(a, name="y")
    write_graph(tmp_path / "m.pb", two_inputs)
    config.CONFIG_DIR, config.MODEL_FILE = str(tmp_path), "m.pb"
    config.INPUT_OPS, config.OUTPUT_OPS = {"b": [2, 8]}, ["y"]
    loaded = cli._load_graph(config, None, named=cli._named_interface(config, "--input", "--output"))
    assert list(loaded.interface.inputs.items()) == [("a", [1, 4]), ("b", [2, 8])]
    assert list(loaded.input_order) == ["a", "b"]
    assert config.INPUT_OPS == {"b": [2, 8]}
